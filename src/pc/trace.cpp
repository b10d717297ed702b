/*
 * Writes time-stamped trace lines to `sink` and does nothing while that is null.
 */
#include "pc/trace.h"

#include <cstdarg>

#include "pc/machine.h"

namespace pc::trace {

std::FILE* sink = nullptr;

namespace {
int64_t g_startMs = -1;
}

void line(const char* format, ...) {
  if (!sink) return;
  int64_t now = monotonicMs();
  // The first line written sets the zero, so it is stamped 0.000.
  if (g_startMs < 0) g_startMs = now;
  std::fprintf(sink, "%9.3f ", double(now - g_startMs) / 1000.0);
  va_list args;
  va_start(args, format);
  std::vfprintf(sink, format, args);
  va_end(args);
  std::fputc('\n', sink);
}

void flush() {
  if (sink) std::fflush(sink);
}

}  // namespace pc::trace
