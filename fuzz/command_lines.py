#!/usr/bin/env python3
"""Bounded fuzzing of the command lines that the programs parse inline, run as processes.

The stand-ins (usbip.exe, schtasks.exe, devnode.exe, Corvel.exe, warmup.exe, taskkill.exe) and the
tools (winstate, eqtext, presetlib) get mutated argument lists: arguments dropped, repeated,
swapped, replaced by other words of the program, bytes inserted, changed or cut, long and
non-UTF-8 arguments. Each run starts from a fresh private Windows-state file in a folder of its
own, with a time limit. A program must end by itself with one of its exit codes, never by a
signal (a crash), never with a framework assertion and never hang. Nothing reaches the network: the client stand-in runs in a
network namespace of its own where one can be made, else its attach command is left out; the
scheduler stand-in is never asked to run a task.

Usage: command_lines.py BIN_DIR WINSTATE_TOOL EQTEXT PRESETLIB [ITERATIONS [SEED]]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

bin_dir, winstate_tool, eqtext, presetlib = map(os.path.abspath, sys.argv[1:5])
iterations = int(sys.argv[5]) if len(sys.argv) > 5 else 40
seed = int(sys.argv[6]) if len(sys.argv) > 6 else 20261217
limit_s = 20

# program: (path, seed argument lists, extra words, exit codes it may end with)
programs = {
    "usbip": (os.path.join(bin_dir, "usbip.exe"),
              [["-t", "1", "attach", "-r", "127.0.0.1", "-b", "1-1"], ["port"], ["detach", "-p", "00"],
               ["--tcp-port", "3240", "port"]],
              ["attach", "detach", "port", "-r", "--remote", "-b", "--busid", "-p", "--port", "-t", "-1", "99999"],
              {0, 1, 2}),
    "schtasks": (os.path.join(bin_dir, "schtasks.exe"),
                 [["/Create", "/TN", "MornellLogon", "/TR", '"C:\\Mornell\\Mornell.exe" --elevated-relaunch',
                   "/SC", "ONLOGON", "/RL", "HIGHEST", "/F"], ["/Query", "/TN", "MornellLogon"],
                  ["/Delete", "/TN", "MornellLogon", "/F"]],
                 ["/CREATE", "/QUERY", "/DELETE", "/TN", "/TR", "/SC", "/RL", "/F", "ONLOGON", "LIMITED", "/XML"],
                 {0, 1}),
    "devnode": (os.path.join(bin_dir, "devnode.exe"),
                [["remove", "ROOT\\USBIPWIN2", "ROOT"], ["install", "usbip2_ude.inf", "ROOT\\USBIPWIN2"]],
                ["remove", "install", "ROOT", "\\", "*"],
                {0, 1, 2, 3}),
    "corvel": (os.path.join(bin_dir, "Corvel.exe"),
               [["KELVRA校准通道", "48000", "24", "both"], ["Speakers", "44100", "16", "both"]],
               ["both", "0", "-1", "4294967296", "32", "8"],
               {0, 1, 2}),
    "warmup": (os.path.join(bin_dir, "warmup.exe"),
               [["KELVRA校准通道", "100"], ["Speakers", "0"]],
               ["0", "1", "-1", "abc"],
               {0, 1, 2}),
    "taskkill": (os.path.join(bin_dir, "taskkill.exe"),
                 [["/F", "/PID", "999999", "/FI", "IMAGENAME eq Lunthe.exe"], ["/F", "/IM", "Lunthe.exe"]],
                 ["/F", "/PID", "/IM", "/FI", "IMAGENAME eq ", "0", "-1"],
                 {0, 1, 128}),
    "winstate": (winstate_tool,
                 [["show", "--json"], ["add-endpoint", "{a}", "render", "--name", "X", "--format", "48000/24",
                                        "--shared", "48000/24,44100/16/2/float"],
                  ["set-format", "{spk}", "hex:FEFF0200"], ["set-default", "all", "{spk}"],
                  ["fault", "IAudioClient::Initialize:x", "0x88890008"], ["remove-endpoint", "{spk}"], ["init", "--force"]],
                 ["--file", "--json", "--state", "active", "unplugged", "capture", "hex:", "/", "0x", "clear", "play", "stop"],
                 {0, 1, 2}),
    "eqtext": (eqtext,
               [["parse", "in.txt"], ["write", "in.txt", "out.txt"], ["encode", "in.txt", "预设 1"],
                ["decode", "mornell:import?data=UHJlYW1wOiAtNiBkQg&title=x"]],
               ["parse", "write", "encode", "decode", "in.txt", "missing.txt", "mornell://import?data="],
               {0, 1, 2, 64}),
    "presetlib": (presetlib,
                  [["lib", "list"], ["lib", "create", "预设 1", "in.txt"], ["lib", "state", "预设 1"],
                   ["lib", "delete", "预设 1"], ["clean", "CON.txt"]],
                  ["list", "create", "delete", "state", "clean", "lib", "..", "NUL", "a/b"],
                  {0, 1, 64}),
}

pieces = ["", " ", "\t", "\"", "'", "\\", "..", "校准", "\U0001F600", "%", "=", "\xff", "0", "-", "--", "/"]


def mutate(rng, args, words):
    args = list(args)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(8)
        i = rng.randrange(len(args) + 1)
        if op == 0 and args:
            del args[min(i, len(args) - 1)]
        elif op == 1 and args:
            args.insert(i, args[rng.randrange(len(args))])
        elif op == 2:
            args.insert(i, rng.choice(words))
        elif op == 3 and args:
            j = rng.randrange(len(args))
            a = args[j]
            k = rng.randrange(len(a) + 1)
            args[j] = a[:k] + rng.choice(pieces) + a[k + rng.randrange(3):]
        elif op == 4 and args:
            j = rng.randrange(len(args))
            args[j] = (args[j] * rng.choice([2, 50, 500]))[:8000]
        elif op == 5 and len(args) > 1:
            j, k = rng.randrange(len(args)), rng.randrange(len(args))
            args[j], args[k] = args[k], args[j]
        elif op == 6:
            args.insert(i, "".join(chr(rng.randrange(1, 0x3000)) for _ in range(rng.randrange(1, 12))))
        elif args:
            args = args[:i]
    return args


def to_bytes(arg):
    # Lone surrogates and the like go through as raw bytes: what a caller may really pass.
    return arg.encode("utf-8", "surrogateescape") if "\xff" not in arg else arg.replace("\xff", "").encode() + b"\xff"


def main():
    rng = random.Random(seed)
    isolated = shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-n", "true"], capture_output=True).returncode == 0
    failures = []
    with tempfile.TemporaryDirectory() as root:
        template = os.path.join(root, "state.json")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        setup = [["init"], ["add-endpoint", "{spk}", "render", "--name", "Speakers (X)", "--format", "48000/24"],
                 ["add-endpoint", "{kel}", "render", "--name", "KELVRA校准通道 (TESK Audio)", "--format", "44100/16"]]
        for step in setup:
            subprocess.run([winstate_tool, "--file", template, *step], check=True, capture_output=True, env=env)
        with open(os.path.join(root, "in.txt"), "w") as f:
            f.write("Preamp: -6 dB\nFilter 1: ON PK Fc 100 Hz Gain 3 dB Q 1.41\n")

        runs = 0
        for name, (path, seeds, words, codes) in programs.items():
            words = words + [w for s in seeds for w in s]
            for n in range(iterations):
                args = mutate(rng, rng.choice(seeds), words)
                if name == "usbip" and not isolated and any("attach" in a for a in args):
                    continue
                if name == "schtasks" and any("/run" in a.lower() for a in args):
                    continue
                work = os.path.join(root, f"{name}-{n}")
                os.mkdir(work)
                shutil.copy(template, os.path.join(work, "state.json"))
                shutil.copy(os.path.join(root, "in.txt"), work)
                run_env = dict(env, MORNELL_WINSTATE=os.path.join(work, "state.json"), HOME=work, APPDATA=work)
                command = [path, *map(to_bytes, args)]
                if name == "usbip" and isolated:
                    command = ["unshare", "-n", *command]
                try:
                    done = subprocess.run(command, cwd=work, env=run_env, capture_output=True, timeout=limit_s)
                    # A framework assertion is a misuse of the framework, a fault even where it only logs.
                    if done.returncode < 0 or done.returncode not in codes or b"Assertion failure" in done.stderr:
                        failures.append(f"{name} {args!r}: exit {done.returncode}\n{done.stderr.decode(errors='replace')[-400:]}")
                except subprocess.TimeoutExpired:
                    failures.append(f"{name} {args!r}: no end within {limit_s} s")
                shutil.rmtree(work, ignore_errors=True)
                runs += 1
        print(f"{runs} runs of {len(programs)} programs (seed {seed}, client isolated: {isolated})")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


sys.exit(main())
