#!/usr/bin/env python3
"""The engine end to end, the way the equalizer runs it, on the Linux stand-ins.

In a temporary folder (LOCALAPPDATA, the Windows-state file, the lock folder, the system folder
with the stand-ins, an installation folder with Lunthe, Capscope and warmup beside each other):
starts Lunthe with the equalizer's command line on ports the system picks (read back from the
engine's ports record) and follows its housekeeping after
the attach (logon task, node and endpoint waits, the elevated effects task), has the usbip.exe
stand-in play two tones into the cable, reads the bridge section from its byte table (helpers of
the bridge tests' reader), forces a rate over the control port, edits the endpoint's format in the
state file while it plays (the client restarts at the new rate) and while it is idle (the engine's
watcher reads it through Capscope and forces the device), starts a duplicate engine of the same
name and one of another name on the same port, and quits. Then a second engine with the warm-up.
Exit status 0 when every check holds.
"""
import argparse
import fcntl
import json
import mmap
import os
import shutil
import socket
import struct
import subprocess
import sys
import time

from standin_machine import private_machine, wait_for_ports

CHANNEL = "KELVRA校准通道"
RENDER_ID = "{0.0.0.00000000}.{5ca1ab1e-0000-4000-8000-000000000001}"
RENDER_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render"
EFFECTS_SWITCH = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def engine_version():
    """The engine's release number, from the one file VERSION at the top of the repository."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir, os.pardir, "VERSION")
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, _, number = line.strip().partition(" ")
            if name == "Lunthe":
                return number
    sys.exit("%s has no line \"Lunthe MAJOR.MINOR.PATCH\"" % path)


def fnv1a(text):
    h = 0x811C9DC5
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def ask(port, line, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(line.encode())
        reply = b""
        while not reply.endswith(b"\n"):
            got = s.recv(256)
            if not got:
                break
            reply += got
        return reply.decode()


def wait_for(predicate, seconds, step=0.02):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Section:
    """The bridge section's header and in ring, read as the equalizer's reader reads them."""

    def __init__(self, br, name):
        self.br = br
        self.fd = os.open(br.shm_path(name), os.O_RDONLY)
        fcntl.flock(self.fd, fcntl.LOCK_SH)
        self.mm = mmap.mmap(self.fd, os.fstat(self.fd).st_size, prot=mmap.PROT_READ)

    def u32(self, at):
        return struct.unpack_from("<I", self.mm, at)[0]

    def u64(self, at):
        return struct.unpack_from("<Q", self.mm, at)[0]

    rate = property(lambda self: self.u32(8))
    frame = property(lambda self: self.u32(20))
    in_cap = property(lambda self: self.u32(24))
    in_off = property(lambda self: self.u32(32))
    heartbeat = property(lambda self: self.u64(64))
    write_pos = property(lambda self: self.u64(128))
    cable = property(lambda self: bytes(self.mm[72:128]).rstrip(b"\0").decode("utf-8", "replace"))

    def newest(self, frames):
        frame, cap, off = self.frame, self.in_cap, self.in_off
        w = self.write_pos // frame * frame
        raw = bytearray(frames * frame)
        for i in range(frames * frame):
            raw[i] = self.mm[off + (w - frames * frame + i) % cap]
        left = [self.br.s24(raw, f * frame) for f in range(frames)]
        right = [self.br.s24(raw, f * frame + 3) for f in range(frames)]
        return left, right

    def close(self):
        self.mm.close()
        os.close(self.fd)


def flowing(section):
    """Audio arrives in the section's in ring."""
    w = section.write_pos
    time.sleep(0.2)
    return section.write_pos > w


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lunthe", required=True)
    ap.add_argument("--winstate", required=True)
    ap.add_argument("--standins", required=True, help="folder of the stand-in programs (usbip.exe)")
    ap.add_argument("--reader", required=True, help="folder of the bridge tests' reader")
    ap.add_argument("--capscope", required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.reader)
    import bridge_reader as br

    tmp, env = private_machine("lunthe-e2e-", args.standins, lambda t: {"ProgramFiles": os.path.join(t, "pf")})
    env.pop("TESK_STATS", None)
    env.pop("TESK_RERATE_REBUILD", None)
    # The installation: the engine with Capscope and warmup beside it. The engine looks for them
    # beside its own path, which the system reports with links resolved, so the engine is a copy.
    # The system folder holds the schtasks.exe stand-in.
    install = os.path.join(tmp, "engine")
    os.mkdir(install)
    engine_exe = os.path.join(install, "Lunthe")
    shutil.copy2(args.lunthe, engine_exe)
    os.symlink(os.path.abspath(args.capscope), os.path.join(install, "Capscope.exe"))
    for sibling in ("warmup.exe", "Corvel.exe"):
        os.symlink(os.path.join(os.path.abspath(args.standins), sibling), os.path.join(install, sibling))
    os.symlink(os.path.abspath(args.standins), os.path.join(tmp, "System32"))
    env["SystemRoot"] = tmp
    data = os.path.join(tmp, "local", "Dravik", "VirtualChannel")
    log_path = os.path.join(data, "lunthe.log")
    prefix = "E2e%d" % os.getpid()
    port = control = None  # the system picks them; the engine records them
    port2 = None
    warm_log = None
    second = None

    def state():
        return subprocess.run([args.winstate, "show"], env=env, capture_output=True, text=True).stdout

    def state_json():
        shown = subprocess.run([args.winstate, "show", "--json"], env=env, capture_output=True, text=True).stdout
        try:
            return json.loads(shown)
        except ValueError:
            return {}

    def effects_switch():
        for key in state_json().get("registry", []):
            if key["path"].endswith("\\FxProperties"):
                for value in key.get("values", []):
                    if value["name"] == EFFECTS_SWITCH:
                        return value["hex"]
        return None

    def read_text(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_text():
        return read_text(log_path)

    command = [engine_exe, "-name", CHANNEL, "-cables", "1", "-role", "playback", "-terminal", "line", "-bit", "24",
               "-pid-base", "23041", "-rates", "44100,48000,88200,96000,176400,192000", "-bridge",
               "-section-prefix", prefix, "-listen", "127.0.0.1:0", "-attach", "-bridge-ms", "250",
               "-buffer-ms", "250", "-warmup=false"]
    subprocess.run([args.winstate, "init"], env=env, check=True)
    # What Windows and an administrator left: the endpoint's registry keys with its enhancements
    # on, and the elevated task that turns them off (-register-fix-task).
    endpoint_key = RENDER_KEY + "\\" + RENDER_ID.split(".")[-1]
    seed = {
        "version": 1,
        "registry": [
            {"path": RENDER_KEY, "adminOnly": True, "values": []},
            {"path": endpoint_key + "\\Properties", "values": [
                {"name": "{b3f8fa53-0004-438e-9003-51a46e139bfc},6", "type": "REG_SZ",
                 "hex": (CHANNEL.encode("utf-16-le") + b"\0\0").hex()}]},
            {"path": endpoint_key + "\\FxProperties", "values": [
                {"name": EFFECTS_SWITCH, "type": "REG_DWORD", "hex": "00000000"}]},
        ],
        "tasks": [{"name": "Mornell Disable Channel Effects", "trigger": "ONLOGON", "runLevel": "highest",
                   "program": engine_exe, "arguments": "-fix-effects -name %s" % CHANNEL}],
    }
    with open(os.path.join(tmp, "seed.json"), "w", encoding="utf-8") as f:
        json.dump(seed, f, ensure_ascii=False)
    subprocess.run([args.winstate, "load", os.path.join(tmp, "seed.json")], env=env, check=True)
    out = open(os.path.join(tmp, "engine.out"), "w")
    engine = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT)
    section = None
    try:
        ports = wait_for_ports(data, CHANNEL, engine)
        if not check(ports is not None, "the engine records the ports the system gave it"):
            return 1
        port, control = ports
        # Start-up: the log tells the story.
        attached = wait_for(lambda: "attached 1 device(s)" in log_text(), 30)
        text = log_text()
        check(attached, "the cable is attached")
        for line in ["=" * 60 + "\n", "Dravik Virtual Cable Engine %s (linux/" % engine_version(),
                     "Log: " + os.path.join(data, "lunthe.log"),
                     "follow-rate mode: -rates 44100,48000,88200,96000,176400,192000", "control port listening on 127.0.0.1:%d" % control,
                     "USB/IP server listening on 127.0.0.1:%d" % port,
                     "listening on system-chosen ports: USB/IP %d, control %d" % (port, control),
                     'cable 1-1 ready: "%s", 44100 Hz..192000 Hz, 24 bit, 2 ch, high speed' % CHANNEL,
                     'bridge cable 1: "%s" section=Local\\%s1' % (CHANNEL, prefix),
                     "bridge manifest: " + os.path.join(data, "bridge.json"),
                     "usbip.exe -t %d attach -r 127.0.0.1 -b 1-1" % port]:
            check(line in text, "log: " + line)
        check(text.index("USB/IP server listening") < text.index("cable 1-1 ready"),
              "the listen port is taken before the cable is built")
        check("port 1: 127.0.0.1:%d/1-1 1209:5a01" % port in state(), "the state file shows the attached port")
        # The watcher starts once the first bring-up, housekeeping included, has returned.
        watcher = 'endpoint watcher running: probe="%s" base="%s"' % (os.path.join(install, "Capscope.exe"), CHANNEL)
        check(wait_for(lambda: watcher in log_text(), 10), "log: the endpoint watcher runs with Capscope beside the engine")

        # The housekeeping after the attach, in its order; the logon task and the effects check
        # run as tasks of their own beside the waits.
        asking = 'enhancements are still on for "%s"; asking the elevated task' % CHANNEL
        steps = ["attached 1 device(s)", "cable device nodes are back (1)", "audio endpoints are ready (1)", asking]
        wait_for(lambda: asking in log_text() and "persist task registered" in log_text(), 10)
        text = log_text()
        at = [text.find(step) for step in steps]
        check(min(at) >= 0 and at == sorted(at), "housekeeping in order: " + " < ".join(steps))
        check('persist task registered for "Mornell Virtual Channel": %s %s' % (engine_exe, " ".join(command[1:])) in text,
              "log: the logon task is registered")
        logon = [t for t in state_json().get("tasks", []) if t["name"] == "Mornell Virtual Channel"]
        check(len(logon) == 1 and logon[0]["trigger"] == "ONLOGON" and logon[0]["program"] == engine_exe
              and logon[0]["arguments"] == " ".join(command[1:]),
              "the schtasks state holds the logon task that starts this engine with its arguments")
        check(wait_for(lambda: effects_switch() == "01000000", 10, step=0.1),
              "the elevated task turned the endpoint's enhancements off")

        # Two tones through the client stand-in arrive in the section's in ring.
        r = subprocess.run([args.winstate, "play", "Speakers (%s)" % CHANNEL, "tone:1000,2000"], env=env)
        check(r.returncode == 0, "winstate play")
        section = Section(br, "Local\\%s1" % prefix)
        check(section.cable == CHANNEL, "the section carries the cable's name")
        check(section.rate == 48000, "the section starts at 48000 Hz")
        wait_for(lambda: section.write_pos > 48000 * 6, 5)
        time.sleep(0.5)
        # The client stand-in paces by the wall clock; on a machine starved of CPU it can fall
        # behind for a while, so up to three windows are measured. Never more than the rate.
        rates = []
        for _ in range(3):
            w1, t1 = section.write_pos, time.monotonic()
            time.sleep(2.0)
            w2, t2 = section.write_pos, time.monotonic()
            rates.append((w2 - w1) / (t2 - t1) / section.frame)
            print("in ring: %.0f frames/s" % rates[-1])
            if abs(rates[-1] - 48000) < 0.03 * 48000:
                break
        check(any(abs(r - 48000) < 0.03 * 48000 for r in rates) and max(rates) < 1.03 * 48000,
              "48000 frames per second arrive")
        age = (time.time_ns() - section.heartbeat) / 1e6
        print("heartbeat age %.1f ms" % age)
        check(-5 < age < 400, "heartbeat younger than 400 ms")
        beats = []
        until = time.monotonic() + 1.3
        while time.monotonic() < until:
            b = section.heartbeat
            if not beats or beats[-1] != b:
                beats.append(b)
            time.sleep(0.005)
        steps = sorted((b - a) / 1e6 for a, b in zip(beats, beats[1:]))
        print("heartbeat steps (ms): " + " ".join("%.0f" % s for s in steps))
        check(len(steps) >= 4 and 150 < steps[len(steps) // 2] < 250, "the heartbeat advances about every 200 ms")
        left, right = section.newest(4800)
        fl, fr = br.zero_crossing_hz(left, 48000), br.zero_crossing_hz(right, 48000)
        print("tones: left %.1f Hz, right %.1f Hz" % (fl, fr))
        check(abs(fl - 1000) < 20 and abs(fr - 2000) < 40, "1000 Hz left, 2000 Hz right")

        # force-rate over the control port: the section's rate follows within 100 ms.
        started = time.monotonic()
        reply = ask(control, "force-rate 44100\n")
        check(reply == "ok 44100 scheduled\n", "force-rate reply: " + reply.strip())
        took = wait_for(lambda: section.rate == 44100 and time.monotonic(), 2, step=0.001)
        ms = (took - started) * 1000 if took else float("inf")
        print("section rate 44100 after %.1f ms" % ms)
        check(took and ms < 100, "force-rate 44100 reaches the section within 100 ms")
        check(wait_for(lambda: "force-rate 44100: applied to 1 of 1 devices" in log_text(), 2), "force-rate logged")

        # Windows' sound settings move the endpoint to 96 kHz: the client restarts at that rate
        # and the engine publishes it.
        r = subprocess.run([args.winstate, "set-format", RENDER_ID, "96000/24"], env=env)
        check(r.returncode == 0, "winstate set-format")
        check(wait_for(lambda: section.rate == 96000, 8), "an edited endpoint format reaches the section (96000 Hz)")
        time.sleep(1.0)
        left, right = section.newest(9600)
        fl, fr = br.zero_crossing_hz(left, 96000), br.zero_crossing_hz(right, 96000)
        print("tones at 96 kHz: left %.1f Hz, right %.1f Hz" % (fl, fr))
        check(abs(fl - 1000) < 20 and abs(fr - 2000) < 40, "the tones keep their pitch at 96000 Hz")

        # Idle, the client leaves the device's rate alone: the engine's watcher reads the
        # endpoint's new format through Capscope and forces the device; the section follows.
        r = subprocess.run([args.winstate, "play", "Speakers (%s)" % CHANNEL, "stop"], env=env)
        check(r.returncode == 0, "winstate play stop")
        subprocess.run([args.winstate, "set-format", RENDER_ID, "88200/24"], env=env, check=True)
        forced = 'endpoint "%s" is at 88200 Hz; device forced from 96000 Hz to 88200 Hz' % CHANNEL
        check(wait_for(lambda: forced in log_text(), 8), "log: " + forced)
        check(wait_for(lambda: section.rate == 88200, 2), "the forced rate reaches the section (88200 Hz)")
        check(log_text().count(asking) == 1, "the effects check asked the task once and ended when they were off")
        subprocess.run([args.winstate, "play", "Speakers (%s)" % CHANNEL, "tone:1000,2000"], env=env, check=True)
        check(wait_for(lambda: flowing(section), 5), "the tones play again at 88200 Hz")

        # A duplicate with the same name: one line, exit 0, the first keeps serving.
        size_before = os.path.getsize(log_path)
        dup = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
        check(dup.returncode == 0, "a duplicate engine exits 0 (got %d)" % dup.returncode)
        check('another virtual cable engine named "%s" is already running; exiting' % CHANNEL in log_text(),
              "the duplicate logs the already-running line")
        check(not os.path.exists(log_path + ".1") and os.path.getsize(log_path) >= size_before,
              "the duplicate did not rotate the live log")
        # Another name on the live USB/IP port (its control port on one the system picks) gives up
        # there, the first port of the bring-up, before touching sections or ports.
        listen_at = command.index("-listen") + 1
        other_command = (command[:2] + ["Other"] + command[3:listen_at] + ["127.0.0.1:%d" % port, "-control-port", "0"]
                         + command[listen_at + 1:])
        other = subprocess.run(other_command, env=env, capture_output=True, text=True, timeout=60)
        check(other.returncode == 1 and "could not open USB/IP port 127.0.0.1:%d after retrying for 15s" % port in other.stderr,
              "an engine of another name on the live USB/IP port fails there")
        check(section.cable == CHANNEL and section.rate == 88200, "the live section header is untouched")
        check("port 1: 127.0.0.1:%d/1-1" % port in state(), "the live port stays attached")
        other_log = os.path.join(data, "lunthe-%08x.log" % fnv1a("Other"))
        check(os.path.exists(other_log) and "could not open USB/IP port" in open(other_log, encoding="utf-8").read(),
              "the other engine logs into a file of its own")
        w1 = section.write_pos
        time.sleep(0.3)
        check(section.write_pos > w1, "the first engine keeps streaming")
        check(ask(control, "hello\n") == "error unknown command\n", "the first engine's control port still answers")

        # quit: the reply, the own port detached, "shutting down", exit 0.
        check(ask(control, "quit\n") == "ok quitting\n", "quit answers ok quitting")
        try:
            code = engine.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "the engine exits 0 (got %r)" % code)
        text = log_text()
        check("shutting down" in text, "log: shutting down")
        tail = text[text.rfind("shutting down"):].splitlines()[1:]
        check(all("usbip" in l or "UNLINK" in l or "CTRL" in l or "session closed" in l or "URB" in l for l in tail),
              "after shutting down only the detach of the own port is logged")
        check("usb/ip ports:\n" in state() and "127.0.0.1:%d/" % port not in state(), "no attached port is left")

        # A second engine at a fixed rate and with the warm-up (the equalizer's runs without
        # either): Corvel pins the endpoint's format once the endpoints are there, and the
        # housekeeping ends with warmup.exe opening the new endpoint; no watcher runs.
        warm = [engine_exe, "-name", "Warm Cable", "-cables", "1", "-role", "playback", "-listen", "127.0.0.1:0",
                "-attach", "-fixed-rate", "44100"]
        warm_log = os.path.join(data, "lunthe-%08x.log" % fnv1a("Warm Cable"))
        second = subprocess.Popen(warm, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        ports2 = wait_for_ports(data, "Warm Cable", second)
        check(ports2 is not None, "the second engine records its ports")
        port2, control2 = ports2 if ports2 else (None, None)
        steps = ["attached 1 device(s)", "cable device nodes are back (1)", "audio endpoints are ready (1)",
                 "fixed-rate: endpoints pinned to 44100 Hz", 'warming up endpoints matching "Warm Cable"',
                 "warm-up complete on attempt 1"]
        wait_for(lambda: steps[-1] in read_text(warm_log), 30, step=0.05)
        text = read_text(warm_log)
        at = [text.find(step) for step in steps]
        print("warm-up engine: " + " < ".join("%s@%d" % (step, a) for step, a in zip(steps, at)))
        check(min(at) >= 0 and at == sorted(at), "the fixed-rate pin, then the warm-up end the housekeeping")
        check(control2 is not None and ask(control2, "quit\n") == "ok quitting\n", "the second engine quits")
        try:
            code = second.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "the second engine exits 0 (got %r)" % code)
        check("endpoint watcher" not in read_text(warm_log), "no endpoint watcher at a fixed rate")
    finally:
        if second is not None and second.poll() is None:
            second.kill()
            second.wait()
        if section is not None:
            section.close()
        if engine.poll() is None:
            engine.kill()
            engine.wait()
        out.close()
        if failures:
            print("---- engine log ----")
            print(log_text()[-6000:])
            if warm_log is not None and os.path.exists(warm_log):
                print("---- second engine's log ----")
                print(read_text(warm_log)[-3000:])
        for p in [q for q in (port, port2) if q is not None]:
            subprocess.run([args.lunthe, "-detach", "-listen", "127.0.0.1:%d" % p], env=env, capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
