#!/usr/bin/env bash
# Cross-builds the whole tree for Windows with mingw-w64 into build-windows/ (or $WINDOWS_BUILD_DIR),
# reusing the compiler cache: Mornell.exe, Mornell.vst3, the engine and whatever other programs the
# tree defines, and the checks that run them under Wine (those that move audio take their stand-ins
# from the Linux tree in $BUILD_DIR, default build/). Extra arguments go to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${WINDOWS_BUILD_DIR:-$root/build-windows}
# mingw-w64, Wine and the Windows builds of libpng and libjpeg, when missing.
bash "$root/scripts/install-deps.sh" --windows
export CCACHE_SLOPPINESS=time_macros CCACHE_BASEDIR=$root
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
  --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DMORNELL_LINUX_BUILD_DIR="${BUILD_DIR:-$root/build}" "$@"
cmake --build "$build" -j"${JOBS:-$(nproc)}"

echo "Windows deliverables:"
find "$build" \( -name 'Mornell.exe' -o -name 'Lunthe.exe' -o -name 'Capscope.exe' -o -name 'Mornell.vst3' -type d \) \
  -not -path '*/CMakeFiles/*' | sed "s|^$build/|  |" | sort
