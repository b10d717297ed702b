// The door's configuration file through start-up (MAIN) to the menu: the
// input is yarvex.cnf on the sample board (a caller on COM1), then a short
// call: the start screens, the file list, colour, a download and an upload
// that stop at their prompts, and quit; then the line hangs up.
#include <cstddef>
#include <cstdint>

#include "app/yarvex.h"
#include "fuzz/fuzz_support.h"

namespace {
yxfuzz::Board* board = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  board = new yxfuzz::Board("door-node1.sys");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  yxfuzz::writeFile(board->path("door/yarvex.cnf"), std::string(reinterpret_cast<const char*>(data), size));
  yxfuzz::Session s(board->root, "C:\\DOOR");
  s.keys = {"A",   "\r",  "\r",         "\r", "F\r", "\r",  " ",   "C\r",
            "D\r", "Z\r", "GAME.ZIP\r", "\r", "U\r", "N\r", "C\r", "Q\r"};
  s.run([] { yarvex::MAIN(); });
  return 0;
}
