// The messages between a node's sysop socket and `yarvex --attach`
// (docs/attach.md): a type byte, a 16-bit little-endian length, the payload.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pc/screen.h"

namespace host::attach {

// Node to client.
constexpr uint8_t kScreen = 0x01;     // cursor row, col, shown, then 80x25 cells (char, attr)
constexpr uint8_t kRows = 0x02;       // cursor row, col, shown, count, then count x (row, 80 cells)
constexpr uint8_t kInfoFixed = 0x03;  // the INFO of older nodes, read, never sent: node u16, minutes left
                                      // i16, activity u8, since i64, caller's name
constexpr uint8_t kEnded = 0x04;      // how the node ended, text
constexpr uint8_t kReadOnly = 0x05;   // 1: watching only, 0: this client has the keys
constexpr uint8_t kNotice = 0x06;     // a line for the sysop's eyes, text
constexpr uint8_t kRefused = 0x07;    // the node will not serve this peer, text; the node closes
constexpr uint8_t kInfo = 0x08;       // what the node says of its call: named fields (encodeInfo)
// Client to node.
constexpr uint8_t kHello = 0x41;   // mode u8: kAttachMode, kQueryMode or kWatchMode; the first message
constexpr uint8_t kKey = 0x42;     // BIOS key word u16, shift state u8
constexpr uint8_t kDetach = 0x43;  // no payload
// kWatchMode: the screen as kAttachMode gives it, but never the keys (a
// console that only shows nodes, and types through an attach of its own).
constexpr uint8_t kAttachMode = 0, kQueryMode = 1, kWatchMode = 2;

constexpr size_t kHeader = 3;
// The longest payload a node takes from a client, and a client from a node.
constexpr size_t kMaxFromClient = 16;
constexpr size_t kMaxFromNode = 8192;

enum class Activity : uint8_t { Starting = 0, Menu = 1, Display = 2, Transfer = 3, Chat = 4, Waiting = 5 };
const char* activityText(Activity a);

// A field of an INFO that this reader has no member of Info for: kept as it
// came, so that a field a newer node adds reaches the web console's page
// (whose JSON gives it under its own name) with no reader in between.
struct Field {
  std::string name;
  bool isText = false;
  int64_t number = 0;  // an integer field's value
  std::string text;    // a text field's (CP437)
  bool operator==(const Field&) const = default;
};

struct Info {
  int node = 0;
  int minutesLeft = 0;
  Activity activity = Activity::Starting;
  std::string name;
  int64_t since = 0;  // when the call began, or the wait for one (seconds since 1970)
  std::vector<Field> extra;
  bool operator==(const Info&) const = default;
};

struct Message {
  uint8_t type = 0;
  std::string payload;
};

// Appends one message to `out`.
void put(std::string& out, uint8_t type, const std::string& payload = {});
// Takes the first whole message off `in`: nothing when more bytes are
// needed; false in `ok` when the bytes can never be a message (a length
// past `maxPayload`).
std::optional<Message> take(std::string& in, size_t maxPayload, bool* ok);

// An INFO's payload: a list of fields, each a name (length u8, then its
// ASCII letters), a kind ('i': the value is an integer, i64; 't': text in
// CP437), the value's length (u16) and the value. The members of Info go
// as "node", "minutes_left", "activity" (the number of the Activity),
// "started" and "caller"; then `extra`, in order. A reader passes over a
// field it does not know, and a kind it does not know.
std::string encodeInfo(const Info& info);
// Whether `type` is an INFO: kInfo, or kInfoFixed from a node older than
// named fields, still read so that a console restarted on a new version
// shows the nodes that were running before it.
bool isInfo(uint8_t type);
// An INFO of either kind into `info`; false when malformed (a field cut off,
// a known field of the wrong kind or out of its range).
bool decodeInfo(uint8_t type, const std::string& payload, Info* info);
std::string encodeKey(uint16_t word, uint8_t shift);

// A screen as the messages carry it.
struct Grid {
  std::array<pc::Cell, pc::kColumns * pc::kRows> cells{};
  int row = 0, col = 0;
  bool shown = true;
};
void capture(const pc::TextScreen& screen, Grid* grid);
std::string encodeScreen(const Grid& grid);
// The rows of `now` that differ from `was`, with the cursor; empty when
// nothing differs.
std::string encodeRows(const Grid& was, const Grid& now);
// A SCREEN or ROWS payload applied to `grid`; false when malformed.
bool apply(uint8_t type, const std::string& payload, Grid* grid);
void fill(const Grid& grid, pc::TextScreen* screen);

// The shift state the sysop's terminal gives a key word with (Ctrl for the
// control characters and the Ctrl function keys), as KeyDecoder does.
uint8_t shiftFor(uint16_t word);
constexpr uint8_t kDetachAscii = 0x1D;  // Ctrl-]

}  // namespace host::attach
