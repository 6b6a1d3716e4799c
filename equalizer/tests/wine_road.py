#!/usr/bin/env python3
"""The Windows build's audio road under Wine: Lunthe.exe serves one bridged cable, the Linux
USB/IP client stand-in attaches it over TCP and plays a known signal (a loop of noise whose frames
are whole 24-bit values), and bridge-tap.exe, a second Wine process (two at once at 44.1 kHz),
reads the cable out of the Windows named section. At 48, 44.1 and 96 kHz, each forced over the control port first, every frame
the tap wrote after its start fade must be a frame of the loop, in order. Meanwhile a second
Lunthe.exe of the same name gives way; then "quit", the section gone, and no process left.

  wine_road.py --with-wine WITH_WINE --lunthe LUNTHE_EXE --tap BRIDGE_TAP_EXE
               --linux-build DIR --helpers DIR

WITH_WINE is cmake/windows/with_wine.sh (skips, or fails under CI=true, where Wine cannot start);
DIR of --linux-build is the Linux tree that holds the stand-ins; --helpers is the engine tests'
folder (end_to_end.py). Exit status 0 when every check holds.
"""
import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import wave

RATES = (48000, 44100, 96000)
SECONDS = 2


def write_loop(path, rate):
    """One second of independent noise per channel below half scale, 24-bit. There the float
    conversions on the way (the reader's by 2^23, the WAV writer's by 2^23 - 1) differ by less
    than half a step, so every frame comes back bit for bit."""
    r = random.Random(rate)
    data = bytearray()
    for _ in range(rate * 2):
        data += r.randint(-(1 << 22) + 1, (1 << 22) - 1).to_bytes(3, "little", signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(3)
        w.setframerate(rate)
        w.writeframes(bytes(data))


def read_frames(path):
    """(rate, [(left, right), ...]) of a 24-bit stereo WAV."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 3 or w.getnchannels() != 2:
            raise ValueError("%s: not 24-bit stereo" % path)
        rate, raw = w.getframerate(), w.readframes(w.getnframes())
    values = [int.from_bytes(raw[i:i + 3], "little", signed=True) for i in range(0, len(raw), 3)]
    return rate, list(zip(values[0::2], values[1::2]))


def compare(played, got, rate):
    """Where the tap's audio starts, how many frames were compared after the fade and which of
    them differ from the loop."""
    start = next((i for i, f in enumerate(got) if f != (0, 0)), None)
    if start is None:
        return None, 0, []
    first = start + max(rate // 200, 1)  # the reader's fade-in
    key = got[first:first + 16]
    n = len(played)
    at = next((j for j in range(n) if all(played[(j + k) % n] == key[k] for k in range(len(key)))), None)
    if len(key) < 16 or at is None:
        return start, 0, [first]
    bad = [i for i in range(first, len(got)) if got[i] != played[(at + i - first) % n]]
    return start, len(got) - first, bad


def main():
    ap = argparse.ArgumentParser()
    for option in ("--with-wine", "--lunthe", "--tap", "--linux-build", "--helpers"):
        ap.add_argument(option, required=True)
    args = ap.parse_args()
    for key in ("with_wine", "lunthe", "tap", "linux_build"):
        setattr(args, key, os.path.abspath(getattr(args, key)))
    sys.path[:0] = [args.helpers, os.path.dirname(args.with_wine)]
    import end_to_end as e2e
    from standin_machine import ports_in_log
    import wine_checks
    check = e2e.check

    code, programs = wine_checks.ready(args.with_wine, args.linux_build, "standins/bin/usbip.exe", "os/winstate/winstate")
    if code != 0:
        return code
    usbip, winstate = programs

    tmp = tempfile.mkdtemp(prefix="wine-road-")
    os.chmod(tmp, 0o700)
    state = os.path.join(tmp, "state.json")
    env = dict(os.environ)
    # Every process this check starts carries the state file's path: the marker for "none left".
    env.update({"MORNELL_WINSTATE": state, "XDG_RUNTIME_DIR": tmp, "USBIP_STANDIN_LOG": os.path.join(tmp, "standin.log")})
    name = "Wine Road %d" % os.getpid()
    prefix = "WineRoad%d" % os.getpid()
    section = "Local\\%s1" % prefix
    port = control = None  # the system picks them; the engine logs them
    command = [args.with_wine, args.lunthe, "-name", name, "-cables", "1", "-role", "playback", "-bit", "24",
               "-rates", ",".join(str(r) for r in sorted(RATES)), "-bridge", "-section-prefix", prefix,
               "-bridge-ms", "250", "-listen", "127.0.0.1:0", "-warmup=false"]
    engine_out = os.path.join(tmp, "engine.out")

    def engine_text():
        with open(engine_out, encoding="utf-8", errors="replace") as f:
            return f.read().replace("\r", "")

    def tool(*words):
        return subprocess.run([winstate, *words], env=env, capture_output=True, text=True)

    def tap(out, rate):
        return wine_checks.start([args.with_wine, args.tap, "-section", section, "-out", out, "-rate", str(rate),
                                  "-block", "480", "-buffer-ms", "120", "-seconds", str(SECONDS)], cwd=tmp, env=env)

    tool("init")
    engine = subprocess.Popen(command, env=env, stdout=open(engine_out, "w"), stderr=subprocess.STDOUT)
    attached_port = None
    try:
        up = e2e.wait_for(lambda: "control port listening" in engine_text() and "bridge cable 1" in engine_text(), 60, 0.1)
        check(up, "Lunthe.exe listens and has made its bridge section")
        ports = ports_in_log(engine_text())
        check(ports is not None, "Lunthe.exe logs the ports the system gave it")
        if ports is None:
            return 1
        port, control = ports
        attach = subprocess.run([usbip, "-t", str(port), "attach", "-r", "127.0.0.1", "-b", "1-1"],
                                env=env, capture_output=True, text=True, timeout=60)
        check(attach.returncode == 0, "the stand-in attaches cable 1-1 over TCP: " + (attach.stdout + attach.stderr).strip())
        found = re.search(r"attached to port (\d+)", attach.stdout)
        attached_port = found.group(1) if found else None
        endpoints = json.loads(tool("show", "--json").stdout or "{}").get("endpoints", [])
        endpoint = next((e["id"] for e in endpoints if e.get("friendlyName") == "Speakers (%s)" % name), None)
        check(endpoint is not None, "the attach made the cable's render endpoint")
        if endpoint is None:
            return 1

        for rate in RATES:
            loop = os.path.join(tmp, "played-%d.wav" % rate)
            write_loop(loop, rate)
            tool("play", endpoint, "stop")
            reply = e2e.ask(control, "force-rate %d\n" % rate)
            check(reply == "ok %d scheduled\n" % rate, "force-rate %d: %s" % (rate, reply.strip()))
            check(e2e.wait_for(lambda: "force-rate %d: applied to 1 of 1 devices" % rate in engine_text(), 5),
                  "force-rate %d applied to the cable" % rate)
            # The client plays at the endpoint's format, as Windows would after the engine's watcher.
            tool("set-format", endpoint, "%d/24" % rate)
            tool("play", endpoint, "wav:" + loop)
            time.sleep(0.3)
            _, played = read_frames(loop)
            # A machine too busy to keep three real-time processes on time shows in the tap's
            # counters (the reader ran short, or the capture source stepped a frame to hold its
            # fill): such a read is taken once more. Audio that differs in an undisturbed read fails.
            # At 44.1 kHz two taps read at once, each with a reader slot of its own.
            readers = 2 if rate == 44100 else 1
            for attempt in (1, 2):
                outs = ["tapped-%d-%d-%d.wav" % (rate, attempt, k) for k in range(readers)]
                running = [tap(out, rate) for out in outs]
                if rate == 48000 and attempt == 1:
                    # A second engine of the same name, while the first streams into the tap.
                    time.sleep(0.5)
                    code, stdout, stderr = wine_checks.run(command, 60, env=env)
                    check(code == 0, "a second Lunthe.exe of the same name exits 0 (got %d)" % code)
                    check('another virtual cable engine named "%s" is already running; exiting' % name in stdout + stderr,
                          "the second says why it gives way")
                results = [wine_checks.finish(reader, 60) for reader in running]
                disturbed = []
                for code, stdout, _ in results:
                    print(stdout.strip())
                    counters = re.search(r"underruns (\d+) skipped (\d+) corrected (\d+)", stdout)
                    if code == 0 and counters is not None and any(int(n) for n in counters.groups()):
                        disturbed.append(counters.group(0))
                if disturbed and attempt == 1:
                    print("the read at %d Hz was disturbed (%s): once more" % (rate, "; ".join(disturbed)))
                    continue
                break
            for out, (code, stdout, stderr) in zip(outs, results):
                what = "bridge-tap.exe at %d Hz%s" % (rate, "" if readers == 1 else " (%s)" % out)
                check(code == 0, "%s reads %s (exit %d) %s" % (what, section, code, stderr.strip()))
                check("from %s (%d Hz, 2 channels)" % (section, rate) in stdout, "%s: the section runs at %d Hz" % (what, rate))
                beat = re.search(r"engine heartbeat age up to (-?\d+) ms", stdout)
                check(beat is not None and 0 <= int(beat.group(1)) < 1000,
                      "%s: the engine's heartbeat stays alive (%s)" % (what, beat and beat.group(0)))
                if code != 0:
                    continue
                got_rate, got = read_frames(os.path.join(tmp, out))
                start, compared, bad = compare(played, got, rate)
                print("%s: audio from frame %s, %d frames compared after the fade, %d differ%s" %
                      (what, start, compared, len(bad), "" if not bad else " (first at %d)" % bad[0]))
                check(got_rate == rate and compared >= rate and not bad,
                      "%s: every frame after the start fade is the played one (a second at least)" % what)

        check(e2e.ask(control, "quit\n") == "ok quitting\n", "quit answers ok quitting")
        try:
            code = engine.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "Lunthe.exe ends with exit code 0 (got %r)" % code)
        check("shutting down" in engine_text(), "its log says shutting down")
        code, stdout, stderr = wine_checks.finish(tap("after-quit.wav", 48000), 60)
        check(code == 1 and section in stderr, "the section is gone after quit: " + stderr.strip())
        check(e2e.wait_for(lambda: "usb/ip ports:\n" in tool("show").stdout and "127.0.0.1:%d/" % port not in tool("show").stdout, 10),
              "the stand-in's attachment ended with the server")
        attached_port = None if "127.0.0.1:%d/" % port not in tool("show").stdout else attached_port
        # Wine's own server and services end a few seconds after its last program.
        wineserver = subprocess.run(["timeout", "30", "wineserver", "-w"],
                                    env=dict(env, WINEPREFIX=env["MORNELL_WINEPREFIX"]))
        check(wineserver.returncode == 0, "the prefix's Wine server ends by itself")
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if ("MORNELL_WINSTATE=" + state).encode() in f.read().split(b"\0"):
                        left.append(pid)
            except OSError:
                pass
        check(not left, "no process of this check is left (%s)" % " ".join(left))
    finally:
        if attached_port is not None:
            subprocess.run([usbip, "detach", "-p", attached_port], env=env, capture_output=True)
        if engine.poll() is None:
            engine.kill()
            engine.wait()
        if e2e.failures:
            print("---- Lunthe.exe ----")
            print(engine_text()[-4000:])
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failures" % len(e2e.failures))
    return 1 if e2e.failures else 0


if __name__ == "__main__":
    sys.exit(main())
