// The machine's trace (--trace FILE): one line per hop of a byte's way and
// of the machine's waits, for a bug report. Off, each hop costs one test of
// a pointer; on, a line into a buffer that is written out whenever the
// machine goes to sleep and at the end.
#pragma once
#include <cstdio>

namespace pc::trace {

extern std::FILE* sink;
inline bool on() { return sink != nullptr; }
// One line: milliseconds since the trace began, then the text.
void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// What the buffer holds goes out now.
void flush();

}  // namespace pc::trace
