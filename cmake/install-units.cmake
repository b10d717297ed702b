# Installs the systemd units of examples/systemd into each of YX_UNIT_DIRS
# (relative ones under the install prefix), with the door's path in them
# made the one this install puts it at: the units as shipped name
# /usr/local/bin, the default prefix's.
set(yx_door "${YX_BINDIR}")
if(NOT IS_ABSOLUTE "${yx_door}")
  set(yx_door "${CMAKE_INSTALL_PREFIX}/${yx_door}")
endif()
file(GLOB yx_units "${YX_UNITS_FROM}/*.service" "${YX_UNITS_FROM}/*.socket")
file(MAKE_DIRECTORY "${YX_UNITS_STAGE}")
set(yx_staged)
foreach(unit ${yx_units})
  get_filename_component(name "${unit}" NAME)
  file(READ "${unit}" text)
  string(REPLACE "/usr/local/bin/" "${yx_door}/" text "${text}")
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
