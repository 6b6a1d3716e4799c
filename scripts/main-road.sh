#!/usr/bin/env bash
# The road on a built tree: main-road.sh BUILD_DIR. The desktop program's channel without a window
# (channel-road): it starts the cable engine Lunthe the way the desktop program does and boots
# against it; the USB/IP client stand-in, attached by the engine, plays a test signal into the
# virtual cable; the equalizer takes the cable's audio out of the bridge section and processes it;
# a fake output device on the real-time clock writes what it plays to a WAV file. Then the engine
# is stopped (no heartbeat) and the channel must bring the chain back by itself.
set -euo pipefail
build=$(cd "$1" && pwd)
out="$build/main-job/road"
echo "== the road: audio played into the virtual cable comes out equalized =="
"$build/equalizer/platform/tools/channel-road" --out "$out" --seconds 4 --heartbeat
