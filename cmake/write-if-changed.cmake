# yx_write_if_changed(PATH TEXT): writes TEXT to PATH only when PATH does not
# hold it already, so that what depends on PATH rebuilds only after a change.
# The scripts that run at every build (build-id.cmake, stamp-version.cmake)
# write through it.
function(yx_write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()
