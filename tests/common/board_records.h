// The board files the unit and fuzz suites build their boards from:
// ZELBBS.CNF's record, and the PCBoard family's three files of one caller
// (JOHN DOE, record 2 of the users file, node 2).
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "door/core/zelbbs_layout.h"

namespace yxrecords {

inline std::string crlfLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// A text over a record's bytes from `at`.
inline void put(std::string& rec, size_t at, const std::string& s) { rec.replace(at, s.size(), s); }

// A little-endian 16-bit field.
inline void le16(std::string& rec, size_t at, int v) {
  rec[at] = char(v & 0xFF);
  rec[at + 1] = char((v >> 8) & 0xFF);
}

// ZELBBS.CNF: each field cut to its width, the rest blank.
inline std::string zelRecord(const std::string& sysop, const std::string& users, const std::string& extra) {
  namespace z = door::zelbbs;
  std::string rec(z::kRecordSize, ' ');
  put(rec, z::kSysopAt, sysop.substr(0, z::kSysopWidth));
  put(rec, z::kExtraAt, extra.substr(0, z::kExtraWidth));
  put(rec, z::kUsersAt, users.substr(0, z::kUsersWidth));
  return rec;
}

// PCBOARD.SYS: the 128-byte record of the call (JOHN DOE, 19200 and 14400
// bit/s, record 2 of the users file).
inline std::string pcboardSys() {
  std::string sys(128, ' ');
  put(sys, 0, "-1");
  put(sys, 2, " 0");
  put(sys, 4, "-1");
  put(sys, 6, "1 ");
  put(sys, 11, "Y");
  put(sys, 13, "19200");
  put(sys, 18, "14400");
  le16(sys, 23, 2);
  put(sys, 40, "PASSWORD    ");
  le16(sys, 63, 2048);
  put(sys, 84, "JOHN DOE");
  le16(sys, 109, 45);
  put(sys, 125, "2");
  return sys;
}

// PCBOARD.DAT's 91 lines: the version, the sysop, the paths, the node lines.
inline std::vector<std::string> pcboardDatLines(const std::string& version = "PCBoard Version 14.5") {
  std::vector<std::string> l(91, "");
  l[0] = version;
  l[1] = "JOHN DOE";
  l[26] = "C:\\PCB\\MAIN";
  l[28] = "C:\\PCB\\USERS";
  l[89] = "-1";
  l[90] = "3";
  return l;
}

// The users file: record 1 blank, record 2 the caller's (with MBF reals).
inline std::string pcboardUsers() {
  std::string user(800, ' ');
  put(user, 400 + 25, "Portland");
  put(user, 400 + 61, "555-1111");
  put(user, 400 + 74, "555-2222");
  put(user, 400 + 87, "930415");
  put(user, 400 + 98, "Y");
  user[400 + 107] = char(200);
  le16(user, 400 + 108, 321);
  user[400 + 110] = char(0);
  le16(user, 400 + 111, 4);
  le16(user, 400 + 113, -2);
  put(user, 400 + 185, "991231");
  const unsigned char mbf[8] = {0x00, 0x00, 0x00, 0xA0, 0xA2, 0x79, 0x6B, 0x9B};  // 123456789
  std::memcpy(&user[400 + 208], mbf, 8);
  return user;
}

}  // namespace yxrecords
