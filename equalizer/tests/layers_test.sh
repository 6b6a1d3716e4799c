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

# Each copy sits in a folder of its own as "equalizer", as in the repository, whose root is on the
# include path too.
mkdir -p "$work/tree"
cp -r "$root/equalizer" "$work/tree/equalizer"
"$cmake" -DROOT="$work/tree/equalizer" -P "$check"

plant() { # file include-line expected-fault-line
  rm -rf "$work/planted" && mkdir "$work/planted" && cp -r "$work/tree/equalizer" "$work/planted/equalizer"
  printf '%s\n' "$2" >>"$work/planted/equalizer/$1"
  if "$cmake" -DROOT="$work/planted/equalizer" -P "$check" >"$work/out" 2>&1; then
    echo "FAIL: $1 with $2 passed the check"; exit 1
  fi
  grep -qF "$3" "$work/out" || { echo "FAIL: no fault line for $1 with $2:"; cat "$work/out"; exit 1; }
}

plant processor/SavedState.cpp '#include "gui/PluginEditor.h"' "processor/SavedState.cpp includes gui/PluginEditor.h: processor may not include gui"
plant processor/PluginProcessor.h '#include "gui/PluginEditor.h"' "processor/PluginProcessor.h includes gui/PluginEditor.h: processor may not include gui"
plant params/Parameters.cpp '#include "dsp/BiquadDesign.h"' "params/Parameters.cpp includes dsp/BiquadDesign.h: params may not include dsp"
plant presets/PresetLibrary.h '#include "platform/ChannelLog.h"' "presets/PresetLibrary.h includes platform/ChannelLog.h: presets may not include platform"
plant platform/ChannelLog.cpp '#include "gui/ViewChannel.h"' "platform/ChannelLog.cpp includes gui/ViewChannel.h: platform may not include gui"
plant gui/ViewChannel.cpp '#include "standalone/StandaloneApp.h"' "gui/ViewChannel.cpp includes standalone/StandaloneApp.h: gui may not include standalone"
# Relative to the file's own folder, as the compiler finds it.
plant platform/system/ChannelRebuild.cpp '#include "../../gui/ViewChannel.h"' "platform/system/ChannelRebuild.cpp includes gui/ViewChannel.h: platform may not include gui"
# Through a folder the targets put on the include path.
plant presets/PresetState.cpp '#include "ChannelLog.h"' "presets/PresetState.cpp includes platform/ChannelLog.h: presets may not include platform"
# In angle brackets, as the compiler finds it on the include path.
plant processor/SavedState.cpp '#include <gui/PluginEditor.h>' "processor/SavedState.cpp includes gui/PluginEditor.h: processor may not include gui"
plant dsp/FirEqualiser.h '  #  include <ChannelLog.h>' "dsp/FirEqualiser.h includes platform/ChannelLog.h: dsp may not include platform"
# From the repository's root, in quotes and in angle brackets.
plant platform/ChannelLog.cpp '#include "equalizer/gui/ViewChannel.h"' "platform/ChannelLog.cpp includes gui/ViewChannel.h: platform may not include gui"
plant gui/ViewChannel.cpp '#include <equalizer/standalone/StandaloneApp.h>' "gui/ViewChannel.cpp includes standalone/StandaloneApp.h: gui may not include standalone"
echo "layer check: passes the tree, fails each planted back-include"
