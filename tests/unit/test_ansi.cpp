// The ANSI console driver in front of DOS character output: the cases of
// tests/unit/data/ansi.txt, each on a fresh screen, and every case's bytes
// once more through the console writer, which must keep the cursor on the
// grid.
#include <gtest/gtest.h>

#include <cstdio>

#include "console/console.h"
#include "pc/screen.h"
#include "unit/cases.h"
#include "unit/support.h"

namespace {

using yxtest::cases::Token;

bool hexByte(const std::string& word, uint8_t* out) {
  long value = 0;
  if (word.size() != 2 || !yxtest::cases::number("0x" + word, &value)) return false;
  *out = uint8_t(value);
  return true;
}

// A case's input words: "off" and "on" switch the driver, "at R,C" puts the
// cursor, "pen HH" sets the attribute, "fill" writes 'x' in 1Eh over every
// cell; the bytes go to the driver one by one.
bool setUp(const yxtest::cases::Case& c, pc::TextScreen& screen, pc::AnsiConsole& ansi) {
  const auto& in = c.in;
  for (size_t i = 0; i < in.size(); ++i) {
    const Token& t = in[i];
    const std::string next = i + 1 < in.size() ? in[i + 1].text : "";
    int row = 0, col = 0;
    uint8_t attr = 0;
    if (t.kind == Token::Kind::Text) {
      for (char ch : t.text) ansi.put(uint8_t(ch));
    } else if (t.kind == Token::Kind::Cut) {
    } else if (t.is("off") || t.is("on")) {
      ansi.setEnabled(t.is("on"));
    } else if (t.is("fill")) {
      for (int r = 0; r < pc::kRows; ++r)
        for (int k = 0; k < pc::kColumns; ++k) screen.put(r, k, 'x', 0x1E);
    } else if (t.is("at") && yxtest::cases::position(next, &row, &col)) {
      screen.setCursor(row, col);
      ++i;
    } else if (t.is("pen") && hexByte(next, &attr)) {
      ansi.setAttribute(attr);
      ++i;
    } else {
      ADD_FAILURE() << c.where << ": no input word " << t.text << "\n" << c.line;
      return false;
    }
  }
  return true;
}

std::string hex(uint8_t attr) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", attr);
  return text;
}

std::string rowText(const pc::TextScreen& screen, int row) {
  std::string s = screen.rowText(row);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The expected side: "cursor R,C", "row R TEXT" (the row, trailing blanks
// left out), "cells R,C TEXT" (from that cell on), "attr R,C HH" (a cell's
// attribute), "pen HH" (the driver's attribute).
void check(const yxtest::cases::Case& c, const pc::TextScreen& screen, const pc::AnsiConsole& ansi) {
  const auto& out = c.out;
  for (size_t i = 0; i < out.size(); ++i) {
    const Token& t = out[i];
    const std::string arg = i + 1 < out.size() ? out[i + 1].text : "";
    const bool text = i + 2 < out.size() && out[i + 2].kind == Token::Kind::Text;
    const std::string& expected = text ? out[i + 2].text : arg;
    int row = 0, col = 0;
    long n = 0;
    uint8_t attr = 0;
    const std::string what = c.where + ": " + t.text + " " + arg + "\n" + c.line;
    if (t.is("cursor") && yxtest::cases::position(arg, &row, &col)) {
      EXPECT_EQ(screen.cursorRow(), row) << what;
      EXPECT_EQ(screen.cursorCol(), col) << what;
      ++i;
    } else if (t.is("row") && text && yxtest::cases::number(arg, &n) && n >= 0 && n < pc::kRows) {
      EXPECT_TRUE(yxtest::cases::same(rowText(screen, int(n)), expected)) << what;
      i += 2;
    } else if (t.is("cells") && text && yxtest::cases::position(arg, &row, &col) && row >= 0 && row < pc::kRows &&
               col >= 0 && col + int(expected.size()) <= pc::kColumns) {
      EXPECT_TRUE(yxtest::cases::same(screen.rowText(row).substr(size_t(col), expected.size()), expected)) << what;
      i += 2;
    } else if (t.is("attr") && i + 2 < out.size() && yxtest::cases::position(arg, &row, &col) &&
               hexByte(out[i + 2].text, &attr) && row >= 0 && row < pc::kRows && col >= 0 && col < pc::kColumns) {
      EXPECT_EQ(hex(screen.at(row, col).attr), hex(attr)) << what;
      i += 2;
    } else if (t.is("pen") && hexByte(arg, &attr)) {
      EXPECT_EQ(hex(ansi.attribute()), hex(attr)) << what;
      ++i;
    } else {
      ADD_FAILURE() << c.where << ": no expectation " << t.text << "\n" << c.line;
      return;
    }
  }
}

TEST(AnsiConsole, TheCasesOfAnsiTxt) {
  for (const auto& c : yxtest::cases::read("ansi.txt")) {
    pc::TextScreen screen;
    pc::AnsiConsole ansi(screen);
    if (!setUp(c, screen, ansi)) continue;
    check(c, screen, ansi);
  }
}

class ConsoleWriterAndTheCases : public yxtest::DoorTest {};

// Written one after the other, sequences cut off by the next case's bytes
// and all, through LOCALWRITE as the door writes.
TEST_F(ConsoleWriterAndTheCases, NoSequenceMovesTheCursorOffTheGrid) {
  int16_t row = 0, col = 0;
  for (const auto& c : yxtest::cases::read("ansi.txt")) {
    for (const Token& t : c.in) {
      if (t.kind != Token::Kind::Text) continue;
      console::LOCALWRITE(t.text, row, col);
      EXPECT_GE(m.screen.cursorRow(), 0) << c.where;
      EXPECT_LT(m.screen.cursorRow(), pc::kRows) << c.where;
      EXPECT_GE(m.screen.cursorCol(), 0) << c.where;
      EXPECT_LT(m.screen.cursorCol(), pc::kColumns) << c.where;
    }
  }
}

}  // namespace
