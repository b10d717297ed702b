/*
 * Lays out a small ZEL BBS board in the test's drive C and starts the door on it. The
 * configuration and the board's files are written first and startDoor is called last, as it
 * prepares none of them.
 */
#include "unit/board.h"

#include <unistd.h>

#include "door/core/door.h"

namespace yxtest {

std::vector<std::string> BoardTest::configItems() {
  return {"C:\\BBS", "Test Board", "0", "C:\\DOOR\\FILES.LST", "0", "0", "\"\"", "0", "Z", "Y", "X",
          "K",       "A",          "0", "C:\\FILES",           "0", "N"};
}

void BoardTest::writeConfig(const std::vector<std::string>& items, const std::string& name) {
  writeFile(name, crlfLines(items));
}

std::vector<std::string> BoardTest::doorSysLines(const std::map<int, std::string>& changes) {
  std::vector<std::string> lines = {
      "COM0:",    "2400",     "8",        "3",   "N",  "Y",        "N",    "Y",      "N",   "JOHN DOE", "Springfield",
      "555-0100", "555-0199", "SECRET",   "110", "42", "12/20/26", "3600", "60",     "GR",  "23",       "N",
      "1,2,3",    "1",        "12/31/27", "7",   "Z",  "5",        "17",   "123456", "9999"};
  while (lines.size() < 52) lines.push_back("extra line " + std::to_string(lines.size() + 1));
  // The map runs in ascending order, so a cut comes before the replacements: {-30, ""} with {5,
  // "x"} leaves 30 lines and then changes the fifth. A positive key must lie within the lines
  // left.
  for (const auto& [n, text] : changes) {
    if (n <= 0) lines.resize(size_t(-n));  // a negative number cuts the file to that many lines
    else lines[size_t(n - 1)] = text;
  }
  return lines;
}

// A second call in the same test rewrites both files, and markerFile false also removes a marker
// left by the first.
void BoardTest::writeZelBoard(const std::map<int, std::string>& changes, bool markerFile, const std::string& sysop) {
  makeDir("BBS");
  makeDir("USERS");
  writeFile("BBS/ZELBBS.CNF", yxrecords::zelRecord(sysop, "C:\\USERS", "C:\\BBS\\WORK"));
  writeFile("BBS/DOOR.SYS", crlfLines(doorSysLines(changes)));
  if (markerFile) writeFile("USERS/DUMMYLOK.DAT", "");
  else ::unlink(path("USERS/DUMMYLOK.DAT").c_str());
}

pc::RunResult BoardTest::startDoor(const std::string& name) {
  return run([&] {
    door::OPENCONFIG(name);
    door::DOORINIT();
  });
}

}  // namespace yxtest
