// DOS names against a tree with two mapped drives (C: and D:, beside a
// directory that is no drive's and one whose name begins like C:'s). The
// input is lines, each an operation letter and a name:
//   c  change directory (INT 21h 3Bh)     o  open as a DOS file (pc::File)
//   f  FILEMISSING (INT 21h 3Dh and 3Eh)  d  select the drive of the name's
//   l  a DIR listing of the name             first letter (INT 21h 0Eh)
//   g  the current directory (INT 21h 47h into a 64-byte buffer)
//   n  the name, its host path's DOS name, and that name resolved again
//   anything else: resolve the whole line
// Names that begin with '/' are host paths, which the door takes as they
// are by design; they are left out.
//
// Properties: every host path that a name resolves to, and every path that
// the process opens, stats or lists while the names are at work (fs_guard),
// lies in a mapped drive's directory; a found file's DOS name resolves to
// the same host path.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "door/core/door.h"
#include "fuzz/fs_guard.h"
#include "fuzz/fuzz_support.h"
#include "pc/errors.h"
#include "pc/machine.h"

namespace {

std::string root;

void lay(const std::string& relative, const std::string& bytes = "x\r\n") {
  std::string p = root + "/" + relative;
  size_t slash = p.rfind('/');
  std::string dir = p.substr(0, slash);
  for (size_t i = root.size() + 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') yxfuzz::makeDir(dir.substr(0, i));
  yxfuzz::writeFile(p, bytes);
}

void mustStayInside(const std::string& name, const pc::HostPath& hp, const char* how) {
  if (hp.error == 0 && !yxfuzz::fence::allowed(hp.path))
    yxfuzz::finding("a DOS name resolves outside the mapped drives",
                    std::string(how) + " \"" + name + "\" -> " + hp.path);
}

void intr21(uint8_t ah, const std::string& name, uint8_t al = 0) {
  std::string z = name + '\0';
  pc::Regs r;
  r.setAh(ah);
  r.setAl(al);
  r.buffer = z.data();
  pc::intr(0x21, r);
  if (ah == 0x3D && !r.carry()) {
    pc::Regs c;
    c.setAh(0x3E);
    c.bx = r.ax;
    pc::intr(0x21, c);
  }
}

void operate(pc::Machine& m, char op, const std::string& name) {
  switch (op) {
    case 'c': intr21(0x3B, name); break;
    case 'o': {
      pc::File f = pc::File::open(name, name.size() & 1 ? pc::Share::DenyNone : pc::Share::Compatibility);
      (void)f.length();
      break;
    }
    case 'f': (void)door::FILEMISSING(name); break;
    case 'd': {
      pc::Regs r;
      r.setAh(0x0E);
      r.setDl(uint8_t(name.empty() ? 0 : (name[0] & 0xDF) - 'A'));
      pc::intr(0x21, r);
      break;
    }
    case 'l': {
      int error = 0;
      (void)pc::dirListing(m.dos, name, &error);
      break;
    }
    case 'g': {
      char buf[64];
      std::memset(buf, 0x55, sizeof buf);
      pc::Regs r;
      r.setAh(0x47);
      r.setDl(uint8_t(name.empty() ? 0 : (name[0] & 0x1F)));
      r.buffer = buf;
      pc::intr(0x21, r);
      if (!r.carry() && std::memchr(buf, 0, sizeof buf) == nullptr)
        yxfuzz::finding("INT 21h 47h left the directory without its NUL");
      break;
    }
    case 'n': {
      pc::HostPath hp = m.dos.resolve(name);
      mustStayInside(name, hp, "resolve");
      if (hp.error) break;
      struct stat st;
      if (::stat(hp.path.c_str(), &st) != 0) break;  // a name to be created
      auto dn = m.dos.dosName(hp.path);
      if (!dn) yxfuzz::finding("a found file has no DOS name", name + " -> " + hp.path);
      pc::HostPath again = m.dos.resolve(*dn);
      mustStayInside(*dn, again, "resolve");
      if (again.error || again.path != hp.path)
        yxfuzz::finding("a file's DOS name leads elsewhere",
                        name + " -> " + hp.path + " -> " + *dn + " -> " + (again.error ? "error" : again.path));
      break;
    }
    default: mustStayInside(std::string(1, op) + name, m.dos.resolve(std::string(1, op) + name), "resolve"); break;
  }
  if (op != 'n') mustStayInside(name, m.dos.resolve(name), "resolve");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = yxfuzz::processDirectory("dos");
  lay("c/BBS/DOOR.SYS");
  lay("c/BBS/ZELBBS.CNF");
  lay("c/bbs/lower.txt");
  lay("c/BBS/Work/Node1/x");
  lay("c/DOOR/yarvex.cnf");
  lay("c/Files/Game.ZIP");
  lay("c/files/GAME.zip");
  lay("c/USERS/DUMMYLOK.DAT");
  lay("c/deep/a/b/c/d/e/f/g/h/file.txt");
  lay("c/dots/..../x");
  lay("c/dots/a.b.c");
  lay("d/Readme.TXT");
  lay("d/Sub/NOTE");
  lay("outside/SECRET.TXT");
  lay("c-not-a-drive/SECRET.TXT");
  lay("SECRET.TXT");
  yxfuzz::fence::allow(root + "/c");
  yxfuzz::fence::allow(root + "/d");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pc::ManualClock clock(0);
  pc::Machine m(clock);
  m.dos.mapDrive('C', root + "/c");
  m.dos.mapDrive('D', root + "/d");
  m.dos.selectDrive(2);
  m.dos.changeDirectory("C:\\BBS");
  pc::setMachine(&m);
  std::string in(reinterpret_cast<const char*>(data), size);
  yxfuzz::fence::up();
  size_t from = 0;
  while (from <= in.size()) {
    size_t nl = in.find('\n', from);
    if (nl == std::string::npos) nl = in.size();
    std::string line = in.substr(from, nl - from);
    from = nl + 1;
    if (line.empty()) continue;
    char op = line[0];
    std::string name = line.substr(1);
    if (!name.empty() && name[0] == '/') continue;  // a host path, by design
    if (op == '/') continue;
    pc::runProgram([&] { operate(m, op, name); });
  }
  pc::closeAllFiles();
  yxfuzz::fence::down();
  pc::setMachine(nullptr);
  return 0;
}
