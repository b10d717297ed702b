// How the program ends and how run-time failures travel. A failure carries
// one fixed number per kind; the numbers are listed in docs/errors.md.
#pragma once
#include <stdexcept>

namespace pc {

namespace err {
constexpr int kOverflow = 6;
constexpr int kBadFileNumber = 52;
constexpr int kFileNotFound = 53;
constexpr int kDeviceIoError = 57;
constexpr int kInputPastEnd = 62;
constexpr int kBadRecordNumber = 63;
constexpr int kBadFileName = 64;
constexpr int kPermissionDenied = 70;
constexpr int kPathFileAccess = 75;
constexpr int kPathNotFound = 76;
}  // namespace err

// Thrown by endProgram(): unwinds to main, which restores the terminal and
// releases the lines.
struct ProgramEnd {};

// A run-time failure; reaches the installed error handler.
struct RuntimeError {
  int number;
};

}  // namespace pc
