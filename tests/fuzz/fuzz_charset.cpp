// The caller's character set at the line (charset.h): UTF-8 from the caller
// to CP437 (Utf8Decoder), the door's CP437 to UTF-8 (Utf8Encoder), and the
// cursor position report the detection looks for (findCursorReport).
//
// The input: a count of cuts (its low four bits), that many gaps, then the
// bytes. The bytes are fed whole, and in pieces cut after each gap's worth
// of them (a gap of 0 is an empty piece).
//
// Properties:
// - whole or in pieces, the decoder gives the same bytes, and so does the
//   encoder (a clear screen cut between pieces is still followed by a home);
// - a control byte (00h-1Fh, 7Fh) comes out of the decoder only from that
//   same byte: the control bytes out are those in, in order; no character
//   of U+0080 or above, nor a broken sequence, ever becomes one;
// - the decoder never gives more bytes than it was fed;
// - door bytes through the encoder and back through the decoder: each
//   printable CP437 byte (20h-7Eh, 80h-FFh) and each control the encoder
//   keeps comes back as itself, a home after each clear screen; a control
//   byte the encoder sends as its glyph (the arrows, the card suits) comes
//   back as no control byte (a caller's terminal echoing it, or a caller
//   pasting it, types a character, not Ctrl-X);
// - findCursorReport finds the first ESC [ row ; column R (1 to 4 digits
//   each) and nothing else; a report found in the text so far is found at
//   the same place as more of the text comes.
//
// YX_FUZZ_KNOWN=controls leaves out the two control-byte properties.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/charset.h"

namespace {

using Bytes = std::string;

using yxfuzz::hex;

bool isControl(uint8_t b) { return b < 0x20 || b == 0x7F; }

// The controls the encoder sends as themselves (charset.h).
bool keptControl(uint8_t b) {
  switch (b) {
    case 0x00:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0C:
    case 0x0D:
    case 0x1B: return true;
    default: return false;
  }
}

Bytes controlsOf(const Bytes& s) {
  Bytes out;
  for (char c : s)
    if (isControl(uint8_t(c))) out.push_back(c);
  return out;
}

// The pieces: [from, to) ranges covering the bytes.
std::vector<size_t> cutPoints(const std::vector<uint8_t>& gaps, size_t n) {
  std::vector<size_t> at;
  size_t pos = 0;
  for (uint8_t g : gaps) {
    pos = pos + g > n ? n : pos + g;
    at.push_back(pos);
  }
  at.push_back(n);
  return at;
}

template <typename Codec>
Bytes inPieces(const Bytes& in, const std::vector<size_t>& cuts) {
  Codec codec;
  Bytes out;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t from = 0;
  for (size_t to : cuts) {
    if (to > in.size()) to = in.size();
    codec.encodeOrDecode(p + from, to - from, out);
    from = to;
  }
  codec.encodeOrDecode(p + from, in.size() - from, out);  // the rest
  return out;
}

struct Decoder {
  host::Utf8Decoder d;
  void encodeOrDecode(const uint8_t* p, size_t n, Bytes& out) { d.decode(p, n, out); }
};
struct Encoder {
  host::Utf8Encoder e;
  void encodeOrDecode(const uint8_t* p, size_t n, Bytes& out) { e.encode(p, n, out); }
};

void decoding(const Bytes& caller, const std::vector<size_t>& cuts) {
  Bytes whole = inPieces<Decoder>(caller, {caller.size()});
  Bytes pieces = inPieces<Decoder>(caller, cuts);
  if (whole != pieces)
    yxfuzz::finding("UTF-8 from the caller reads differently in pieces",
                    "caller   " + hex(caller) + "\nwhole    " + hex(whole) + "\nin pieces " + hex(pieces));
  if (whole.size() > caller.size())
    yxfuzz::finding("more bytes from UTF-8 than the caller sent", "caller " + hex(caller) + "\nread   " + hex(whole));
  if (controlsOf(whole) != controlsOf(caller) && !yxfuzz::known("controls"))
    yxfuzz::finding("a control byte from a character that is none",
                    "caller   " + hex(caller) + "\nread     " + hex(whole) + "\ncontrols in  " +
                        hex(controlsOf(caller)) + "\ncontrols out " + hex(controlsOf(whole)));
}

void encoding(const Bytes& door, const std::vector<size_t>& cuts) {
  Bytes whole = inPieces<Encoder>(door, {door.size()});
  Bytes pieces = inPieces<Encoder>(door, cuts);
  if (whole != pieces)
    yxfuzz::finding("the door's bytes encode differently in pieces",
                    "door      " + hex(door) + "\nwhole     " + hex(whole) + "\nin pieces " + hex(pieces));
  // What comes back, byte for byte: the door's byte, or a home after a
  // clear screen (exact), or a glyph-sent control (no control).
  Bytes expected;
  std::vector<bool> glyph;
  const Bytes clear = "\x1b[2J";
  for (size_t i = 0; i < door.size(); ++i) {
    uint8_t b = uint8_t(door[i]);
    expected.push_back(char(b));
    glyph.push_back(isControl(b) && !keptControl(b));
    if (i + 1 >= clear.size() && door.compare(i + 1 - clear.size(), clear.size(), clear) == 0) {
      expected += "\x1b[H";
      glyph.insert(glyph.end(), 3, false);
    }
  }
  Bytes back = inPieces<Decoder>(whole, cuts);
  bool same = back.size() == expected.size();
  for (size_t i = 0; same && i < back.size(); ++i) {
    if (glyph[i]) {
      if (isControl(uint8_t(back[i])) && !yxfuzz::known("controls")) {
        char what[96];
        std::snprintf(what, sizeof what, "door byte %02X, sent as its glyph, comes back as control %02X",
                      uint8_t(expected[i]), uint8_t(back[i]));
        yxfuzz::finding("a glyph the door sends reads back as a control byte",
                        std::string(what) + "\ndoor  " + hex(door) + "\nutf-8 " + hex(whole));
      }
    } else {
      same = back[i] == expected[i];
    }
  }
  if (!same)
    yxfuzz::finding("door bytes to UTF-8 and back are not the bytes again",
                    "door  " + hex(door) + "\nutf-8 " + hex(whole) + "\nback  " + hex(back));
}

// ESC [ row ; column R with 1 to 4 digits each, written out plainly.
bool reportAt(const Bytes& t, size_t at, size_t* length, int* column) {
  size_t i = at;
  if (i + 1 >= t.size() || t[i] != '\x1b' || t[i + 1] != '[') return false;
  i += 2;
  auto digits = [&](int* value) {
    size_t from = i;
    *value = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - from < 4) *value = *value * 10 + (t[i++] - '0');
    return i > from;
  };
  int row = 0, col = 0;
  if (!digits(&row) || i >= t.size() || t[i] != ';') return false;
  ++i;
  if (!digits(&col) || i >= t.size() || t[i] != 'R') return false;
  *length = i + 1 - at;
  *column = col;
  return true;
}

struct Report {
  bool found = false;
  size_t at = 0, length = 0;
  int column = 0;
  bool operator==(const Report&) const = default;
};

Report expectedReport(const Bytes& t) {
  Report r;
  for (size_t at = 0; at < t.size(); ++at) {
    if (reportAt(t, at, &r.length, &r.column)) {
      r.found = true;
      r.at = at;
      return r;
    }
  }
  return {};
}

Report foundReport(const Bytes& t) {
  Report r;
  r.found = host::findCursorReport(t, &r.at, &r.length, &r.column);
  if (!r.found) return {};
  return r;
}

std::string show(const Report& r) {
  if (!r.found) return "none";
  return "at " + std::to_string(r.at) + ", " + std::to_string(r.length) + " bytes, column " + std::to_string(r.column);
}

void cursorReports(const Bytes& text, const std::vector<size_t>& cuts) {
  Report whole = foundReport(text);
  Report want = expectedReport(text);
  if (!(whole == want))
    yxfuzz::finding("findCursorReport finds the wrong report",
                    "text " + hex(text) + "\nfound    " + show(whole) + "\nexpected " + show(want));
  // The text as it grows, piece by piece: once found, a report stays where it is.
  Report first;
  for (size_t to : cuts) {
    Report now = foundReport(text.substr(0, to));
    if (first.found && !(now == first))
      yxfuzz::finding("a report found moves as more text comes",
                      "text " + hex(text.substr(0, to)) + "\nfirst " + show(first) + "\nnow   " + show(now));
    if (!first.found) first = now;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t count = data[0] & 0x0F;
  if (size < 1 + count) return 0;
  std::vector<uint8_t> gaps(data + 1, data + 1 + count);
  const Bytes bytes(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
  const std::vector<size_t> cuts = cutPoints(gaps, bytes.size());
  decoding(bytes, cuts);
  encoding(bytes, cuts);
  cursorReports(bytes, cuts);
  return 0;
}
