#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
bash "$root/scripts/build-windows.sh"
bash "$root/scripts/check-windows.sh"
ctest --test-dir "${BUILD_DIR:-$root/build}" --output-on-failure -j"$(nproc)" --timeout 600
# The Windows build's checks: its programs under Wine.
ctest --test-dir "${WINDOWS_BUILD_DIR:-$root/build-windows}" --output-on-failure -j"$(nproc)" --timeout 600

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
  BUILD_DIR=$dir BUILD_TYPE=RelWithDebInfo bash "$root/scripts/build.sh" -DMORNELL_EQUALIZER=OFF \
    "-DMORNELL_SANITIZE_${sanitizer^^}=ON" "${extra[@]}"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 600
done
