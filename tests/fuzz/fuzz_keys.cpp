// The sysop's key decoder (terminal bytes to BIOS key words): the same key
// words whether the bytes come all at once, one at a time, or in pieces cut
// where the input's first byte says. The clock stands still while bytes come
// (a lone Escape is not timed out between them, as when they arrive within
// one poll), and moves on past the Escape wait at the end, by as much as the
// decoder says it waits (expiresInMs), after which nothing is pending.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/ncurses_console.h"
#include "pc/keyboard.h"

namespace {

using Words = std::vector<uint16_t>;

// Keys move into the BIOS buffer and are taken out, as the door takes them.
void drain(host::KeyDecoder& d, pc::Keyboard& kb, Words& out) {
  for (;;) {
    d.deliver(kb);
    if (kb.empty()) return;
    while (!kb.empty()) out.push_back(kb.take());
  }
}

Words decode(const uint8_t* p, size_t n, const std::vector<size_t>& cuts) {
  host::KeyDecoder d;
  pc::Keyboard kb;
  Words out;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut <= at || cut > n) continue;
    d.feed(p + at, cut - at, 0);
    d.expire(0);
    drain(d, kb, out);
    at = cut;
  }
  if (at < n) d.feed(p + at, n - at, 0);
  d.expire(0);
  drain(d, kb, out);
  // What is pending ends when the decoder says it will.
  int wait = d.expiresInMs(0);
  if (wait > 40) yxfuzz::finding("a lone Escape is to wait longer than the Escape wait", std::to_string(wait));
  if (wait >= 0) {
    d.expire(wait);
    if (d.expiresInMs(wait) != -1) yxfuzz::finding("an Escape that has waited its time is still pending");
  }
  d.expire(1000);
  drain(d, kb, out);
  return out;
}

std::string show(const Words& w) {
  std::string s;
  char buf[8];
  for (uint16_t x : w) {
    std::snprintf(buf, sizeof buf, "%04X ", x);
    s += buf;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t step = uint8_t(1 + data[0] % 7);
  const uint8_t* p = data + 1;
  const size_t n = size - 1;

  Words whole = decode(p, n, {});
  std::vector<size_t> each, pieces;
  for (size_t i = 1; i <= n; ++i) each.push_back(i);
  for (size_t i = step; i <= n; i += step + (p[i - 1] & 3)) pieces.push_back(i);
  Words single = decode(p, n, each);
  Words cut = decode(p, n, pieces);
  if (single != whole)
    yxfuzz::finding("key words differ when the bytes come one at a time",
                    "all at once: " + show(whole) + "\none at a time: " + show(single));
  if (cut != whole)
    yxfuzz::finding("key words differ when the bytes come in pieces",
                    "all at once: " + show(whole) + "\nin pieces: " + show(cut));
  return 0;
}
