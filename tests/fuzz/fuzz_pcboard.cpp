// The PCBoard files through start-up (MAIN) and a short call: the input is
// PCBOARD.SYS, PCBOARD.DAT and the users file cut apart by the split marker
// (fuzz_support.h); a piece that is missing is the unit tests' fixture, an
// empty one leaves its file out. The door's configuration names C:\PCB.
#include <cstddef>
#include <cstdint>

#include "app/yarvex.h"
#include "fuzz/fuzz_support.h"

namespace {
yxfuzz::Board* board = nullptr;
const std::string* fixtures[3];

void place(const std::string& path, const yxfuzz::Piece& piece, const std::string& fixture) {
  if (!piece.present) yxfuzz::writeFile(path, fixture);
  else if (piece.bytes.empty()) yxfuzz::removeFile(path);
  else yxfuzz::writeFile(path, piece.bytes);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  board = new yxfuzz::Board("door-node1.sys");
  std::string cnf = yxfuzz::readFile(board->path("door/yarvex.cnf"));
  // Lines 1 and 3: the board's directory and its type (1, PCBoard).
  size_t l1 = cnf.find("\r\n"), l2 = cnf.find("\r\n", l1 + 2), l3 = cnf.find("\r\n", l2 + 2);
  cnf = "C:\\PCB" + cnf.substr(l1, l2 + 2 - l1) + "1" + cnf.substr(l3);
  yxfuzz::writeFile(board->path("door/yarvex.cnf"), cnf);
  fixtures[0] = new std::string(yxfuzz::pcboardSys());
  fixtures[1] = new std::string(yxfuzz::crlfLines(yxfuzz::pcboardDatLines()));
  fixtures[2] = new std::string(yxfuzz::pcboardUsers());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pieces = yxfuzz::split(data, size, yxfuzz::kSplit, 3);
  place(board->path("pcb/PCBOARD.SYS"), pieces[0], *fixtures[0]);
  place(board->path("pcb/PCBOARD.DAT"), pieces[1], *fixtures[1]);
  place(board->path("pcb/USERS"), pieces[2], *fixtures[2]);
  yxfuzz::Session s(board->root, "C:\\DOOR");
  s.keys = {"\r", "\r", "F\r", "\r", "C\r", "Q\r"};
  s.run([] { yarvex::MAIN(); });
  return 0;
}
