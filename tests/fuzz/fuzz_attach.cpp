// The sysop's socket (attach_protocol.h, attach_server.h, docs/attach.md),
// from both ends.
//
// The first byte's bit 0 chooses the end:
//
// 0: the node's. An AttachServer listens on a Unix socket over a screen of
//    the harness's; up to eight clients connect to it and send what the
//    input says, well-formed or not, while the harness services the node
//    (as the host loop does, or as it does while a child program runs),
//    changes the screen and what the node tells of the call, has the door
//    take its keys or not, closes clients in their several ways, floods the
//    node with keys, or ends it. The rest of the input is operations: a
//    byte (bits 0-2 the operation, 3-5 the client, 6-7 a variant) and what
//    it takes (`Node::run`). Properties:
//    - a client whose bytes can never be a conversation (anything but HELLO
//      first, a message of a wrong type or size, a length past 16), one
//      that detached, queried, or was refused, is closed by the node; one
//      that shut down its sending side is closed too;
//    - every other client is kept, and is not affected: once the node has
//      been serviced, an attached client's copy of the screen (SCREEN, then
//      ROWS) is the node's screen, cursor and all, and its INFO what the
//      node tells;
//    - everything the node sends is a message a client takes (no length
//      past 8192, SCREEN and ROWS apply, INFO decodes, nothing after
//      ENDED, REFUSED only to a peer the node does not serve);
//    - keys: only keys a client sent reach the BIOS buffer, never F5; a key
//      the client with the keys sends while less than a BIOS buffer's worth
//      can be waiting reaches the door once the door takes keys, whatever
//      bound the node keeps on its queue;
//    - memory stays bounded: a flood of key messages (up to 65,536) from
//      the client with the keys while the door takes none grows the node's
//      heap by less than 64 KiB (YX_FUZZ_KNOWN=key-queue leaves this out).
//
// 1: the client's. The rest is a count of cuts (low four bits), that many
//    gaps, then bytes as a node might send them, taken in pieces cut after
//    each gap and whole. Properties: the same messages whole or in pieces;
//    `take` refuses only a length past its bound; `apply` that fails
//    leaves the grid as it was, one that succeeds leaves it as the payload
//    says (a SCREEN encodes back to itself; ROWS set the rows they carry and
//    no others); `decodeInfo` that succeeds encodes back to the payload.
#include <fcntl.h>
#include <poll.h>
#include <sanitizer/allocator_interface.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/attach_protocol.h"
#include "host/attach_server.h"
#include "pc/keyboard.h"
#include "pc/screen.h"

namespace {

namespace at = host::attach;
using Bytes = std::string;

using yxfuzz::hex;

bool sameGrid(const at::Grid& a, const at::Grid& b) {
  if (a.row != b.row || a.col != b.col || a.shown != b.shown) return false;
  for (size_t i = 0; i < a.cells.size(); ++i)
    if (!(a.cells[i] == b.cells[i])) return false;
  return true;
}

std::string rowText(const at::Grid& g, int row) {
  std::string s;
  for (int c = 0; c < pc::kColumns; ++c) s.push_back(char(g.cells[size_t(row) * pc::kColumns + c].ch));
  return s;
}

// The first row where two grids differ, for a finding's text.
std::string gridDifference(const at::Grid& client, const at::Grid& node) {
  std::string out = "cursor client " + std::to_string(client.row) + "," + std::to_string(client.col) +
                    (client.shown ? " shown" : " hidden") + ", node " + std::to_string(node.row) + "," +
                    std::to_string(node.col) + (node.shown ? " shown" : " hidden");
  for (int r = 0; r < pc::kRows; ++r) {
    bool same = true;
    for (int c = 0; c < pc::kColumns; ++c) {
      size_t i = size_t(r) * pc::kColumns + c;
      same = same && client.cells[i] == node.cells[i];
    }
    if (!same) {
      out += "\nrow " + std::to_string(r) + " client " + hex(rowText(client, r), 40) + "\n       node   " +
             hex(rowText(node, r), 40);
      break;
    }
  }
  return out;
}

// --- the client's end -------------------------------------------------------------

// The fixed INFO's fields before the name: node, minutes left, activity, since.
constexpr size_t kFixedPart = 2 + 2 + 1 + 8;

void clientEnd(const uint8_t* data, size_t size) {
  size_t count = size > 0 ? data[0] & 0x0F : 0;
  if (size < 1 + count) return;
  std::vector<size_t> cuts;
  size_t pos = 0;
  const Bytes bytes(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
  for (size_t i = 0; i < count; ++i) {
    pos = std::min(pos + data[1 + i] * 16 + (data[1 + i] & 15), bytes.size());
    cuts.push_back(pos);
  }
  cuts.push_back(bytes.size());

  auto takeAll = [](const Bytes& s, const std::vector<size_t>& ends, bool* ok, Bytes* left) {
    std::vector<at::Message> got;
    Bytes in;
    size_t from = 0;
    *ok = true;
    for (size_t to : ends) {
      if (!*ok) break;
      in.append(s, from, to - from);
      from = to;
      while (auto m = at::take(in, at::kMaxFromNode, ok)) {
        if (m->payload.size() > at::kMaxFromNode) yxfuzz::finding("take gave a payload past its bound");
        got.push_back(*m);
      }
      if (!*ok && (in.size() < at::kHeader || (uint8_t(in[1]) | size_t(uint8_t(in[2])) << 8) <= at::kMaxFromNode))
        yxfuzz::finding("take refused a message within its bound", hex(in));
    }
    *left = in;
    return got;
  };
  bool okWhole = true, okPieces = true;
  Bytes leftWhole, leftPieces;
  auto whole = takeAll(bytes, {bytes.size()}, &okWhole, &leftWhole);
  auto pieces = takeAll(bytes, cuts, &okPieces, &leftPieces);
  // (Once refused, what is left depends on where the pieces were cut.)
  bool same = okWhole == okPieces && whole.size() == pieces.size() && (!okWhole || leftWhole == leftPieces);
  for (size_t i = 0; same && i < whole.size(); ++i)
    same = whole[i].type == pieces[i].type && whole[i].payload == pieces[i].payload;
  if (!same)
    yxfuzz::finding("the node's messages read differently in pieces",
                    "bytes " + hex(bytes) + "\nwhole " + std::to_string(whole.size()) + " messages" +
                        (okWhole ? "" : ", refused") + "; in pieces " + std::to_string(pieces.size()) +
                        (okPieces ? "" : ", refused"));

  at::Grid grid;
  for (size_t i = 0; i < grid.cells.size(); ++i) grid.cells[i] = pc::Cell{uint8_t(' ' + i % 95), uint8_t(i % 256)};
  for (const at::Message& m : whole) {
    if (m.type == at::kScreen || m.type == at::kRows) {
      at::Grid before = grid;
      bool applied = at::apply(m.type, m.payload, &grid);
      if (!applied) {
        if (!sameGrid(before, grid)) yxfuzz::finding("apply failed but changed the grid", hex(m.payload));
        continue;
      }
      if (grid.row >= pc::kRows || grid.col >= pc::kColumns) yxfuzz::finding("apply put the cursor off the grid");
      if (m.type == at::kScreen) {
        if (at::encodeScreen(grid) != m.payload)
          yxfuzz::finding("a SCREEN applied does not encode back to itself", hex(m.payload));
        continue;
      }
      // ROWS: the rows it carries are set, the others left.
      std::vector<bool> carried(pc::kRows, false);
      size_t rows = uint8_t(m.payload[3]);
      for (size_t r = 0; r < rows; ++r) {
        size_t from = 4 + r * (1 + 2 * pc::kColumns);
        int row = uint8_t(m.payload[from]);
        carried[size_t(row)] = true;
      }
      for (int r = 0; r < pc::kRows; ++r) {
        if (carried[size_t(r)]) continue;
        for (int c = 0; c < pc::kColumns; ++c) {
          size_t i = size_t(r) * pc::kColumns + c;
          if (!(grid.cells[i] == before.cells[i])) yxfuzz::finding("ROWS changed a row it did not carry");
        }
      }
      // The last copy of each carried row wins.
      for (size_t r = 0; r < rows; ++r) {
        size_t from = 4 + r * (1 + 2 * pc::kColumns);
        int row = uint8_t(m.payload[from]);
        bool last = true;
        for (size_t later = r + 1; later < rows; ++later)
          last = last && uint8_t(m.payload[4 + later * (1 + 2 * pc::kColumns)]) != row;
        if (!last) continue;
        for (int c = 0; c < pc::kColumns; ++c) {
          const pc::Cell& cell = grid.cells[size_t(row) * pc::kColumns + c];
          if (cell.ch != uint8_t(m.payload[from + 1 + size_t(c) * 2]) ||
              cell.attr != uint8_t(m.payload[from + 2 + size_t(c) * 2]))
            yxfuzz::finding("ROWS did not set a row it carried", "row " + std::to_string(row));
        }
      }
    } else if (at::isInfo(m.type)) {
      at::Info info;
      if (!at::decodeInfo(m.type, m.payload, &info)) {
        if (m.type == at::kInfoFixed && m.payload.size() >= kFixedPart &&
            uint8_t(m.payload[4]) <= uint8_t(at::Activity::Waiting))
          yxfuzz::finding("decodeInfo refused a well-formed INFO", hex(m.payload));
        continue;
      }
      // What a client read, a node would tell again as it is: nothing of it
      // (an unknown field kept for the page) is lost or changed on the way.
      at::Info again;
      if (info.name.size() <= 64 && (!at::decodeInfo(at::kInfo, at::encodeInfo(info), &again) || !(again == info)))
        yxfuzz::finding("an INFO decoded does not encode back to itself", hex(m.payload));
      (void)at::activityText(info.activity);
    }
  }
}

// --- the node's end -----------------------------------------------------------------

// What a client has said, as the node must read it.
enum class Said {
  Nothing,   // connected, no whole first message yet
  Attached,  // HELLO attach
  Closing,   // HELLO query, DETACH, a refusal, a shut-down sending side: the node closes it
  Garbage,   // bytes that can never be a conversation: the node drops it
};

struct Slot {
  int fd = -1;
  Said said = Said::Nothing;
  Bytes unread;  // sent, not yet a whole message
  Bytes in;      // from the node, not yet a whole message
  bool reading = true;
  bool closedByNode = false;
  bool refused = false;
  bool screen = false;  // a SCREEN came
  bool hasKeys = false;
  bool infoKnown = false;
  bool ended = false;
  at::Grid grid;
  at::Info info;
  std::string history;  // what it did, for a finding
};

constexpr size_t kSlots = 8;
constexpr size_t kMaxConnects = 16;        // below the node's limit of clients
constexpr size_t kFloodGrowth = 64 << 10;  // what a flood of keys may add to the heap

std::string g_dir;

class Node {
 public:
  Node() : server_(screen_) {
    if (g_dir.empty()) g_dir = yxfuzz::processDirectory("attach");
    path_ = g_dir + "/node.sock";
    std::string why;
    if (!server_.listen(path_, &why)) yxfuzz::finding("harness: the node cannot listen", why);
    server_.info = [this] { return info_; };
    server_.peerAllowed = [this](int) {
      if (allowed_.empty()) return true;
      bool ok = allowed_.front();
      allowed_.pop_front();
      return ok;
    };
    server_.onKey = [this](uint16_t w) { delivered_.push_back(w); };
    info_ = {1, 60, at::Activity::Menu, "MARY ANN SMITH", 0, {}};
  }
  ~Node() {
    for (Slot& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void run(const uint8_t* p, size_t n) {
    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < n ? p[i++] : 0; };
    while (i < n) {
      uint8_t op = next();
      Slot& s = slots_[(op >> 3) & 7];
      const int variant = op >> 6;
      switch (op & 7) {
        case 0: connect(s, variant != 3); break;
        case 1: {  // raw bytes
          size_t len = next();
          Bytes b;
          while (b.size() < len && i < n) b.push_back(char(next()));
          send(s, b);
          break;
        }
        case 2: {  // one message of any type and a short payload
          uint8_t type = next();
          size_t len = next() & 0x1F;
          Bytes payload;
          while (payload.size() < len && i < n) payload.push_back(char(next()));
          Bytes b;
          at::put(b, type, payload);
          send(s, b);
          break;
        }
        case 3: {  // the messages a client sends
          Bytes b;
          uint8_t lo = next(), hi = next();
          switch (variant) {
            case 0: at::put(b, at::kHello, std::string(1, char(lo & 1))); break;
            case 1:
              at::put(b, at::kKey, at::encodeKey(uint16_t(lo | hi << 8), at::shiftFor(uint16_t(lo | hi << 8))));
              break;
            case 2: at::put(b, at::kKey, at::encodeKey(lo & 1 ? pc::key::kF5 : pc::key::kF10, 0)); break;
            default: at::put(b, at::kDetach); break;
          }
          send(s, b);
          break;
        }
        case 4: close(s, variant); break;
        case 5:  // the host loop's service
          doorTakesKeys_ = !(variant & 1);
          service(variant & 2);
          break;
        case 6: change(variant, next(), next(), next(), next()); break;
        case 7:
          if (variant & 1) {
            end();
          } else {
            flood(s, size_t(next()) + 1);
          }
          return;  // the last operation
      }
    }
    settle();
    check();
  }

 private:
  void note(Slot& s, const std::string& what) {
    s.history += what + "; ";
    if (s.history.size() > 600) s.history.erase(0, s.history.size() - 600);
  }

  void connect(Slot& s, bool allowed) {
    if (s.fd >= 0 || connects_ >= kMaxConnects) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) yxfuzz::finding("harness: socket", std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);  // the backlog is full: no connection
      return;
    }
    ++connects_;
    s = Slot{};
    s.fd = fd;
    s.refused = !allowed;
    if (!allowed) s.said = Said::Closing;
    allowed_.push_back(allowed);
    note(s, allowed ? "connected" : "connected as another user");
  }

  // What a client's bytes mean to the node (docs/attach.md). Keys count
  // from any client that has greeted (a watcher's go nowhere, so the count
  // is at least what may wait at the node); a key the client with the keys
  // sends while fewer than a BIOS buffer's worth may wait must reach the
  // door, whatever bound the node keeps.
  void model(Slot& s) {
    bool ok = true;
    while (s.said != Said::Garbage) {
      auto m = at::take(s.unread, at::kMaxFromClient, &ok);
      if (!ok) {
        s.said = Said::Garbage;
        note(s, "a length past 16");
        return;
      }
      if (!m) return;
      bool key = m->type == at::kKey && m->payload.size() == 3;
      if (key && s.said != Said::Nothing) {
        uint16_t w = uint16_t(uint8_t(m->payload[0]) | uint8_t(m->payload[1]) << 8);
        ++sent_[w];
        if (w != pc::key::kF5) {
          if (s.said == Said::Attached && s.hasKeys && keysSent_ - taken_.size() < pc::Keyboard::kCapacity)
            ++mustArrive_;
          ++keysSent_;
        }
      }
      if (s.said == Said::Nothing) {
        bool hello = m->type == at::kHello && m->payload.size() == 1 && uint8_t(m->payload[0]) <= at::kQueryMode;
        s.said = !hello ? Said::Garbage : m->payload[0] == char(at::kQueryMode) ? Said::Closing : Said::Attached;
        note(s, !hello ? "no HELLO first" : s.said == Said::Closing ? "HELLO query" : "HELLO attach");
      } else if (s.said == Said::Attached && m->type == at::kDetach && m->payload.empty()) {
        s.said = Said::Closing;
        note(s, "DETACH");
      } else if (s.said == Said::Attached && !key) {
        s.said = Said::Garbage;
        note(s, "a message out of place");
      }
    }
  }

  void send(Slot& s, const Bytes& b) {
    if (s.fd < 0 || b.empty()) return;
    ssize_t n = ::send(s.fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;  // the node has closed it, or is not reading
    s.unread.append(b, 0, size_t(n));
    note(s, "sent " + hex(b.substr(0, size_t(n)), 16));
    model(s);
  }

  void close(Slot& s, int how) {
    if (s.fd < 0) return;
    if (how == 0) {
      note(s, "shut down its sending side");
      ::shutdown(s.fd, SHUT_WR);
      if (s.said != Said::Garbage) s.said = Said::Closing;
      return;
    }
    if (how == 1) {  // stops reading; the node may drop it past its bound
      int small = 4096;
      ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      s.reading = false;
      note(s, "stopped reading");
      return;
    }
    if (how == 2) {
      linger l{1, 0};
      ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(s.fd);
    s = Slot{};
  }

  // Everything that has come from the node to a client, taken as the
  // attaching program takes it.
  void drain(Slot& s) {
    if (s.fd < 0 || !s.reading || s.closedByNode) return;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        s.closedByNode = true;
        note(s, "closed by the node");
        break;
      }
      s.in.append(buf, size_t(n));
    }
    bool ok = true;
    while (auto m = at::take(s.in, at::kMaxFromNode, &ok)) take(s, *m);
    if (!ok) yxfuzz::finding("the node sent a message past the client's bound", hex(s.in));
  }

  void take(Slot& s, const at::Message& m) {
    if (s.ended && m.type != at::kEnded) yxfuzz::finding("the node sent more after ENDED");
    switch (m.type) {
      case at::kScreen:
      case at::kRows:
        if (m.type == at::kRows && !s.screen) yxfuzz::finding("ROWS before the first SCREEN");
        if (!at::apply(m.type, m.payload, &s.grid)) yxfuzz::finding("the node sent a screen that does not apply");
        s.screen = true;
        break;
      case at::kInfo:
        if (!at::decodeInfo(m.type, m.payload, &s.info)) yxfuzz::finding("the node sent an INFO that does not decode");
        s.infoKnown = true;
        break;
      case at::kReadOnly:
        if (m.payload.size() != 1 || uint8_t(m.payload[0]) > 1) yxfuzz::finding("a READONLY of the wrong form");
        if (!s.hasKeys && m.payload[0] == 0) {
          s.hasKeys = true;
          note(s, "given the keys");
        } else if (m.payload[0] != 0) {
          s.hasKeys = false;
        }
        break;
      case at::kRefused:
        if (!s.refused) yxfuzz::finding("a client of the node's own user was refused", s.history);
        break;
      case at::kEnded: s.ended = true; break;
      case at::kNotice: break;
      default: yxfuzz::finding("the node sent a message of an unknown type", hex(m.payload));
    }
  }

  void service(bool childRuns) {
    if (childRuns) {
      server_.serviceWhileChildRuns(screen_);
    } else {
      server_.pollKeys(keyboard_);
      server_.present(screen_);
      screen_.takeDamage();
      screen_.takeCursorMoved();
    }
    for (Slot& s : slots_) drain(s);
    if (doorTakesKeys_)
      while (!keyboard_.empty()) taken_.push_back(keyboard_.take());
  }

  void change(int what, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    switch (what) {
      case 0: screen_.put(a % pc::kRows, b % pc::kColumns, c, d); break;
      case 1:
        screen_.setCursor(a % pc::kRows, b % pc::kColumns);
        if (c & 1) screen_.showCursor(!screen_.cursorShown());
        break;
      case 2: screen_.scrollUp(a % 4, d, b % pc::kRows, 0, pc::kRows - 1, pc::kColumns - 1); break;
      default:
        info_.node = a | b << 8;
        info_.minutesLeft = int16_t(c | d << 8);
        info_.activity = at::Activity(c % 6);
        info_.since = int64_t(a) << 40 | int64_t(b) << 8 | d;
        info_.name = std::string(d % 70, char(a));
        // A field that no reader of this version has a member for.
        info_.extra.clear();
        if ((b & 3) == 1) info_.extra.push_back(at::Field{"line", false, int64_t(c) << 32 | d, {}});
        if ((b & 3) == 3) info_.extra.push_back(at::Field{"line", true, 0, std::string(c % 9, 'x')});
        break;
    }
  }

  // The node serviced until what was sent has been read and answered, and
  // the door has taken every key that came.
  void settle() {
    doorTakesKeys_ = true;
    for (int round = 0, quiet = 0; round < 1000 && quiet < 4; ++round) {
      size_t before = taken_.size();
      service(false);
      quiet = taken_.size() == before ? quiet + 1 : 0;
    }
  }

  void check() {
    at::Grid now;
    at::capture(screen_, &now);
    for (Slot& s : slots_) {
      if (s.fd < 0) continue;
      bool expectClosed = s.said == Said::Closing || s.said == Said::Garbage;
      if (!s.reading) continue;  // the node may have dropped it, or not yet
      if (expectClosed && !s.closedByNode) yxfuzz::finding("the node keeps a client it should have closed", s.history);
      if (expectClosed) continue;
      if (s.closedByNode) yxfuzz::finding("the node closed a client that did nothing wrong", s.history);
      if (s.said != Said::Attached) continue;
      if (!s.screen || !s.infoKnown) yxfuzz::finding("an attached client was never sent the screen", s.history);
      if (!sameGrid(s.grid, now))
        yxfuzz::finding("an attached client's screen is not the node's",
                        gridDifference(s.grid, now) + "\n" + s.history);
      at::Info told = info_;
      told.name = told.name.substr(0, 64);
      if (!(s.info == told)) yxfuzz::finding("an attached client's INFO is not what the node tells", s.history);
    }
    checkKeys();
  }

  void checkKeys() {
    std::map<uint16_t, size_t> seen;
    for (uint16_t w : delivered_) {
      if (w == pc::key::kF5) yxfuzz::finding("F5 from an attached screen reached the door");
      if (++seen[w] > sent_[w]) yxfuzz::finding("a key reached the door that no client sent");
    }
    if (taken_.size() < mustArrive_)
      yxfuzz::finding("keys of the client with the keys never reached the door",
                      std::to_string(mustArrive_) + " sent with room for them, " + std::to_string(taken_.size()) +
                          " reached the door");
  }

  // Keys from one client as fast as it can send them while the door takes
  // none: the node's heap must not grow with them.
  void flood(Slot& s, size_t thousands) {
    doorTakesKeys_ = false;
    for (int round = 0; round < 3; ++round) service(false);
    if (s.fd < 0) return;
    size_t before = __sanitizer_get_current_allocated_bytes();
    Bytes one;
    at::put(one, at::kKey, at::encodeKey(0x1E61, 0));
    Bytes chunk;
    for (int k = 0; k < 1024; ++k) chunk += one;
    size_t keys = thousands * 256, sentKeys = 0;
    while (sentKeys < keys) {
      ssize_t n = ::send(s.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;  // the node takes no more from it (or has dropped it)
      sentKeys += size_t(n) / one.size();
      if (size_t(n) % one.size() != 0) {
        // A message cut short: the rest of it, so that the node keeps reading whole ones.
        size_t rest = one.size() - size_t(n) % one.size();
        pollfd p{s.fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0 ||
            ::send(s.fd, one.data() + one.size() - rest, rest, MSG_NOSIGNAL) != ssize_t(rest))
          break;
        ++sentKeys;
      }
      service(false);
    }
    for (int round = 0; round < 3; ++round) service(false);
    size_t after = __sanitizer_get_current_allocated_bytes();
    if (after > before + kFloodGrowth && !yxfuzz::known("key-queue"))
      yxfuzz::finding("keys from an attached client grow the node's memory without bound",
                      std::to_string(sentKeys) + " key messages while the door took none: " +
                          std::to_string((after - before) >> 10) + " KiB more heap");
  }

  void end() {
    settle();
    server_.end("the caller hung up", 0);
    for (Slot& s : slots_) drain(s);
  }

  pc::TextScreen screen_;
  pc::Keyboard keyboard_;
  host::AttachServer server_;
  std::string path_;
  at::Info info_;
  Slot slots_[kSlots];
  std::deque<bool> allowed_;
  size_t connects_ = 0;
  bool doorTakesKeys_ = true;
  std::map<uint16_t, size_t> sent_;
  size_t keysSent_ = 0, mustArrive_ = 0;
  std::vector<uint16_t> delivered_, taken_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    clientEnd(data + 1, size - 1);
  } else {
    Node node;
    node.run(data + 1, size - 1);
  }
  return 0;
}
