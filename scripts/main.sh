#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the main job: a test signal rendered
# through the equalizer with a few bands set, first with the IIR band filters, then in the
# minimum-phase FIR mode, with the gain measured at each tone against the designed response; then
# the road: the same signal played into the virtual calibration channel (engine, USB/IP, bridge
# section), taken out by the equalizer's capture source and equalized.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

bash "$root/scripts/main-job.sh" "${BUILD_DIR:-$root/build}"
echo
bash "$root/scripts/main-road.sh" "${BUILD_DIR:-$root/build}"
