#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the main job: a test signal rendered
# through the equalizer with a few bands set, first with the IIR band filters, then in the
# minimum-phase FIR mode, with the gain measured at each tone against the designed response; then
# the road in real time: the channel boots against the cable engine, a test signal played into the
# virtual calibration channel (engine, USB/IP, bridge section) comes out of the equalizer on an
# output device, measured against what entered the cable; then the engine stops and the channel
# brings the chain back by itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

bash "$root/scripts/main-job.sh" "${BUILD_DIR:-$root/build}"
echo
bash "$root/scripts/main-road.sh" "${BUILD_DIR:-$root/build}"
