// The ZELBBS.CNF record, as the door reads it and the drop-file adapter
// writes it: fixed-width fields, blank-padded.
// tools/make-zelbbs-cnf, in Python, writes the same record from its own
// statement of it; tests/e2e/test_dropfile.py holds the two to the same bytes.
#pragma once
#include <cstddef>

namespace door::zelbbs {

constexpr size_t kRecordSize = 258;
constexpr size_t kSysopAt = 0, kSysopWidth = 16;    // the sysop's name
constexpr size_t kExtraAt = 206, kExtraWidth = 26;  // a further path
constexpr size_t kUsersAt = 232, kUsersWidth = 26;  // the users directory (DUMMYLOK.DAT)

}  // namespace door::zelbbs
