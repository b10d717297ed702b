# Installs the systemd units of examples/systemd into each of YX_UNIT_DIRS
# (relative ones under the install prefix), with the programs' directories in
# their settings (not their comments) made the ones this install puts them
# in: the units as shipped name /usr/local/bin and /usr/local/libexec, the
# default prefix's.
# A directory of the install as a unit's command line spells it: % starts a
# specifier, and a blank would end the program's name.
function(yx_unit_spelling relative out)
  set(dir "${relative}")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  string(REPLACE "%" "%%" dir "${dir}")
  string(REPLACE " " "\\x20" dir "${dir}")
  string(REPLACE "\t" "\\x09" dir "${dir}")
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
yx_unit_spelling("${YX_BINDIR}" yx_bin_written)
yx_unit_spelling("${YX_LIBEXECDIR}" yx_libexec_written)
string(ASCII 1 yx_bin_mark)
string(ASCII 2 yx_libexec_mark)
file(GLOB yx_units "${YX_UNITS_FROM}/*.service" "${YX_UNITS_FROM}/*.socket")
file(MAKE_DIRECTORY "${YX_UNITS_STAGE}")
set(yx_staged)
foreach(unit ${yx_units})
  get_filename_component(name "${unit}" NAME)
  file(READ "${unit}" text)
  set(text "\n${text}")
  # One occurrence a line at each pass (a match takes its line's start with
  # it), each marked with a character no unit holds, until none is left; then
  # the marks become the directory. Putting the directory in at once would
  # never end when it holds /usr/local/bin/ itself (a staging root such as
  # /tmp/stage/usr/local), and a regex replacement would take a backslash in
  # it for a group reference.
  foreach(kind bin libexec)
    set(before "")
    while(NOT before STREQUAL text)
      set(before "${text}")
      string(REGEX REPLACE "(\n[^#\n]*)/usr/local/${kind}/" "\\1${yx_${kind}_mark}" text "${text}")
    endwhile()
  endforeach()
  string(REPLACE "${yx_bin_mark}" "${yx_bin_written}/" text "${text}")
  string(REPLACE "${yx_libexec_mark}" "${yx_libexec_written}/" text "${text}")
  string(SUBSTRING "${text}" 1 -1 text)
  file(WRITE "${YX_UNITS_STAGE}/${name}" "${text}")
  list(APPEND yx_staged "${YX_UNITS_STAGE}/${name}")
endforeach()
foreach(dir ${YX_UNIT_DIRS})
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  file(INSTALL DESTINATION "${dir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES ${yx_staged})
endforeach()
