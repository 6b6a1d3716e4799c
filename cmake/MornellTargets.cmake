# Helpers shared by every folder: warnings for the project's own code and test executables.

# -Werror only on our own files: JUCE's headers give GCC 12 false positives.
set(MORNELL_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers -Werror
    # Grouped units: GCC takes the included sources for headers and warns of their anonymous namespaces.
    -Wno-subobject-linkage)

function(mornell_warnings target)
  target_compile_options(${target} PRIVATE ${MORNELL_WARNING_FLAGS})
endfunction()

# mornell_juce_module_sources(var): every module source of the framework (none without JUCE).
function(mornell_juce_module_sources var)
  set(sources)
  if(JUCE_MODULES_DIR)
    file(GLOB sources ${JUCE_MODULES_DIR}/*/*.cpp ${JUCE_MODULES_DIR}/*/*.mm)
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# mornell_juce_build_warnings(target): the same flags for a target that compiles the framework's
# modules beside our own sources (the shared code library "Mornell"), and none for the modules'
# sources, in which GCC 12 gives false positives. On the target rather than on each of our sources:
# CMake leaves a source with options of its own out of the grouped units.
function(mornell_juce_build_warnings target)
  mornell_warnings(${target})
  mornell_juce_module_sources(juce_sources)
  set_source_files_properties(${juce_sources} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -w)
endfunction()

# mornell_add_test(NAME SOURCES src... LIBS lib...): one GoogleTest executable per area,
# every case registered with CTest. Without MORNELL_TESTS (the Windows cross-build) the target
# still exists, so the lines that configure it keep working, but it is neither built nor run.
# SERIAL: the cases measure real time (streaming rates), so ctest runs them with nothing else.
function(mornell_add_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  if(NOT MORNELL_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  mornell_test_options(${name})
  set(serial)
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name} ${serial})
  set_target_properties(${name} PROPERTIES MORNELL_TEST ON)
endfunction()

# mornell_test_options(target): the flags of every test source. The test code itself at -O1 (the
# code under test keeps the build type's level): test sources were the largest share of every
# tree, and -O1 is the level the sanitizers are made for. A test executable's sources compile as
# one unit, so GoogleTest's, gmock's, asio's and nlohmann-json's headers are compiled once per
# executable rather than once per file.
function(mornell_test_options target)
  mornell_warnings(${target})
  target_compile_options(${target} PRIVATE -O1)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
endfunction()

# mornell_use_juce(target): compile a tool or test against the tree's one JUCE build,
# MORNELL_JUCE_LIBRARY (the plug-in's shared code "Mornell"; in the thread tests' tree its small
# build of a few modules), with exactly its definitions and include paths, without compiling the
# modules again.
function(mornell_use_juce target)
  target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${MORNELL_JUCE_LIBRARY},COMPILE_DEFINITIONS>)
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${MORNELL_JUCE_LIBRARY},INCLUDE_DIRECTORIES>)
  target_link_libraries(${target} PRIVATE ${MORNELL_JUCE_LIBRARY})
  mornell_fail_on_framework_assertions(${target})
endfunction()

# mornell_fail_on_framework_assertions(target): a test (mornell_add_test) that uses the framework
# fails on every assertion the framework logs; other targets are left alone.
function(mornell_fail_on_framework_assertions target)
  get_target_property(test ${target} MORNELL_TEST)
  if(test)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/equalizer/tests/support/FrameworkAssertions.cpp)
  endif()
endfunction()

# mornell_share_juce_modules(target): a JUCE build (a target that compiles framework modules) takes
# the modules whose sources read none of the settings in which the project's JUCE builds differ
# (core, audio basics and formats, DSP) from mornell_dsp_juce's one build instead of compiling
# them again.
function(mornell_share_juce_modules target)
  foreach(module juce_core juce_audio_basics juce_audio_formats juce_dsp)
    get_target_property(sources ${module} INTERFACE_JUCE_MODULE_SOURCES)
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  target_link_libraries(${target} PRIVATE mornell_dsp_juce)
endfunction()

# mornell_keep_units_apart(): the sources that compile as units of their own in every folder's
# targets, although the tree groups sources (CMAKE_UNITY_BUILD). Each of the framework's module
# sources sets macros for the module it builds, which a grouped unit would carry into the next
# module; our own are listed in MornellUnitsApart.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/MornellUnitsApart.cmake)
function(mornell_keep_units_apart)
  mornell_juce_module_sources(apart)
  list(APPEND apart ${MORNELL_UNITS_APART})
  set(queue ${PROJECT_SOURCE_DIR})
  while(queue)
    list(POP_FRONT queue folder)
    set_source_files_properties(${apart} DIRECTORY ${folder} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND queue ${below})
  endwhile()
endfunction()

# Folders join the build by name (add_subdirectory fails on a missing one). A folder with a
# CMakeLists.txt that no add_subdirectory names would drop out of the build unnoticed, so the
# configure step checks for it at the end: mornell_leave_out(folder...) names the folders a
# configuration leaves out on purpose (with everything below them).
function(mornell_leave_out)
  foreach(folder IN LISTS ARGN)
    get_filename_component(folder ${folder} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY MORNELL_FOLDERS_LEFT_OUT ${folder})
  endforeach()
endfunction()

function(mornell_check_folders_added)
  set(added)
  set(queue ${PROJECT_SOURCE_DIR})
  while(queue)
    list(POP_FRONT queue folder)
    list(APPEND added ${folder})
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND queue ${below})
  endwhile()
  get_property(left_out GLOBAL PROPERTY MORNELL_FOLDERS_LEFT_OUT)

  # The source folders only: not the build folders, nor hidden ones.
  file(GLOB tops LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/*)
  set(missing)
  foreach(top IN LISTS tops)
    if(top MATCHES "^(build|\\.)" OR NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${top})
      continue()
    endif()
    file(GLOB_RECURSE lists ${PROJECT_SOURCE_DIR}/${top}/CMakeLists.txt)
    foreach(list IN LISTS lists)
      get_filename_component(folder ${list} DIRECTORY)
      if(folder IN_LIST added)
        continue()
      endif()
      set(on_purpose FALSE)
      foreach(out IN LISTS left_out)
        string(FIND "${folder}/" "${out}/" at)
        if(at EQUAL 0)
          set(on_purpose TRUE)
        endif()
      endforeach()
      if(NOT on_purpose)
        file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${folder})
        list(APPEND missing ${name})
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "folders with a CMakeLists.txt that no add_subdirectory names: ${missing}")
  endif()
endfunction()
