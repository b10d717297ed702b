// The drop-file readers of yarvex-dropfile: the first byte picks a format of
// its table, the rest is the file. A reader returns a reading or refuses
// with a Failure; either way nothing may crash, a DOOR.SYS made is 52
// lines, and a message made visible holds no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dropfile.h"
#include "pc/cp437.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& all = dropfile::formats();
  const dropfile::Format& format = all[data[0] % all.size()];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string message;
  try {
    dropfile::Reading r = format.read("--from FILE", "DORINFO2.DEF", bytes);
    if (r.fromCall) {
      dropfile::Choices c;
      c.sysop = "Sysop";
      c.users = "C:\\USERS";
      r.doorSys = dropfile::doorSysFromCall(r.call, "--from FILE", c);
    }
    if (r.doorSys.lines.size() != dropfile::kDoorSysLines) std::abort();
    dropfile::fitRates(r.doorSys, true, dropfile::LineKind::Socket, "stdio");
    (void)dropfile::doorSysBytes(r.doorSys);
    for (const std::string& w : r.warnings) message += w;
  } catch (const dropfile::Failure& f) {
    message = f.what();
  }
  for (unsigned char b : pc::visibleText(message))
    if (b < 0x20 || b == 0x7f) std::abort();
  return 0;
}
