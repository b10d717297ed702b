// yarvex-web's own parsing of what browsers send (tools/web/message.h): the
// page's messages and the keys in them, form and query values, cookies and
// origins. What HTTP and WebSocket framing are made of is Beast's parser's,
// fuzzed where Beast is made. Checked besides the sanitizers: a message
// parsed is within its bounds; every string value written back with
// jsonString parses to itself when it is UTF-8 (and jsonString never writes
// a raw control character or '<'); a key word is 0 or a word the sysop's
// keyboard can give (a scan code below 85h); a name for the log holds no
// control character. The Host check and origins run on every input too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "message.h"
#include "pc/cp437.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  web::PageMessage m;
  if (web::parsePageMessage(in, &m)) {
    if (in.size() > web::kMaxPageMessage) yxfuzz::finding("a message past the limit was taken");
    if (m.strings.size() + m.numbers.size() + m.flags.size() > web::kMaxFields) yxfuzz::finding("too many fields");
    for (const auto& [key, value] : m.strings) {
      std::string written = web::jsonString(value);
      for (char c : written)
        if (uint8_t(c) < 0x20 || c == '<') yxfuzz::finding("jsonString wrote a raw byte", written);
      web::PageMessage back;
      if (written.find("\\ufffd") == std::string::npos) {
        if (!web::parsePageMessage("{\"k\":" + written + "}", &back) || back.text("k") != value)
          yxfuzz::finding("jsonString did not read back", value);
      }
      uint16_t word = web::keyWord(value, m.flag("ctrl"));
      if (word != 0 && (word >> 8) >= 0x85) yxfuzz::finding("a key word no keyboard gives", value);
    }
  }
  (void)web::keyWord(in.substr(0, 8), size % 2 == 1);
  (void)web::formValue(in, "token");
  (void)web::formValue(web::queryOf(in), "token");
  (void)web::pathOf(in);
  (void)web::cookieValue(in, "yarvex_web");
  size_t half = size / 2;
  (void)web::sameOrigin(in.substr(0, half), in.substr(half), size % 3 == 0 ? "http" : size % 3 == 1 ? "https" : "");
  (void)web::hostAllowed(in, {"board.example"}, size % 2 ? 8023 : 0, size % 4 < 2);
  std::string shown = pc::visibleText(in);
  for (char c : shown)
    if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) yxfuzz::finding("visible left a control character", shown);
  if (pc::visibleText(shown).size() < shown.size()) yxfuzz::finding("visible shrank a name", shown);
  (void)web::sameSecret(in.substr(0, half), in.substr(half));
  return 0;
}
