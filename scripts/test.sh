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
