// yarvex-web's own parsing and its secrets (tools/web: message, auth): the
// page's messages, browser keys as BIOS key words, JSON text, form and
// cookie values, the origin and Host checks, names for the log, sessions
// and the slowing of bad logins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "auth.h"
#include "message.h"
#include "pc/cp437.h"
#include "pc/keyboard.h"

namespace {

// A message is one object whose values are strings, numbers, true, false or null. Nested objects,
// arrays, a trailing comma and text after the closing brace are refused whole.
TEST(WebMessage, FlatObjectsOnly) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The refused 19-digit number would still fit in 64 bits, so the parser's own limit is tighter
  // than the integer type.
  const Case cases[] = {
      {R"({"t":"key","key":"F10","ctrl":false})", true},
      {R"( { "t" : "view" , "id" : 12 } )", true},
      {R"({})", true},
      {R"({"t":"x","n":null})", true},
      {R"({"t":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/"})", true},
      {R"({"t":"x",})", false},
      {R"({"t":{"a":1}})", false},
      {R"({"t":[1]})", false},
      {R"({"t":"x"} extra)", false},
      {R"({"t":"x)", false},
      {R"({"t":"\ud83d"})", false},  // half a surrogate pair
      {R"({"t":"\x"})", false},
      {"{\"t\":\"a\nb\"}", false},  // a raw control character
      {R"({"n":1234567890123456789})", false},
      {R"([1,2])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // A fresh message for each row keeps fields from an earlier one out of the result.
    web::PageMessage m;
    EXPECT_EQ(web::parsePageMessage(c.json, &m), c.ok) << c.json;
  }
  web::PageMessage m;
  ASSERT_TRUE(web::parsePageMessage(R"({"t":"caf\u00e9 \ud83d\ude00","id":-7,"ctrl":true})", &m));
  // The escape for é becomes two UTF-8 bytes, and the surrogate pair D83D DE00 joins into the
  // single character U+1F600, which takes four.
  EXPECT_EQ(m.text("t"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(m.number("id"), -7);
  EXPECT_TRUE(m.flag("ctrl"));
  // A field that the message does not have reads as false and is not an error.
  EXPECT_FALSE(m.flag("shift"));
  // Each of the twenty fields is valid alone and has its own name, so only their number can be the
  // reason for the refusal.
  std::string many = "{";
  for (int i = 0; i < 20; ++i) many += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":1";
  EXPECT_FALSE(web::parsePageMessage(many + "}", &m)) << "more fields than a page sends";
  // Here the form is right and a single field is used; the length of the text is what gets it
  // refused.
  EXPECT_FALSE(web::parsePageMessage("{\"t\":\"" + std::string(5000, 'x') + "\"}", &m));
}

// The result is 0 for anything that is not a known key. Named keys must match exactly, so F01 is
// not F1, and other text must be one whole UTF-8 character that CP437 has: é arrives as C3 A9 and
// becomes 82h, while a lone C3 gives 0.
TEST(WebMessage, BrowserKeysAsTheSysopsKeyboardGivesThem) {
  namespace k = pc::key;
  struct Case {
    const char* key;
    bool ctrl;
    uint16_t word;
  };
  const Case cases[] = {
      {"F10", false, k::kF10},
      {"F8", false, k::kF8},
      {"F1", false, k::kF1},
      {"F5", false, k::kF5},  // the node refuses it, not the page
      {"F10", true, k::kCtrlF10},
      {"F11", false, 0},
      {"F0", false, 0},
      {"F01", false, 0},
      {"Escape", false, k::kEscape},
      {"Enter", false, k::kEnter},
      {"Backspace", false, k::kBackspace},
      {"Tab", false, k::kTab},
      {"ArrowUp", false, k::kUp},
      {"ArrowDown", false, k::kDown},
      {"Home", false, k::kHome},
      {"End", false, k::kEnd},
      {"PageDown", false, k::kPgDn},
      {"a", false, pc::keyWordForAscii('a')},
      {"Q", false, pc::keyWordForAscii('Q')},
      {" ", false, pc::keyWordForAscii(' ')},
      {"c", true, k::kCtrlC},
      {"C", true, k::kCtrlC},
      {"1", true, 0},
      {"\xc3\xa9", false, pc::keyWordForAscii(0x82)},      // é is CP437 82h
      {"\xe2\x96\x91", false, pc::keyWordForAscii(0xB0)},  // ░
      {"\xe2\x82\xac", false, 0},                          // € is not in CP437
      {"\xf0\x9f\x98\x80", false, 0},
      {"\x1b", false, 0},  // text gives no control keys
      {"Shift", false, 0},
      {"Unidentified", false, 0},
      {"ab", false, 0},
      {"\xc3", false, 0},
      {"", false, 0},
  };
  // The ctrl mark in the failure text tells apart rows that share a key, such as the two for F10.
  for (const Case& c : cases) EXPECT_EQ(web::keyWord(c.key, c.ctrl), c.word) << c.key << (c.ctrl ? " ctrl" : "");
}

TEST(WebMessage, JsonTextAndTheCallersName) {
  EXPECT_EQ(web::jsonString("plain"), "\"plain\"");
  EXPECT_EQ(web::jsonString("a\"b\\c\n\x01</script>"), "\"a\\\"b\\\\c\\u000a\\u0001\\u003c/script\\u003e\"");
  EXPECT_EQ(web::jsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(web::jsonString("bad \xff end"), "\"bad \\ufffd end\"");
  // What jsonString writes, the page's parser reads back.
  for (const std::string& s : {std::string("x\x7f\x1b[2J"), std::string("\xe2\x96\x91\xc3\xa9"), std::string("\"\\")}) {
    web::PageMessage m;
    ASSERT_TRUE(web::parsePageMessage("{\"t\":" + web::jsonString(s) + "}", &m)) << s;
    EXPECT_EQ(m.text("t"), s);
  }
  EXPECT_EQ(pc::cp437ToUtf8("R\x94SSLER\x01"), "R\xc3\xb6SSLER\xe2\x98\xba");
  EXPECT_EQ(pc::cp437ToUtf8(std::string(1, '\0')), " ");
}

// The pad of sysop keys comes from the key table as the page had it
// written by hand: the same buttons, words and order.
TEST(WebMessage, ThePadIsTheKeyTablesButtons) {
  const std::string html = "<div id=\"pad\" class=\"pad\">\n    <!--pad-->\n    <input id=\"typing\">\n</div>\n";
  EXPECT_EQ(web::withPad(html),
            "<div id=\"pad\" class=\"pad\">\n"
            "    <button type=\"button\" data-key=\"F10\" title=\"chat with the caller\">F10 Chat</button>\n"
            "    <button type=\"button\" data-key=\"Escape\" title=\"end the chat\">Esc</button>\n"
            "    <button type=\"button\" data-key=\"F8\" title=\"throw the caller out\">F8 Throw out</button>\n"
            "    <button type=\"button\" data-key=\"ArrowUp\" title=\"five minutes more\">↑ +5 min</button>\n"
            "    <button type=\"button\" data-key=\"ArrowDown\" title=\"five minutes less\">↓ −5 min</button>\n"
            "    <button type=\"button\" data-key=\"Home\">Home</button>\n"
            "    <button type=\"button\" data-key=\"End\">End</button>\n"
            "    <button type=\"button\" data-key=\"PageDown\">PgDn</button>\n"
            "    <button type=\"button\" data-key=\"Enter\">Enter</button>\n"
            "    <input id=\"typing\">\n</div>\n");
  EXPECT_EQ(web::withPad("no pad here"), "no pad here");
  EXPECT_EQ(web::namedKeysJson(),
            "[\"Enter\",\"Escape\",\"Backspace\",\"Tab\",\"F1\",\"F2\",\"F3\",\"F4\",\"F5\",\"F6\",\"F7\",\"F8\","
            "\"F9\",\"F10\",\"Home\",\"ArrowUp\",\"PageUp\",\"ArrowLeft\",\"ArrowRight\",\"End\",\"ArrowDown\","
            "\"PageDown\",\"Insert\",\"Delete\"]");
}

// The key table's names are each one key's, and the door's codes for them
// are GETKEY's: the ASCII code, or 256 + the scan code.
TEST(KeyTable, NamesAreUniqueAndCodesAreGetkeys) {
  std::set<std::string_view> names, browser;
  for (const pc::key::Fact& k : pc::key::kTable) {
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    if (!k.browser.empty()) {
      EXPECT_TRUE(browser.insert(k.browser).second) << k.browser;
    }
  }
  EXPECT_EQ(pc::key::doorCode(pc::key::kF10), 324);
  EXPECT_EQ(pc::key::doorCode(pc::key::kCtrlF10), 359);
  EXPECT_EQ(pc::key::doorCode(pc::key::kEscape), 27);
  EXPECT_EQ(pc::key::kF1, 0x3B00);
  EXPECT_EQ(pc::key::ctrlF(1), 0x5E00);
  EXPECT_EQ(pc::key::fNumber(0x4400), 10);
  EXPECT_EQ(pc::key::fNumber(0x4500), 0);
  EXPECT_EQ(pc::key::fNumber(0x3B01), 0) << "a word with an ASCII code is no function key";
  EXPECT_EQ(pc::key::ctrlFNumber(0x6700), 10);
  EXPECT_EQ(pc::key::ctrlFNumber(0x6800), 0);
}

TEST(WebMessage, FormsCookiesAndOrigins) {
  EXPECT_EQ(web::formValue("token=abc%20d+e&x=1", "token"), "abc d e");
  EXPECT_EQ(web::formValue("x=1&token=", "token"), "");
  EXPECT_EQ(web::formValue("token", "token"), "");
  EXPECT_EQ(web::formValue("tok=1", "token"), std::nullopt);
  EXPECT_EQ(web::formValue("t%6fken=%zz%4", "token"), "%zz%4");
  EXPECT_EQ(web::queryOf("/?token=1&a"), "token=1&a");
  EXPECT_EQ(web::queryOf("/app.js"), "");
  EXPECT_EQ(web::pathOf("/x?y"), "/x");
  EXPECT_EQ(web::cookieValue("a=1; yarvex_web=s3cret ; b=2", "yarvex_web"), "s3cret");
  EXPECT_EQ(web::cookieValue("xyarvex_web=1", "yarvex_web"), "");
  EXPECT_TRUE(web::sameOrigin("http://127.0.0.1:8023", "127.0.0.1:8023"));
  EXPECT_TRUE(web::sameOrigin("HTTPS://Board.Example", "board.example"));
  EXPECT_FALSE(web::sameOrigin("http://evil.example", "127.0.0.1:8023"));
  EXPECT_FALSE(web::sameOrigin("http://127.0.0.1:8023.evil", "127.0.0.1:8023"));
  EXPECT_FALSE(web::sameOrigin("null", "127.0.0.1:8023"));
  EXPECT_FALSE(web::sameOrigin("http://", ""));
  // The scheme the console is reached by: https:// is no origin of plain HTTP.
  EXPECT_TRUE(web::sameOrigin("http://127.0.0.1:8023", "127.0.0.1:8023", "http"));
  EXPECT_FALSE(web::sameOrigin("https://127.0.0.1:8023", "127.0.0.1:8023", "http"));
  EXPECT_FALSE(web::sameOrigin("http://127.0.0.1:8023", "127.0.0.1:8023", "https"));
  EXPECT_TRUE(web::sameOrigin("https://board.example", "board.example", ""));
  EXPECT_TRUE(web::sameSecret("abc", "abc"));
  EXPECT_FALSE(web::sameSecret("abc", "abd"));
  EXPECT_FALSE(web::sameSecret("abc", "abcd"));
  EXPECT_FALSE(web::sameSecret("", "a"));
}

TEST(WebMessage, TheConsolesOwnHostNames) {
  const std::vector<std::string> names = {"board.example"};
  struct Case {
    const char* host;
    unsigned port;
    bool tls, ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8023", 8023, false, true},
      {"LOCALHOST:8023", 8023, false, true},
      {"[::1]:8023", 8023, false, true},
      {"10.1.2.3:8023", 8023, false, true},
      {"Board.Example:8023", 8023, false, true},
      {"board.example", 443, true, true},
      {"board.example", 8023, false, false},
      {"127.0.0.1:8024", 8023, false, false},
      {"evil.example:8023", 8023, false, false},
      {"", 8023, false, false},
      {"127.0.0.1:", 8023, false, false},
      {"127.0.0.1:80a", 8023, false, false},
      {"[::1:8023", 8023, false, false},
      {"[::1]x", 8023, false, false},
      {"::1:8023", 8023, false, false},
      {"127.0.0.1.evil.example:8023", 8023, false, false},
      {"[evil.example]:8023", 8023, false, false},
      // The Unix socket behind a proxy: any port; any name when none is given.
      {"board.example:443", 0, false, true},
      {"evil.example", 0, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(web::hostAllowed(c.host, names, c.port, c.tls), c.ok) << c.host << " " << c.port;
  EXPECT_TRUE(web::hostAllowed("console", {}, 0, false));
  EXPECT_FALSE(web::hostAllowed("", {}, 0, false));
  EXPECT_FALSE(web::hostAllowed(std::string(4000, 'x'), {}, 0, false));
}

TEST(WebMessage, LoggedNamesShowTheirControlCharacters) {
  EXPECT_EQ(pc::visibleText("node1.sock"), "node1.sock");
  EXPECT_EQ(pc::visibleText("a\nyarvex-web: forged\x1b"
                            "[2J"),
            "a\\x0ayarvex-web: forged\\x1b[2J");
  EXPECT_EQ(pc::visibleText("back\\slash\x7f"), "back\\\\slash\\x7f");
  EXPECT_EQ(pc::visibleText("caf\xc3\xa9"), "caf\xc3\xa9") << "UTF-8 is kept";
  EXPECT_EQ(pc::visibleText("\xc2\x9b"), "\\xc2\\x9b") << "a C1 control (CSI) is not";
  EXPECT_EQ(pc::visibleText("\x9b"
                            "31m"),
            "\\x9b31m");
  EXPECT_EQ(pc::visibleText("\xe2\x82"), "\\xe2\\x82") << "a sequence cut short";
  EXPECT_EQ(pc::visibleText("\xed\xa0\x80"), "\\xed\\xa0\\x80") << "a surrogate";
  // F5h..FFh start no UTF-8 character: before, F5h..FFh were taken for the
  // start of a three-byte one and printed as they came.
  EXPECT_EQ(pc::visibleText("\xf5\x80\x80"), "\\xf5\\x80\\x80");
  EXPECT_EQ(pc::visibleText("\xff\xbf\xbf"), "\\xff\\xbf\\xbf");
}

// A node's JSON, the one form /api/nodes and the page's messages share.
TEST(WebMessage, ANodesJsonIsItsInfoAndEveryFurtherField) {
  namespace at = host::attach;
  at::Info call{1, 57, at::Activity::Menu, "MARY ANN SMITH", 1798453960, {}};
  EXPECT_EQ(web::infoMembers(call),
            "\"node\":1,\"caller\":\"MARY ANN SMITH\",\"minutes_left\":57,\"activity\":\"at the menu\","
            "\"started\":\"2026-12-28T10:32:40Z\",\"state\":\"in a call\"");
  at::Info wait{0, 60, at::Activity::Waiting, "", 0, {}};
  EXPECT_EQ(web::infoMembers(wait),
            "\"node\":null,\"caller\":null,\"minutes_left\":null,\"activity\":\"waiting for a caller\","
            "\"started\":null,\"state\":\"waiting\"");
  // A field the node tells that this console has no member for goes to the
  // page under its own name; one that would give a name twice does not.
  call.extra = {{"line_speed", false, 38400, {}}, {"board", true, 0, "R\x94SSLER"}, {"state", true, 0, "x"}};
  std::string json = web::infoMembers(call);
  EXPECT_TRUE(json.ends_with(",\"state\":\"in a call\",\"line_speed\":38400,\"board\":\"R\xc3\xb6SSLER\"")) << json;
}

TEST(WebAuth, SessionsAndTheirEnd) {
  web::Sessions s;
  std::string a = s.open(0);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(s.valid(a, 1000));
  EXPECT_FALSE(s.valid(std::string(64, '0'), 1000));
  EXPECT_FALSE(s.valid("", 1000));
  EXPECT_TRUE(s.valid(a, web::Sessions::kIdleMs));  // used at 1000: a day from then is still in time
  EXPECT_FALSE(s.valid(a, 1000 + 2 * web::Sessions::kIdleMs)) << "a day unused";
  s.close(a);
  std::string b = s.open(0);
  s.close(b);
  EXPECT_FALSE(s.valid(b, 1));
  std::string first = s.open(10);
  for (size_t i = 0; i < web::Sessions::kMaxSessions; ++i) s.open(int64_t(20 + i));
  EXPECT_LE(s.size(), web::Sessions::kMaxSessions);
  EXPECT_FALSE(s.valid(first, 100)) << "the least recently used went";
  // The one let go is named (its pages end), as are the expired and, when
  // the token changes, all.
  std::string evicted;
  std::string next = s.open(200, &evicted);
  EXPECT_EQ(evicted.size(), 64u);
  EXPECT_FALSE(s.valid(evicted, 201));
  EXPECT_TRUE(s.expire(300).empty());
  auto gone = s.expire(200 + web::Sessions::kIdleMs);
  EXPECT_EQ(gone.size(), web::Sessions::kMaxSessions - 1) << "all but the one opened last";
  EXPECT_TRUE(s.valid(next, 200 + web::Sessions::kIdleMs));
  EXPECT_EQ(s.clear(), std::vector<std::string>{next});
  EXPECT_EQ(s.size(), 0u);
}

// delayFor also books the wait it returns. The first failure costs kFirstMs. After the second the
// wait doubles, and it starts behind the one already booked, so the answer is 1 + 2 = 3 times
// kFirstMs.
TEST(WebAuth, BadLoginsAreSlowedPerAddress) {
  web::Backoff b;
  EXPECT_EQ(b.delayFor("a", 0), 0);
  b.failed("a", 0);
  EXPECT_EQ(b.delayFor("a", 0), web::Backoff::kFirstMs);
  b.failed("a", 0);
  // Waits queue up: the next answer from "a" comes after the one before it.
  EXPECT_EQ(b.delayFor("a", 0), web::Backoff::kFirstMs + 2 * web::Backoff::kFirstMs);
  EXPECT_EQ(b.delayFor("b", 0), 0) << "another address is not slowed";
  // Doubling twenty times would run far past any useful wait, so the delay stops growing at
  // kMostMs.
  for (int i = 0; i < 20; ++i) b.failed("c", 0);
  EXPECT_EQ(b.delayFor("c", 100000), web::Backoff::kMostMs);
  EXPECT_EQ(b.delayFor("c", 100000 + web::Backoff::kForgetMs + 1), 0) << "forgotten after a quiet while";
  b.failed("d", 0);
  b.succeeded("d");
  EXPECT_EQ(b.delayFor("d", 0), 0);
  // Ten addresses more than the table may hold must not make it grow, or a stream of new addresses
  // would use up memory.
  for (size_t i = 0; i < web::Backoff::kMaxAddresses + 10; ++i) b.failed("x" + std::to_string(i), int64_t(i));
  EXPECT_LE(b.size(), web::Backoff::kMaxAddresses);
}

TEST(WebAuth, WrongGuessesFromEverywhereShareOneQueue) {
  // Answers to wrong guesses from any address follow each other
  // kGlobalStepMs apart: ten a second from all addresses together.
  web::Backoff b;
  EXPECT_EQ(b.globalDelay(0), web::Backoff::kGlobalStepMs);
  EXPECT_EQ(b.globalDelay(0), 2 * web::Backoff::kGlobalStepMs);
  EXPECT_EQ(b.globalDelay(50), 3 * web::Backoff::kGlobalStepMs - 50);
  EXPECT_EQ(b.globalDelay(10000), web::Backoff::kGlobalStepMs) << "the queue has run out";
  for (int i = 0; i < 2000; ++i) b.globalDelay(20000);
  EXPECT_EQ(b.globalDelay(20000), web::Backoff::kLongestMs) << "no wait past the longest";
  // A long queue of waits from one address is bounded the same way.
  for (int i = 0; i < 64; ++i) b.failed("a", 0);
  for (int i = 0; i < 20; ++i) b.delayFor("a", 0);
  EXPECT_EQ(b.delayFor("a", 0), web::Backoff::kLongestMs);
}

TEST(WebAuth, TheTokenFile) {
  std::string dir = ::testing::TempDir() + "yx-web-token-" + std::to_string(::getpid());
  std::string file = dir + "/sub/token";
  std::string token, why;
  bool made = false;
  ASSERT_TRUE(web::loadToken(file, &token, &made, &why)) << why;
  EXPECT_TRUE(made);
  EXPECT_EQ(token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string again;
  ASSERT_TRUE(web::loadToken(file, &again, &made, &why)) << why;
  EXPECT_FALSE(made);
  EXPECT_EQ(again, token);
  ::chmod(file.c_str(), 0640);
  EXPECT_FALSE(web::loadToken(file, &again, &made, &why));
  EXPECT_NE(why.find("others may read"), std::string::npos) << why;
  std::ofstream(dir + "/short") << "tiny\n";
  ::chmod((dir + "/short").c_str(), 0600);
  EXPECT_FALSE(web::loadToken(dir + "/short", &again, &made, &why));
  ::mkfifo((dir + "/fifo").c_str(), 0600);  // opened without blocking, and refused
  EXPECT_FALSE(web::loadToken(dir + "/fifo", &again, &made, &why));
  EXPECT_EQ(why, "not a regular file");
  ::symlink(file.c_str(), (dir + "/link").c_str());
  EXPECT_FALSE(web::loadToken(dir + "/link", &again, &made, &why));
  EXPECT_EQ(why, "it is a symbolic link");
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
