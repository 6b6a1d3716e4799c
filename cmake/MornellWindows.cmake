# What the Windows cross-build needs around the project's own code (cmake/mingw-w64-x86_64.cmake):
# the definitions every Windows compile gets, Debian's header-only libraries without the host's
# include folder, the framework, and Windows builds of the image and zip libraries it uses.
add_compile_definitions(${MORNELL_WINDOWS_DEFINITIONS})

# fmt, nlohmann-json and asio are header-only here, taken from Debian's packages through a folder
# that holds only them: /usr/include itself would put the host's C library headers on the path.
set(MORNELL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${MORNELL_HOST_HEADERS}/include)
foreach(entry fmt nlohmann asio asio.hpp)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${MORNELL_HOST_HEADERS}/include/${entry} SYMBOLIC)
endforeach()

# Package configurations for find_package(fmt) and find_package(nlohmann_json) in the engine.
function(mornell_header_only_package package target definitions)
  set(dir ${MORNELL_HOST_HEADERS}/cmake/${package})
  file(WRITE ${dir}/${package}-config.cmake "\
if(NOT TARGET ${target})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${MORNELL_HOST_HEADERS}/include\"
    INTERFACE_COMPILE_DEFINITIONS \"${definitions}\")
endif()
")
  set(${package}_DIR ${dir} CACHE PATH "Header-only ${package} for the Windows build" FORCE)
endfunction()
mornell_header_only_package(fmt fmt::fmt "${MORNELL_FMT_WINDOWS_DEFINITIONS}")
mornell_header_only_package(nlohmann_json nlohmann_json::nlohmann_json "")
set(ASIO_INCLUDE_DIR ${MORNELL_HOST_HEADERS}/include CACHE PATH "asio headers" FORCE)

# The framework's sources and CMake functions are the same for every target system; only its
# helper tool (juceaide) runs on the build machine.
find_path(MORNELL_JUCE_CONFIG_DIR JUCEConfig.cmake
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/x86_64-linux-gnu /usr/lib
  PATH_SUFFIXES cmake/JUCE-7.0.5 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(MORNELL_JUCE_CONFIG_DIR)
  set(JUCE_DIR ${MORNELL_JUCE_CONFIG_DIR} CACHE PATH "JUCE's CMake configuration" FORCE)
endif()

# Debian's JUCE leaves out its bundled zlib, libpng and libjpeg: zlib is Debian's mingw package,
# libpng and libjpeg come from scripts/install-mingw-libs.sh. All static.
if(MORNELL_EQUALIZER)
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
  find_package(PNG REQUIRED)
  find_package(JPEG REQUIRED)
  add_library(mornell_windows_image_libs INTERFACE)
  target_link_libraries(mornell_windows_image_libs INTERFACE PNG::PNG JPEG::JPEG ZLIB::ZLIB)
endif()

# A wrapper over libjpeg's header for the framework's image code (see the header).
set(MORNELL_WINDOWS_INCLUDE_SHIMS ${CMAKE_CURRENT_LIST_DIR}/windows)

# mornell_add_wine_test(NAME COMMAND ${MORNELL_WITH_WINE} program args...): a check that runs a
# program of this build under Wine, in the build folder's own prefix, which the first such check
# creates (a fixture: creating a prefix takes Wine about 15 s). Skips where Wine cannot start,
# except under CI=true.
set(MORNELL_WITH_WINE ${CMAKE_CURRENT_LIST_DIR}/windows/with_wine.sh)
# The checks that move audio drive the Windows programs with the Linux tree's stand-ins (the USB/IP
# client, the Windows-state tool) and compare them with its programs: scripts/test.sh builds that
# tree first. They are Python (cmake/windows/wine_checks.py), run by the build machine's python3.
set(MORNELL_LINUX_BUILD_DIR ${PROJECT_SOURCE_DIR}/build CACHE PATH "The Linux build the Wine checks take their stand-ins from")
find_program(MORNELL_HOST_PYTHON3 python3 NO_CMAKE_FIND_ROOT_PATH)
set(MORNELL_WINE_ENVIRONMENT MORNELL_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix)
function(mornell_add_wine_test name)
  cmake_parse_arguments(T "" "" "COMMAND" ${ARGN})
  get_property(prefix_test GLOBAL PROPERTY MORNELL_WINE_PREFIX_TEST)
  if(NOT prefix_test)
    add_test(NAME win_wine_prefix COMMAND ${MORNELL_WITH_WINE} --boot)
    set_tests_properties(win_wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix
      ENVIRONMENT "${MORNELL_WINE_ENVIRONMENT}" SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS windows)
    set_property(GLOBAL PROPERTY MORNELL_WINE_PREFIX_TEST win_wine_prefix)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  # One Wine program at a time in the shared prefix: a window test beside a console test was seen
  # to lose its window class registration.
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix
    ENVIRONMENT "${MORNELL_WINE_ENVIRONMENT}" SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS windows)
endfunction()
