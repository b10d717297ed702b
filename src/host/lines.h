// The lines of --com1 and --com2: their forms, and opening them.
#pragma once
#include <memory>
#include <string>

#include "host/fd_line.h"
#include "host/line_form.h"
#include "pc/devices.h"

namespace host {

// Opens the line; tcp-listen waits here for one caller, serving what `wait`
// names meanwhile, and gives up when the program is told to end (SIGTERM,
// SIGINT, SIGHUP). On failure returns null with the reason in `why`.
std::unique_ptr<pc::SerialLine> openLine(const std::string& text, std::string* why, const LineWait* wait = nullptr);
// Whether openLine would open the line, found without taking it (nothing
// listens, nothing connects, no device is opened): for `yarvex --check`.
// False with the reason openLine would give.
bool probeLine(const std::string& text, std::string* why);
// True when the line the form names would be the file behind
// descriptor `fd` (standard error on the caller's pty, socket or pipe).
bool lineUsesFile(const std::string& text, int fd);

}  // namespace host
