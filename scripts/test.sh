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
# UndefinedBehaviorSanitizer over the whole engine suite, then ThreadSanitizer.
for sanitizer in address thread; do
  dir="$root/build-$sanitizer"
  BUILD_DIR=$dir BUILD_TYPE=RelWithDebInfo bash "$root/scripts/build.sh" -DMORNELL_EQUALIZER=OFF \
    "-DMORNELL_SANITIZE_${sanitizer^^}=ON"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 600
done
