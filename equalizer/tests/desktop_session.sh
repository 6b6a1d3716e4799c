# shellcheck shell=bash
# Sourced by the checks that drive the desktop program on a desktop of their own: an X server
# (Xvfb), a window manager (openbox) and a tray host (trayer, an XEmbed tray), and the helpers
# that find and click the program's tray icon and its menus.

source "$(dirname "${BASH_SOURCE[0]}")/x_server.sh"

# desktop_wait TENTHS COMMAND...: runs COMMAND every 0.1 s until it succeeds or the time is up.
desktop_wait() {
  local i
  for ((i = 0; i < $1; i++)); do
    "${@:2}" && return 0
    sleep 0.1
  done
  "${@:2}"
}

tray_panel() { [[ $(xwininfo -root -tree 2>/dev/null) == *'"panel": ("panel" "trayer")'* ]]; }

# start_desktop DIR WIDTHxHEIGHT: the X server, the window manager and the tray host, their logs
# in DIR; exports DISPLAY and appends their pids to desktop_pids (the caller ends them). The
# display is CHECK_DISPLAY (":N") when set, so a machine that hands out display numbers can give
# one; otherwise the server takes the first free number from :99 on (x_server.sh). The server
# does not reset when its last client goes (-noreset): the probes below connect and leave, and a
# client that arrived during a reset was refused. When a part does not start, it says why, ends
# what it started and returns 1, so the caller fails at once rather than waiting on a live server.
start_desktop() {
  local dir=$1 size=$2 first=${#desktop_pids[@]}
  if [[ -n ${CHECK_DISPLAY:-} ]]; then
    Xvfb "$CHECK_DISPLAY" -screen 0 "${size}x24" -nolisten tcp -noreset 2>"$dir/xvfb.log" &
    desktop_pids+=($!)
    DISPLAY=$CHECK_DISPLAY
    export DISPLAY
    desktop_wait 100 eval 'xwininfo -root >/dev/null 2>&1'
  else
    if ! start_x_server "$dir" "$size"; then
      cat "$dir/xvfb.log"; echo "Xvfb did not start"
      end_desktop_from "$first"; return 1
    fi
    desktop_pids+=("$x_server_pid")
  fi
  if ! xwininfo -root >/dev/null 2>&1; then
    cat "$dir/xvfb.log"; echo "Xvfb did not start"
    end_desktop_from "$first"; return 1
  fi
  openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  desktop_pids+=($!)
  if ! desktop_wait 100 eval 'wmctrl -m >/dev/null 2>&1'; then
    cat "$dir/openbox.log" "$dir/xvfb.log"; echo "openbox did not start on $DISPLAY"
    end_desktop_from "$first"; return 1
  fi
  # The tray host at the bottom right; its panel window is named "panel".
  trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true >"$dir/trayer.log" 2>&1 &
  desktop_pids+=($!)
  if ! desktop_wait 100 tray_panel; then
    cat "$dir/trayer.log"; echo "trayer did not start"
    end_desktop_from "$first"; return 1
  fi
}

# end_desktop_from N: ends the parts of a desktop from desktop_pids[N] on and forgets them.
end_desktop_from() {
  local pid
  for pid in "${desktop_pids[@]:$1}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  desktop_pids=("${desktop_pids[@]:0:$1}")
}

# icon_in_tray: the id of the program's window inside the tray host's panel (the icon docked).
# The xwininfo tree lists a window's children indented below it; the icon is the program's window
# (class Mornell) nested under the panel.
icon_in_tray() {
  xwininfo -root -tree 2>/dev/null | awk '
    /"panel": \("panel" "trayer"\)/ { depth = index($0, "0x"); inside = 1; next }
    inside && /0x/ && index($0, "0x") <= depth { inside = 0 }
    inside && /\("Mornell" "Mornell"\)/ { print $1; exit }'
}
has_icon() { [[ -n $(icon_in_tray) ]]; }
has_no_icon() { [[ -z $(icon_in_tray) ]]; }

# menus: "X Y WIDTH HEIGHT" of each open popup menu of the program, the newest last.
menus() {
  local id
  for id in $(xwininfo -root -tree 2>/dev/null | awk '/"menu": \("Mornell" "Mornell"\)/ { print $1 }' | tac); do
    xwininfo -id "$id" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
                              /Width:/ { w = $NF } /Height:/ { h = $NF } END { print x, y, w, h }'
  done
}
menu_count() { menus | wc -l; }
has_menus() { [[ $(menu_count) == "$1" ]]; }

# The framework's X11 tray client is given a slot one pixel wide by this host, so a click at the
# pointer rarely reaches the icon: its presses go to its window directly. The menus are ordinary
# windows, clicked with the pointer; their rows (the framework's sizes): the first 14 px below the
# top, the third (the preset submenu) 45 px, "设置…" 43 px and "退出" 12 px above the bottom;
# submenu rows 13 px + 21 px per row.
tray_menu_first_row=14
tray_menu_presets_row=45
tray_menu_settings_row=-43
tray_menu_quit_row=-12
tray_submenu_row() { echo $((13 + 21 * $1)); }

click_icon() {
  local icon
  icon=$(icon_in_tray)
  [[ -n $icon ]] || return 1
  # The press carries the pointer's position: the pointer goes onto the icon's visible column first.
  xdotool mousemove --window "$icon" 0 10 click --window "$icon" "$1"
}
# The framework's menus ignore a click in their first moments, so a menu is given half a second.
open_tray_menu() {
  click_icon 3 || return 1
  desktop_wait 30 has_menus 1 && sleep 0.5
}
# open_tray_presets: with the tray menu open, the pointer on its preset row opens the submenu.
open_tray_presets() {
  local mx my mw
  read -r mx my mw _ <<<"$(menus | head -n 1)"
  xdotool mousemove $((mx + mw / 2)) $((my + tray_menu_presets_row))
  desktop_wait 30 has_menus 2 && sleep 0.5
}
click_menu_row() { # MENU_LINE OFFSET_FROM_TOP (negative: from the bottom)
  local x y w h
  read -r x y w h <<<"$1"
  if (($2 < 0)); then
    xdotool mousemove $((x + w / 2)) $((y + h + $2)) click 1
  else
    xdotool mousemove $((x + w / 2)) $((y + $2)) click 1
  fi
}

# answer_close_question WINDOW REMEMBER BUTTON: ticks "记住我的选择" when REMEMBER is 1, then clicks
# BUTTON, "quit" ("直接退出") or "tray" ("隐藏到托盘"). The box's layout (the framework's alert
# window): the tick box at a tenth of the width, its middle 82 px above the bottom; the two buttons
# centred side by side, their middles 20 px above 95 % of the height, "直接退出" left.
answer_close_question() {
  local w h x
  read -r w h < <(xdotool getwindowgeometry "$1" | awk '/Geometry:/ { split($2, g, "x"); print g[1], g[2] }')
  if [[ $2 == 1 ]]; then
    xdotool mousemove --window "$1" $((w / 10 + 30)) $((h - 82)) click 1
    sleep 0.3
  fi
  if [[ $3 == tray ]]; then x=$((w / 2 + 40)); else x=$((w / 2 - 40)); fi
  xdotool mousemove --window "$1" "$x" $(((h * 95 + 50) / 100 - 20)) click 1
}

# stored_active_preset FILE: the active preset in the processor state stored in a settings file
# ("filterState": the framework's base-64 variant of its state block, the size, "." and six bits a
# character, least significant first; the block is 8 header bytes and the XML).
stored_active_preset() { python3 - "$1" <<'READ'
import re, sys, xml.etree.ElementTree as tree
table = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
try:
    for value in tree.parse(sys.argv[1]).getroot().iter("VALUE"):
        if value.get("name") == "filterState":
            size, text = value.get("val", "").split(".", 1)
            bits = sum(table.index(c) << (6 * i) for i, c in enumerate(text))
            block = bits.to_bytes((6 * len(text) + 7) // 8, "little")[: int(size)]
            print(tree.fromstring(block[8:].rstrip(b"\0")).get("activePreset", ""))
except (OSError, ValueError, tree.ParseError):
    pass
READ
}
