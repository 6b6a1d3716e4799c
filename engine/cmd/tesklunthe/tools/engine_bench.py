#!/usr/bin/env python3
"""What the whole engine costs while a client streams into its cables.

Starts Lunthe with the equalizer's kind of command line (bridge mode, playback role, a fixed
48000 Hz) on ports the system picks, attaches each cable with the usbip.exe stand-in over loopback TCP and
has it play a tone into every cable, waits for the streams to settle, then reads the engine's
CPU time (utime + stime of /proc/PID/stat) and its context switches (voluntary + involuntary,
summed over the threads in /proc/PID/task/*/status) over the measuring window. Every figure is
printed with the load average, since the machine may be shared; CPU time and switches count only
this process, so they are steadier than wall time.

    engine_bench.py --lunthe PATH --standins DIR --winstate PATH [--cables 1,4] [--seconds 30] [--runs 3]

At the end a table gives min-median-max per cable count beside the figures measured before the
connection and pacer rework (CPU in % of one core, wake-ups per second per cable), and where they
go: the median CPU and wake-ups per second of each kind of thread (by its name). The client's
transfers are the stand-in's (3 in flight of 6 packets; USBIP_STANDIN_PACKETS and
USBIP_STANDIN_TRANSFERS change them).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from standin_machine import private_machine, wait_for_ports  # noqa: E402

# Measured before the rework (per connection a reading, a completion and a writer thread, the
# listener's thread woken by every record, a pacer task waking every 1 ms), 3 runs of 30 s on
# the shared 8-core machine, with the load average during the runs.
BEFORE = {
    1: {"cpu": (2.77, 3.03, 3.17), "wakeups": (1918, 1988, 2008), "load": (5.6, 5.7, 6.2)},
    4: {"cpu": (7.23, 7.93, 9.30), "wakeups": (1214, 1217, 1233), "load": (5.9, 7.2, 13.3)},
}
GOAL = {1: 1.0, 4: 2.5}
GOAL_WAKEUPS = 300


def clock_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def thread_counts(pid):
    """Per thread: (name, utime + stime in clock ticks, context switches)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
            fields = stat.rsplit(")", 1)[1].split()
            switched = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switched += int(line.split()[1])
            out[tid] = (stat[stat.index("(") + 1:stat.rindex(")")], int(fields[11]) + int(fields[12]), switched)
        except OSError:
            pass  # a thread that ended meanwhile
    return out


def by_thread_name(before, after, wall):
    """CPU (% of a core) and wake-ups per second of each thread name over the window."""
    hz = os.sysconf("SC_CLK_TCK")
    names = {}
    for tid, (name, ticks, switched) in after.items():
        _, ticks0, switched0 = before.get(tid, (name, 0, 0))
        n = names.setdefault(name, {"threads": 0, "cpu": 0.0, "wakeups": 0.0})
        n["threads"] += 1
        n["cpu"] += 100.0 * (ticks - ticks0) / hz / wall
        n["wakeups"] += (switched - switched0) / wall
    return names


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def one_run(args, cables):
    tmp, env = private_machine("lunthe-bench-", args.standins)
    for name in ("TESK_STATS", "TESK_ISO_STATS", "TESK_URBLOG", "TESK_PLAYBACK_NO_PACING"):
        env.pop(name, None)
    subprocess.run([args.winstate, "init"], env=env, check=True)
    log = open(os.path.join(tmp, "engine.out"), "w")
    engine = subprocess.Popen([args.lunthe, "-name", "Bench", "-cables", str(cables), "-role", "playback",
                               "-bit", "24", "-fixed-rate", "48000", "-bridge", "-section-prefix",
                               "Bench%d" % os.getpid(), "-listen", "127.0.0.1:0", "-warmup=false"],
                              env=env, stdout=log, stderr=subprocess.STDOUT)
    ports = []
    try:
        listening = wait_for_ports(os.path.join(tmp, "local", "Dravik", "VirtualChannel"), "Bench", engine, 20)
        if listening is None:
            raise RuntimeError("the engine did not listen")
        port = listening[0]
        for k in range(1, cables + 1):
            r = subprocess.run(["usbip.exe", "-t", str(port), "attach", "-r", "127.0.0.1", "-b", "1-%d" % k],
                               env=env, capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError("attach 1-%d: %s" % (k, r.stderr.strip()))
            ports.append(r.stdout.split()[-1])
        shown = json.loads(subprocess.run([args.winstate, "show", "--json"], env=env, capture_output=True,
                                          text=True, check=True).stdout)
        names = [e["friendlyName"] for e in shown.get("endpoints", []) if e.get("flow") == "render"]
        if len(names) != cables:
            raise RuntimeError("expected %d render endpoints, found %s" % (cables, names))
        for n in names:
            subprocess.run([args.winstate, "play", n, "tone:1000,2000"], env=env, check=True)
        time.sleep(args.settle)
        load0, ticks0, th0, t0 = load_average(), clock_ticks(engine.pid), thread_counts(engine.pid), time.monotonic()
        time.sleep(args.seconds)
        ticks1, th1, t1, load1 = clock_ticks(engine.pid), thread_counts(engine.pid), time.monotonic(), load_average()
        sw0, sw1 = sum(c[2] for c in th0.values()), sum(c[2] for c in th1.values())
        if engine.poll() is not None:
            raise RuntimeError("the engine ended during the run")
        hz = os.sysconf("SC_CLK_TCK")
        wall = t1 - t0
        return {
            "cpu": 100.0 * (ticks1 - ticks0) / hz / wall,
            "wakeups": (sw1 - sw0) / wall / cables,
            "load": (load0 + load1) / 2,
            "threads": by_thread_name(th0, th1, wall),
        }
    finally:
        for p in ports:
            subprocess.run(["usbip.exe", "detach", "-p", p], env=env, capture_output=True)
        engine.terminate()
        try:
            engine.wait(10)
        except subprocess.TimeoutExpired:
            engine.kill()
            engine.wait()
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)


def spread(values):
    return (min(values), statistics.median(values), max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lunthe", required=True)
    ap.add_argument("--standins", required=True, help="folder of the stand-in programs (usbip.exe)")
    ap.add_argument("--winstate", required=True)
    ap.add_argument("--cables", default="1,4")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--settle", type=float, default=3)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    results = {}
    for cables in [int(c) for c in args.cables.split(",")]:
        runs = []
        for i in range(args.runs):
            r = one_run(args, cables)
            print("%d cable(s) run %d: %.2f %% of a core, %.0f wake-ups/s per cable, load %.1f"
                  % (cables, i + 1, r["cpu"], r["wakeups"], r["load"]), flush=True)
            runs.append(r)
        results[cables] = runs

    print()
    print("%-7s %-17s %-17s %-17s %-17s %-14s %s" % ("cables", "CPU % before", "CPU % now", "wake-ups before",
                                                     "wake-ups now", "load before", "load now"))
    fmt3 = lambda t, f: "-".join(f % v for v in t)
    for cables, runs in results.items():
        cpu = spread([r["cpu"] for r in runs])
        wake = spread([r["wakeups"] for r in runs])
        load = spread([r["load"] for r in runs])
        before = BEFORE.get(cables)
        print("%-7d %-17s %-17s %-17s %-17s %-14s %s" % (
            cables, fmt3(before["cpu"], "%.2f") if before else "-", fmt3(cpu, "%.2f"),
            fmt3(before["wakeups"], "%.0f") if before else "-", fmt3(wake, "%.0f"),
            fmt3(before["load"], "%.1f") if before else "-", fmt3(load, "%.1f")))
        if cables in GOAL:
            print("        goal: <= %.1f %% of a core, <= %d wake-ups/s per cable" % (GOAL[cables], GOAL_WAKEUPS))

    for cables, runs in results.items():
        print()
        print("%d cable(s), by thread (medians of the runs; wake-ups per second of all threads of that name)" % cables)
        print("  %-16s %-8s %-8s %s" % ("thread", "threads", "CPU %", "wake-ups/s"))
        names = sorted({n for r in runs for n in r["threads"]},
                       key=lambda n: -statistics.median(r["threads"].get(n, {"cpu": 0})["cpu"] for r in runs))
        for n in names:
            got = [r["threads"][n] for r in runs if n in r["threads"]]
            print("  %-16s %-8d %-8.2f %.0f" % (n, max(g["threads"] for g in got),
                                               statistics.median(g["cpu"] for g in got),
                                               statistics.median(g["wakeups"] for g in got)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
