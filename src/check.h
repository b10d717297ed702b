// `yarvex --check`: the door's start-up done dry, with the options of a real
// run, and what stands in the way of a call told in words a sysop can act on.
#pragma once
#include <string>
#include <vector>

#include "host/options.h"

namespace check {

// Runs the check and prints its findings; the exit status (0: a call would
// start, 1: it would not).
int run(const host::Options& options);

// What the board's files say that the door would do without a word to the
// caller (a local call on a node with a line), for a real run's start:
// one line each, empty when nothing. Reads only, and leaves the door's
// state as at program start.
std::vector<std::string> startWarnings(const host::Options& options);

// Open files a call needs at its busiest: the lines, the log and the trace,
// the sysop's socket and a client or two, the door's own files, and a
// transfer's socket pair and the batch file's shell with its redirections
// (a telnet download with a log works with 12).
constexpr unsigned kDescriptorsNeeded = 16;
// Empty when the process may open that many; else what it may, in words.
std::string descriptorShortage();

}  // namespace check
