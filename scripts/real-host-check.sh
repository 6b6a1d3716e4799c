#!/usr/bin/env bash
# A real Linux host plays into Lunthe: a Debian 6.1 kernel under qemu (TCG, no KVM needed) with
# busybox, the kernel's USB/IP client (vhci-hcd), its USB audio driver and aplay, attached over
# the emulator's user network to an engine on the loopback. For each rate the guest plays a 3 s
# 24-bit stereo file with `aplay -D hw:0,0`; the section's in ring is followed from outside and
# what reached it is compared with the file, next to what the engine received (its playback URB
# log). Not a CI test: about a minute per rate, and the guest's kernel is downloaded once.
#
#   scripts/real-host-check.sh [BUILD_DIR] [RATE...]     (default: build, 44100 48000 96000)
#
# The guest's packages are unpacked into $BUILD_DIR/real-host (apt-get download, not installed);
# qemu comes from `scripts/install-deps.sh --real-host`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd); shift || true
rates=("$@"); ((${#rates[@]})) || rates=(44100 48000 96000)
lunthe=$build/engine/cmd/tesklunthe/Lunthe
[[ -x $lunthe ]] || { echo "real-host-check: no $lunthe" >&2; exit 2; }
command -v qemu-system-x86_64 >/dev/null || bash "$here/install-deps.sh" --real-host
py=/usr/bin/python3

cache=$build/real-host
mkdir -p "$cache"
kernel_pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
kv=${kernel_pkg#linux-image-}
x=$cache/root-$kv
if [[ ! -e $x/boot/vmlinuz-$kv ]]; then
  (cd "$cache" && apt-get download "$kernel_pkg" busybox-static alsa-utils)
  mkdir -p "$x"
  for d in "$cache"/*.deb; do dpkg-deb -x "$d" "$x"; done
  "$x/bin/busybox" depmod -b "$x" "$kv"
fi

# The test files: noise of a fixed seed, 3 s of 24-bit stereo at each rate.
for rate in "${rates[@]}"; do
  [[ -e $cache/play-$rate.wav ]] || $py - "$cache/play-$rate.wav" "$rate" <<'PY'
import sys, wave, numpy as np
path, rate = sys.argv[1], int(sys.argv[2])
s = (np.random.default_rng(rate).standard_normal((rate * 3, 2)) * 0.2 * 2**23).clip(-2**23, 2**23 - 1).astype(np.int32)
b = np.zeros((rate * 3, 2, 3), np.uint8)
for k in range(3):
    b[:, :, k] = (s >> (8 * k)) & 0xff
w = wave.open(path, 'wb'); w.setnchannels(2); w.setsampwidth(3); w.setframerate(rate); w.writeframes(b.tobytes()); w.close()
PY
done

# The guest's initramfs: busybox, the modules of the USB/IP audio path, usbip and aplay with
# their libraries (this machine's: the same Debian), the files.
r=$(mktemp -d)
trap 'rm -rf "$r"' EXIT
mkdir -p "$r"/{bin,proc,sys,dev,tmp,run,var/run,lib64,lib/x86_64-linux-gnu,usr/share,lib/modules/$kv}
cp "$x/bin/busybox" "$r/bin/"
for a in $("$x/bin/busybox" --list); do [[ -e $r/bin/$a ]] || ln -s busybox "$r/bin/$a"; done
for m in e1000 vhci-hcd snd-usb-audio; do
  for dep in $(grep -E "/$m\.ko:" "$x/lib/modules/$kv/modules.dep" | tr -d ':'); do
    mkdir -p "$r/lib/modules/$kv/$(dirname "$dep")"; cp "$x/lib/modules/$kv/$dep" "$r/lib/modules/$kv/$dep"
  done
done
cp "$x/lib/modules/$kv"/modules.* "$r/lib/modules/$kv/"
cp /usr/sbin/usbip "$x/usr/bin/aplay" "$r/bin/"
for l in /lib64/ld-linux-x86-64.so.2 /lib/x86_64-linux-gnu/{libc.so.6,libm.so.6,libudev.so.1,libasound.so.2}; do cp -L "$l" "$r$l"; done
cp -r /usr/share/alsa "$r/usr/share/"
install -m 755 "$here/real-host/guest-init" "$r/init"
cp "$cache"/play-*.wav "$r/"
(cd "$r" && find . | "$x/bin/busybox" cpio -o -H newc 2>/dev/null | gzip -1) > "$cache/initrd.gz"

failed=0
for rate in "${rates[@]}"; do
  T=$(mktemp -d)
  prefix=realhost$$r$rate
  # The engine at the file's rate: the cable's descriptors claim no sampling-frequency control,
  # so a Linux host never sets the rate itself.
  (cd "$T" && HOME=$T LOCALAPPDATA=$T APPDATA=$T TESK_URBLOG=1 TESK_URBLOG_PATH=$T/urb.csv \
     exec "$lunthe" -bridge -listen 127.0.0.1:0 -section-prefix "$prefix" -cables 1 -warmup=false -rates "$rate" > "$T/engine.log" 2>&1) &
  epid=$!
  for _ in $(seq 100); do grep -q "USB/IP server listening" "$T/engine.log" 2>/dev/null && break; sleep 0.1; done
  port=$(grep -o "USB/IP server listening on 127.0.0.1:[0-9]*" "$T/engine.log" | cut -d: -f2)
  sec=$(ls /dev/shm | grep "%5C${prefix}1\$" || true)
  if [[ -z $port || -z $sec ]]; then echo "real-host-check: the engine did not come up (see $T/engine.log)"; kill $epid; failed=1; continue; fi
  $py "$here/real-host/follow_ring.py" "/dev/shm/$sec" "$T/section.bin" 60 > "$T/follow.log" 2>&1 &
  fpid=$!
  timeout 240 qemu-system-x86_64 -m 512 -nographic -no-reboot -kernel "$x/boot/vmlinuz-$kv" -initrd "$cache/initrd.gz" \
    -append "console=ttyS0 quiet port=$port rate=$rate bus=1-1" -netdev user,id=n -device e1000,netdev=n > "$T/guest.log" 2>&1 || true
  kill -INT $fpid 2>/dev/null || true; wait $fpid || true
  kill $epid; wait $epid 2>/dev/null || true
  received=$(awk -F, 'NR>1 {s += $2; n++} END {printf "%d transfers, %d bytes", n, s}' "$T/urb.csv" 2>/dev/null || echo none)
  echo "== $rate Hz: the engine received $received"
  $py "$here/real-host/compare.py" "$cache/play-$rate.wav" "$T/section.bin" "$T/urb.csv" || failed=1
  echo "   logs: $T"
done
exit $failed
