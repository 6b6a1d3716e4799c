# shellcheck shell=bash
# Sourced by the checks that need an X server of their own. start_x_server DIR WIDTHxHEIGHT starts
# Xvfb on the first free display number from :99 on and exports DISPLAY; its pid is x_server_pid,
# its log DIR/xvfb.log. A number another server holds makes Xvfb exit at once and the next is
# tried, so servers started elsewhere at the same moment are never shared (xvfb-run -a looked for
# a free number first and started the server after). Numbers below 99 stay free for the machine's
# own displays: a program without DISPLAY falls back to :0. Returns 1 when no server started.
start_x_server() {
  local dir=$1 size=$2 number
  x_server_pid=
  for ((number = 99; number < 199; number++)); do
    : >"$dir/display"
    Xvfb ":$number" -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
    x_server_pid=$!
    # Ready when it writes its number; gone at once when the number is taken.
    for _ in $(seq 300); do
      [[ -s $dir/display ]] && break
      kill -0 "$x_server_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [[ -s $dir/display ]]; then
      DISPLAY=:$number
      export DISPLAY
      return 0
    fi
    kill "$x_server_pid" 2>/dev/null
    wait "$x_server_pid" 2>/dev/null
  done
  x_server_pid=
  return 1
}
