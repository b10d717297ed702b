// The telnet codec (libtelnet behind host::makeTelnetCodec) and the UTF-8
// translation beside it (charset.h), directly and on a line's read path
// (host::FdLine over a socket pair, as a telnet node, in CP437 or UTF-8; and
// the hand-over to a transfer program).
//
// The first byte chooses: bits 1-2 the path (0, 1: the codec and the UTF-8
// translation; 2: FdLine's read path; 3: the hand-over), bit 0 transparent
// decoding on the codec's path, a UTF-8 caller on FdLine's; bits 3-7 where
// the wire bytes are cut into reads. The rest is what the caller sends, and
// what the door sends in the round trips.
//
// Properties:
// - a round trip is transparent: encoding doubles 0xFF and changes nothing
//   else; decoding that (transparently) gives the bytes back, no replies;
//   decoding it as a caller's text takes CR NUL and CR LF as CR only;
// - door bytes to UTF-8 and back are the bytes again (a control byte sent
//   as its glyph comes back as '?'), with a cursor home after each clear
//   screen, however the UTF-8 is cut into reads; UTF-8
//   from a caller never gives more bytes than it had, whatever the cuts;
// - decoded bytes never outnumber the wire bytes sent so far;
// - replies to the caller stay within the wire bytes sent plus a little;
// - how the wire is cut into reads changes nothing (unless libtelnet
//   reported a fatal error, after which the state starts over);
// - after libtelnet reports a fatal error (TELNET_EV_ERROR), the codec does
//   not feed that state again.
//
// libtelnet 0.21 fills in neither errcode nor anything but the text of an
// error event. The harness wraps libtelnet's event handler (telnet_init and
// telnet_recv are interposed here) to see the events, and sets errcode to
// TELNET_EOK, one of the values the unset field may hold, so that a run does
// not depend on what the stack held.
#include <dlfcn.h>
#include <fcntl.h>
#include <libtelnet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/charset.h"
#include "host/fd_line.h"
#include "host/telnet_codec.h"

namespace {

struct Wrapped {
  telnet_event_handler_t handler;
  void* userData;
  bool failed = false;  // a TELNET_EV_ERROR was delivered
};

std::map<telnet_t*, Wrapped*>& states() {
  static std::map<telnet_t*, Wrapped*> m;
  return m;
}
int g_fatalErrors = 0;
int g_recvDepth = 0;

void wrappedEvent(telnet_t* t, telnet_event_t* ev, void* ud) {
  Wrapped* w = static_cast<Wrapped*>(ud);
  if (ev->type == TELNET_EV_ERROR) {
    ev->error.errcode = TELNET_EOK;
    w->failed = true;
    ++g_fatalErrors;
  }
  w->handler(t, ev, w->userData);
}

template <typename F>
F realFunction(const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  if (!p) yxfuzz::finding("harness: libtelnet function not found", name);
  return reinterpret_cast<F>(p);
}

}  // namespace

extern "C" telnet_t* telnet_init(const telnet_telopt_t* telopts, telnet_event_handler_t eh, unsigned char flags,
                                 void* user_data) {
  static auto real =
      realFunction<telnet_t* (*)(const telnet_telopt_t*, telnet_event_handler_t, unsigned char, void*)>("telnet_init");
  auto* w = new Wrapped{eh, user_data};
  telnet_t* t = real(telopts, &wrappedEvent, flags, w);
  states()[t] = w;
  return t;
}

extern "C" void telnet_free(telnet_t* t) {
  static auto real = realFunction<void (*)(telnet_t*)>("telnet_free");
  auto it = states().find(t);
  real(t);
  if (it != states().end()) {
    delete it->second;
    states().erase(it);
  }
}

extern "C" void telnet_recv(telnet_t* t, const char* buffer, size_t size) {
  static auto real = realFunction<void (*)(telnet_t*, const char*, size_t)>("telnet_recv");
  auto it = states().find(t);
  if (g_recvDepth == 0 && it != states().end() && it->second->failed)
    yxfuzz::finding("the codec feeds a telnet state again after libtelnet reported a fatal error");
  ++g_recvDepth;
  real(t, buffer, size);
  --g_recvDepth;
}

namespace {

using Bytes = std::string;

Bytes doubled(const Bytes& s) {
  Bytes out;
  for (char c : s) {
    out.push_back(c);
    if (uint8_t(c) == 0xFF) out.push_back(c);
  }
  return out;
}

// A caller's text as the door takes it: CR NUL and CR LF are CR.
Bytes asText(const Bytes& s) {
  Bytes out;
  bool afterCr = false;
  for (char c : s) {
    if (afterCr) {
      afterCr = false;
      if (c == '\0' || c == '\n') continue;
    }
    if (c == '\r') afterCr = true;
    out.push_back(c);
  }
  return out;
}

using yxfuzz::hex;

// Where the wire is cut into reads: a small generator seeded by the input.
std::vector<size_t> cuts(size_t n, uint8_t seed) {
  std::vector<size_t> out;
  uint32_t x = 0x9E3779B9u ^ seed;
  for (size_t at = 0; at < n;) {
    x = x * 1103515245u + 12345u;
    at += 1 + (x >> 16) % (seed & 1 ? 7 : 97);
    out.push_back(at < n ? at : n);
  }
  return out;
}

struct Decoded {
  Bytes data, replies;
  int fatal = 0;
};

// Decodes the wire in reads cut at `at`, checking the bounds after each read.
Decoded decodeInReads(const Bytes& wire, const std::vector<size_t>& at, bool transparent) {
  Decoded d;
  int before = g_fatalErrors;
  auto codec = host::makeTelnetCodec();
  Bytes start;
  codec->start(start);
  codec->setTransparent(transparent);
  size_t from = 0;
  for (size_t to : at) {
    codec->decode(reinterpret_cast<const uint8_t*>(wire.data()) + from, to - from, d.data, d.replies);
    from = to;
    if (d.data.size() > to)
      yxfuzz::finding("more bytes decoded than the caller sent", std::to_string(d.data.size()) + " decoded from " +
                                                                     std::to_string(to) +
                                                                     " wire bytes: " + hex(wire.substr(0, to)));
    if (d.replies.size() > to + 16)
      yxfuzz::finding("replies outgrow what the caller sent", std::to_string(d.replies.size()) + " reply bytes to " +
                                                                  std::to_string(to) +
                                                                  " wire bytes: " + hex(wire.substr(0, to)));
  }
  d.fatal = g_fatalErrors - before;
  return d;
}

void roundTrip(const Bytes& payload) {
  auto door = host::makeTelnetCodec();
  Bytes wire;
  door->start(wire);
  wire.clear();
  door->encode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), wire);
  if (wire != doubled(payload))
    yxfuzz::finding("encoding is not transparent", "sent " + hex(payload) + "\nwire " + hex(wire));
  std::vector<size_t> whole{wire.size()};
  Decoded t = decodeInReads(wire, whole, true);
  if (t.data != payload || !t.replies.empty())
    yxfuzz::finding("the round trip is not transparent",
                    "sent " + hex(payload) + "\ngot  " + hex(t.data) + "\nreplies " + hex(t.replies));
  Decoded text = decodeInReads(wire, whole, false);
  if (text.data != asText(payload) || !text.replies.empty())
    yxfuzz::finding("the round trip as text is wrong", "sent " + hex(payload) + "\ngot  " + hex(text.data));
}

Bytes fromUtf8InReads(const Bytes& utf8, const std::vector<size_t>& at) {
  host::Utf8Decoder d;
  Bytes out;
  size_t from = 0;
  for (size_t to : at) {
    d.decode(reinterpret_cast<const uint8_t*>(utf8.data()) + from, to - from, out);
    from = to;
    if (out.size() > to)
      yxfuzz::finding("more bytes from UTF-8 than the caller sent",
                      std::to_string(out.size()) + " from " + std::to_string(to) + ": " + hex(utf8.substr(0, to)));
  }
  return out;
}

void charsetRoundTrip(const Bytes& payload, uint8_t seed) {
  host::Utf8Encoder e;
  Bytes utf8;
  e.encode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), utf8);
  Bytes expected;
  const Bytes clear = "\x1b[2J";
  // Controls the encoder keeps come back as themselves; a control byte it
  // draws as a glyph (an arrow, a suit) comes back as '?', since a glyph
  // typed by a caller is never a control key.
  const Bytes kept("\x00\x07\x08\x09\x0A\x0C\x0D\x1B", 8);
  for (size_t i = 0; i < payload.size(); ++i) {
    uint8_t b = uint8_t(payload[i]);
    bool drawn = (b < 0x20 && kept.find(char(b)) == Bytes::npos) || b == 0x7F;
    expected.push_back(drawn ? '?' : payload[i]);
    if (i + 1 >= clear.size() && payload.compare(i + 1 - clear.size(), clear.size(), clear) == 0) expected += "\x1b[H";
  }
  Bytes back = fromUtf8InReads(utf8, cuts(utf8.size(), seed));
  if (back != expected)
    yxfuzz::finding("door bytes to UTF-8 and back are not the bytes again",
                    "door " + hex(payload) + "\nutf-8 " + hex(utf8) + "\nback " + hex(back));
  // The caller's own bytes, as they come.
  Bytes whole = fromUtf8InReads(payload, {payload.size()});
  Bytes inReads = fromUtf8InReads(payload, cuts(payload.size(), seed));
  if (whole != inReads)
    yxfuzz::finding("how UTF-8 is cut into reads changes what is read",
                    "caller " + hex(payload) + "\nwhole    " + hex(whole) + "\nin reads " + hex(inReads));
}

void viaCodec(const Bytes& wire, bool transparent, uint8_t seed) {
  Decoded inReads = decodeInReads(wire, cuts(wire.size(), seed), transparent);
  Decoded whole = decodeInReads(wire, {wire.size()}, transparent);
  if (inReads.fatal == 0 && whole.fatal == 0 && (inReads.data != whole.data || inReads.replies != whole.replies))
    yxfuzz::finding("how the wire is cut into reads changes what is decoded",
                    "wire " + hex(wire) + "\nwhole    " + hex(whole.data) + "\nin reads " + hex(inReads.data));
}

// --- FdLine over a socket pair ---------------------------------------------------------

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

Bytes readAll(int fd) {
  Bytes out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

void writeAll(int fd, const Bytes& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) yxfuzz::finding("harness: socket write failed");
    done += size_t(n);
  }
}

void viaLine(const Bytes& wire, uint8_t seed, bool handOver, bool utf8) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) yxfuzz::finding("harness: socketpair");
  setNonBlocking(sv[1]);
  {
    host::FdLine line(sv[0], sv[0], host::makeTelnetCodec(), true);
    if (utf8) line.setCharset(host::Charset::Utf8);
    readAll(sv[1]);  // the negotiation
    int childEnd = -1;
    if (handOver) {
      pc::ChildLine child;
      if (!line.beginHandover(child)) yxfuzz::finding("harness: no hand-over on a telnet line");
      childEnd = ::fcntl(child.in, F_DUPFD_CLOEXEC, 0);
      setNonBlocking(childEnd);
      // The child's output reaches the caller with 0xFF doubled.
      writeAll(childEnd, wire);
      Bytes got;
      for (int i = 0; i < 64 && got.size() < 2 * wire.size(); ++i) {
        line.pumpHandover();
        got += readAll(sv[1]);
      }
      if (got != doubled(wire))
        yxfuzz::finding("the hand-over's output to the caller is not transparent",
                        "child wrote " + hex(wire) + "\ncaller got " + hex(got));
    }
    Bytes data, replies;
    size_t from = 0;
    for (size_t to : cuts(wire.size(), seed)) {
      writeAll(sv[1], wire.substr(from, to - from));
      from = to;
      for (int i = 0; i < 4; ++i) {
        if (handOver) {
          line.pumpHandover();
          data += readAll(childEnd);
        } else {
          line.pump();
          for (int b; (b = line.receive()) >= 0;) data.push_back(char(b));
        }
      }
      replies += readAll(sv[1]);
      if (data.size() > to)
        yxfuzz::finding(handOver ? "the hand-over passes the child more bytes than the caller sent"
                                 : "the line takes in more bytes than the caller sent",
                        std::to_string(data.size()) + " from " + std::to_string(to) + ": " + hex(wire.substr(0, to)));
      if (replies.size() > to + 16)
        yxfuzz::finding("the line's replies outgrow what the caller sent",
                        std::to_string(replies.size()) + " to " + std::to_string(to) + ": " + hex(wire.substr(0, to)));
    }
    if (handOver) {
      line.endHandover();
      ::close(childEnd);
    }
  }
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const Bytes payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool transparent = mode & 1;
  const uint8_t seed = uint8_t(mode >> 3);
  switch ((mode >> 1) & 3) {
    case 0:
    case 1:
      roundTrip(payload);
      viaCodec(payload, transparent, seed);
      charsetRoundTrip(payload, seed);
      break;
    case 2: viaLine(payload, seed, false, mode & 1); break;
    case 3: viaLine(payload, seed, true, false); break;
  }
  return 0;
}
