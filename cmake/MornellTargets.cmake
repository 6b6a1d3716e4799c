# Helpers shared by every folder: warnings for the project's own code and test executables.

# -Werror only on our own files: JUCE's headers give GCC 12 false positives.
set(MORNELL_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers -Werror)

function(mornell_warnings target)
  target_compile_options(${target} PRIVATE ${MORNELL_WARNING_FLAGS})
endfunction()

# mornell_source_warnings(target src...): the same flags for our own sources inside a target that
# also compiles JUCE's modules (the shared code library "Mornell").
function(mornell_source_warnings target)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${MORNELL_WARNING_FLAGS}")
endfunction()

# mornell_add_test(NAME SOURCES src... LIBS lib...): one GoogleTest executable per area,
# every case registered with CTest. Without MORNELL_TESTS (the Windows cross-build) the target
# still exists, so the lines that configure it keep working, but it is neither built nor run.
function(mornell_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT MORNELL_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  mornell_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()
