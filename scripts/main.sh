#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the main job: a test signal
# rendered through the equalizer, with what the equalizer did to it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
"${BUILD_DIR:-$root/build}/equalizer/mornell-demo"
