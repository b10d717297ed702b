// The page's files, built into the program (tools/web/page, turned into a
// C++ source at build time by embed.cmake): nothing a request names reaches
// the filesystem.
#pragma once
#include <cstddef>
#include <string_view>

namespace web {

struct PageFile {
  std::string_view path;  // "/app.js"
  std::string_view type;  // its Content-Type
  std::string_view body;
};

// The file at `path`, or nullptr.
const PageFile* pageFile(std::string_view path);

}  // namespace web
