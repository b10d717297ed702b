// The sysop's screen for a headless node (--sysop-socket): a Unix-domain
// stream socket that `yarvex --attach` connects to, served as one more
// console device. The messages are in attach_protocol.h and docs/attach.md.
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/attach_protocol.h"
#include "host/local_socket.h"
#include "host/ncurses_console.h"
#include "pc/devices.h"
#include "pc/screen.h"

namespace host {

// Several consoles as one: the sysop's terminal and the attach server. The
// screen's damage is taken once, after every member has drawn.
class ConsoleSet : public pc::ConsoleDevice {
 public:
  void add(pc::ConsoleDevice* console) { members_.push_back(console); }
  void present(pc::TextScreen& screen) override;
  void pollKeys(pc::Keyboard& keyboard) override;
  void addPollFds(std::vector<pollfd>& fds) override;
  int nextDeadlineMs() override;
  void notePolled(bool anyEvent) override;
  void addChildPollFds(std::vector<pollfd>& fds) override;
  void serviceWhileChildRuns(pc::TextScreen& screen) override;
  void suspend() override;
  void resume() override;
  bool interactive() const override;

 private:
  std::vector<pc::ConsoleDevice*> members_;
};

class AttachServer : public pc::ConsoleDevice {
 public:
  // The screen each client is shown: the machine's.
  explicit AttachServer(const pc::TextScreen& screen);
  ~AttachServer() override;
  AttachServer(const AttachServer&) = delete;
  AttachServer& operator=(const AttachServer&) = delete;

  // Listens on PATH, or in the directory PATH as pid<PID>.sock until the
  // node's number is known. False with the reason when it cannot.
  bool listen(const std::string& path, std::string* why);
  // Whether listen() would succeed, found without making the socket (for
  // `yarvex --check`); false with the reason listen() would give.
  static bool canListen(const std::string& path, std::string* why);
  const std::string& path() const { return path_; }

  // Draws nothing itself: clients are brought up to date from the screen.
  void present(pc::TextScreen& screen) override;
  void pollKeys(pc::Keyboard& keyboard) override;
  void addPollFds(std::vector<pollfd>& fds) override;
  // When a silent client's time to greet runs out, or a pause in taking
  // connections ends.
  int nextDeadlineMs() override;
  void notePolled(bool anyEvent) override;
  // While a child runs: watchers kept up to date, keys held until it ends.
  void addChildPollFds(std::vector<pollfd>& fds) override { addPollFds(fds); }
  void serviceWhileChildRuns(pc::TextScreen& screen) override;
  // Connections taken, clients read and kept up to date: what the host
  // loop does for the socket, also while a line waits for its caller before
  // the door starts. False: nobody attached and nobody knocking.
  bool serviceClients();
  // The node has ended: the last screen and `how` go to every client, each
  // given up to `timeoutMs` to take them, and the socket is removed.
  void end(const std::string& how, int timeoutMs);

  size_t clients() const { return clients_.size(); }
  static constexpr size_t kMaxOutgoing = size_t(1) << 20;  // past it a client is dropped
  static constexpr size_t kMaxClients = 16;                // more are refused
  static constexpr int kGreetMs = 5000;                    // a client that has not said HELLO by then goes
  static constexpr int kAcceptPauseMs = 1000;              // no descriptor to take one: look again after

  // What the clients are told of the call; the node number also names the
  // socket in a directory.
  std::function<attach::Info()> info;
  std::function<bool(int fd)> peerAllowed = peerIsSysop;
  // For the sysop's log: a peer refused, a sysop attached or gone.
  std::function<void(const std::string&)> onEvent;
  std::function<void(uint16_t)> onKey;  // each key delivered from a client

 private:
  struct Client;
  static bool place(const std::string& path, pid_t pid, std::string* target, std::string* dir, sockaddr_un* addr,
                    std::string* why);
  static constexpr pid_t kWidestPid = 4194304;  // the kernel's PID_MAX_LIMIT
  void accept();
  void readFrom(Client& c);
  void handle(Client& c, const attach::Message& m);
  void sync();
  void writeTo(Client& c);
  void dropFinished();
  void handKeys();
  void followNodeNumber(const attach::Info& now);

  const pc::TextScreen& screen_;
  int listenFd_ = -1;
  bool quietKnown_ = false;  // the machine's poll() just found nothing for this console
  int64_t acceptPausedUntil_ = 0;
  bool acceptPaused_ = false;
  std::string path_;
  std::string dir_;                  // set while the socket is named by the process id
  std::pair<dev_t, ino_t> owned_{};  // the socket file this node made
  bool stillOurs(const std::string& path) const;
  void unlinkOurs();
  std::vector<std::unique_ptr<Client>> clients_;
  KeyDecoder keys_;
};

}  // namespace host
