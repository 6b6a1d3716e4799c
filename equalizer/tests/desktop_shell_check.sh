#!/usr/bin/env bash
# The desktop program's shell as a user meets it, on a private X server with a window manager
# (openbox), driven from outside with xdotool and wmctrl:
#   - the main window appears;
#   - a second start with a share link ends with exit status 0; its hand-over file leaves the preset
#     inbox within a second and the first shows "已导入：Test" (screenshot) with the link's bands in
#     a new preset "Test", the preset that was active left byte-identical; an undecodable link shows "分享链接无效" and changes nothing; a start
#     without a link brings the minimised window back; an inbox that is a link to another folder
#     is not read; a first start with a link imports it;
#   - a run of resizes stores the window's final size;
#   - the close button shows the close question (screenshot); "隐藏到托盘" with "记住我的选择"
#     ticked hides the window and stores closeAction=tray;
#   - the tray icon docks into a tray host (trayer, an XEmbed tray; xwininfo -tree); its menu opens
#     on a right click (screenshots); "显示窗口" and a left click bring the hidden window back;
#     "切换已保存的预设" loads the user preset A (active, so the quit writes its state file); "退出"
#     quits with exit status 0 and the icon leaves the tray;
#   - a start with --elevated-relaunch waits while the instance runs and takes over when it ends;
#   - two programs started at once in scopes of their own (as parallel checks start them) both run;
#   - 20 start/quit cycles (close button, closeAction=quit) end with exit status 0.
#   desktop_shell_check.sh PROGRAM [SCREENSHOT_FOLDER]
# Skips (77) without Xvfb, openbox, trayer, xdotool, wmctrl, xwininfo or import, except under CI=true.
set -uo pipefail
program=$1
shots=${2:-}
here=$(dirname "$0")
source "$here/peer_check.sh"
source "$here/program_scope.sh"
source "$here/desktop_session.sh"
for tool in Xvfb openbox trayer xdotool wmctrl xwininfo import python3; do
  command -v "$tool" >/dev/null 2>&1 || skip_without_peer "$tool is missing"
done
[[ -x $program ]] || { echo "no program at $program"; exit 1; }
# The close question's title is matched as UTF-8.
export LC_ALL=C.UTF-8

work=$(mktemp -d)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

desktop_pids=()
start_desktop "$work" 1280x1024 || exit 1
started+=("${desktop_pids[@]}")

# until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds or the time is up.
until_true() {
  local tenths=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# The shown top-level windows of process PID titled NAME, one id a line: those the window manager
# lists (a window counts once the manager has taken it on, so it can be closed through it; a
# hidden one leaves the list).
windows_of() {
  local id pid
  wmctrl -lp 2>/dev/null | while read -r id _ pid _; do
    [[ $pid == "$1" && $(xdotool getwindowname "$id" 2>/dev/null) == "$2" ]] && printf '%d\n' "$id"
  done
}
has_window() { [[ -n $(windows_of "$1" "$2") ]]; }
has_no_window() { [[ -z $(windows_of "$1" "$2") ]]; }
running() { kill -0 "$1" 2>/dev/null; }
not_running() { ! kill -0 "$1" 2>/dev/null; }

# start NAME ARGS...: starts the program in the current scope, output to $work/NAME.*, pid in $pid.
start() {
  local name=$1
  shift
  "$program" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  started+=("$pid")
}

# finish PID NAME: waits up to 10 s for the process to end and checks its exit status and stderr.
finish() {
  local status
  if ! until_true 10 not_running "$1"; then
    fail "$2 did not end within 10 s"
    for w in $(xdotool search --pid "$1" 2>/dev/null); do echo "  window $w \"$(xdotool getwindowname "$w")\" $(xwininfo -id "$w" | grep 'Map State')"; done
    tail -5 "$work/$2.err"
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    return 1
  fi
  wait "$1"
  status=$?
  if [[ $status != 0 ]]; then
    fail "$2 ended with exit status $status"
    cat "$work/$2.err"
    return 1
  fi
  if grep -q "JUCE Assertion" "$work/$2.err"; then
    fail "$2 raised framework assertions"
    grep "JUCE Assertion" "$work/$2.err"
    return 1
  fi
  return 0
}

# setting FILE KEY: the value stored under KEY in a settings file (empty when absent).
setting() { python3 - "$1" "$2" <<'READ'
import sys, xml.etree.ElementTree as tree
try:
    for value in tree.parse(sys.argv[1]).getroot().iter("VALUE"):
        if value.get("name") == sys.argv[2]:
            print(value.get("val", ""))
except (OSError, tree.ParseError):
    pass
READ
}
setting_is() { [[ $(setting "$1" "$2") == "$3" ]]; }

shoot() {
  [[ -n $shots ]] || return 0
  mkdir -p "$shots" && import -window root "$shots/$1.png" && echo "screenshot: $shots/$1.png"
}

# geometry WINDOW: "WIDTH HEIGHT" of a window.
geometry() { xdotool getwindowgeometry "$1" | awk '/Geometry:/ { split($2, g, "x"); print g[1], g[2] }'; }

# --- One running program ----------------------------------------------------------------------
scope_program "$work/main"
settings=$APPDATA/Mornell/Mornell.settings
inbox=$LOCALAPPDATA/Mornell/inbox
presets=$APPDATA/Mornell/Presets
# A user preset for the tray's preset menu, without a state file: one appears beside it only when
# it is the active preset at quit.
mkdir -p "$presets"
printf 'Preamp: -3.0 dB\r\nFilter 1: ON PK Fc 1000 Hz Gain 6.0 dB Q 1.00\r\n' >"$presets/A.txt"
start first
first=$pid
if until_true 15 has_window "$first" Mornell; then
  main=$(windows_of "$first" Mornell | head -n 1)
  pass "the main window appeared"
  sleep 1 # first paint
  shoot main-window
else
  fail "the main window did not appear within 15 s"
  cat "$work/first.err"
  exit 1
fi

# --- A second start hands its link over and ends; the first imports it --------------------------
# watch_inbox FOLDER: through inotify, one line per file that gets its final name in FOLDER
# ("in NAME MS") or leaves it ("out NAME MS"), MS counted from the start of the watch; "ready" once
# it watches. The writer's temporary files (names beginning with '.') are left out. Run it in the
# background: the job becomes the watcher itself, so killing the job ends the watch.
watch_inbox() { exec python3 -u - "$1" <<'WATCH'
import ctypes, os, select, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
# IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
if fd < 0 or libc.inotify_add_watch(fd, sys.argv[1].encode(), 0x100 | 0x200 | 0x40 | 0x80) < 0:
    sys.exit("no inotify watch on " + sys.argv[1])
begin = time.monotonic()
print("ready")
while True:
    select.select([fd], [], [])
    data = os.read(fd, 65536)
    at = int((time.monotonic() - begin) * 1000)
    while data:
        _, mask, _, size = struct.unpack_from("iIII", data)
        name = data[16:16 + size].rstrip(b"\0").decode("utf-8", "replace")
        data = data[16 + size:]
        if not name.startswith("."):
            print("in" if mask & (0x100 | 0x80) else "out", name, at)
WATCH
}
events=$work/inbox-events
stays_ms() { awk -v name="$1" '$2 == name && $1 == "in" { t = $3 } $2 == name && $1 == "out" && t != "" { print $3 - t; exit }' "$events"; }
handed_over() { [[ -n $(stays_ms "$1") ]]; }
# hand_over NAME LINK...: a second start with LINK (or none) ends with status 0 and its file leaves
# the inbox within a second; $handed is the file's name.
hand_over() {
  local name=$1 before stay
  shift
  before=$(grep -c '^in ' "$events")
  start "$name" "$@"
  finish "$pid" "$name" && pass "$name: a second start ended with exit status 0"
  until_true 3 eval '[[ $(grep -c "^in " "$events") -gt $before ]]'
  handed=$(grep '^in ' "$events" | sed -n "$((before + 1))p" | cut -d' ' -f2)
  if [[ -n $handed ]] && until_true 2 handed_over "$handed" && stay=$(stays_ms "$handed") && ((stay <= 1000)); then
    pass "$name: its hand-over file $handed left the inbox after $stay ms"
  else
    fail "$name: no hand-over file came and went within a second ($(tr '\n' ';' <"$events"))"
  fi
}
# The filters (and preamp) of two EQ texts agree: bands_match FILE TEXT.
bands_match() { python3 - "$1" "$2" <<'BANDS'
import re, sys
def bands(text):
    found = {}
    for m in re.finditer(r"Filter\s+(\d+):\s+(ON|OFF)\s+(\w+)\s+Fc\s+([-\d.]+)\s+Hz(?:\s+Gain\s+([-\d.]+)\s+dB)?\s+Q\s+([-\d.]+)", text):
        found[int(m[1])] = (m[2], m[3], float(m[4]), float(m[5] or 0), float(m[6]))
    preamp = re.search(r"Preamp:\s+([-\d.]+)\s+dB", text)
    return found, float(preamp[1]) if preamp else None
try:
    saved = bands(open(sys.argv[1], encoding="utf-8-sig").read())
except OSError:
    sys.exit(1)
sent = bands(sys.argv[2])
close = lambda a, b: abs(a - b) <= 0.01 + 0.001 * abs(b)
same = sent[0].keys() <= saved[0].keys() and all(
    saved[0][k][:2] == v[:2] and all(close(x, y) for x, y in zip(saved[0][k][2:], v[2:])) for k, v in sent[0].items())
sys.exit(0 if same and close(saved[1], sent[1]) else 1)
BANDS
}

mkdir -p "$inbox"
watch_inbox "$inbox" >"$events" &
watcher=$!
started+=("$watcher")
until_true 5 grep -q ready "$events" || fail "no watch on the inbox"
eq_text=$'Preamp: -4.5 dB\r\nFilter 1: ON PK Fc 63 Hz Gain 5.5 dB Q 0.7\r\nFilter 2: ON PK Fc 250 Hz Gain -3 dB Q 1.41\r\nFilter 3: ON PK Fc 1200 Hz Gain 2.5 dB Q 2\r\nFilter 4: ON PK Fc 4500 Hz Gain -6 dB Q 4\r\nFilter 5: ON PK Fc 12000 Hz Gain 1.5 dB Q 0.5\r\n'
data=$(printf '%s' "$eq_text" | base64 -w0 | tr '+/' '-_' | tr -d '=')
presets=$APPDATA/Mornell/Presets
cp "$presets/默认.txt" "$work/default-before.txt"
hand_over second "mornell://import?data=$data&title=Test"
imported='已导入：Test（已存为新预设「Test」）'
if until_true 5 has_window "$first" "$imported"; then
  pass "the first program showed \"$imported\""
  sleep 0.5
  shoot share-link-imported
  box=$(windows_of "$first" "$imported" | head -n 1)
  # The link's curve is a preset of its own; the one that was active stays as it was, also once
  # the import's changes have had time to be saved.
  if until_true 5 bands_match "$presets/Test.txt" "$eq_text"; then
    pass "the new preset \"Test\" holds the link's EQ text"
  else
    fail "no preset \"Test\" with the link's bands"
    ls "$presets"
  fi
  sleep 1
  if cmp -s "$presets/默认.txt" "$work/default-before.txt"; then
    pass "the preset that was active is byte-identical"
  else
    fail "the link changed the preset that was active"
  fi
  wmctrl -i -c "$box"
  until_true 3 has_no_window "$first" "$imported" || fail "the import box did not close"
else
  fail "no \"已导入：Test\" box within 5 s"
  shoot share-link-not-imported
fi

hand_over bad 'mornell://import?data=@@@@&title=Bad'
if until_true 5 has_window "$first" '分享链接无效'; then
  pass "an undecodable link showed \"分享链接无效\""
  bands_match "$presets/Test.txt" "$eq_text" || fail "an undecodable link changed the settings"
  wmctrl -i -c "$(windows_of "$first" '分享链接无效' | head -n 1)"
  until_true 3 has_no_window "$first" '分享链接无效' || fail "the \"分享链接无效\" box did not close"
else
  fail "no \"分享链接无效\" box within 5 s"
fi

# A start without a link only brings the window back.
xdotool windowminimize "$main"
viewable() { xwininfo -id "$main" | grep -q IsViewable; }
until_true 3 eval '! viewable' || fail "the main window could not be minimised"
hand_over third
if until_true 3 viewable; then
  pass "the empty hand-over brought the main window back"
else
  fail "the main window stayed minimised after the empty hand-over"
fi
if running "$first" && has_window "$first" Mornell; then
  pass "the first program runs on with its window"
else
  fail "the first program lost its window or ended"
fi

# An inbox that is a link to another folder is not read: keep.url stays there.
kill "$watcher" 2>/dev/null
rm -rf "$inbox"
mkdir -p "$work/elsewhere"
printf '%s' "mornell://import?data=$data&title=Elsewhere" >"$work/elsewhere/keep.url"
ln -s "$work/elsewhere" "$inbox"
sleep 1.5
if [[ -f $work/elsewhere/keep.url ]] && has_no_window "$first" '已导入：Elsewhere'; then
  pass "an inbox linked to another folder left keep.url in place"
else
  fail "keep.url was taken through the linked inbox"
fi
rm "$inbox"

# --- A run of resizes stores the final size -----------------------------------------------------
for size in 900x800 950x810 1000x820; do
  xdotool windowsize "$main" "${size%x*}" "${size#*x}"
  sleep 0.1
done
sleep 1
read -r width height < <(geometry "$main")
# The file is written 3 s after the last change.
if until_true 8 setting_is "$settings" windowWidth "$width" && setting_is "$settings" windowHeight "$height"; then
  pass "the size ${width}x$height was stored"
else
  fail "stored size $(setting "$settings" windowWidth)x$(setting "$settings" windowHeight), the window is ${width}x$height"
fi

# --- The close button asks -----------------------------------------------------------------------
wmctrl -i -c "$main"
if until_true 5 has_window "$first" '关闭窗口'; then
  question=$(windows_of "$first" '关闭窗口' | head -n 1)
  pass "the close button showed the close question"
  sleep 0.5
  shoot close-question
  if has_window "$first" Mornell; then
    pass "the main window waits for the answer"
  else
    fail "the main window went before the answer"
  fi
  answer_close_question "$question" 1 tray
  if until_true 5 has_no_window "$first" Mornell && has_no_window "$first" '关闭窗口'; then
    pass "\"隐藏到托盘\" hid the window"
  else
    fail "the window is still shown after \"隐藏到托盘\""
  fi
  if running "$first"; then
    pass "the program runs on, hidden"
  else
    fail "the program ended on \"隐藏到托盘\""
  fi
  if until_true 6 setting_is "$settings" closeAction tray; then
    pass "closeAction=tray was stored"
  else
    fail "closeAction is \"$(setting "$settings" closeAction)\", expected tray"
  fi
else
  fail "no close question within 5 s"
  shoot close-without-question
fi

# --- The tray icon and its menu -----------------------------------------------------------------
if until_true 5 has_icon; then
  pass "the tray icon docked into the tray host: window $(icon_in_tray) inside trayer's panel"
  shoot tray-docked
else
  fail "the tray icon did not dock into the tray host"
  xwininfo -root -tree | grep -A6 '"panel"'
fi

# The window is hidden to the tray ("隐藏到托盘" above): "显示窗口" brings it back.
if has_no_window "$first" Mornell && open_tray_menu; then
  pass "a right click on the icon opened the tray menu"
  shoot tray-menu
  click_menu_row "$(menus | head -n 1)" $tray_menu_first_row
  if until_true 5 has_window "$first" Mornell; then
    pass "\"显示窗口\" brought the hidden window back"
  else
    fail "\"显示窗口\" did not show the hidden window"
  fi
else
  fail "no tray menu on a right click (or the window was not hidden)"
fi

# Hidden again (the remembered "tray" hides at once); a left click on the icon shows it.
main=$(windows_of "$first" Mornell | head -n 1)
[[ -n $main ]] && wmctrl -i -c "$main"
if until_true 5 has_no_window "$first" Mornell; then
  click_icon 1
  if until_true 5 has_window "$first" Mornell && has_menus 0; then
    pass "a left click on the icon showed the hidden window, without a menu"
  else
    fail "a left click on the icon did not show the hidden window"
  fi
else
  fail "the close button did not hide the window again"
fi

# "切换已保存的预设" -> "A": the box order is Flat, A, 默认.
if open_tray_menu; then
  if open_tray_presets; then
    shoot tray-preset-submenu
    click_menu_row "$(menus | tail -n 1)" "$(tray_submenu_row 1)"
    until_true 3 has_menus 0 || fail "the menus stayed open after choosing a preset"
    sleep 0.5
    shoot tray-preset-loaded
  else
    fail "\"切换已保存的预设\" opened no submenu"
  fi
else
  fail "no tray menu for the preset check"
fi

# "退出": a clean quit, and the icon leaves the tray; A was the active preset at quit.
if open_tray_menu; then
  click_menu_row "$(menus | head -n 1)" $tray_menu_quit_row
  finish "$first" first && pass "\"退出\" in the tray menu quit with exit status 0 and no framework assertion"
else
  fail "no tray menu for \"退出\""
  kill -INT "$first" 2>/dev/null
  finish "$first" first
fi
if until_true 3 has_no_icon; then
  pass "the icon left the tray"
else
  fail "the icon is still in the tray after the quit"
fi
# Unchanged since it was loaded, A is not written again at quit; its band is still there.
if [[ $(stored_active_preset "$settings") == A ]] && grep -Eq '^Filter 1: ON PK Fc 1000(\.0+)? Hz Gain 6(\.0+)? dB' "$presets/A.txt"; then
  pass "\"切换已保存的预设\" loaded A: it was the active preset at quit (stored in the settings, its band kept)"
else
  fail "A was not the active preset at quit: $(ls "$presets")"
  cat "$presets/A.txt"
fi
setting_is "$settings" closeAction tray || fail "closeAction was not kept at quit"

# A program hidden to the tray quits cleanly when the system asks.
start hidden
if until_true 15 has_window "$pid" Mornell; then
  wmctrl -i -c "$(windows_of "$pid" Mornell | head -n 1)"
  until_true 5 has_no_window "$pid" Mornell || fail "the remembered \"tray\" did not hide the window"
  kill -INT "$pid" 2>/dev/null
  finish "$pid" hidden && pass "the hidden program quit cleanly when asked"
else
  fail "no window for the hidden quit"
fi

# --- A relaunch waits for the running instance to end and takes over ----------------------------
scope_program "$work/relaunch"
seed_close_action "$APPDATA/Mornell/Mornell.settings" quit
start old
old=$pid
if until_true 15 has_window "$old" Mornell; then
  start new --elevated-relaunch
  new=$pid
  sleep 1
  if running "$new" && has_no_window "$new" Mornell; then
    pass "a start with --elevated-relaunch waits while the instance runs"
  else
    fail "a start with --elevated-relaunch did not wait for the running instance"
  fi
  wmctrl -i -c "$(windows_of "$old" Mornell | head -n 1)"
  finish "$old" old
  if until_true 10 has_window "$new" Mornell; then
    pass "it became the running instance when the old one ended"
    wmctrl -i -c "$(windows_of "$new" Mornell | head -n 1)"
  else
    fail "no window from the relaunch after the old instance ended"
  fi
  finish "$new" new
else
  fail "no window for the relaunch check"
fi

# --- A first start with a link imports it once its window is up ---------------------------------
scope_program "$work/command-line"
seed_close_action "$APPDATA/Mornell/Mornell.settings" quit
start command-line "mornell://import?data=$data&title=Cmd"
cmd_box='已导入：Cmd（已存为新预设「Cmd」）'
if until_true 15 has_window "$pid" "$cmd_box"; then
  pass "a first start with a link showed \"$cmd_box\""
  until_true 5 bands_match "$APPDATA/Mornell/Presets/Cmd.txt" "$eq_text" ||
    fail "the command line's link did not make the preset \"Cmd\""
  wmctrl -i -c "$(windows_of "$pid" "$cmd_box" | head -n 1)"
  until_true 3 has_no_window "$pid" "$cmd_box" || fail "the import box did not close"
else
  fail "no \"已导入：Cmd\" box within 15 s of a start with a link"
fi
wmctrl -i -c "$(windows_of "$pid" Mornell | head -n 1)"
finish "$pid" command-line

# --- Two checks at once, each in its own scope ---------------------------------------------------
pids=()
for scope in left right; do
  scope_program "$work/$scope"
  seed_close_action "$APPDATA/Mornell/Mornell.settings" quit
  start "$scope"
  pids+=("$pid")
done
both=1
for i in 0 1; do
  until_true 15 has_window "${pids[$i]}" Mornell || both=0
done
if ((both)); then
  pass "two programs in scopes of their own both run"
else
  fail "of two programs started at once in scopes of their own, one has no window"
fi
# A close sent before the window manager has taken the window on, or before the program listens
# for it, is lost, as a click would be; a user clicks again, so does this, once a second.
managed() { wmctrl -l | grep -qi "^$(printf '0x%08x' "$1") "; }
close_until_ended() {
  local window
  for _ in $(seq 1 8); do
    for window in $(windows_of "$1" Mornell); do
      until_true 5 managed "$window" && wmctrl -i -c "$window"
    done
    until_true 1 not_running "$1" && return 0
  done
}
for i in 0 1; do
  close_until_ended "${pids[$i]}"
done
finish "${pids[0]}" left
finish "${pids[1]}" right

# --- 20 start/quit cycles ------------------------------------------------------------------------
scope_program "$work/cycles"
seed_close_action "$APPDATA/Mornell/Mornell.settings" quit
clean=0
for cycle in $(seq 1 20); do
  start "cycle$cycle"
  if ! until_true 15 has_window "$pid" Mornell; then
    fail "cycle $cycle: no window within 15 s"
    cat "$work/cycle$cycle.err"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    continue
  fi
  close_until_ended "$pid"
  finish "$pid" "cycle$cycle" && clean=$((clean + 1))
done
if ((clean == 20)); then
  pass "20 start/quit cycles ended cleanly"
else
  fail "$clean of 20 start/quit cycles ended cleanly"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all shell checks passed"
