# The release numbers, from the one file VERSION at the top: the equalizer's (the project's
# version, so the program, the plug-in and their Windows resources) and the cable engine's.
# Read before project(), and by the Windows check through MornellDefinitions.cmake.

function(mornell_release_number product out)
  set(file "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../VERSION")
  file(STRINGS "${file}" line REGEX "^${product} ")
  if(NOT line MATCHES "^${product} ([0-9]+\\.[0-9]+\\.[0-9]+)$")
    message(FATAL_ERROR "${file} has no line \"${product} MAJOR.MINOR.PATCH\"")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

mornell_release_number(Mornell MORNELL_VERSION)
mornell_release_number(Lunthe LUNTHE_VERSION)
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/../VERSION")
endif()
