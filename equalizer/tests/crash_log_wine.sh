#!/usr/bin/env bash
# The crash log of the Windows build under Wine: a copy of the crash probe writes through a null
# pointer, the framework's unhandled-exception filter runs the logger, and "Mornell-crash.log" in the
# log folder must hold every section with CR LF line ends, the access-violation code, and an
# exception address that the mingw addr2line places in the probe's crashing function.
#   crash_log_wine.sh WITH_WINE PROBE
set -uo pipefail
wine=$1
probe=$2
source "$(dirname "$0")/peer_check.sh"
addr2line=x86_64-w64-mingw32-addr2line
command -v $addr2line >/dev/null 2>&1 || skip_without_peer "$addr2line is missing"
"$wine" --boot || exit $?

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$probe" "$work/crash-logger-probe.exe"
# The log folder: "logs" beside the program when only the administrators can change it, else the
# per-user one. Wine makes the user the owner of every file, so it is the per-user one there.
roaming=$(find "${MORNELL_WINEPREFIX:?}/drive_c/users" -maxdepth 4 -path "*/AppData/Roaming" -type d 2>/dev/null | head -1)
[[ -n $roaming ]] && rm -f "$roaming/Mornell/logs/Mornell-crash.log"
# The report stays out of the shared prefix afterwards: the next program started there would open
# with the box that tells of the last run's crash.
trap 'rm -rf "$work"; [[ -z $roaming ]] || rm -f "$roaming/Mornell/logs/Mornell-crash.log"' EXIT
"$wine" "$work/crash-logger-probe.exe" segv
log=$work/logs/Mornell-crash.log
[[ -f $log || -z $roaming ]] || log=$roaming/Mornell/logs/Mornell-crash.log
[[ -f $log ]] || { echo "no crash log at $log"; ls -la "$work" "$work/logs" 2>&1; exit 1; }
echo "crash log: $log"
cat "$log"

fail() { echo "FAIL: $1"; exit 1; }
report=$(tr -d '\r' <"$log")
for section in "Mornell 崩溃" "时间：" "异常码：0xc0000005" "地址：0x" "回调栈（JUCE，仅供参考：它只给最近的导出符号，名字不可信）：" \
               "模块基址：" "  exe        = 0x" "原始返回地址（"; do
  grep -qF -- "$section" <<<"$report" || fail "no \"$section\""
done
[[ $(head -c 7 "$log") == Mornell ]] || fail "the report does not begin with its title (byte-order mark?)"
lf=$(tr -cd '\n' <"$log" | wc -c)
crlf=$(grep -c $'\r$' "$log")
((lf == crlf)) || fail "$lf line ends, $crlf of them CR LF"

# The image is linked for its preferred base; the report gives the base it was loaded at.
base=$(sed -n 's/^  exe        = 0x\([0-9a-f]*\)$/\1/p' <<<"$report")
address=$(sed -n 's/^地址：0x\([0-9a-f]*\)$/\1/p' <<<"$report")
image_base=$(x86_64-w64-mingw32-objdump -p "$probe" | sed -n 's/^ImageBase[[:space:]]*\([0-9a-f]*\)$/\1/p')
[[ -n $base && -n $address && -n $image_base ]] || fail "base, address or image base missing"
at=$(printf '0x%x' $((0x$address - 0x$base + 0x$image_base)))
function=$($addr2line -f -C -e "$probe" "$at" | head -1)
echo "addr2line $at: $function"
[[ $function == *crashByNullWrite* ]] || fail "the exception address is in \"$function\", not the crashing function"
echo "crash log under Wine: ok"
