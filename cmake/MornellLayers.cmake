# The equalizer's folders depend in one direction. Each layer may include its own folder and the
# layers before it in this list, never one after it:
#
#   params -> dsp -> processor -> presets -> platform -> gui -> standalone
#
# The framework builds the shared code as one target, so include roots cannot keep a folder from
# seeing a higher one; this check does, as a build step every target waits for.
#
# cmake -DROOT=<equalizer folder> [-DSTAMP=<file>] -P MornellLayers.cmake
# Fails with one line per include of a higher layer; on success touches STAMP.

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/MornellLayerOrder.cmake)
set(layers ${MORNELL_LAYERS})

# Folders the targets also put on the include path (the bridge reader's and the channel system's).
set(extra_roots platform platform/system)
# The repository's root is on the include path too (the engine's and os libraries put it there), so
# "equalizer/gui/..." names the same file as "gui/...".

# The one upward edge: the processor's createEditor, as the framework asks of every processor.
set(allowed_upward "processor/PluginProcessor.cpp:gui/PluginEditor.h")

if(NOT ROOT)
  message(FATAL_ERROR "MornellLayers.cmake: ROOT is not set")
endif()
get_filename_component(root "${ROOT}" ABSOLUTE)
get_filename_component(repository "${root}" DIRECTORY)

# The layer a path inside the equalizer belongs to, or -1.
function(layer_of path out)
  set(index -1)
  file(RELATIVE_PATH relative "${root}" "${path}")
  if(NOT relative MATCHES "^\\.\\./")
    string(REGEX MATCH "^[^/]+" top "${relative}")
    list(FIND layers "${top}" index)
  endif()
  set(${out} ${index} PARENT_SCOPE)
endfunction()

set(faults)
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE sources "${root}/${layer}/*.h" "${root}/${layer}/*.cpp")
  list(FIND layers ${layer} own)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH name "${root}" "${source}")
    # Tests and tools sit beside the layer they exercise and may use anything.
    if(name MATCHES "/(tests|tools)/")
      continue()
    endif()
    get_filename_component(folder "${source}" DIRECTORY)
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      # As the compiler looks: a name in quotes beside the file first; then, in quotes or angle
      # brackets, from the equalizer's root, the repository's root and the other folders on the
      # include path. A name found in none of them (the framework's, the system's) is not ours.
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(bases "${folder}")
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
        set(bases)
      else()
        continue()
      endif()
      set(included "${CMAKE_MATCH_1}")
      list(APPEND bases "${root}" "${repository}" ${extra_roots})
      set(target "")
      foreach(base IN LISTS bases)
        if(NOT IS_ABSOLUTE "${base}")
          set(base "${root}/${base}")
        endif()
        if(NOT target AND EXISTS "${base}/${included}" AND NOT IS_DIRECTORY "${base}/${included}")
          get_filename_component(target "${base}/${included}" ABSOLUTE)
        endif()
      endforeach()
      if(NOT target)
        continue()
      endif()
      layer_of("${target}" theirs)
      if(theirs GREATER own)
        file(RELATIVE_PATH target_name "${root}" "${target}")
        if(NOT "${name}:${target_name}" IN_LIST allowed_upward)
          list(GET layers ${theirs} their_layer)
          list(APPEND faults "${name} includes ${target_name}: ${layer} may not include ${their_layer}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes of a higher layer (params -> dsp -> processor -> presets -> platform -> gui -> standalone):\n  ${text}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
