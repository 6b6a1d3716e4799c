# The compile definitions, in one place: the product build, the VST3 host test build and the
# Windows check (scripts/check-windows.sh) all take them from here. The check reads them with
#   cmake -DPRINT=windows-check -P cmake/MornellDefinitions.cmake

# Every Windows compile: wide-character APIs, windows.h without its min/max macros and rarely used
# parts, Windows 10 and later.
# NOMINMAX is empty and the others 1, as the framework defines them again.
set(MORNELL_WINDOWS_DEFINITIONS UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX= _WIN32_WINNT=0x0A00)

# asio as a standalone library (no Boost), without its deprecated interfaces.
set(MORNELL_ASIO_DEFINITIONS ASIO_STANDALONE ASIO_NO_DEPRECATED)

# Windows builds use fmt as a header-only library: Debian has no mingw build of libfmt.
set(MORNELL_FMT_WINDOWS_DEFINITIONS FMT_HEADER_ONLY=1)

# The framework's configuration, shared by the plug-in's own build ("Mornell") and every other
# JUCE build of the project (the VST3 host test's), so a host and the plug-in it loads agree.
set(MORNELL_JUCE_DEFINITIONS
  JUCE_USE_FLAC=0            # Debian's JUCE has no bundled codecs; only WAV is needed
  JUCE_USE_OGGVORBIS=0
  JUCE_USE_MP3AUDIOFORMAT=0
  JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_VST3_CAN_REPLACE_VST2=0
  JUCE_STRICT_REFCOUNTEDPOINTER=1
  JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
  JUCE_LOG_ASSERTIONS=1)     # a Release build still prints "JUCE Assertion", so tests can catch them

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED PRINT)
  if(PRINT STREQUAL "windows-check")
    include(${CMAKE_CURRENT_LIST_DIR}/MornellVersion.cmake)
    set(list ${MORNELL_WINDOWS_DEFINITIONS} ${MORNELL_ASIO_DEFINITIONS} ${MORNELL_FMT_WINDOWS_DEFINITIONS}
             "LUNTHE_VERSION=\"${LUNTHE_VERSION}\"")
  else()
    message(FATAL_ERROR "unknown list ${PRINT}")
  endif()
  foreach(definition IN LISTS list)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "-D${definition}")
  endforeach()
endif()
