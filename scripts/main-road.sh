#!/usr/bin/env bash
# The road on a built tree: main-road.sh BUILD_DIR. The cable engine Lunthe serves the calibration
# channel over USB/IP with its bridge section; the USB/IP client stand-in attaches it the way
# Windows would and plays the main job's test signal into it; the equalizer's bridge reader and
# capture source take the audio out of the section; the equalizer processes what arrived, with the
# gain measured at each tone against the designed response.
set -euo pipefail
build=$(cd "$1" && pwd)
out="$build/main-job"
mkdir -p "$out"
work=$(mktemp -d)
engine_pid=
cleanup() {
  [[ -n $engine_pid ]] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null
  "$build/engine/cmd/tesklunthe/Lunthe" -detach -listen "127.0.0.1:${port:-1}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

export LOCALAPPDATA=$work/local APPDATA=$work/roaming ProgramFiles=$work/pf
export MORNELL_WINSTATE=$work/state.json
export PATH=$build/standins/bin:$PATH
mkdir -p "$LOCALAPPDATA" "$APPDATA" "$ProgramFiles"
winstate=$build/os/winstate/winstate
channel="KELVRA校准通道"
prefix="MainRoad$$_"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

"$winstate" init >/dev/null
echo "== the calibration channel: engine, USB/IP attach, bridge section =="
"$build/engine/cmd/tesklunthe/Lunthe" -name "$channel" -cables 1 -role playback -terminal line -bit 24 \
  -pid-base 23041 -rates 44100,48000,88200,96000,176400,192000 -bridge -section-prefix "$prefix" \
  -listen "127.0.0.1:$port" -attach -bridge-ms 250 -buffer-ms 250 -warmup=false >"$work/engine.out" 2>&1 &
engine_pid=$!
for _ in $(seq 1 150); do
  "$winstate" show 2>/dev/null | grep -q "Speakers ($channel)" && break
  sleep 0.2
done
if ! "$winstate" show | grep -q "Speakers ($channel)"; then
  echo "the channel's endpoint did not appear; engine output:"; cat "$work/engine.out"; exit 1
fi
grep -E "USB/IP server listening|cable 1-1 ready|bridge cable 1|attached 1 device" "$work/engine.out" | sed 's/^/  engine: /'
"$build/standins/bin/usbip.exe" port | sed 's/^/  usbip: /'

echo
echo "== the test signal played into the channel, taken out of the bridge section =="
"$winstate" play "Speakers ($channel)" "wav:$out/input.wav"
"$build/equalizer/platform/tools/bridge-tap" -section "Local\\${prefix}1" -out "$out/road-captured.wav" \
  -rate 48000 -block 512 -seconds 4 | sed 's/^/  /'
"$winstate" play "Speakers ($channel)" stop

echo
echo "== what arrived, through the equalizer (the main job's settings, IIR) =="
settings=(channelMode=L band1_type_l=0 band1_freq_l=80 band1_gain_l=6 band1_q_l=0.9 band4_gain_l=-4
          band7_gain_l=3 band10_gain_l=-5 band6_gain_r=5 volume=-2)
"$build/equalizer/tools/mornell-render" "$out/road-captured.wav" "$out/road-eq.wav" "${settings[@]}" | sed 's/^/  /'
# Each tone's level as it left the bridge section and after the equalizer (numpy, a window past
# the start), beside the designed gain of the synthesized job above.
/usr/bin/python3 - "$out/road-captured.wav" "$out/road-eq.wav" <<'PY'
import sys, numpy as np
def read(path):
    # RIFF chunks by hand: the wave module reads no float samples.
    b = open(path, "rb").read(); pos = 12; fmt = data = None
    while pos + 8 <= len(b):
        cid, size = b[pos:pos + 4], int.from_bytes(b[pos + 4:pos + 8], "little")
        if cid == b"fmt ": fmt = b[pos + 8:pos + 8 + size]
        if cid == b"data": data = b[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    tag, ch, rate = int.from_bytes(fmt[0:2], "little"), int.from_bytes(fmt[2:4], "little"), int.from_bytes(fmt[4:8], "little")
    bits = int.from_bytes(fmt[14:16], "little")
    if tag == 0xFFFE: tag = int.from_bytes(fmt[24:26], "little")
    if tag == 3: x = np.frombuffer(data, "<f4").astype(float)
    elif bits == 24:
        u = np.frombuffer(data, np.uint8).reshape(-1, 3).astype(np.int32)
        x = ((u[:, 0] << 8 | u[:, 1] << 16 | u[:, 2] << 24).astype(np.int32)) / 2**31
    else: x = np.frombuffer(data, "<i%d" % (bits // 8)) / 2.0 ** (bits - 1)
    return x[:len(x) // ch * ch].reshape(-1, ch), rate
def level(x, rate, f):
    n = rate  # one second, from 1.5 s on
    seg = x[int(1.5 * rate):int(1.5 * rate) + n]
    t = np.arange(len(seg)) / rate
    return 20 * np.log10(2 * abs(np.dot(seg, np.exp(-2j * np.pi * f * t))) / len(seg) + 1e-12)
cap, rate = read(sys.argv[1]); eq, _ = read(sys.argv[2])
print("  (the gains to compare: the designed columns of the synthesized job above)")
print("  tone Hz   arrived L dBFS   arrived R dBFS   EQ gain L dB   EQ gain R dB")
for f in (60, 80, 250, 1000, 2000, 4000, 16000):
    a = [level(cap[:, c], rate, f) for c in (0, 1)]
    g = [level(eq[:, c], rate, f) - a[c] for c in (0, 1)]
    print("  %7.0f   %14.2f   %14.2f   %12.2f   %12.2f" % (f, a[0], a[1], g[0], g[1]))
PY

exec 3<>"/dev/tcp/127.0.0.1/$((port + 1))"
echo quit >&3
read -r reply <&3 || true
echo
echo "engine: $reply"
wait "$engine_pid" 2>/dev/null || true
engine_pid=
echo "road files: $out/road-captured.wav (out of the bridge section), $out/road-eq.wav (equalized)"
