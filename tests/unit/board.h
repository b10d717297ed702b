// Small boards in the test's drive C: the door's configuration, ZELBBS.CNF,
// DOOR.SYS and the PCBoard files, built field by field.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "common/board_records.h"
#include "unit/support.h"

namespace yxtest {

using yxrecords::crlfLines;

class BoardTest : public DoorTest {
 protected:
  // The 17 lines of a door configuration for a ZEL BBS board in C:\BBS.
  static std::vector<std::string> configItems();
  void writeConfig(const std::vector<std::string>& items, const std::string& name = "YARVEX.CNF");
  // The 52 lines that boards write, with some replaced (1-based line numbers).
  static std::vector<std::string> doorSysLines(const std::map<int, std::string>& changes = {});
  void writeZelBoard(const std::map<int, std::string>& doorSysChanges = {}, bool markerFile = true,
                     const std::string& sysop = "JOHN DOE");
  // Runs OPENCONFIG and DOORINIT as MAIN does.
  pc::RunResult startDoor(const std::string& name = "YARVEX.CNF");
};

}  // namespace yxtest
