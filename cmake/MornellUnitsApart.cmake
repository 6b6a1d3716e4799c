# Our own sources that compile as units of their own, although every tree (the fuzz projects too)
# groups sources into units: each defines file-local helpers under the same names as a file it
# would be grouped with. Listed from the top of the source tree; the list holds their full paths.
set(MORNELL_UNITS_APART
  engine/internal/uac1/device.cpp           # the feature unit numbers, as in descriptors.cpp
  equalizer/dsp/FirEqualiser.cpp            # pi, as in the IIR design
  equalizer/platform/system/Autostart.cpp   # utf8(path)
  equalizer/platform/system/ChannelRebuild.cpp # isFile, utf8(path)
  standins/usbip/wav_file.cpp)              # put16, put32
get_filename_component(mornell_units_top ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
list(TRANSFORM MORNELL_UNITS_APART PREPEND ${mornell_units_top}/)
