#!/usr/bin/env bash
# The main job does what its description says: with channel mode "L" set first, the left bands
# stay on the left. The right channel has none of them (no lift at 80 Hz, no cut at 250 Hz), the
# left channel has both, and each channel measures its designed response, in both modes.
# main_job_check.sh ROOT BUILD_DIR
set -uo pipefail
root=$1 build=$2
report=$(bash "$root/scripts/main-job.sh" "$build") || { echo "$report"; exit 1; }
echo "$report"

echo "$report" | awk '
  /^== / { mode = $2 }
  $1 ~ /^[0-9.]+$/ && NF == 5 {
    hz = $1; designedLeft = $2; left = $3; designedRight = $4; right = $5
    if ((left - designedLeft) ^ 2 > 0.09 || (right - designedRight) ^ 2 > 0.09) { printf "%s: %s Hz measures %s / %s dB, designed %s / %s\n", mode, hz, left, right, designedLeft, designedRight; bad = 1 }
    if (hz == 80.0 && (left < 2.5 || right > -1.0)) { printf "%s: the 80 Hz lift is not on the left alone (%s / %s dB)\n", mode, left, right; bad = 1 }
    if (hz == 250.0 && (left > -4.0 || right < -3.0)) { printf "%s: the 250 Hz cut is not on the left alone (%s / %s dB)\n", mode, left, right; bad = 1 }
    rows++
  }
  END { if (rows != 14) { printf "expected 14 tone rows, found %d\n", rows; bad = 1 } exit bad }'
