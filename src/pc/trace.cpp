#include "pc/trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "pc/machine.h"

namespace pc::trace {

Sink* sink = nullptr;

namespace {

int64_t g_startMs = -1;
Sink g_sink;
constexpr size_t kBufferBytes = 1 << 16;

}  // namespace

void line(const char* format, ...) {
  if (!sink) return;
  int64_t now = monotonicMs();
  if (g_startMs < 0) g_startMs = now;
  char text[512];
  int n = std::snprintf(text, sizeof text, "%9.3f ", double(now - g_startMs) / 1000.0);
  va_list args;
  va_start(args, format);
  int m = std::vsnprintf(text + n, sizeof text - size_t(n), format, args);
  va_end(args);
  size_t length = std::min(sizeof text - 1, size_t(n) + size_t(std::max(m, 0)));
  sink->buffer.append(text, length);
  sink->buffer += '\n';
  if (sink->buffer.size() >= kBufferBytes) flush();
}

void flush() {
  if (!sink || sink->buffer.empty()) return;
  // A line cut short by the last write is ended first.
  if (sink->cut) sink->buffer.insert(sink->buffer.begin(), '\n');
  size_t done = 0;
  while (done < sink->buffer.size()) {
    ssize_t n = ::write(sink->fd, sink->buffer.data() + done, sink->buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->lastError = n < 0 ? errno : EIO;
      // What the file did not take is lost, whole lines counted; a line cut
      // short is ended by the next write that goes out.
      size_t from = done;
      if (done > 0 && sink->buffer[done - 1] != '\n') {
        from = sink->buffer.find('\n', done);
        from = from == std::string::npos ? sink->buffer.size() : from + 1;
      }
      sink->linesLost += int64_t(std::count(sink->buffer.begin() + long(from), sink->buffer.end(), '\n'));
      if (from > done) sink->linesLost += 1;
      if (done > 0) sink->cut = sink->buffer[done - 1] != '\n';
      sink->buffer.clear();
      return;
    }
    done += size_t(n);
  }
  sink->cut = false;
  sink->buffer.clear();
}

void begin(int fd) {
  g_sink = Sink{};
  g_sink.fd = fd;
  g_sink.buffer.reserve(kBufferBytes + 512);
  g_startMs = -1;
  sink = &g_sink;
}

int64_t end(int* lastError) {
  if (!sink) return 0;
  line("end");
  flush();
  ::close(sink->fd);
  int64_t lost = sink->linesLost;
  if (lastError) *lastError = sink->lastError;
  sink = nullptr;
  return lost;
}

}  // namespace pc::trace
