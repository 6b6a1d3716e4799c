#!/usr/bin/env python3
"""Reads a bridge section from its byte table alone, while bridge-demo streams into it.

Starts the demo writer, opens the POSIX shared-memory object that stands for the section
"Local\\<prefix>1" (taking a shared flock like every mapper), and checks the header, the growth
of the in ring's write position, the engine heartbeat and the tone in the newest audio.
Exit status 0 when every check holds.
"""
import argparse
import fcntl
import mmap
import os
import struct
import subprocess
import sys
import time

SAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")


def shm_path(section_name):
    enc = "".join(chr(b) if b in SAFE else "%%%02X" % b for b in section_name.encode("utf-8"))
    return "/dev/shm/mornell-sec-%d-%s" % (os.geteuid(), enc)


def align_up(x, to):
    return (x + to - 1) // to * to


def s24(b, at):
    v = b[at] | b[at + 1] << 8 | b[at + 2] << 16
    return v - (1 << 24) if v & 0x800000 else v


def zero_crossing_hz(samples, rate):
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / (len(samples) / rate)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--demo", required=True)
    ap.add_argument("--prefix", required=True)
    args = ap.parse_args()

    name = "Local\\" + args.prefix + "1"
    demo = subprocess.Popen([args.demo, "-seconds", "4", "-section-prefix", args.prefix],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    try:
        first = demo.stdout.readline().strip()
        print("demo: " + first)
        if "streaming" not in first:
            print("the demo did not start")
            return 1
        fd = os.open(shm_path(name), os.O_RDWR)
        fcntl.flock(fd, fcntl.LOCK_SH)
        size = os.fstat(fd).st_size
        mm = mmap.mmap(fd, size)

        magic = bytes(mm[0:4])
        (version, rate, channels, bps, frame, in_cap, out_cap, in_off, out_off,
         engine_pid, plugin_pid, plugin_rate, flags) = struct.unpack_from("<13I", mm, 4)
        cable = bytes(mm[72:128]).rstrip(b"\0").decode("utf-8", "replace")
        writer_count, writer_hdr, writer_cap = struct.unpack_from("<3I", mm, 608)
        print("section %s: %d bytes" % (name, size))
        print("magic=%r version=%d rate=%d channels=%d bytesPerSample=%d frameSize=%d" %
              (magic, version, rate, channels, bps, frame))
        print("inCap=%d outCap=%d inOff=%d outOff=%d flags=%d cable=%r enginePid=%d" %
              (in_cap, out_cap, in_off, out_off, flags, cable, engine_pid))
        print("writers=%d writerHeaderOffset=%d writerCapacity=%d" % (writer_count, writer_hdr, writer_cap))

        check(magic == b"TBRG", "magic TBRG")
        check(version == 2, "version 2")
        check(rate == 48000 and channels == 2 and bps == 3 and frame == 6, "48000 Hz, 2 x 24-bit, frame 6")
        check(in_cap > 0 and in_cap % frame == 0 and in_off >= 640, "in ring fields valid for a reader")
        check(in_off == 640 and out_off == 640 + align_up(in_cap, 64), "data offsets")
        wdata = align_up(writer_hdr + 144, 64)
        check(writer_count == 3 and writer_hdr == out_off + out_cap and writer_cap == align_up(out_cap, 64),
              "writer table")
        check(size == wdata + 3 * writer_cap, "section size follows the table")
        check(engine_pid == demo.pid, "enginePid is the writer's")
        check(plugin_pid == 0 and flags == 1, "no plug-in peer, flags 1")

        time.sleep(0.3)
        w1, t1 = struct.unpack_from("<Q", mm, 128)[0], time.monotonic()
        time.sleep(1.0)
        w2, t2 = struct.unpack_from("<Q", mm, 128)[0], time.monotonic()
        per_second = (w2 - w1) / (t2 - t1)
        print("writePos %d -> %d in %.3f s: %.0f bytes/s (%.0f frames/s)" %
              (w1, w2, t2 - t1, per_second, per_second / frame))
        check(abs(per_second - 48000 * 6) < 0.05 * 48000 * 6, "write position grows by the data rate")

        beat = struct.unpack_from("<Q", mm, 64)[0]
        age_ms = (time.time_ns() - beat) / 1e6
        print("engine heartbeat age %.1f ms" % age_ms)
        # A reader counts the writer alive while the beat is less than 6 s old (or < 5 ms ahead).
        check(-5 < age_ms < 6000, "heartbeat younger than 6 s")
        check(age_ms < 1000, "heartbeat refreshed every 200 ms")

        # The newest 4800 frames, by position: byte p lies at inOff + p mod inCap.
        w = struct.unpack_from("<Q", mm, 128)[0] // frame * frame
        n = 4800
        raw = bytearray(n * frame)
        for i in range(n * frame):
            p = w - n * frame + i
            raw[i] = mm[in_off + p % in_cap]
        left = [s24(raw, f * frame) for f in range(n)]
        right = [s24(raw, f * frame + 3) for f in range(n)]
        fl, fr = zero_crossing_hz(left, rate), zero_crossing_hz(right, rate)
        peak = max(abs(x) for x in left) / 8388608
        print("tone: left %.1f Hz, right %.1f Hz, left peak %.3f" % (fl, fr, peak))
        check(abs(fl - 1000) < 20 and abs(fr - 1500) < 30, "1000 Hz left, 1500 Hz right")
        check(abs(peak - 0.5) < 0.01, "half of full scale")

        mm.close()
        os.close(fd)
    finally:
        try:
            rest = demo.communicate(timeout=15)[0]
            for line in rest.splitlines():
                print("demo: " + line)
        except subprocess.TimeoutExpired:
            demo.kill()
            demo.wait()
            failures.append("demo did not stop")
    if demo.returncode != 0:
        failures.append("demo exit status %d" % demo.returncode)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
