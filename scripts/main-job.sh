#!/usr/bin/env bash
# The main job on a built tree: main-job.sh BUILD_DIR. A test signal rendered through the
# equalizer with a few bands set, first with the IIR band filters, then in the minimum-phase FIR
# mode, with the gain measured at each tone against the designed response.
set -euo pipefail
build=$1
out="$build/main-job"
mkdir -p "$out"
render="$build/equalizer/tools/mornell-render"

# Channel mode "L" first, so the left bands stay on the left: left, a peak at 80 Hz, a cut at
# 250 Hz, a lift at 2 kHz and a lower high shelf; right, only its own lift at 1 kHz. Master
# volume -2 dB. (Set after the left bands, "L+R" would copy each of them to the right.)
settings=(channelMode=L band1_type_l=0 band1_freq_l=80 band1_gain_l=6 band1_q_l=0.9 band4_gain_l=-4
          band7_gain_l=3 band10_gain_l=-5 band6_gain_r=5 volume=-2)
tones=60,80,250,1000,2000,4000,16000

echo "== IIR band filters =="
"$render" --tone "$tones" --level -26 --seconds 4 --save-input "$out/input.wav" "$out/iir.wav" "${settings[@]}"
echo
echo "== minimum-phase FIR =="
"$render" --tone "$tones" --level -26 --seconds 4 "$out/fir.wav" "${settings[@]}" firMode=1
