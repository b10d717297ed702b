// The nodes yarvex-web shows: the sysop's sockets of the --nodes
// directories, followed with inotify (and a slow rescan behind it), one
// watching attach connection each (HELLO in watch mode: never the keys),
// and, while a browser holds them, one more that types.
#pragma once
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/attach_protocol.h"

namespace web {

namespace net = boost::asio;
namespace attach = host::attach;

struct NodeState {
  uint32_t id = 0;  // this program's, never reused: tiles are keyed by it
  std::string path;
  attach::Info info;
  attach::Grid grid;
  // Each row's count of changes since the node was first seen (0: blank as
  // a grid starts): a page keeps these per tile, not a copy of the screen.
  std::array<uint32_t, pc::kRows> rowVersion{};
  bool shown = false;  // its first INFO and SCREEN have come: browsers know it
};

// A browser's page as the nodes see it. Every call is made on the one
// thread; none may call back into Nodes.
class Viewer {
 public:
  virtual ~Viewer() = default;
  virtual void nodeShown(const NodeState& node) = 0;  // new, or its INFO changed
  virtual void nodeGone(uint32_t id, const std::string& how) = 0;
  virtual void screenChanged(uint32_t id) = 0;
  // The keys of the node this page shows full size: had, or not and why.
  virtual void keysState(uint32_t id, bool keys, const std::string& why) = 0;
  virtual void notice(uint32_t id, const std::string& text) = 0;
};

class AttachConn;
class KeyLink;
using FileId = std::pair<uint64_t, uint64_t>;  // a socket file's device and inode

class Nodes {
 public:
  explicit Nodes(net::io_context& io) : io_(io), rescan_(io), settle_(io) {}
  ~Nodes();
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;
  // Follows each directory; false with the reason when one cannot be.
  bool watch(const std::vector<std::string>& dirs, std::string* why);
  // Every connection closed and the watching stopped (the program ends).
  void closeAll();

  const std::map<uint32_t, NodeState>& nodes() const { return shown_; }
  const NodeState* find(uint32_t id) const;

  void addViewer(Viewer* v);
  void removeViewer(Viewer* v);
  size_t viewers() const { return viewers_.size(); }
  // A page shows node `id` full size and would type: the first such page of
  // a node holds this program's keys to it, the others watch and are told so.
  void view(Viewer* v, uint32_t id);
  void unview(Viewer* v);
  // A key from a page: delivered only when that page holds the keys and the
  // node gave them.
  bool key(Viewer* v, uint16_t word);

  static constexpr int kRescanMs = 30000;    // the backstop to inotify
  static constexpr int kConnectMs = 1000;    // a node may take this long to take the connection
  static constexpr int kAnswerMs = 3000;     // and this long to answer it
  static constexpr int kRetryMs = 5000;      // a node that refused or did not answer, tried again after
  static constexpr size_t kMaxNodes = 4096;  // sockets followed at once

  // For the tests of the watching itself: the log of what went wrong.
  std::vector<std::string> problems;

 private:
  friend class WatchLink;
  friend class KeyLink;
  struct Dir {
    std::string path;
    int wd = -1;
  };
  struct Known {  // a socket file seen in a directory
    std::string path;
    std::shared_ptr<AttachConn> link;
    int64_t retryAtMs = 0;  // not tried again before
    int refusedTries = 0;   // a socket just bound is not listening yet
  };
  void scan();
  void scanSoon(int ms);
  void readEvents();
  void tryLink(const FileId& file, Known& k);
  void problem(const std::string& path, const std::string& why);
  // From the watching links.
  void linkReady(uint32_t id);
  void linkInfo(uint32_t id);
  void linkScreen(uint32_t id);
  void linkEnded(const FileId& file, uint32_t id, const std::string& how, bool shown, bool ended, bool refused);
  // From a key link.
  void keysChanged(uint32_t id);
  void keyNotice(uint32_t id, const std::string& text);
  void tellKeys(uint32_t id);
  void dropKeys(uint32_t id);

  net::io_context& io_;
  net::steady_timer rescan_, settle_;
  bool settling_ = false;
  std::unique_ptr<net::posix::stream_descriptor> inotify_;
  std::array<char, 4096> events_{};
  std::vector<Dir> dirs_;
  std::map<FileId, Known> known_;
  std::map<uint32_t, NodeState> shown_;
  std::map<std::string, std::string> said_;  // the last problem told per path
  std::vector<Viewer*> viewers_;
  std::map<uint32_t, std::vector<Viewer*>> holders_;  // pages showing a node full size, in order
  std::map<uint32_t, std::shared_ptr<KeyLink>> keys_;
  uint32_t nextId_ = 1;
};

}  // namespace web
