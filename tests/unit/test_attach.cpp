// The sysop's socket: a machine whose console is the attach server, and a
// test client speaking the messages of docs/attach.md.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "host/attach_client.h"
#include "host/attach_protocol.h"
#include "host/attach_server.h"
#include "pc/keyboard.h"
#include "unit/support.h"

namespace {

namespace at = host::attach;

// One end of a connection to the node, read with a deadline.
class TestClient {
 public:
  // The connection stands as soon as the listening socket has queued it, with no work by the
  // server; the node first deals with the client at the next tick. A failure is recorded and
  // leaves fd_ negative, and the test runs on.
  explicit TestClient(const std::string& path) {
    std::string why;
    fd_ = host::connectNode(path, &why);
    EXPECT_GE(fd_, 0) << why;
  }
  ~TestClient() { close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  // Setting fd_ to -1 makes a second close harmless, so the destructor can't close a number that
  // has since gone to another descriptor.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void sendRaw(const std::string& bytes) const {
    // With MSG_NOSIGNAL, a node that has already closed the connection makes this a test failure;
    // without it, SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Frames the payload as a proper message. Tests that need a broken frame, or two messages in one
  // read, build the bytes themselves and call sendRaw().
  void send(uint8_t type, const std::string& payload = {}) const {
    std::string out;
    at::put(out, type, payload);
    sendRaw(out);
  }
  void hello(uint8_t mode = at::kAttachMode) const { send(at::kHello, std::string(1, char(mode))); }
  void key(uint16_t word, uint8_t shift = 0) const { send(at::kKey, at::encodeKey(word, shift)); }
  // Whatever has arrived, without waiting.
  void drain() {
    char buf[65536];
    for (;;) {
      // A zero timeout is enough because server and client share one thread: what a tick sent is
      // already in the socket when the tick returns.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      // Zero is an orderly close; an error, such as a reset, counts as closed too. Messages read
      // before it stay in in_ and can still be taken.
      if (n <= 0) {
        closed_ = true;
        return;
      }
      in_.append(buf, size_t(n));
    }
  }
  // The next message that has arrived, if any.
  std::optional<at::Message> next() {
    drain();
    bool ok = true;
    // Takes one whole message off the front of in_. No message with ok still true just means that
    // none is complete yet.
    auto m = at::take(in_, at::kMaxFromNode, &ok);
    EXPECT_TRUE(ok);
    return m;
  }
  // The next message of `type`, skipping others.
  std::optional<at::Message> nextOf(uint8_t type) {
    // Skipped messages are gone for good, so ask for types in the order the node sends them:
    // asking for INFO first would throw away the SCREEN ahead of it. When nothing matches, the
    // queue ends up empty.
    while (auto m = next())
      if (m->type == type) return m;
    return std::nullopt;
  }
  // Reads first, since a close is noticed only by reading. Messages that came before it are kept
  // for next().
  bool closed() {
    drain();
    return closed_;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

// A node's server and its clients in one thread. Nothing happens between them until tick(): the
// server then accepts connections, reads what clients sent, and sends out screen and INFO changes.
// A test therefore acts, ticks, and only then looks at a client's messages, the keyboard or the
// event log.
class Attach : public yxtest::DoorTest {
 protected:
  Attach() : server(m.screen) {
    socketPath = root + "/node.sock";
    std::string why;
    EXPECT_TRUE(server.listen(socketPath, &why)) << why;
    // Asked afresh for the current state, so a test changes what the node reports by assigning to
    // info.
    server.info = [this] { return info; };
    m.setConsole(&consoles);
    consoles.add(&server);
  }
  // The machine belongs to the base class and outlives this part, so it must drop its pointer
  // before consoles and server are destroyed.
  ~Attach() override { m.setConsole(nullptr); }
  // The host loop's work, as a waiting door does it.
  void tick() { m.service(); }
  // A client attached and given its first screen.
  std::unique_ptr<TestClient> attached() {
    // The client comes back with its first messages unread, in the order READONLY, SCREEN, INFO.
    // Tests that care about a later message of the same type must take these first.
    auto c = std::make_unique<TestClient>(socketPath);
    c->hello();
    tick();
    return c;
  }
  // Rows count from 0 and the cells lie row after row, so row 3 starts at index 3 * kColumns.
  // Trailing blanks are dropped to let tests compare with plain text.
  static std::string text(const at::Grid& g, int row) {
    std::string s;
    for (int col = 0; col < pc::kColumns; ++col) s.push_back(char(g.cells[size_t(row) * pc::kColumns + col].ch));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  // Puts the cells straight on the screen without moving the cursor or clearing the rest of the
  // row, so a shorter text leaves the tail of a longer one standing. Clients see it after the next
  // tick.
  void write(int row, const std::string& s, uint8_t attr = 0x1E) {
    for (size_t i = 0; i < s.size(); ++i) m.screen.put(row, int(i), uint8_t(s[i]), attr);
  }

  host::AttachServer server;
  host::ConsoleSet consoles;
  std::string socketPath;
  at::Info info{7, 42, at::Activity::Menu, "MARY ANN SMITH", 0, {}};
};

// Connecting to a Unix socket needs write permission on its file, so the mode turns away other
// ordinary users before the server's own check of the peer.
TEST_F(Attach, TheSocketIsForItsUserOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Uses next() throughout, not nextOf(), so that the order of the three greeting messages is
// checked as well, and the last line that nothing follows them.
TEST_F(Attach, TheFirstAttacherGetsTheKeysTheWholeScreenAndTheInfo) {
  write(0, "Welcome to the board");
  write(24, "status row", 0x70);
  m.screen.setCursor(5, 10);
  auto c = attached();
  auto ro = c->next();
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->type, at::kReadOnly);
  EXPECT_EQ(ro->payload, std::string(1, '\0'));  // the first one has the keys
  auto screen = c->next();
  ASSERT_TRUE(screen);
  ASSERT_EQ(screen->type, at::kScreen);
  // The grid starts blank: a SCREEN message has to bring every cell and the cursor by itself,
  // whereas ROWS only patches a grid the client already has.
  at::Grid g;
  ASSERT_TRUE(at::apply(screen->type, screen->payload, &g));
  EXPECT_EQ(text(g, 0), "Welcome to the board");
  EXPECT_EQ(g.cells[0].attr, 0x1E);
  EXPECT_EQ(text(g, 24), "status row");
  EXPECT_EQ(g.cells[24 * pc::kColumns].attr, 0x70);
  EXPECT_EQ(g.row, 5);
  EXPECT_EQ(g.col, 10);
  auto inf = c->next();
  ASSERT_TRUE(inf);
  ASSERT_EQ(inf->type, at::kInfo);
  at::Info got;
  ASSERT_TRUE(at::decodeInfo(inf->type, inf->payload, &got));
  EXPECT_EQ(got, info);
  EXPECT_FALSE(c->next());
}

// A change: one ROWS message with the row, at the next tick; none when
// nothing changed.
TEST_F(Attach, AChangeIsOneRowsMessageAtTheNextTick) {
  write(0, "Welcome to the board");
  auto c = attached();
  auto screen = c->nextOf(at::kScreen);
  ASSERT_TRUE(screen);
  at::Grid g;
  ASSERT_TRUE(at::apply(screen->type, screen->payload, &g));
  // Taking the INFO empties the queue, so the next() after the tick can only return what the
  // change caused.
  ASSERT_TRUE(c->nextOf(at::kInfo));
  write(3, "changed");
  write(3, "changes");  // two writes, one message
  tick();
  auto rows = c->next();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->type, at::kRows);
  // The row count is read from the payload itself, since apply() would give the same grid if the
  // row had been sent twice.
  EXPECT_EQ(uint8_t(rows->payload[3]), 1);  // one row
  ASSERT_TRUE(at::apply(rows->type, rows->payload, &g));
  EXPECT_EQ(text(g, 3), "changes");
  EXPECT_EQ(text(g, 0), "Welcome to the board");
  tick();
  EXPECT_FALSE(c->next());
  // The damage is taken once every console has seen it.
  EXPECT_FALSE(m.screen.damaged());
}

// What the door does shows as INFO when it changes.
TEST_F(Attach, InfoIsSentWhenItChanges) {
  // The greeting's INFO has to be taken first; otherwise the check after the idle tick would find
  // that one.
  auto c = attached();
  ASSERT_TRUE(c->nextOf(at::kInfo));
  tick();
  EXPECT_FALSE(c->nextOf(at::kInfo)) << "nothing changed: no INFO";
  info.minutesLeft = 47;
  info.activity = at::Activity::Chat;
  tick();
  auto changed = c->nextOf(at::kInfo);
  ASSERT_TRUE(changed);
  at::Info got;
  ASSERT_TRUE(at::decodeInfo(changed->type, changed->payload, &got));
  EXPECT_EQ(got.minutesLeft, 47);
  EXPECT_EQ(got.activity, at::Activity::Chat);
}

// Keys reach the buffer in the order sent, and onKey sees the same words. Both are checked because
// the buffer and the log are filled separately.
TEST_F(Attach, KeysReachTheBiosBufferAndTheLog) {
  std::vector<uint16_t> logged;
  server.onKey = [&](uint16_t w) { logged.push_back(w); };
  auto c = attached();
  c->key(0x1E61);
  c->key(pc::key::kF10);
  tick();
  ASSERT_EQ(m.keyboard.size(), 2u);
  EXPECT_EQ(m.keyboard.take(), 0x1E61);
  EXPECT_EQ(m.keyboard.take(), pc::key::kF10);
  EXPECT_EQ(logged, (std::vector<uint16_t>{0x1E61, pc::key::kF10}));
}

// F5 is kept out of both the buffer and the log, and its sender is told why. The ordinary key
// behind it shows that the rest of the input is still handled.
TEST_F(Attach, F5StaysBehindWithANotice) {
  std::vector<uint16_t> logged;
  server.onKey = [&](uint16_t w) { logged.push_back(w); };
  auto c = attached();
  c->key(pc::key::kF5);
  c->key(0x1E61);
  tick();
  ASSERT_EQ(m.keyboard.size(), 1u);
  EXPECT_EQ(m.keyboard.take(), 0x1E61) << "the keys after it still come";
  EXPECT_EQ(logged, (std::vector<uint16_t>{0x1E61}));
  auto notice = c->nextOf(at::kNotice);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->payload, "F5 is not available from an attached screen");
}

// More keys than the BIOS buffer holds wait for room, as typed ones do.
TEST_F(Attach, KeysBeyondTheBiosBufferWaitForRoom) {
  auto c = attached();
  // The first tick moves as many keys as the buffer takes, 15 of the 20; once it is cleared, the
  // second brings the remaining 5. None may be dropped.
  for (int i = 0; i < 20; ++i) c->key(0x1E61);
  tick();
  EXPECT_EQ(m.keyboard.size(), pc::Keyboard::kCapacity);
  m.keyboard.clear();
  tick();
  EXPECT_EQ(m.keyboard.size(), 5u);
}

// While a child program has the line, the screen still goes out, keys wait
// for the door, and a client that comes meanwhile is answered.
class AttachWhileAChildRuns : public Attach {
 protected:
  // An empty descriptor list and a timeout of 0 ask for one round with nothing else to watch and
  // no waiting.
  void childRuns() {
    std::vector<pollfd> none;
    m.serviceWhileChildRuns(none, 0);
  }
};

TEST_F(AttachWhileAChildRuns, WatchersGetTheRows) {
  auto c = attached();
  ASSERT_TRUE(c->nextOf(at::kScreen));
  write(4, "Please Begin Your Transfer Now.");
  childRuns();
  auto rows = c->nextOf(at::kRows);
  ASSERT_TRUE(rows);
  // A blank grid will do here, without the SCREEN applied first, because only the row that the
  // message carries is looked at.
  at::Grid g;
  ASSERT_TRUE(at::apply(rows->type, rows->payload, &g));
  EXPECT_EQ(text(g, 4), "Please Begin Your Transfer Now.");
}

// The key must be held back but not lost: it stays away from the buffer during the child's round
// and arrives at the first ordinary tick.
TEST_F(AttachWhileAChildRuns, KeysWaitForTheDoor) {
  auto c = attached();
  c->key(0x1E61);
  childRuns();
  EXPECT_TRUE(m.keyboard.empty()) << "no keys while a child runs";
  tick();
  ASSERT_EQ(m.keyboard.size(), 1u);
  EXPECT_EQ(m.keyboard.take(), 0x1E61);
}

// The client connects and greets before the server has run at all, so a single round has to accept
// it, read its HELLO and answer.
TEST_F(AttachWhileAChildRuns, ANewcomerIsAnswered) {
  TestClient late(socketPath);
  late.hello(at::kQueryMode);
  childRuns();
  EXPECT_TRUE(late.nextOf(at::kInfo));
}

// Who holds the keys is settled by order of arrival. The READONLY payload tells the client: 0
// means it has the keys, 1 that it only watches.
TEST_F(Attach, ASecondAttacherOnlyWatches) {
  auto first = attached();
  auto second = attached();
  auto ro = second->nextOf(at::kReadOnly);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->payload, std::string(1, '\1'));
  second->key(0x1E61);
  tick();
  EXPECT_TRUE(m.keyboard.empty()) << "a watcher's keys go nowhere";
  EXPECT_TRUE(second->nextOf(at::kScreen));
}

TEST_F(Attach, DetachClosesThatClientOnlyAndIsLogged) {
  auto first = attached();
  auto second = attached();
  tick();
  std::vector<std::string> events;
  // Set only now, so the log holds the departure and not the two arrivals before it.
  server.onEvent = [&](const std::string& s) { events.push_back(s); };
  first->send(at::kDetach);
  tick();
  EXPECT_EQ(events, std::vector<std::string>{"attach: a sysop left (detached)"});
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(server.clients(), 1u);
  EXPECT_FALSE(second->closed());
}

// A server that handled everything in a read before acting on DETACH would still deliver the key.
// Parsing has to stop at the DETACH.
TEST_F(Attach, NothingAfterDetachCounts) {
  auto first = attached();
  tick();
  std::string both;
  // put() appends, so both messages end up in one string and travel in one send.
  at::put(both, at::kDetach);
  at::put(both, at::kKey, at::encodeKey(0x1E61, 0));
  first->sendRaw(both);  // in one read
  tick();
  EXPECT_TRUE(m.keyboard.empty()) << "a key sent after DETACH";
  EXPECT_TRUE(first->closed());
}

TEST_F(Attach, TheKeysPassToAWatcherWhenTheirHolderLeaves) {
  auto first = attached();
  auto second = attached();
  // Takes the READONLY from the greeting, which said 1, so that the one read after the detach is
  // the new one, saying 0.
  ASSERT_TRUE(second->nextOf(at::kReadOnly));
  first->send(at::kDetach);
  tick();
  auto keys = second->nextOf(at::kReadOnly);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->payload, std::string(1, '\0'));
  second->key(0x1E62);
  tick();
  ASSERT_EQ(m.keyboard.size(), 1u);
  EXPECT_EQ(m.keyboard.take(), 0x1E62);
}

// Unlike a second attacher, which inherits the keys, a client that greets with the watch mode is
// never given them, even when it came first or is the only one left.
TEST_F(Attach, AWatcherInWatchModeNeverHoldsTheKeys) {
  std::vector<std::string> events;
  server.onEvent = [&](const std::string& s) { events.push_back(s); };
  TestClient watcher(socketPath);  // attached first, as a console of every node is
  watcher.hello(at::kWatchMode);
  tick();
  auto ro = watcher.nextOf(at::kReadOnly);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->payload, std::string(1, '\1'));
  EXPECT_TRUE(watcher.nextOf(at::kScreen));
  watcher.key(0x1E61);
  tick();
  EXPECT_TRUE(m.keyboard.empty()) << "a watcher's keys go nowhere";
  // A sysop who attaches after it has the keys, and when that sysop leaves
  // nobody has them: the watcher is passed over.
  auto sysop = attached();
  ro = sysop->nextOf(at::kReadOnly);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->payload, std::string(1, '\0'));
  sysop->send(at::kDetach);
  tick();
  write(3, "still watched");
  tick();
  EXPECT_TRUE(watcher.nextOf(at::kRows));
  EXPECT_FALSE(watcher.nextOf(at::kReadOnly));
  EXPECT_EQ(events.front(), "attach: a sysop attached, watching only");
}

TEST_F(Attach, APeerThatMisbehavesIsDroppedAndOnlyIt) {
  // One way of breaking the protocol. With greet, a proper HELLO goes first; with closeAfter, the
  // client ends its sending side after the bytes.
  struct Case {
    const char* what;
    std::string bytes;
    bool greet, closeAfter;
    const char* logged;  // the log's word on it
  };
  // The bytes are framed by hand: type, length in two bytes with the low one first, payload. 42 03
  // 00 61 1E 00 is thus a valid key 1E61 with shift 0, wrong only for coming before HELLO. 42 FF
  // FF claims 65535 bytes and must be refused on the length alone, as no payload follows. 42 03 00
  // 61 is two bytes short, which is no offence until the connection ends. The explicit sizes keep
  // the zero bytes, at which a plain literal would stop.
  const Case cases[] = {
      {"an unknown message", std::string("\x7f\0\0", 3), true, false, "a sysop left (sent a message out of place)"},
      {"a key before HELLO", std::string("\x42\x03\0a\x1e\0", 6), false, false,
       "a client dropped (did not greet the node)"},
      {"an oversized length", std::string("\x42\xff\xff", 3), true, false, "a sysop left (sent a message too long)"},
      {"a key of the wrong size", std::string("\x42\x01\0a", 4), true, false,
       "a sysop left (sent a message out of place)"},
      {"a truncated message", std::string("\x42\x03\0a", 4), true, true, "a sysop left (closed the connection)"},
  };
  std::vector<std::string> events;
  server.onEvent = [&](const std::string& s) { events.push_back(s); };
  auto good = attached();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestClient bad(socketPath);
    if (k.greet) bad.hello();
    // Lets the server accept the client and read any HELLO first, so that clearing the events
    // leaves only what the bad bytes cause.
    tick();
    events.clear();
    bad.sendRaw(k.bytes);
    // Closes the sending side only: the server sees the end of the stream, while the client can
    // still read and notice that it was dropped.
    if (k.closeAfter) ::shutdown(bad.fd(), SHUT_WR);
    tick();
    EXPECT_TRUE(bad.closed());
    EXPECT_EQ(server.clients(), 1u);
    EXPECT_EQ(events, std::vector<std::string>{std::string("attach: ") + k.logged});
    // The text differs from case to case, so the row really changes each time and the good client
    // is due a ROWS message.
    write(1, k.what);
    tick();
    EXPECT_TRUE(good->nextOf(at::kRows)) << "the other client is still served";
  }
}

TEST_F(Attach, APeerOfAnotherUserIsRefusedAndLogged) {
  std::vector<std::string> refusals;
  // Says no to every peer, which plays the part of another user without needing a second account.
  server.peerAllowed = [](int) { return false; };
  server.onEvent = [&](const std::string& s) { refusals.push_back(s); };
  TestClient c(socketPath);
  c.hello();
  tick();
  auto m1 = c.next();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->type, at::kRefused);
  EXPECT_NE(m1->payload.find("only from its own user or root"), std::string::npos);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(server.clients(), 0u);
  ASSERT_EQ(refusals.size(), 1u);
  // rfind with position 0 tests for a prefix; the uid that follows depends on who runs the tests.
  EXPECT_EQ(refusals[0].rfind("attach refused: a peer of uid ", 0), 0u) << refusals[0];
}

// Past the number of clients a node serves, the next is refused.
TEST_F(Attach, OneClientTooManyIsRefusedAndLogged) {
  std::vector<std::string> refusals;
  server.onEvent = [&](const std::string& s) { refusals.push_back(s); };
  std::vector<std::unique_ptr<TestClient>> many;
  // Each attached() ticks, so every client is in before the next one connects. The extra one sends
  // no HELLO: it is refused for connecting, before it has said anything.
  for (size_t i = 0; i < host::AttachServer::kMaxClients; ++i) many.push_back(attached());
  TestClient extra(socketPath);
  tick();
  auto full = extra.nextOf(at::kRefused);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->payload, "too many sysops are attached to this node");
  EXPECT_EQ(server.clients(), host::AttachServer::kMaxClients);
  ASSERT_FALSE(refusals.empty());
  EXPECT_EQ(refusals.back(), "attach refused: too many attached");
}

// The real check: a peer of our own uid may.
TEST(AttachPeer, APeerOfTheSameUserIsTheSysop) {
  // Both ends of a socket pair carry this process's own credentials, so the real check can be run
  // without a server.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(host::peerIsSysop(pair[0]));
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(Attach, AClientThatStopsReadingIsDroppedPastItsBound) {
  auto c = attached();
  // A small receive buffer fills early, so the unsent output piles up on the server's side after
  // fewer ticks.
  int bytes = 4096;
  ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // Every row changes at every tick; the client reads nothing.
  int ticks = 0;
  // The letter moves on with each tick and wraps from Z to A, so two ticks in a row always differ
  // and every row is sent again. The limit of 2000 makes a client that is never dropped a failure
  // instead of an endless loop.
  for (; ticks < 2000 && server.clients() > 0; ++ticks) {
    for (int r = 0; r < pc::kRows; ++r) write(r, std::string(80, char('A' + ticks % 26)));
    tick();
  }
  EXPECT_EQ(server.clients(), 0u) << "still attached after " << ticks << " ticks";
  EXPECT_LT(ticks, 2000);
}

// The query: one INFO, then the node closes.
TEST_F(Attach, AQueryGetsOneInfoThenTheNodeCloses) {
  TestClient q(socketPath);
  q.hello(at::kQueryMode);
  tick();
  // next() and not nextOf(): a query gets no READONLY or SCREEN ahead of its INFO.
  auto inf = q.next();
  ASSERT_TRUE(inf);
  EXPECT_EQ(inf->type, at::kInfo);
  tick();
  EXPECT_TRUE(q.closed());
}

// A directory: pid<PID>.sock until the node number is known.
TEST_F(Attach, InADirectoryTheSocketsNameFollowsTheNodeNumber) {
  std::string dir = root + "/nodes";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // This server is not in the machine's console set, so tick() doesn't reach it; the test calls
  // pollKeys() itself, which is also where the socket is renamed.
  host::AttachServer named(m.screen);
  at::Info early{};
  named.info = [&] { return early; };
  std::string why;
  ASSERT_TRUE(named.listen(dir, &why)) << why;
  EXPECT_EQ(named.path(), dir + "/pid" + std::to_string(::getpid()) + ".sock");
  // The node number is still 0, which counts as not known, so the name must stay as it is.
  named.pollKeys(m.keyboard);
  EXPECT_EQ(named.path(), dir + "/pid" + std::to_string(::getpid()) + ".sock");
  early.node = 3;
  named.pollKeys(m.keyboard);
  EXPECT_EQ(named.path(), dir + "/node3.sock");
  // Checks that the file itself has the new name, not just what path() says.
  EXPECT_EQ(::access((dir + "/node3.sock").c_str(), F_OK), 0);
}

// The fixture's own server is listening on this path, so a second one has to tell a socket in use
// from a leftover one and keep off it.
TEST_F(Attach, ALiveSocketIsNotTakenOver) {
  host::AttachServer again(m.screen);
  std::string why;
  EXPECT_FALSE(again.listen(socketPath, &why));
  EXPECT_EQ(why, "a node is already listening there");
}

// A stale one is replaced, and gone when the server ends.
TEST_F(Attach, AStaleSocketIsReplacedAndRemovedAtTheEnd) {
  std::string stale = root + "/stale.sock";
  // Bound and then closed, the socket leaves its file behind with nobody listening, just as a node
  // that was killed would.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  host::AttachServer fresh(m.screen);
  std::string why;
  EXPECT_TRUE(fresh.listen(stale, &why)) << why;
  fresh.end("the caller hung up", 100);
  EXPECT_NE(::access(stale.c_str(), F_OK), 0);
}

TEST_F(Attach, WhatIsNoSocketIsRefusedWithItsReason) {
  host::AttachServer file(m.screen);
  std::string why;
  writeFile("plain", "x");
  EXPECT_FALSE(file.listen(path("plain"), &why));
  EXPECT_EQ(why, "it exists and is not a socket");
  // The directory is missing, so here the reason is the system's own error text, not one of the
  // server's.
  EXPECT_FALSE(file.listen(root + "/missing/x.sock", &why));
  EXPECT_EQ(why, "No such file or directory");
}

// There is no tick between the last write and the end, so end() itself has to send the pending
// rows, and send them before ENDED. The client must get both although the connection is closed
// right after.
TEST_F(Attach, TheEndGoesToEveryClient) {
  auto c = attached();
  write(2, "last words");
  server.end("the caller hung up", 1000);
  auto rows = c->nextOf(at::kRows);
  ASSERT_TRUE(rows);
  auto ended = c->nextOf(at::kEnded);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->payload, "the caller hung up");
  EXPECT_TRUE(c->closed());
  EXPECT_NE(::access(socketPath.c_str(), F_OK), 0);
}

// The shift state is worked out from the key word alone. Enter and Escape have codes below 20h
// just like Ctrl-C, yet must not come out as Ctrl.
TEST(AttachProtocol, ShiftStatesAreTheTerminalDecoders) {
  EXPECT_EQ(at::shiftFor(pc::keyWordForAscii(0x03)), pc::shift::kCtrl);
  EXPECT_EQ(at::shiftFor(pc::key::kEnter), 0);
  EXPECT_EQ(at::shiftFor(pc::key::kEscape), 0);
  EXPECT_EQ(at::shiftFor(pc::key::kF10), 0);
  EXPECT_EQ(at::shiftFor(pc::key::kCtrlF10), pc::shift::kCtrl);
  EXPECT_EQ(at::shiftFor(0x1E61), 0);
}

// The INFO layouts a client reads: the named fields of this node, and the
// fixed layout of a node from before them (still running while its sysop's
// console is new). A field a reader has no member for is kept for the page,
// one of a kind it does not know is passed over, and one cut off refuses
// the whole INFO.
namespace info_layouts {

// Builds one named field by hand, so that the tests check the layout independently of
// encodeInfo(): name length in one byte, name, kind, value length in two bytes with the low one
// first, value. An integer field called node takes 1 + 4 + 1 + 2 + 8 = 16 bytes.
std::string field(const std::string& name, char kind, const std::string& value) {
  return std::string(1, char(name.size())) + name + kind + char(value.size() & 0xFF) + char(value.size() >> 8) + value;
}
// Eight bytes, lowest first. Going through uint64_t gives negative numbers their two's complement
// bytes: -2 becomes FE followed by seven FF.
std::string integer(int64_t v) {
  std::string b;
  for (int i = 0; i < 8; ++i) b.push_back(char((uint64_t(v) >> (8 * i)) & 0xFF));
  return b;
}

TEST(AttachProtocol, InfoIsReadInBothLayouts) {
  at::Info want{3, -2, at::Activity::Chat, "R\x94SSLER", 1798207200, {}};
  // The fixed layout: node, minutes left, activity, since, the name.
  std::string fixed = std::string("\x03\x00\xfe\xff\x04", 5) + integer(1798207200) + "R\x94SSLER";
  // In the fixed bytes FE FF is -2 in 16 bits and 04 is Chat. The name has no length of its own;
  // it is whatever remains after the 13 bytes before it.
  at::Info got;
  ASSERT_TRUE(at::decodeInfo(at::kInfoFixed, fixed, &got));
  EXPECT_EQ(got, want);
  std::string named = field("node", 'i', integer(3)) + field("minutes_left", 'i', integer(-2)) +
                      field("activity", 'i', integer(4)) + field("started", 'i', integer(1798207200)) +
                      field("caller", 't', "R\x94SSLER");
  // Compares byte for byte, so the order in which the fields are written is fixed too.
  EXPECT_EQ(at::encodeInfo(want), named);
  // Emptied so that the second decoding can't pass on what the first one left.
  got = {};
  ASSERT_TRUE(at::decodeInfo(at::kInfo, named, &got));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(at::isInfo(at::kInfo) && at::isInfo(at::kInfoFixed) && !at::isInfo(at::kNotice));
}

// The field of unknown kind stands before activity on purpose: the reader has to skip it by its
// length and find the next field at the right byte. Only the two fields of known kinds end up in
// extra, in the order they came.
TEST(AttachProtocol, UnknownFieldsAreKeptOrPassedOver) {
  std::string p = field("node", 'i', integer(2)) + field("line_speed", 'i', integer(38400)) +
                  field("board", 't', "THE ATTIC") + field("later", '?', "what a newer kind holds") +
                  field("activity", 'i', integer(1));
  at::Info got;
  ASSERT_TRUE(at::decodeInfo(at::kInfo, p, &got));
  EXPECT_EQ(got.node, 2);
  EXPECT_EQ(got.activity, at::Activity::Menu);
  ASSERT_EQ(got.extra.size(), 2u);
  EXPECT_EQ(got.extra[0], (at::Field{"line_speed", false, 38400, {}}));
  EXPECT_EQ(got.extra[1], (at::Field{"board", true, 0, "THE ATTIC"}));
  at::Info again;
  // Sent on and read again, the unknown fields must survive with name, kind and value.
  ASSERT_TRUE(at::decodeInfo(at::kInfo, at::encodeInfo(got), &again));
  EXPECT_EQ(again, got) << "a node tells the fields it was given as they are";
}

TEST(AttachProtocol, AMalformedInfoIsRefused) {
  // 30 bytes: 16 for node, 14 for caller. Cut to 29, the text is a byte shorter than its length
  // says; cut to 16 + 1 + 6 + 1 + 1 = 25, only the first of the two length bytes is left.
  const std::string whole = field("node", 'i', integer(2)) + field("caller", 't', "MARY");
  // Each entry has one defect and must be refused as a whole. 65536 would turn into node 0 if it
  // were simply narrowed to 16 bits, and the fixed INFO of 12 bytes is one short of the 13 that
  // come before the name.
  struct Case {
    const char* what;
    uint8_t type;
    std::string payload;
  } cases[] = {
      {"a value cut off", at::kInfo, whole.substr(0, whole.size() - 1)},
      {"a length cut off", at::kInfo, whole.substr(0, 16 + 1 + 6 + 1 + 1)},
      {"a name cut off", at::kInfo, std::string("\x09node", 5)},
      {"an empty name", at::kInfo, field("", 'i', integer(1))},
      {"an integer of four bytes", at::kInfo, field("node", 'i', std::string("\x01\x00\x00\x00", 4))},
      {"a known field of the wrong kind", at::kInfo, field("node", 't', "1")},
      {"an activity past the last", at::kInfo, field("activity", 'i', integer(6))},
      {"a node number past 16 bits", at::kInfo, field("node", 'i', integer(65536))},
      {"a fixed INFO too short", at::kInfoFixed, std::string(12, '\0')},
      {"a fixed INFO's activity past the last", at::kInfoFixed, std::string("\x01\x00\x3c\x00\x06", 5) + integer(0)},
      {"no INFO at all", at::kNotice, whole},
  };
  for (const Case& c : cases) {
    at::Info got;
    EXPECT_FALSE(at::decodeInfo(c.type, c.payload, &got)) << c.what;
  }
  at::Info got;
  // The same bytes uncut are accepted, which shows that the refusals above come from the damage
  // and not from the fields used.
  EXPECT_TRUE(at::decodeInfo(at::kInfo, whole, &got)) << "the whole of it is an INFO";
  EXPECT_TRUE(at::decodeInfo(at::kInfo, "", &got)) << "no field at all: nothing known yet";
}

}  // namespace info_layouts

}  // namespace
