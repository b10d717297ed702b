// Cases kept in data files (tests/unit/data/*.txt), one line each, for the
// parsers that turn bytes into something else: the ANSI console driver, the
// telnet filter, the sysop's key decoder. Each has a small reader in its own
// test file that gives the words of its file their meaning; this is what
// they share: the lines cut into tokens.
//
// A line is what goes in, "=>", and what must come out. A '#' outside quotes
// starts a comment (a line that is all comment is none of the cases; one at
// a line's end names its case). Tokens:
//   "text"      bytes, with the escapes \e \r \n \t \a \b \0 \\ \" and \xHH
//   N*"text"    the bytes N times over
//   |           a cut: what comes after it arrives in a later read
//   word        anything else up to a blank: a name, a number (decimal or
//               0x hex), a position R,C; the reader of the file says what
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yxtest::cases {

struct Token {
  enum class Kind { Text, Word, Cut };
  Kind kind;
  std::string text;  // the bytes of a Text, the word as written
  bool is(const char* word) const { return kind == Kind::Word && text == word; }
};

struct Case {
  std::string where;    // file:line, for the failure messages
  std::string comment;  // what the line's comment says about it
  std::string line;     // the line as written
  std::vector<Token> in, out;
};

// The cases of tests/unit/data/`file`; a line that cannot be read is a
// test failure that names it.
std::vector<Case> read(const std::string& file);

// The bytes as a file writes them: printable ASCII as itself, the rest
// escaped, in quotes; for the failure messages.
std::string quote(const std::string& bytes);
// Success when the bytes are the same; else both, as a file writes them.
::testing::AssertionResult same(const std::string& got, const std::string& expected);

// A word as a number: decimal, or hex after 0x; false when it is none.
bool number(const std::string& word, long* value);
// A word "R,C" as a row and a column; false when it is none.
bool position(const std::string& word, int* row, int* col);

}  // namespace yxtest::cases
