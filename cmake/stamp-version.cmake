# Writes OUT, a copy of the script IN whose `VERSION = None` line names the
# version and what the build is made from, as the compiled programs'
# --version does (YX_BUILT_FROM of HEADER, cmake/build-id.cmake's), and
# only when its text changes.
#
#   cmake -DIN=FILE -DOUT=FILE -DHEADER=yx_build_id.h -DNAME=PROGRAM -DVERSION=X.Y.Z -P stamp-version.cmake
include(${CMAKE_CURRENT_LIST_DIR}/write-if-changed.cmake)
file(READ ${HEADER} header)
string(REGEX MATCH "#define YX_BUILT_FROM \"([^\n]*)\"" found "${header}")
set(from "${CMAKE_MATCH_1}")
string(REPLACE "\\\"" "\"" from "${from}")
string(REPLACE "\\\\" "\\" from "${from}")
# A Python string literal: backslashes and quotes escaped.
set(text "${NAME} ${VERSION} (${from})")
string(REPLACE "\\" "\\\\" text "${text}")
string(REPLACE "\"" "\\\"" text "${text}")
file(READ ${IN} script)
string(REPLACE "\nVERSION = None\n" "\nVERSION = \"${text}\"\n" stamped "${script}")
if(stamped STREQUAL script)
  message(FATAL_ERROR "${IN} has no line `VERSION = None` to stamp")
endif()
yx_write_if_changed(${OUT} "${stamped}")
file(CHMOD ${OUT} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
