#!/usr/bin/env bash
# The desktop program walked through as a user first meets it: walk.sh BUILD_DIR OUTDIR [PROGRAM]
# On a private X server with a window manager, a private machine of stand-ins (Windows-state file,
# known folders, an engine instance of its own on ports the system picks) and a local version server, the
# program boots its calibration channel with a tone playing into it; then xdotool, as a user:
# creates the preset "A" and turns band 1's gain, exports the settings as EQ text and imports one
# into A, chooses another preset from the box, opens the settings page and uses its buttons
# (update check against the local server, log export into a scratch folder, the channel reinstall
# on the stand-ins, a new capture buffer), asks to close the window (the close question), and
# starts the program a second time with a share link. The tray icon, docked in a tray host, is
# used as well: its menu chooses preset A, opens the settings page, shows the window hidden by the
# close question's "隐藏到托盘", and quits the program. The output device is a sound server's null
# sink, which plays in real time. A screenshot follows every step (OUTDIR/NN-step.png); a step
# whose visible result (window, dialog, menu, file, log line) is missing fails the walk.
# CHECK_DISPLAY (":N") gives the display number to use; otherwise the X server picks a free one.
set -uo pipefail
build=$(cd "$1" && pwd)
out=$2
here=$(cd "$(dirname "$0")" && pwd)
tests=$here/../equalizer/tests
source "$tests/peer_check.sh"
source "$tests/program_scope.sh"
source "$tests/desktop_session.sh"
for tool in Xvfb xdotool xwininfo wmctrl import openbox trayer pulseaudio python3; do
  command -v $tool >/dev/null 2>&1 || skip_without_peer "$tool is missing"
done
program=${3:-$build/equalizer/Mornell_artefacts/Release/Standalone/Mornell}
[[ -x $program ]] || { echo "no program at $program"; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.png

work=$(mktemp -d)
server_pid='' site='' sink_pid='' desktop_pids=()
cleanup() {
  local pid
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  # Our engine only, by the control port it recorded in our folder.
  quit_private_engine
  [[ -n $sink_pid ]] && kill "$sink_pid" 2>/dev/null
  for pid in "${desktop_pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

scope_program "$work/scope" || exit 1
export ProgramFiles=$work/pf MORNELL_WINSTATE=$work/state.json
export PATH=$build/standins/bin:$PATH
export KELVRA_VIRTUAL_CHANNEL_ENGINE=$build/engine/cmd/tesklunthe/Lunthe
unset http_proxy https_proxy
# Titles are matched as UTF-8.
export LC_ALL=C.UTF-8
start_paced_sink || { echo "the sound server did not start"; exit 1; }

# The program in a folder of its own (its log folder is beside it), with the driver file the
# reinstall installs from; usbip-win2's device-node tool where the reinstall looks for it.
mkdir -p "$work/bin/drivers" "$ProgramFiles/USBip" "$work/site/mornell" "$work/export"
cp "$program" "$work/bin/"
printf '; usbip-win2 driver (stand-in)\n' >"$work/bin/drivers/usbip2_ude.inf"
cp "$build/standins/bin/devnode.exe" "$ProgramFiles/USBip/"

# The vendor's site, local: it publishes a newer version, which the start-up check offered once
# already (so only the settings page's check, which always answers, shows it).
printf '1.1.0\n' >"$work/site/mornell/version.txt"
start_version_server "$here/../equalizer/platform/tests/version_server.py" "$work/site"
mkdir -p "$APPDATA/Mornell"
cat >"$APPDATA/Mornell/Mornell.settings" <<SETTINGS
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="vendorSite" val="$site"/>
  <VALUE name="autoStartConfigured" val="1"/>
  <VALUE name="promptedUpdateVersion" val="1.1.0"/>
</PROPERTIES>
SETTINGS

winstate=$build/os/winstate/winstate
null_sink_machine "$winstate" || exit 1

cat >"$work/inside.sh" <<'INSIDE'
set -u
work=$1 out=$2 winstate=$3
source "$4/program_scope.sh"
source "$4/desktop_session.sh"
cd "$work" || exit 1
bin=$work/bin
log=$bin/logs/Mornell-channel.log
presets=$APPDATA/Mornell/Presets
settings=$APPDATA/Mornell/Mornell.settings
step=0
failed=0

shot() {
  step=$((step + 1))
  sleep 0.4
  import -window root "$out/$(printf '%02d' $step)-$1.png"
}
fail() { echo "FAIL: $*"; failed=1; }
ok() { echo "ok: $*"; }
# Waits up to $2 tenths of a second for the command $1 (a function or a test) to succeed.
until_true() {
  local i
  for ((i = 0; i < $2; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
window_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
# Points inside a window, from its own top-left corner whatever frame the window manager put around
# it: the main view fills the main window; a dialog's content sits 1 px in from its sides and below
# its 26 px title bar.
at() { xdotool mousemove --window "$main" "$1" "$2"; }
in_dialog() { xdotool mousemove --window "$1" $((1 + $2)) $((27 + $3)); }
count() { local n; n=$(grep -c "$1" "$2" 2>/dev/null) || true; echo "${n:-0}"; }
# in_chooser WINDOW: clicks the file name field of the framework's file chooser, 64 px above its
# bottom in the middle, wherever the chooser was placed and whatever size it was given.
in_chooser() {
  local w h
  read -r w h < <(xdotool getwindowgeometry "$1" | awk '/Geometry:/ { split($2, g, "x"); print g[1], g[2] }')
  xdotool mousemove --window "$1" $((w / 2)) $((h - 64)) click 1
}
# close_page: Escape closes the settings page; its close button when the keyboard is elsewhere.
close_page() {
  local page
  xdotool key Escape
  until_true '[[ -z $(window_named "^设置$") ]]' 30 && return 0
  page=$(window_named "^设置$")
  [[ -n $page ]] && in_dialog "$page" 490 -14 && xdotool click 1
  until_true '[[ -z $(window_named "^设置$") ]]' 30
}

# The engine instance of its own: the engine binds ports the system picks and records them.
export MORNELL_ENGINE_INSTANCE="0:Walk$$"

# 1. The main view, with audio flowing through the channel.
"$bin/Mornell" >"$work/stdout" 2>"$work/stderr" &
pid=$!
until_true '[[ -n $(window_named "^Mornell$") ]]' 100 || { echo "FAIL: no main window"; kill -INT $pid; exit 1; }
main=$(window_named "^Mornell$")
if until_true 'grep -q "取声链已接上" "$log"' 300; then ok "the capture chain is installed"; else fail "no capture chain within 30 s"; fi
"$winstate" play "Speakers (KELVRA校准通道)" tone:440,1000 >/dev/null 2>&1 || true
# The channel writes a level line every few seconds while audio flows through it.
if until_true 'grep -q "输出峰值" "$log"' 150; then ok "audio flows through the channel"; else fail "no audio through the channel"; fi
shot main-view-with-audio

# 1b. The tray icon, docked in the tray host at the bottom right.
if until_true has_icon 50; then ok "the tray icon docked: window $(icon_in_tray) in the tray host's panel"; else fail "no tray icon in the tray host"; fi
shot tray-icon

# 2. A preset "A", and band 1's gain turned: the preset's file takes the change.
at 425 30; xdotool click 1                       # "新建预设"
if until_true '[[ -n $(window_named "^新建预设$") ]]' 30; then
  # Under Xvfb the window manager does not always hand the keyboard to a new dialog: a click into
  # the name field, as a user would, makes sure it is there.
  dialog=$(window_named "^新建预设$")
  xdotool mousemove --window "$dialog" 175 150 click 1
  until_true '[[ $(xdotool getwindowfocus 2>/dev/null) == "$dialog" ]]' 30
else
  fail "no new-preset dialog"
fi
xdotool type --delay 80 A
shot new-preset-dialog
xdotool key Return
if until_true '[[ -f $presets/A.txt ]]' 30; then ok "preset A created"; else fail "A.txt was not created"; fi
before=$(md5sum <"$presets/A.txt" 2>/dev/null)
at 189 466; xdotool click 4 click 4 click 4     # band 1's gain knob, three wheel steps up
if until_true '[[ $(md5sum <"$presets/A.txt" 2>/dev/null) != "$before" ]]' 30; then
  ok "band 1 turned: $(grep '^Filter 1:' "$presets/A.txt" | tr -d '\r')"
else
  fail "A.txt did not take the band change"
fi
shot preset-a-band-1-turned

# 2b. The settings exported as EQ text, and an EQ text imported into preset A.
# choose_file TITLE PATH: types PATH into the framework's file chooser titled TITLE and confirms.
choose_file() {
  local title=$1 chooser
  until_true '[[ -n $(window_named "$title") ]]' 50 || return 1
  chooser=$(window_named "$title")
  # The framework's modal windows ignore a click in their first moments.
  sleep 0.5
  in_chooser "$chooser"
  xdotool key ctrl+a
  xdotool type --delay 20 "$2"
  shot "$3"
  xdotool key Return
  # A path typed whole: the first Return may only go to its folder, the second takes it. The
  # chooser is followed by its own window id: what comes next may carry the same title.
  until_true '! xwininfo -id "$chooser" 2>/dev/null | grep -q IsViewable' 15 || xdotool key Return
  until_true '! xwininfo -id "$chooser" 2>/dev/null | grep -q IsViewable' 30
  return 0
}
at 661 29; xdotool click 1                       # "导出 TXT"
choose_file "^导出 EQ 设置为 TXT$" "$work/export/walk.txt" eq-text-export-chooser || fail "no chooser for the EQ text export"
if until_true '[[ -n $(window_named "^导出完成$") ]]' 50 && grep -q "^Filter 1: ON LS Fc 31.50 Hz Gain 0.42 dB" "$work/export/walk.txt"; then
  ok "EQ text exported with band 1's change"
else
  fail "the EQ text export is missing or lacks band 1's change"
fi
shot eq-text-exported
xdotool key Return
printf 'Preamp: -3.0 dB\r\nFilter 1: ON PK Fc 63 Hz Gain 5.0 dB Q 1.41\r\n' >"$work/import.txt"
at 585 29; xdotool click 1                       # "导入 TXT"
choose_file "^选择要导入的 EQ 设置$" "$work/import.txt" eq-text-import-chooser || fail "no chooser for the EQ text import"
if until_true '[[ -n $(window_named "^已导入") ]]' 50 && until_true 'grep -q "^Filter 1: ON PK Fc 63.00 Hz Gain 5.00 dB" "$presets/A.txt"' 30; then
  ok "EQ text imported into A: $(grep '^Filter 1:' "$presets/A.txt" | tr -d '\r')"
else
  fail "the EQ text import did not reach preset A"
fi
shot eq-text-imported
xdotool key Return

# 2c. The preset box: its first row, the built-in "Flat", chosen.
loads=$(count "载入预设" "$log")
at 106 30; xdotool click 1                       # the preset box
until_true 'has_menus 1' 30 && sleep 0.5 || fail "the preset box did not open its list"
shot preset-list
at 60 62; xdotool click 1                        # its first row
if until_true '(($(count "载入预设" "$log") > loads))' 30; then ok "a preset was chosen from the box"; else fail "choosing a preset loaded nothing"; fi
shot preset-chosen

# 2d. The tray: a right click on its icon opens its menu; "切换已保存的预设" lists the presets
# (Flat, A, 默认), and A chosen there is loaded (its state logged) and shown in the preset box.
if open_tray_menu; then ok "a right click on the tray icon opened its menu"; else fail "no tray menu on a right click"; fi
shot tray-menu
if open_tray_presets; then ok "the tray's preset submenu opened"; else fail "the tray's preset submenu did not open"; fi
shot tray-preset-submenu
loads=$(count "载入预设" "$log")
touch "$work/tray-chose-a"
click_menu_row "$(menus | tail -n 1)" "$(tray_submenu_row 1)"
until_true 'has_menus 0' 30 || fail "the tray menus stayed open after a preset was chosen"
if until_true '(($(count "载入预设" "$log") > loads))' 30; then ok "A chosen from the tray was loaded"; else fail "choosing A from the tray loaded nothing"; fi
shot tray-preset-a-chosen

# 3. The settings page from the view's settings button.
at 736 30; xdotool click 1
if until_true '[[ -n $(window_named "^设置$") ]]' 30; then ok "settings page open"; else fail "no settings page"; shot no-settings-page; exit 1; fi
page=$(window_named "^设置$")
shot settings-page

# 3a. The update check against the local site: it offers 1.1.0.
requests=$(count '^/mornell/version.txt' "$work/site/requests.log")
in_dialog "$page" 407 509; xdotool click 1         # "检查更新"
if until_true '[[ -n $(window_named "发现新版本") ]]' 100; then ok "a newer version was offered"; else fail "no offer of the newer version"; fi
(($(count '^/mornell/version.txt' "$work/site/requests.log") > requests)) || fail "the version file was not asked for"
shot update-offer
xdotool key Escape                               # "以后再说"
until_true '[[ -z $(window_named "发现新版本") ]]' 30 || fail "the offer did not close on Escape"

# 3b. A new capture buffer: 80 ms, stored in the settings and taken by the channel.
in_dialog "$page" 206 264; xdotool click 1         # the buffer box
until_true 'has_menus 1' 30 && sleep 0.5 || fail "the buffer box did not open its list"
shot buffer-choices
in_dialog "$page" 206 372; xdotool click 1         # "80 ms"
until_true 'has_menus 0' 30 || fail "the buffer list stayed open"
shot buffer-80-ms
if until_true 'grep -q "name=\"channelBufferMs\" val=\"80\"" "$settings"' 60; then ok "80 ms stored"; else fail "channelBufferMs 80 was not stored"; fi

# 3c. The logs exported into a scratch folder through the save dialog.
in_dialog "$page" 368 471; xdotool click 1         # "导出日志"
if choose_file "^导出日志$" "$work/export/walk-logs.zip" export-chooser; then
  if until_true '[[ -s $work/export/walk-logs.zip ]]' 50 && until_true '[[ -n $(window_named "^导出日志$") ]]' 50; then
    ok "logs exported: $(python3 -c "import sys, zipfile; print(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))" "$work/export/walk-logs.zip")"
  else
    fail "no archive was written, or no confirmation"
  fi
  shot export-done
  xdotool key Return                             # the confirmation
  until_true '[[ -z $(window_named "^导出日志$") ]]' 30 || fail "the export's confirmation did not close"
else
  fail "no save dialog for the logs"
fi

# 3d. The channel reinstall on the stand-ins: the progress dialog, then the channel back.
attached=$(count "取声链已接上" "$log")
reappeared=$(count "校准通道刚重新出现" "$log")
page=$(window_named "^设置$")
in_dialog "$page" 132 471; xdotool click 1         # "重置音频引擎"
if until_true '[[ -n $(window_named "重装校准通道") ]]' 30; then ok "reinstall dialog shown"; else fail "no reinstall dialog"; fi
sleep 1
shot reinstall-progress
if until_true '[[ -z $(window_named "重装校准通道") ]]' 450; then ok "reinstall finished and its dialog closed itself"; else fail "the reinstall dialog is still open after 45 s"; shot reinstall-stuck; fi
# The new engine serves the same section, which the chain still maps: the chain either keeps
# reading it or is rebuilt; either way the channel is the default device again.
if until_true '(($(count "取声链已接上" "$log") > attached || $(count "校准通道刚重新出现" "$log") > reappeared))' 300; then
  ok "the channel came back"
else
  fail "the channel did not come back after the reinstall"
fi
# The tone played into the old engine's cable: played again, it flows through the new one.
flowing=$(count "输出峰值" "$log")
"$winstate" play "Speakers (KELVRA校准通道)" tone:440,1000 >/dev/null 2>&1 || true
if until_true '(($(count "输出峰值" "$log") > flowing))' 150; then ok "audio flows through the channel again"; else fail "no audio through the channel after the reinstall"; fi
shot after-reinstall

close_page || fail "the settings page did not close"

# 3e. "设置…" in the tray menu opens the page again.
if open_tray_menu; then
  click_menu_row "$(menus | head -n 1)" $tray_menu_settings_row
  if until_true '[[ -n $(window_named "^设置$") ]]' 30; then ok "\"设置…\" in the tray menu opened the settings page"; else fail "\"设置…\" in the tray menu opened no settings page"; fi
else
  fail "no tray menu for \"设置…\""
fi
shot tray-settings-page
close_page || fail "the settings page did not close"

# 4. The close question: asked when nothing is remembered; Escape keeps the window.
wmctrl -i -c "$main"
if until_true '[[ -n $(window_named "关闭窗口") ]]' 30; then ok "close question shown"; else fail "no close question"; fi
shot close-question
xdotool key Escape
until_true '[[ -z $(window_named "关闭窗口") ]]' 30 || fail "the close question stayed after Escape"
[[ -n $(window_named "^Mornell$") ]] || fail "the window went away after Escape"

# 4b. Asked again and answered "隐藏到托盘" with "记住我的选择" ticked: the window hides, the
# program runs on, and the answer is stored.
wmctrl -i -c "$main"
if until_true '[[ -n $(window_named "关闭窗口") ]]' 30; then
  answer_close_question "$(window_named "关闭窗口")" 1 tray
  if until_true '[[ -z $(window_named "^Mornell$") && -z $(window_named "关闭窗口") ]]' 50 && kill -0 "$pid"; then
    ok "\"隐藏到托盘\" hid the window; the program runs on"
  else
    fail "the window is still shown after \"隐藏到托盘\" (or the program ended)"
  fi
  until_true 'grep -q "name=\"closeAction\" val=\"tray\"" "$settings"' 60 || fail "closeAction=tray was not stored"
else
  fail "no close question the second time"
fi
shot hidden-to-tray

# 4c. "显示窗口" in the tray menu brings it back.
if open_tray_menu; then
  shot tray-menu-show-window
  click_menu_row "$(menus | head -n 1)" $tray_menu_first_row
  if until_true '[[ -n $(window_named "^Mornell$") ]]' 50; then ok "\"显示窗口\" brought the window back"; else fail "\"显示窗口\" did not bring the window back"; fi
else
  fail "no tray menu for \"显示窗口\""
fi
main=$(window_named "^Mornell$")
shot window-shown-from-tray

# 5. A second start with a share link: it hands the link over and ends at once; the running
# program imports it and says so.
data=$(printf 'Preamp: -3.0 dB\r\nFilter 1: ON PK Fc 1000 Hz Gain 3.0 dB Q 1.00\r\n' | base64 -w0 | tr '+/' '-_' | tr -d '=')
link="mornell://import?data=$data&title=B"
a_before=$(md5sum <"$presets/A.txt")
timeout 20 "$bin/Mornell" "$link" >"$work/stdout.2" 2>"$work/stderr.2"
code=$?
[[ $code == 0 ]] || fail "the second start ended with $code"
# The link lands in a new preset named after its title, which becomes the active one; A, active
# until then, stays as it was.
if until_true '[[ -n $(window_named "^已导入：B") ]]' 50; then ok "the running program imported the link"; else fail "no \"已导入：B\" from the running program"; fi
if until_true 'grep -q "^Filter 1: ON PK Fc 1000.00 Hz Gain 3.00 dB" "$presets/B.txt" 2>/dev/null' 30; then ok "the link became preset B"; else fail "no preset B with the link's band: $(ls "$presets")"; fi
[[ $(xdotool search --onlyvisible --name "^Mornell$" | wc -l) == 1 ]] || fail "a second main window appeared"
shot second-start-link-imported
xdotool key Return
until_true '[[ -z $(window_named "^已导入：B") ]]' 30 || fail "the import box did not close"
sleep 1                                          # past the autosave delay
[[ $(md5sum <"$presets/A.txt") == "$a_before" ]] || fail "the link changed A, the preset that was active"

# 6. "退出" in the tray menu: the program ends with status 0 and its icon leaves the tray; B, the
# active preset, is the one the stored state names.
if open_tray_menu; then
  shot tray-menu-quit
  click_menu_row "$(menus | head -n 1)" $tray_menu_quit_row
else
  fail "no tray menu for \"退出\""
  kill -INT "$pid"
fi
if until_true '! kill -0 "$pid" 2>/dev/null' 150; then
  wait "$pid"
  code=$?
  if [[ $code == 0 ]]; then ok "\"退出\" in the tray menu quit the program"; else fail "the program ended with $code"; fi
else
  fail "the program did not quit"
  kill -KILL "$pid"
fi
until_true has_no_icon 30 || fail "the icon is still in the tray after the quit"
[[ $(stored_active_preset "$settings") == B ]] || fail "the stored state does not name B: \"$(stored_active_preset "$settings")\""
shot quit-from-tray
exit $failed
INSIDE

start_desktop "$work" 1280x900 || exit 1
bash "$work/inside.sh" "$work" "$out" "$winstate" "$tests"
status=$?
if grep -q "JUCE Assertion" "$work/stderr" 2>/dev/null; then
  grep "JUCE Assertion" "$work/stderr"
  status=1
fi
echo "== channel log =="
tr -d '\r' <"$work/bin/logs/Mornell-channel.log" 2>/dev/null | tail -n 40
echo "screenshots: $out"
exit $status
