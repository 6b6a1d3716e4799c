#!/usr/bin/env bash
# The layer check on a copy of the equalizer's sources: the tree as it stands passes; the same
# tree with one include of a higher layer planted fails and names the file and the layers.
# layers_test.sh CMAKE SOURCE_DIR (the repository's root)
set -euo pipefail
cmake=$1
root=$2
check=$root/cmake/MornellLayers.cmake
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp -r "$root/equalizer" "$work/equalizer"
"$cmake" -DROOT="$work/equalizer" -P "$check"

plant() { # file include expected-fault-line
  rm -rf "$work/planted" && cp -r "$work/equalizer" "$work/planted"
  printf '#include "%s"\n' "$2" >>"$work/planted/$1"
  if "$cmake" -DROOT="$work/planted" -P "$check" >"$work/out" 2>&1; then
    echo "FAIL: $1 including $2 passed the check"; exit 1
  fi
  grep -qF "$3" "$work/out" || { echo "FAIL: no fault line for $1 -> $2:"; cat "$work/out"; exit 1; }
}

plant processor/SavedState.cpp gui/PluginEditor.h "processor/SavedState.cpp includes gui/PluginEditor.h: processor may not include gui"
plant processor/PluginProcessor.h gui/PluginEditor.h "processor/PluginProcessor.h includes gui/PluginEditor.h: processor may not include gui"
plant params/Parameters.cpp dsp/BiquadDesign.h "params/Parameters.cpp includes dsp/BiquadDesign.h: params may not include dsp"
plant presets/PresetLibrary.h platform/ChannelLog.h "presets/PresetLibrary.h includes platform/ChannelLog.h: presets may not include platform"
plant platform/ChannelLog.cpp gui/ViewChannel.h "platform/ChannelLog.cpp includes gui/ViewChannel.h: platform may not include gui"
plant gui/ViewChannel.cpp standalone/StandaloneApp.h "gui/ViewChannel.cpp includes standalone/StandaloneApp.h: gui may not include standalone"
# Relative to the file's own folder, as the compiler finds it.
plant platform/system/ChannelRebuild.cpp ../../gui/ViewChannel.h "platform/system/ChannelRebuild.cpp includes gui/ViewChannel.h: platform may not include gui"
# Through a folder the targets put on the include path.
plant presets/PresetState.cpp ChannelLog.h "presets/PresetState.cpp includes platform/ChannelLog.h: presets may not include platform"
echo "layer check: passes the tree, fails each planted back-include"
