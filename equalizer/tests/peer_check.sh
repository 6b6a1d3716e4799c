# Sourced by the test scripts: skip_without_peer MESSAGE skips the test (exit status 77) where an
# independent peer is missing, except under CI=true, where the test fails instead.
skip_without_peer() {
  if [[ ${CI:-} == true ]]; then
    echo "$1: required under CI=true"
    exit 1
  fi
  echo "$1: skipped"
  exit 77
}
