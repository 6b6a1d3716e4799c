#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite. Each phase prints
# what it took at its end, and a table of them comes last (also after a failure).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/phases.sh"
trap phase_summary EXIT
jobs=$(nproc)
phase deps bash "$root/scripts/install-deps.sh"
phase linux-build bash "$root/scripts/build.sh"
# The Windows tools (mingw-w64, Wine, libpng and libjpeg for Windows) only for the Windows steps.
phase windows-deps bash "$root/scripts/install-deps.sh" --windows
phase windows-build bash "$root/scripts/build-windows.sh"
# The JUCE-free Windows sources that no Windows target compiled (the rest the build just compiled).
phase windows-check bash "$root/scripts/check-windows.sh" --skip-built "${WINDOWS_BUILD_DIR:-$root/build-windows}"
phase linux-tests ctest --test-dir "${BUILD_DIR:-$root/build}" --output-on-failure -j"$jobs" --timeout 600
# The Windows build's checks: its programs under Wine.
phase wine-tests ctest --test-dir "${WINDOWS_BUILD_DIR:-$root/build-windows}" --output-on-failure -j"$jobs" --timeout 600

# The engine again under the sanitizers, each in a build folder of its own and without the
# equalizer (whose areas run their own sanitizer checks): AddressSanitizer with
# UndefinedBehaviorSanitizer over the whole engine suite, then ThreadSanitizer, whose tree also
# builds and runs the tests of the equalizer's threaded code (the bridge reader, the capture source
# and its dump, the channel controller and its boot job, the engine client) over a build of only
# the framework modules they use.
for sanitizer in address thread; do
  dir="$root/build-$sanitizer"
  extra=()
  [[ $sanitizer == thread ]] && extra=(-DMORNELL_EQUALIZER_THREAD_TESTS=ON)
  phase "$sanitizer-build" env BUILD_DIR="$dir" BUILD_TYPE=RelWithDebInfo bash "$root/scripts/build.sh" \
    -DMORNELL_EQUALIZER=OFF "-DMORNELL_SANITIZE_${sanitizer^^}=ON" "${extra[@]}"
  phase "$sanitizer-tests" ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
done
