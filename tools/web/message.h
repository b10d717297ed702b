// What yarvex-web reads from browsers and writes to them that is not HTTP
// or WebSocket framing (Beast's): the page's messages (flat JSON objects),
// a browser key as the BIOS key word the door takes, JSON text, form and
// query values, and secrets compared in constant time. No Boost here: the
// fuzz target and the unit tests link this alone.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/attach_protocol.h"

namespace web {

// A message from the page: one JSON object whose values are strings,
// integers or booleans (nothing nested).
struct PageMessage {
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, int64_t, std::less<>> numbers;
  std::map<std::string, bool, std::less<>> flags;
  std::string text(std::string_view key) const;
  std::optional<int64_t> number(std::string_view key) const;
  bool flag(std::string_view key) const;
};
// False when `json` is not such an object (or longer than kMaxPageMessage,
// or with more than kMaxFields members).
bool parsePageMessage(std::string_view json, PageMessage* out);
constexpr size_t kMaxPageMessage = 4096;
constexpr size_t kMaxFields = 16;

// A browser's key (KeyboardEvent.key: "F10", "ArrowUp", "a", "é"), with Ctrl
// held or not, as the BIOS key word the sysop's keyboard gives it; 0 for a
// key the door has no word for (a character CP437 lacks, F11, Alt keys are
// left to the browser).
uint16_t keyWord(std::string_view key, bool ctrl);

// The page with its pad of sysop keys: index.html's line `<!--pad-->` made
// a button per key of the key table (pc/keys.h) that has a place on it.
std::string withPad(std::string_view html);
// The browsers' names of the keys the door takes by name, as a JSON array:
// the page sends a key so named as it is, and any other only as one character.
std::string namedKeysJson();

// `text` (UTF-8) as a JSON string, quotes included; bytes that are not
// UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

// What a node's INFO says, as the members of a JSON object (no braces): the
// one form of a node that /api/nodes and the page's messages both give.
// `node` (null until the door knows it), `caller` (null while waiting or
// before the name is known), `minutes_left` (null while waiting),
// `activity` (in words), `started` (ISO 8601, UTC; null when unknown),
// `state` ("waiting" or "in a call"), then every further field the node
// told, under its own name: a field a node adds reaches the page with no
// change here.
std::string infoMembers(const host::attach::Info& info);
// Whether the node waits for its caller.
bool waiting(const host::attach::Info& info);

// The value of `name` in an application/x-www-form-urlencoded text (a form's
// body, or a target's query after '?'), decoded; nothing when absent.
std::optional<std::string> formValue(std::string_view form, std::string_view name);
// The query of a request target (after '?'), or empty.
std::string_view queryOf(std::string_view target);
// The path of a request target (before '?').
std::string_view pathOf(std::string_view target);
// The value of cookie `name` in a Cookie header, or empty.
std::string cookieValue(std::string_view header, std::string_view name);
// Whether an Origin header names the host the request was sent to (Host),
// with the scheme the console is reached by ("http" or "https"; empty for
// either, as behind a proxy on the Unix socket).
bool sameOrigin(std::string_view origin, std::string_view host, std::string_view scheme = {});
// Whether a request's Host names this console: an address in numbers (DNS
// cannot give a page on another site one), localhost, or one of `names`
// (lower case), with the port it listens on (none for the scheme's own:
// 80, or 443 under TLS). `port` 0 (the Unix socket, behind a proxy): any
// port, and any name at all when `names` is empty.
bool hostAllowed(std::string_view host, const std::vector<std::string>& names, unsigned port, bool tls);
// Equal secrets, compared in time that depends on their lengths only.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace web
