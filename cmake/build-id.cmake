# Writes OUT, a header that names what the build is made from (YX_BUILT_FROM),
# and only when its text changes: every build runs this, so a build after a
# new commit rebuilds what includes the header, and a build after none
# rebuilds nothing.
#
#   cmake -DSOURCE=DIR -DOUT=FILE [-DFALLBACK=TEXT] -P build-id.cmake
#
# A git checkout whose top is SOURCE gives `git describe` (the nearest tag,
# the commits since and the commit, or the commit alone; `-dirty` when
# tracked files differ from it). Anything else (a tarball, an export, a tree
# inside some other repository) gives FALLBACK, else "no git checkout".
include(${CMAKE_CURRENT_LIST_DIR}/write-if-changed.cmake)
set(from "")
find_program(YX_GIT git)
if(YX_GIT)
  execute_process(COMMAND ${YX_GIT} -C ${SOURCE} rev-parse --show-toplevel
                  RESULT_VARIABLE rc OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE}" source)
    if(top STREQUAL source)
      execute_process(COMMAND ${YX_GIT} -C ${SOURCE} describe --tags --always --dirty --abbrev=12
                      RESULT_VARIABLE rc OUTPUT_VARIABLE described ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(rc EQUAL 0 AND described)
        set(from "git ${described}")
      endif()
    endif()
  endif()
endif()
if(NOT from)
  if(FALLBACK)
    set(from "${FALLBACK}")
  else()
    set(from "no git checkout")
  endif()
endif()
string(REPLACE "\\" "\\\\" from "${from}")
string(REPLACE "\"" "\\\"" from "${from}")
set(text "// Made by cmake/build-id.cmake at build time: what this build is made from.\n#define YX_BUILT_FROM \"${from}\"\n")
yx_write_if_changed(${OUT} "${text}")
