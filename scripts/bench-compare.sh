#!/usr/bin/env bash
# Side-by-side CPU cost of ten peaking bands per channel on one long stereo file:
#   (a) the LADSPA parametric equalizer of Debian's lsp-plugins-ladspa (its IIR mode, 16-band
#       left/right variant with ten bands on per side) hosted by sox's ladspa effect,
#   (b) sox's own equalizer effect, ten in a chain per channel,
#   (c) mornell-render in IIR and in FIR mode.
# Each figure is the process's user+sys CPU seconds per second of audio, less the same host's
# cost passing the audio through (the plug-in with every band off; sox with no equalizer;
# mornell-render bypassed), so what is compared is the filtering alone; the best of RUNS runs.
# Not part of CI: it installs what it needs and takes a few minutes.
#
# usage: scripts/bench-compare.sh [BUILD_DIR]     (default build/; needs its mornell-render)
# environment: SECONDS_OF_AUDIO (600), RUNS (3), WORK_DIR (a fresh temporary folder)
set -euo pipefail

BUILD_DIR=${1:-build}
RENDER="$BUILD_DIR/equalizer/tools/mornell-render"
LENGTH=${SECONDS_OF_AUDIO:-600}
RUNS=${RUNS:-3}
PLUGIN_FILE=/usr/lib/ladspa/lsp-plugins-ladspa-1.2.5.so
PLUGIN_LABEL=http://lsp-plug.in/plugins/ladspa/para_equalizer_x16_lr

if [[ ! -x "$RENDER" ]]; then
    echo "bench-compare: $RENDER not found; build the full tree first (scripts/build.sh)" >&2
    exit 2
fi

missing=()
command -v sox > /dev/null || missing+=(sox)
command -v analyseplugin > /dev/null || missing+=(ladspa-sdk)     # lists the plug-in's ports in order
[[ -f "$PLUGIN_FILE" ]] || missing+=(lsp-plugins-ladspa)          # the outside equalizer
if ((${#missing[@]})); then
    apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing[@]}"
fi
if [[ ! -f "$PLUGIN_FILE" ]]; then
    echo "bench-compare: $PLUGIN_FILE not found (another version of lsp-plugins-ladspa?)" >&2
    exit 2
fi

WORK=${WORK_DIR:-$(mktemp -d)}
cleanup() { [[ -n "${WORK_DIR:-}" ]] || rm -rf "$WORK"; }
trap cleanup EXIT

# The bands: the two sides differ in frequency, gain and Q.
LEFT_HZ=(32 64 125 250 500 1000 2000 4000 8000 16000)
LEFT_DB=(4 -3 2 -5 3 -2 4 -4 2 -3)
LEFT_Q=(1 1 1 1 1 1 1 1 1 1)
RIGHT_HZ=(40 80 160 315 630 1250 2500 5000 10000 14000)
RIGHT_DB=(-2 3 -4 5 -3 2 -4 3 -2 4)
RIGHT_Q=(0.7 1.4 0.7 1.4 0.7 1.4 0.7 1.4 0.7 1.4)

INPUT="$WORK/pink.wav"
echo "making $LENGTH s of stereo 48 kHz pink noise (32-bit float) in $WORK"
sox -q -n -r 48000 -c 2 -b 32 -e floating-point "$INPUT" synth "$LENGTH" pinknoise vol -20dB

# user+sys seconds of one command (its output and messages go to $WORK/last.log).
cpu_of() {
    local TIMEFORMAT='%U %S' t
    t=$({ time "$@" > "$WORK/last.log" 2>&1; } 2>&1) || { cat "$WORK/last.log" >&2; return 1; }
    awk '{ printf "%.3f", $1 + $2 }' <<< "$t"
}

# The lowest of RUNS runs: the machine may be shared.
best_cpu() {
    local best="" c
    for ((run = 0; run < RUNS; ++run)); do
        c=$(cpu_of "$@")
        if [[ -z "$best" ]] || awk -v a="$c" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$c; fi
    done
    echo "$best"
}

# One argument per control port of the plug-in, outputs included (sox's ladspa effect takes
# them all, in port order): the port's default, or the band settings when BANDS is 1.
ladspa_arguments() {
    local bands=$1
    analyseplugin "$PLUGIN_FILE" "$PLUGIN_LABEL" | python3 -c '
import math, re, sys
bands = sys.argv[1] == "1"
sides = {"Left": (sys.argv[2], sys.argv[3], sys.argv[4]), "Right": (sys.argv[5], sys.argv[6], sys.argv[7])}
out = []
for line in sys.stdin:
    m = re.match(r"\s*(?:Ports:)?\s*\"([^\"]+)\" (input|output), control,(?:.*default ([-0-9.e]+))?", line)
    if not m:
        continue
    name, direction, default = m.group(1), m.group(2), m.group(3) or "0"
    value = default if direction == "input" else "0"
    if name == "Equalizer mode":
        value = "0"  # IIR
    b = re.match(r"(Filter type|Filter mode|Filter slope|Frequency|Gain|Quality factor) (Left|Right) (\d+)", name)
    if b:
        field, side, index = b.group(1), b.group(2), int(b.group(3))
        hz, db, q = (s.split() for s in sides[side])
        on = bands and index < len(hz)
        if field == "Filter type":
            value = "1" if on else "0"  # bell, or off
        elif field in ("Filter mode", "Filter slope"):
            value = "0"  # bilinear transform, 2nd order
        elif on and field == "Frequency":
            value = hz[index]
        elif on and field == "Gain":
            value = repr(10 ** (float(db[index]) / 20))
        elif on and field == "Quality factor":
            value = q[index]
    out.append(value)
print(" ".join(out))
' "$bands" "${LEFT_HZ[*]}" "${LEFT_DB[*]}" "${LEFT_Q[*]}" "${RIGHT_HZ[*]}" "${RIGHT_DB[*]}" "${RIGHT_Q[*]}"
}

sox_equalizers() { # side: 1 left, 2 right
    local -n hz=$2 db=$3 q=$4
    local chain=(remix "$1")
    for i in "${!hz[@]}"; do chain+=(equalizer "${hz[$i]}" "${q[$i]}q" "${db[$i]}"); done
    echo "${chain[@]}"
}

render_settings() {
    local s=(limiter=0)
    for i in "${!LEFT_HZ[@]}"; do
        local n=$((i + 1))
        s+=("band${n}_freq_l=${LEFT_HZ[$i]}" "band${n}_gain_l=${LEFT_DB[$i]}" "band${n}_q_l=${LEFT_Q[$i]}")
        s+=("band${n}_freq_r=${RIGHT_HZ[$i]}" "band${n}_gain_r=${RIGHT_DB[$i]}" "band${n}_q_r=${RIGHT_Q[$i]}")
    done
    echo "${s[@]}"
}

OUT="$WORK/out.wav"
read -r -a EQ_ON <<< "$(ladspa_arguments 1)"
read -r -a EQ_OFF <<< "$(ladspa_arguments 0)"
read -r -a SOX_LEFT <<< "$(sox_equalizers 1 LEFT_HZ LEFT_DB LEFT_Q)"
read -r -a SOX_RIGHT <<< "$(sox_equalizers 2 RIGHT_HZ RIGHT_DB RIGHT_Q)"
read -r -a SETTINGS <<< "$(render_settings)"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "runs: best of $RUNS; load average before: $load_before"

lsp_on=$(best_cpu sox -q "$INPUT" "$OUT" ladspa "$PLUGIN_FILE" "$PLUGIN_LABEL" "${EQ_ON[@]}")
lsp_off=$(best_cpu sox -q "$INPUT" "$OUT" ladspa "$PLUGIN_FILE" "$PLUGIN_LABEL" "${EQ_OFF[@]}")

sox_both() { sox -q "$INPUT" "$OUT" "${SOX_LEFT[@]}" && sox -q "$INPUT" "$OUT" "${SOX_RIGHT[@]}"; }
sox_pass() { sox -q "$INPUT" "$OUT" remix 1 && sox -q "$INPUT" "$OUT" remix 2; }
sox_on=$(best_cpu sox_both)
sox_off=$(best_cpu sox_pass)

render_run() { # mode: 0 IIR, 1 FIR; bypass: 0 or 1
    "$RENDER" "$INPUT" "$OUT" "${SETTINGS[@]}" "firMode=$1" "bypass=$2"
}
iir_on=$(best_cpu render_run 0 0)
iir_own=$(sed -n 's/^cpu: \([0-9.]*\) ms.*/\1/p' "$WORK/last.log")
fir_on=$(best_cpu render_run 1 0)
fir_own=$(sed -n 's/^cpu: \([0-9.]*\) ms.*/\1/p' "$WORK/last.log")
render_off=$(best_cpu render_run 0 1)

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# What went in came out: the plug-in really filtered (its output differs from its input).
sox -q "$INPUT" "$OUT" trim 0 10 ladspa "$PLUGIN_FILE" "$PLUGIN_LABEL" "${EQ_ON[@]}"
difference=$(sox -q -m -v 1 "$INPUT" -v -1 "$OUT" -n trim 0 10 stat 2>&1 | awk '/RMS +amplitude/ { print $3 }')

awk -v len="$LENGTH" -v lsp_on="$lsp_on" -v lsp_off="$lsp_off" -v sox_on="$sox_on" -v sox_off="$sox_off" \
    -v iir_on="$iir_on" -v fir_on="$fir_on" -v render_off="$render_off" -v iir_own="$iir_own" -v fir_own="$fir_own" \
    -v diff="$difference" -v before="$load_before" -v after="$load_after" 'BEGIN {
    lsp = (lsp_on - lsp_off) / len; sx = (sox_on - sox_off) / len
    iir = (iir_on - render_off) / len; fir = (fir_on - render_off) / len
    printf "\n%-46s %12s %12s %10s\n", "ten peaking bands per channel, stereo 48 kHz", "ms CPU / s", "% of a core", "x (a)"
    row("(a) lsp-plugins-ladspa, IIR mode, via sox", lsp)
    row("(b) sox equalizer chain", sx)
    row("(c) mornell-render IIR", iir)
    row("(c) mornell-render FIR", fir)
    printf "\nmornell-render, processBlock alone by its own clock: IIR %.3f ms, FIR %.3f ms per second of audio", iir_own, fir_own
    printf " (x (a): %.2f, %.2f)\n", (lsp > 0 ? iir_own / 1000 / lsp : 0), (lsp > 0 ? fir_own / 1000 / lsp : 0)
    printf "CPU s for %d s of audio, filtering / passing through: (a) %.2f / %.2f (no band on), (b) %.2f / %.2f (no equalizer),", len, lsp_on, lsp_off, sox_on, sox_off
    printf " (c) IIR %.2f, FIR %.2f / %.2f (bypassed)\n", iir_on, fir_on, render_off
    printf "plug-in output minus input, RMS over the first 10 s: %s (not 0: it filtered)\n", diff
    printf "load average before: %s, after: %s\n", before, after
}
function row(what, v) { printf "%-46s %12.3f %12.4f %10.2f\n", what, 1000 * v, 100 * v, (lsp > 0 ? v / lsp : 0) }'
