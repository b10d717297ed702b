// A fence around the host's file system for a fuzz target: while it is up,
// every open, stat and directory read of the process (the C library's
// open/openat/creat/fopen/stat/lstat/fstatat/access/opendir families,
// interposed in fs_guard.cpp) must name a path at or under one of the
// allowed directories; any other path is a finding (the process aborts
// before the call is made). Down, the calls pass unchanged: libFuzzer's own
// files and crash reports are not fenced.
#pragma once
#include <string>

namespace yxfuzz::fence {

void allow(const std::string& directory);  // a real path
void up();
void down();

// True when `path` (absolute, or relative to the host's current directory)
// lies at or under an allowed directory, judged by its text (`.` and `..`
// taken out; the harness's trees hold no symbolic links).
bool allowed(const std::string& path);

}  // namespace yxfuzz::fence
