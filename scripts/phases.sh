# shellcheck shell=bash
# Sourced by the scripts that run in phases. `phase NAME COMMAND...` runs COMMAND (a program, not a
# shell function: errexit would not apply inside it) and prints what it took at its end;
# `phase_summary` prints every phase so far as a table, a failed one marked.
phase_names=()
phase_seconds=()
phase_failed=''

phase() {
  local name=$1 start=${EPOCHREALTIME/./} rc=0 took
  shift
  "$@" || rc=$?
  took=$(((${EPOCHREALTIME/./} - start + 500000) / 1000000))
  phase_names+=("$name")
  phase_seconds+=("$took")
  if ((rc)); then
    phase_failed=$name
    echo "phase $name: $took s (failed, exit $rc)"
  else
    echo "phase $name: $took s"
  fi
  return "$rc"
}

phase_summary() {
  local i total=0
  echo
  echo "phase times ($(nproc) cores):"
  for i in "${!phase_names[@]}"; do
    printf '  %-16s %6d s%s\n' "${phase_names[i]}" "${phase_seconds[i]}" \
      "$([[ ${phase_names[i]} == "$phase_failed" ]] && echo '  failed')"
    total=$((total + phase_seconds[i]))
  done
  printf '  %-16s %6d s (%d min)\n' total "$total" $(((total + 30) / 60))
}
