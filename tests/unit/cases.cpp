/*
 * Turns the lines of a data file into cases and prints bytes back in the same notation for failure
 * messages. read hands each line to tokens, which fills the side before or after the arrow and
 * calls quoted for text and number for repetition counts. A line that fails is reported with the
 * reason left in `why` and the rest are still read. number and position are also there for a
 * test's own reader, which gives the words their meaning.
 */
#include "unit/cases.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace yxtest::cases {

namespace {

// The value 0 to 15, or -1 for anything else, which the \x escape relies on to refuse a bad digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The quoted text that starts at line[at] (the quote); `at` is left past
// its closing quote. False, with why, when it is not well formed.
bool quoted(const std::string& line, size_t& at, std::string& out, std::string& why) {
  // The first step passes the opening quote.
  for (++at; at < line.size(); ++at) {
    char c = line[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash that ends the line has nothing to escape, so it falls out to the open quote
    // failure.
    if (++at >= line.size()) break;
    switch (line[at]) {
      case 'e': out.push_back('\x1b'); break;
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case '0': out.push_back('\0'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        // Each digit is looked at only if the line reaches that far; a short escape gives -1 and
        // is refused.
        int high = at + 1 < line.size() ? hexDigit(line[at + 1]) : -1;
        int low = at + 2 < line.size() ? hexDigit(line[at + 2]) : -1;
        if (high < 0 || low < 0) {
          why = "\\x needs two hex digits";
          return false;
        }
        // For \x1b this is 1 * 16 + 11 = 27.
        out.push_back(char(high * 16 + low));
        // This leaves `at` on the second digit, and the loop's own step passes it.
        at += 2;
        break;
      }
      default: why = std::string("unknown escape \\") + line[at]; return false;
    }
  }
  why = "a quote left open";
  return false;
}

// The tokens of one line and its comment; false, with why, when it is not well formed.
bool tokens(const std::string& line, Case& c, std::string& why) {
  bool afterArrow = false;
  for (size_t at = 0; at < line.size();) {
    char ch = line[at];
    // A carriage return counts as a blank because getline leaves it at the end of a CRLF line.
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      ++at;
      continue;
    }
    if (ch == '#') {
      size_t start = line.find_first_not_of(" #", at);
      if (start != std::string::npos) c.comment = line.substr(start);
      break;
    }
    std::vector<Token>& side = afterArrow ? c.out : c.in;
    if (ch == '"') {
      std::string text;
      if (!quoted(line, at, text, why)) return false;
      side.push_back({Token::Kind::Text, text});
      continue;
    }
    // A word also ends at a quote, so 3*"ab" gives the word 3* with `at` on the quote, which is
    // what the repetition branch tests for.
    size_t end = line.find_first_of(" \t\r\"#", at);
    std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at += word.size();
    if (word == "=>") {
      if (afterArrow) {
        why = "two arrows";
        return false;
      }
      afterArrow = true;
    } else if (word == "|") {
      side.push_back({Token::Kind::Cut, word});
    } else if (word.size() > 1 && word.back() == '*' && at < line.size() && line[at] == '"') {
      long times = 0;
      std::string text;
      // The count is checked before the text is read. quoted sets its own reason when it fails, so
      // the general one is used only for a bad count. With 3*"ab" the token becomes ababab; a
      // count of 0 gives an empty text.
      if (!number(word.substr(0, word.size() - 1), &times) || times < 0 || !quoted(line, at, text, why)) {
        if (why.empty()) why = "a repetition is N*\"text\"";
        return false;
      }
      std::string repeated;
      for (long i = 0; i < times; ++i) repeated += text;
      side.push_back({Token::Kind::Text, repeated});
    } else {
      side.push_back({Token::Kind::Word, word});
    }
  }
  // Blank and comment lines have no tokens and pass here; read then drops them.
  if (!afterArrow && !c.in.empty()) {
    why = "no \"=>\"";
    return false;
  }
  return true;
}

}  // namespace

std::vector<Case> read(const std::string& file) {
  std::vector<Case> all;
  std::string path = std::string(YX_TEST_DATA) + "/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return all;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    Case c;
    c.where = file + ":" + std::to_string(number);
    c.line = line;
    std::string why;
    if (!tokens(line, c, why)) {
      ADD_FAILURE() << c.where << ": " << why << ": " << line;
      continue;
    }
    if (!c.in.empty() || !c.out.empty()) all.push_back(std::move(c));
  }
  // Without this, a test that loops over the cases would pass on an empty file having checked
  // nothing.
  if (all.empty()) ADD_FAILURE() << path << " holds no case";
  return all;
}

std::string quote(const std::string& bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    // Taken as unsigned, byte DBh prints as \xdb; a negative char would be widened to more digits
    // and miss the range tests.
    auto b = static_cast<unsigned char>(ch);
    if (b == '\\' || b == '"') {
      out += '\\';
      out += ch;
    } else if (b == 0x1B) {
      out += "\\e";
    } else if (b >= 0x20 && b < 0x7F) {
      out += ch;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out + "\"";
}

::testing::AssertionResult same(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << quote(got) << ", expected " << quote(expected);
}

bool number(const std::string& word, long* value) {
  if (word.empty()) return false;
  // A bare 0x is too short to count as hex and fails below, where the decimal reading stops at the
  // x.
  const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  const char* start = word.c_str() + (hex ? 2 : 0);
  // strtol would skip leading blanks and take a plus sign; this refuses both. A letter may pass
  // here in a decimal word, but the check of `end` then refuses it.
  if (!std::isxdigit(static_cast<unsigned char>(*start)) && *start != '-') return false;
  char* end = nullptr;
  *value = std::strtol(start, &end, hex ? 16 : 10);
  return *end == '\0';
}

bool position(const std::string& word, int* row, int* col) {
  size_t comma = word.find(',');
  long r = 0, c = 0;
  // Both halves go into locals first, so row and col stay as they were on failure. "3,10" gives
  // row 3, column 10; "3,10,2" fails because its second half is not a number.
  if (comma == std::string::npos || !number(word.substr(0, comma), &r) || !number(word.substr(comma + 1), &c))
    return false;
  *row = int(r);
  *col = int(c);
  return true;
}

}  // namespace yxtest::cases
