// The ZEL BBS drop files through start-up (MAIN) and a short call: the input
// is DOOR.SYS, or DOOR.SYS and ZELBBS.CNF cut apart by the split marker
// (fuzz_support.h); without a second piece ZELBBS.CNF is the sample's.
#include <cstddef>
#include <cstdint>

#include "app/yarvex.h"
#include "fuzz/fuzz_support.h"

namespace {
yxfuzz::Board* board = nullptr;
std::string zelbbs;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  board = new yxfuzz::Board("door-node1.sys");
  zelbbs = yxfuzz::readFile(board->path("bbs/ZELBBS.CNF"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pieces = yxfuzz::split(data, size, yxfuzz::kSplit, 2);
  yxfuzz::writeFile(board->path("bbs/DOOR.SYS"), pieces[0].bytes);
  yxfuzz::writeFile(board->path("bbs/ZELBBS.CNF"), pieces[1].present ? pieces[1].bytes : zelbbs);
  yxfuzz::Session s(board->root, "C:\\DOOR");
  s.keys = {"\r", "\r", "F\r", "\r", "C\r", "Q\r"};
  s.run([] { yarvex::MAIN(); });
  return 0;
}
