#include "page_conn.h"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "message.h"
#include "pc/cp437.h"
#include "pc/machine.h"

namespace web {

namespace {

namespace websocket = beast::websocket;

// The glyphs of CP437 as the page draws them (the sysop's terminal's), made once.
const std::string& glyphs() {
  static const std::string table = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += pc::cp437ToUtf8(std::string(1, char(i)));
    return jsonString(s);
  }();
  return table;
}

// A node as the page's message gives it: this server's id, the socket's
// path, and the members /api/nodes gives too.
std::string nodeJson(const NodeState& n) {
  return "{\"t\":\"node\",\"id\":" + std::to_string(n.id) + ",\"path\":" + jsonString(n.path) + "," +
         infoMembers(n.info) + "}";
}

template <class Stream>
class PageConn : public Viewer, public ConnBase, public std::enable_shared_from_this<PageConn<Stream>> {
 public:
  PageConn(Server& server, Stream&& stream, std::string session)
      : server_(server),
        ws_(std::move(stream)),
        session_(std::move(session)),
        flushTimer_(server.io),
        stallTimer_(server.io) {
    ++server_.pages;
    server_.enlist(server_.pageConns, this);
  }
  ~PageConn() override {
    if (!listedAt) return;  // the server is gone (an ending cut short)
    finish();
    server_.unlist(server_.pageConns, this);
  }
  void shed() override {
    finish();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }
  const std::string* session() const override { return &session_; }
  void sessionEnded() override { refuse(websocket::close_code::policy_error); }

  void start(Request req) {
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own time
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // The opening and the closing handshake: a page that never answers a
    // close lets go of its connection after this.
    timeouts.handshake_timeout = std::chrono::milliseconds(kCloseMs);
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "yarvex-web"); }));
    ws_.read_message_max(kMaxPageMessage);
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) {
      if (ec || self->closed_) return self->finish();
      self->joined_ = true;
      self->send("{\"t\":\"hello\",\"cp437\":" + glyphs() + ",\"flushMs\":" + std::to_string(kFlushMs) +
                 ",\"named\":" + namedKeysJson() + "}");
      self->server_.nodes.addViewer(self.get());
      self->read();
    });
  }

  // Viewer: what changes is marked on the tile and goes with its next
  // batch, the node's details as its screen (coalesced per node, at most
  // every kFlushMs); a node's end goes at once.
  void nodeShown(const NodeState& node) override {
    tiles_[node.id].info = true;
    due(node.id);
  }
  void nodeGone(uint32_t id, const std::string& how) override {
    auto t = tiles_.find(id);
    bool told = t != tiles_.end() && t->second.told;
    if (t != tiles_.end()) tiles_.erase(t);
    if (told)
      send("{\"t\":\"gone\",\"id\":" + std::to_string(id) + ",\"how\":" + jsonString(pc::cp437ToUtf8(how)) + "}");
  }
  void screenChanged(uint32_t id) override {
    tiles_[id].screen = true;
    due(id);
  }
  void keysState(uint32_t id, bool keys, const std::string& why) override {
    send("{\"t\":\"keys\",\"id\":" + std::to_string(id) + ",\"keys\":" + (keys ? "true" : "false") +
         ",\"why\":" + jsonString(why) + "}");
  }
  void notice(uint32_t id, const std::string& text) override {
    send("{\"t\":\"notice\",\"id\":" + std::to_string(id) + ",\"text\":" + jsonString(pc::cp437ToUtf8(text)) + "}");
  }

 private:
  struct Frame {
    std::string bytes;
    bool binary;
  };
  // A node as this page has it.
  struct Tile {
    std::array<uint32_t, pc::kRows> rows{};  // the node's rowVersion as last sent
    uint8_t row = 0, col = 0;                // the cursor as last sent
    bool shown = true;
    int64_t sentAt = -kFlushMs;         // when its last batch went
    bool info = false, screen = false;  // what waits to go
    bool told = false;                  // the page knows the node
  };

  // No longer a page: its slot and its place among the viewers are free at
  // once, whatever its connection still does.
  void finish() {
    if (joined_) server_.nodes.removeViewer(this);
    joined_ = false;
    if (!closed_) --server_.pages;
    closed_ = true;
    flushTimer_.cancel();
    stallTimer_.cancel();
    tiles_.clear();
    queue_.clear();
    queued_ = 0;
  }
  void drop() {
    if (closed_) return;
    shed();
  }

  void read() {
    ws_.async_read(in_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->finish();
      std::string msg = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      if (!self->ws_.got_text()) return self->refuse(websocket::close_code::unknown_data);
      if (!self->handle(msg)) return self->refuse(websocket::close_code::policy_error);
      self->read();
    });
  }

  void refuse(websocket::close_code code) {
    if (closed_) return;
    bool writing = writing_, open = joined_;
    finish();
    if (writing || !open) {  // a close cannot go while a message is written, nor before the opening handshake
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    ws_.async_close(code, [self = this->shared_from_this()](error_code) {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  // False when the message is not one of the page's, or the session has ended.
  bool handle(const std::string& text) {
    PageMessage m;
    if (!parsePageMessage(text, &m)) return false;
    if (!server_.sessions.valid(session_, pc::monotonicMs())) return false;
    std::string t = m.text("t");
    if (t == "view") {
      auto id = m.number("id");
      if (!id || *id <= 0 || *id > 0xFFFFFFFF) return false;
      viewing_ = uint32_t(*id);
      server_.nodes.view(this, viewing_);
    } else if (t == "leave") {
      viewing_ = 0;
      server_.nodes.unview(this);
    } else if (t == "key") {
      uint16_t word = keyWord(m.text("key"), m.flag("ctrl"));
      if (word != 0 && viewing_ != 0) server_.nodes.key(this, word);
    }
    return true;  // kinds for newer pages are let be
  }

  void send(std::string bytes, bool binary = false) {
    if (closed_) return;
    queued_ += bytes.size();
    if (queued_ > kMaxQueued) return drop();  // it stopped reading
    queue_.push_back(Frame{std::move(bytes), binary});
    write();
  }

  void write() {
    if (writing_ || queue_.empty() || closed_ || !joined_) return;
    writing_ = true;
    ws_.binary(queue_.front().binary);
    stallTimer_.expires_after(std::chrono::milliseconds(kStallMs));
    stallTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->drop();  // a page that takes nothing for so long is gone
    });
    ws_.async_write(net::buffer(queue_.front().bytes), [self = this->shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      self->stallTimer_.cancel();
      if (self->closed_) return;
      if (ec) return self->drop();
      self->queued_ -= self->queue_.front().bytes.size();
      self->queue_.pop_front();
      if (self->flushWanted_ && self->queue_.empty()) {
        self->flushWanted_ = false;
        self->armFlush();
      }
      self->write();
    });
  }

  // A tile has something to send: the flush is armed for when it is due,
  // unless it is already armed as soon.
  void due(uint32_t id) {
    if (closed_) return;
    int64_t at = tiles_[id].sentAt + kFlushMs;
    if (flushArmed_ && armedFor_ <= at) return;
    arm(at);
  }
  // Armed for the soonest tile due.
  void armFlush() {
    if (closed_) return;
    int64_t soonest = -1;
    for (const auto& [id, t] : tiles_) {
      if (!t.info && !t.screen) continue;
      int64_t at = t.sentAt + kFlushMs;
      if (soonest < 0 || at < soonest) soonest = at;
    }
    if (soonest >= 0) arm(soonest);
  }
  void arm(int64_t at) {
    flushArmed_ = true;
    armedFor_ = at;
    uint64_t generation = ++flushGeneration_;
    int64_t wait = at - pc::monotonicMs();
    flushTimer_.expires_after(std::chrono::milliseconds(wait > 0 ? wait : 0));
    flushTimer_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
      if (generation != self->flushGeneration_) return;  // armed again, sooner
      self->flushArmed_ = false;
      if (!ec && !self->closed_) self->flush();
    });
  }

  // The order tiles go in when many are due (a page joining a big board):
  // the node shown full size, then as the page lays them out, by node
  // number (the top of the page, in view, first), waiting nodes last.
  std::vector<uint32_t> dueTiles(int64_t now) const {
    std::vector<std::pair<uint64_t, uint32_t>> list;
    for (const auto& [id, t] : tiles_) {
      if ((!t.info && !t.screen) || t.sentAt + kFlushMs > now) continue;
      const NodeState* n = server_.nodes.find(id);
      uint64_t rank = id == viewing_ ? 0 : n && n->info.node > 0 ? uint64_t(n->info.node) : 1 << 20;
      list.emplace_back(rank << 32 | id, id);
    }
    std::sort(list.begin(), list.end());
    std::vector<uint32_t> out;
    out.reserve(list.size());
    for (const auto& [rank, id] : list) out.push_back(id);
    return out;
  }

  // Each tile's changes go at most every kFlushMs, at once when the tile
  // has been quiet that long; the tiles due together go in one message of
  // at most kPieceBytes, the rest as soon as it is written. While a write is
  // under way they wait, and what changes meanwhile goes as one.
  void flush() {
    if (writing_ || !queue_.empty()) {
      flushWanted_ = true;
      return;
    }
    int64_t now = pc::monotonicMs();
    std::string frame;
    size_t bytes = 0;
    bool more = false;
    for (uint32_t id : dueTiles(now)) {
      if (bytes >= kPieceBytes) {
        more = true;
        break;
      }
      Tile& t = tiles_[id];
      const NodeState* n = server_.nodes.find(id);
      if (!n) {
        t.info = t.screen = false;
        continue;
      }
      if (t.info) {
        std::string json = nodeJson(*n);
        bytes += json.size();
        send(std::move(json));
        t.info = false;
        t.told = true;
      }
      if (t.screen && t.told) {
        // The screen as the page has it, for the host library's encoder:
        // the node's, with the rows changed since they went made to differ.
        attach::Grid was = n->grid;
        was.row = t.row;
        was.col = t.col;
        was.shown = t.shown;
        for (size_t r = 0; r < t.rows.size(); ++r)
          if (t.rows[r] != n->rowVersion[r]) was.cells[r * pc::kColumns].ch ^= 1;
        std::string rows = attach::encodeRows(was, n->grid);
        if (!rows.empty()) {
          for (int i = 0; i < 4; ++i) frame.push_back(char((id >> (8 * i)) & 0xFF));
          frame.push_back(char(rows.size() & 0xFF));
          frame.push_back(char(rows.size() >> 8));
          frame += rows;
          bytes += rows.size() + 6;
          t.rows = n->rowVersion;
          t.row = uint8_t(n->grid.row);
          t.col = uint8_t(n->grid.col);
          t.shown = n->grid.shown;
        }
        t.screen = false;
      }
      t.sentAt = now;
    }
    if (!frame.empty()) send(std::move(frame), true);
    if (more) flushWanted_ = true;  // the next piece when this one is written
    if (!more || queue_.empty()) armFlush();
  }

  Server& server_;
  websocket::stream<Stream> ws_;
  std::string session_;
  beast::flat_buffer in_;
  net::steady_timer flushTimer_, stallTimer_;
  std::deque<Frame> queue_;
  size_t queued_ = 0;
  bool writing_ = false, closed_ = false, joined_ = false;
  bool flushArmed_ = false, flushWanted_ = false;
  int64_t armedFor_ = 0;
  uint64_t flushGeneration_ = 0;
  std::map<uint32_t, Tile> tiles_;
  uint32_t viewing_ = 0;
};

}  // namespace

template <class Stream>
void openPage(Server& server, Stream stream, std::string session, Request req) {
  auto page = std::make_shared<PageConn<Stream>>(server, std::move(stream), std::move(session));
  page->start(std::move(req));
}

template void openPage(Server&, beast::tcp_stream, std::string, Request);
template void openPage(Server&, TlsStream, std::string, Request);
template void openPage(Server&, UnixStream, std::string, Request);

}  // namespace web
