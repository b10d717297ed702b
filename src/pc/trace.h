// The machine's trace (--trace FILE): one line per hop of a byte's way and
// of the machine's waits, for a bug report. Off, each hop costs one test of
// a pointer; on, a line into a buffer that is written out whenever the
// machine goes to sleep, when it fills, and at the end. Writing never
// waits: a reader that stalls (a FIFO) or a file that cannot grow loses
// lines, which are counted and told at the end.
#pragma once
#include <cstdint>
#include <string>

namespace pc::trace {

struct Sink {
  int fd = -1;  // opened for appending, non-blocking (host::openForAppending)
  std::string buffer;
  int64_t linesLost = 0;
  int lastError = 0;  // errno of the last write that failed
  bool cut = false;   // the last write stopped inside a line
};
extern Sink* sink;
inline bool on() { return sink != nullptr; }
// One line: milliseconds since the trace began, then the text.
void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// What the buffer holds goes out now, as far as the file takes it.
void flush();
// Starts the trace on a descriptor opened for appending, non-blocking (taken over).
void begin(int fd);
// The last line and the buffer written, the descriptor closed; the lines
// lost on the way (0 when none).
int64_t end(int* lastError);

}  // namespace pc::trace
