/*
 * Turns what browsers send into plain values, and what nodes tell into text for browsers; nothing
 * is kept between calls. parsePageMessage walks a message once with a Reader and sorts its members
 * into three maps by kind of value, while keyWord looks a key up in the key table first and then
 * tries it as one CP437 character. On the way out infoMembers builds a node's JSON, with
 * jsonString escaping its text. The remaining functions cut up targets, forms and cookies, and
 * judge a request's Host, Origin and secret.
 */
#include "message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "pc/ascii.h"
#include "pc/cp437.h"
#include "pc/keyboard.h"

namespace web {

namespace {

// A JSON text read from the front.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  // Skips white space, then consumes c if it is next. On a mismatch only the space is gone, so the
  // caller can go on to try another form.
  bool take(char c) {
    space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Leaves c where it is: string() wants to take the opening quote itself.
  bool peek(char c) {
    space();
    return at_ < s_.size() && s_[at_] == c;
  }
  // Compares a prefix only. In "truely" it takes "true" and leaves "ly", on which parsePageMessage
  // then fails, as it wants a comma or the closing brace.
  bool word(std::string_view w) {
    space();
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool done() {
    space();
    return at_ == s_.size();
  }
  bool string(std::string* out);
  bool integer(int64_t* out);

 private:
  bool hex4(uint32_t* out);
  // A view, not a copy: the text must outlive the Reader.
  std::string_view s_;
  size_t at_ = 0;
};

// Takes exactly four hex digits, so "00e9" gives 0xE9. A failure may leave at_ among the digits,
// which does no harm because the whole parse ends with it.
bool Reader::hex4(uint32_t* out) {
  if (s_.size() - at_ < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s_[at_++];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
    else return false;
  }
  *out = v;
  return true;
}

// Bytes from 0x80 up pass through with no check that they are UTF-8; keyWord and jsonString check
// when they decode. On false, out may hold the part read so far.
bool Reader::string(std::string* out) {
  if (!take('"')) return false;
  out->clear();
  while (at_ < s_.size()) {
    char c = s_[at_++];
    if (c == '"') return true;
    // JSON allows no raw control characters in a string. The cast matters where char is signed:
    // without it the bytes of "é" would be negative and be refused here.
    if (uint8_t(c) < 0x20) return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (at_ >= s_.size()) return false;
    char e = s_[at_++];
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(&cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {  // a surrogate pair
          uint32_t low = 0;
          if (s_.substr(at_, 2) != "\\u") return false;
          at_ += 2;
          if (!hex4(&low) || low < 0xDC00 || low >= 0xE000) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low half with no high half before it stands for no character.
          return false;
        }
        pc::appendUtf8(*out, char32_t(cp));
        break;
      }
      default: return false;
    }
  }
  return false;
}

// Reads an optional minus and 1 to 15 digits, which cannot overflow an int64_t. It stops at the
// first other character, so of "1.5" it takes 1 and the caller fails on the point.
bool Reader::integer(int64_t* out) {
  space();
  bool negative = at_ < s_.size() && s_[at_] == '-';
  if (negative) ++at_;
  size_t from = at_;
  int64_t v = 0;
  while (at_ < s_.size() && std::isdigit(uint8_t(s_[at_]))) {
    if (at_ - from >= 15) return false;  // far past any id or count a page sends
    v = v * 10 + (s_[at_++] - '0');
  }
  if (at_ == from) return false;
  *out = negative ? -v : v;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a name or a value after the text was split at & and =, so that an encoded %26 cannot
// split it. "a%2Fb+c" gives "a/b c"; a percent sign without two hex digits after it stays as it
// is.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(char(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Empty both for a missing key and for one whose value was no string.
std::string PageMessage::text(std::string_view key) const {
  auto it = strings.find(key);
  return it == strings.end() ? std::string() : it->second;
}

std::optional<int64_t> PageMessage::number(std::string_view key) const {
  auto it = numbers.find(key);
  if (it == numbers.end()) return std::nullopt;
  return it->second;
}

bool PageMessage::flag(std::string_view key) const {
  auto it = flags.find(key);
  return it != flags.end() && it->second;
}

bool parsePageMessage(std::string_view json, PageMessage* out) {
  *out = PageMessage{};
  // *out is already cleared here. A failure further on leaves the members read until then in it,
  // so a caller must go by the result.
  if (json.size() > kMaxPageMessage) return false;
  Reader r(json);
  if (!r.take('{')) return false;
  size_t fields = 0;
  if (!r.take('}')) {
    do {
      std::string key;
      // Counts before it reads, so the 17th member fails, repeated keys included. After a trailing
      // comma string() finds no quote and fails too.
      if (++fields > kMaxFields || !r.string(&key) || !r.take(':')) return false;
      std::string s;
      int64_t n = 0;
      if (r.peek('"')) {
        if (!r.string(&s)) return false;
        // A repeated key keeps its last value of each kind; given once as a string and once as a
        // number, it stands in both maps.
        out->strings[key] = s;
      } else if (r.word("true")) {
        out->flags[key] = true;
      } else if (r.word("false")) {
        out->flags[key] = false;
      } else if (r.word("null")) {
        // nothing: the same as absent
      } else if (r.integer(&n)) {
        out->numbers[key] = n;
      } else {
        return false;
      }
    } while (r.take(','));
    if (!r.take('}')) return false;
  }
  // Nothing but white space may follow the closing brace.
  return r.done();
}

// Names from the table come first; what matches none must be a single character. Returns 0 when
// there is no word to send.
uint16_t keyWord(std::string_view key, bool ctrl) {
  namespace k = pc::key;
  if (key == "Esc") key = "Escape";  // as older browsers name it
  for (const k::Fact& f : k::kTable) {
    if (f.browser.empty() || f.browser != key) continue;
    // Function keys have a separate word with Ctrl, worked out from their number.
    if (int n = k::fNumber(f.word)) return ctrl ? k::ctrlF(n) : f.word;
    // Ctrl adds nothing to a key without a Ctrl word of its own; Enter and
    // Backspace with Ctrl are no keys of the door at all.
    return ctrl && (f.word == k::kEnter || f.word == k::kBackspace) ? 0 : f.word;
  }
  size_t used = 0;
  int32_t cp = pc::decodeUtf8(key, &used);
  // A negative cp is malformed UTF-8. A longer name that matched no row uses up only its first
  // character, so used differs from its size.
  if (cp < 0 || used != key.size()) return 0;  // one character, or a name the door has no key for
  if (ctrl) {
    // Ctrl and a letter make the ASCII control code: "c" gives 'c' - 'a' + 1 = 3. Capitals give
    // the same, since Shift or Caps Lock changes what the browser sends.
    if (cp >= 'a' && cp <= 'z') return pc::keyWordForAscii(uint8_t(cp - 'a' + 1));
    if (cp >= 'A' && cp <= 'Z') return pc::keyWordForAscii(uint8_t(cp - 'A' + 1));
    return 0;
  }
  if (cp < 0x20 || cp == 0x7F) return 0;  // text gives no control keys
  int b = pc::cp437KeyFor(char32_t(cp));
  if (b < 0x20) return 0;  // CP437 has no such character (-1), or it is a control
  return pc::keyWordForAscii(uint8_t(b));
}

// The mark is matched with its indentation and line end, so the line in the page must be written
// exactly so; without it the page comes back unchanged.
std::string withPad(std::string_view html) {
  constexpr std::string_view kMark = "    <!--pad-->\n";
  size_t at = html.find(kMark);
  if (at == std::string_view::npos) return std::string(html);
  std::vector<const pc::key::Fact*> pad;
  for (const pc::key::Fact& k : pc::key::kTable)
    if (k.pad > 0) pad.push_back(&k);
  // The place on the pad sets the order, not the row in the table. Two keys with the same place
  // would come in no fixed order.
  std::sort(pad.begin(), pad.end(), [](const auto* a, const auto* b) { return a->pad < b->pad; });
  std::string buttons;
  for (const pc::key::Fact* k : pad) {
    // The table's words go into the HTML as they stand, so they must hold no quotes or markup.
    buttons += "    <button type=\"button\" data-key=\"" + std::string(k->browser) + "\"";
    if (!k->title.empty()) buttons += " title=\"" + std::string(k->title) + "\"";
    buttons += ">" + std::string(k->label) + "</button>\n";
  }
  return std::string(html.substr(0, at)) + buttons + std::string(html.substr(at + kMark.size()));
}

std::string namedKeysJson() {
  std::string s = "[";
  for (const pc::key::Fact& k : pc::key::kTable)
    if (!k.browser.empty()) s += (s.size() > 1 ? "," : "") + jsonString(k.browser);
  return s + "]";
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint8_t c = uint8_t(text[i]);
    if (c >= 0x80) {
      size_t used = 0;
      // Only the one bad byte is replaced, and reading goes on at the next, so a good character
      // after it is kept.
      if (pc::decodeUtf8(text.substr(i), &used) < 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, used));
        i += used;
      }
      continue;
    }
    ++i;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Gives a whole JSON value, quotes included, or a bare null for 0 and below: 86400 gives
// "1970-01-02T00:00:00Z".
std::string isoTime(int64_t t) {
  if (t <= 0) return "null";
  std::time_t tt = std::time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "\"%Y-%m-%dT%H:%M:%SZ\"", &tm);
  return buf;
}

}  // namespace

bool waiting(const host::attach::Info& info) { return info.activity == host::attach::Activity::Waiting; }

// Text from the node is CP437 and must become UTF-8 before jsonString, which would take its high
// bytes for broken UTF-8.
std::string infoMembers(const host::attach::Info& i) {
  bool w = waiting(i);
  std::string s = "\"node\":" + (i.node > 0 ? std::to_string(i.node) : std::string("null")) +
                  ",\"caller\":" + (w || i.name.empty() ? std::string("null") : jsonString(pc::cp437ToUtf8(i.name))) +
                  ",\"minutes_left\":" + (w ? std::string("null") : std::to_string(i.minutesLeft)) +
                  ",\"activity\":" + jsonString(host::attach::activityText(i.activity)) +
                  ",\"started\":" + isoTime(i.since) + ",\"state\":" + (w ? "\"waiting\"" : "\"in a call\"");
  for (const host::attach::Field& f : i.extra) {
    // Never a second member of a name already given (here or by the page's
    // message around these members).
    static constexpr std::string_view kTaken[] = {"node",  "caller", "minutes_left", "activity", "started",
                                                  "state", "t",      "id",           "path"};
    // A browser's JSON.parse keeps the last of two equal names, so without this a node's extra
    // field could replace "state" or "id". A member added above, or around these, needs its name
    // in kTaken.
    if (std::find(std::begin(kTaken), std::end(kTaken), f.name) != std::end(kTaken)) continue;
    s += "," + jsonString(pc::cp437ToUtf8(f.name)) + ":" +
         (f.isText ? jsonString(pc::cp437ToUtf8(f.text)) : std::to_string(f.number));
  }
  return s;
}

// The first pair of that name wins. In "x=1&token=a%2Bb", "token" gives "a+b"; a bare "token" with
// no = gives an empty text, which is not the same as nothing.
std::optional<std::string> formValue(std::string_view form, std::string_view name) {
  while (!form.empty()) {
    size_t amp = form.find('&');
    std::string_view pair = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    size_t eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string_view queryOf(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// With no '?' find gives npos, and substr then takes the whole target.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// Splits at semicolons and drops the spaces around each part; the first cookie of that name wins.
// The value is not decoded, and since only the first = splits, it may hold more of them.
std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
    std::string_view value = part.substr(eq + 1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

bool sameOrigin(std::string_view origin, std::string_view host, std::string_view scheme) {
  std::string o = pc::ascii::lower(std::string(origin)), h = pc::ascii::lower(std::string(host));
  std::string_view rest;
  if (o.rfind("http://", 0) == 0 && scheme != "https") rest = std::string_view(o).substr(7);
  else if (o.rfind("https://", 0) == 0 && scheme != "http") rest = std::string_view(o).substr(8);
  else return false;
  return !h.empty() && rest == h;
}

// Cuts Host into name and port, checks the port first, then the name. Whatever does not parse is
// refused.
bool hostAllowed(std::string_view host, const std::vector<std::string>& names, unsigned port, bool tls) {
  if (host.empty() || host.size() > 255) return false;
  std::string h = pc::ascii::lower(std::string(host));
  std::string name, portText;
  bool v6 = false;
  // An IPv6 address stands in brackets because it holds colons itself: "[::1]:8023" gives the name
  // "::1" and the port "8023".
  if (h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return false;
    name = h.substr(1, close - 1);
    std::string rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) portText = rest.substr(1);
    v6 = true;
  } else {
    size_t colon = h.find(':');
    name = h.substr(0, colon);
    if (colon != std::string::npos) portText = h.substr(colon + 1);
  }
  if (name.empty()) return false;
  // Two colons without brackets would leave it unclear where the port begins.
  if (h.find(':') != std::string::npos && !v6 && h.find(':') != h.rfind(':')) return false;
  // The test of the last character catches "box:", whose port is empty and refused.
  if (!portText.empty() || h.back() == ':') {
    // At most five digits and nothing else, so std::stoul below cannot throw.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
      return false;
    if (port != 0 && std::stoul(portText) != port) return false;
  } else if (port != 0 && port != (tls ? 443u : 80u)) {
    // No port in Host means the scheme's own, which is right only if the console listens on 80, or
    // on 443 under TLS.
    return false;
  }
  unsigned char addr[16];
  if (v6) return ::inet_pton(AF_INET6, name.c_str(), addr) == 1;
  // inet_pton takes only four full decimal numbers with dots, so a host name cannot pass as an
  // address.
  if (::inet_pton(AF_INET, name.c_str(), addr) == 1 || name == "localhost") return true;
  if (port == 0 && names.empty()) return true;
  for (const std::string& n : names)
    if (pc::ascii::lower(n) == name) return true;
  return false;
}

// Goes through the longer length to the end and gathers differences with OR, never stopping at the
// first. Unequal lengths set differ at the start; otherwise "a" would equal "a" with a zero byte
// after it.
bool sameSecret(std::string_view a, std::string_view b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  volatile uint8_t differ = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = i < a.size() ? uint8_t(a[i]) : 0, y = i < b.size() ? uint8_t(b[i]) : 0;
    differ = uint8_t(differ | (x ^ y));
  }
  return differ == 0;
}

}  // namespace web
