#!/usr/bin/env python3
"""Capscope.exe under Wine lists Wine's own endpoints and answers as the Linux backend does.

Wine's ALSA driver is given one null device (render "Out: default", capture "In: default",
48 kHz float) or none at all through ALSA_CONFIG_PATH, with PulseAudio out of reach. The Linux
Capscope reads a Windows-state file holding the same two endpoints (or no file: a machine with
nothing). For every case the exit code is the expected one on both, and so is the output.

  capscope_wine.py --with-wine WITH_WINE --capscope CAPSCOPE_EXE --linux-build DIR --helpers DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

RATES = (44100, 48000, 88200, 96000, 176400, 192000)
EVERY_FORMAT = ",".join("%d/%d" % (rate, bits) for bits in (16, 24, 32) for rate in RATES)

# (Wine's ALSA devices, arguments, exit code)
CASES = [
    ("null", [], 0),
    ("null", ["Out: default"], 0),
    ("null", ["In:"], 0),
    ("null", ["default"], 0),
    ("null", ["out: default"], 2),  # names match case-sensitively
    ("null", ["nobody"], 2),
    ("null", ["--matrix"], 0),
    ("null", ["In: default", "--matrix"], 0),
    ("none", [], 2),
    ("none", ["--matrix"], 2),
]


def main():
    ap = argparse.ArgumentParser()
    for option in ("--with-wine", "--capscope", "--linux-build", "--helpers"):
        ap.add_argument(option, required=True)
    args = ap.parse_args()
    sys.path[:0] = [args.helpers, os.path.dirname(os.path.abspath(args.with_wine))]
    import end_to_end as e2e
    import wine_checks

    code, programs = wine_checks.ready(args.with_wine, args.linux_build, "probe/Capscope", "os/winstate/winstate")
    if code != 0:
        return code
    linux, winstate = programs

    tmp = tempfile.mkdtemp(prefix="capscope-wine-")
    try:
        configs = {"null": os.path.join(tmp, "null.conf"), "none": os.path.join(tmp, "none.conf")}
        with open(configs["null"], "w") as f:
            f.write("pcm.!default { type null }\n")
        open(configs["none"], "w").close()
        states = {"null": os.path.join(tmp, "state.json"), "none": os.path.join(tmp, "absent.json")}
        env = dict(os.environ, MORNELL_WINSTATE=states["null"])
        for command in (["init"],
                        ["add-endpoint", "{0.0.0.00000000}.{1}", "render", "--name", "Out: default", "--format",
                         "48000/32/2/float", "--shared", EVERY_FORMAT, "--exclusive", EVERY_FORMAT],
                        ["add-endpoint", "{0.0.1.00000000}.{2}", "capture", "--name", "In: default", "--format",
                         "48000/32/2/float", "--shared", EVERY_FORMAT, "--exclusive", EVERY_FORMAT]):
            subprocess.run([winstate, *command], env=env, check=True)

        for devices, words, code in CASES:
            wine_env = dict(os.environ, ALSA_CONFIG_PATH=configs[devices], PULSE_SERVER="unix:" + os.path.join(tmp, "none"))
            wine_code, wine_out, _ = wine_checks.run([args.with_wine, args.capscope, *words], 60, env=wine_env)
            on_linux = subprocess.run([linux, *words], env=dict(os.environ, MORNELL_WINSTATE=states[devices]),
                                      capture_output=True, text=True, timeout=60)
            what = "%s device, Capscope %s" % (devices, " ".join(words) or "(no arguments)")
            e2e.check(wine_code == code and on_linux.returncode == code,
                      "%s: exit %d under Wine, %d on Linux, %d expected" % (what, wine_code, on_linux.returncode, code))
            if not e2e.check(wine_out == on_linux.stdout, what + ": the same output"):
                print("---- under Wine ----\n%s---- on Linux ----\n%s" % (wine_out, on_linux.stdout))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failures" % len(e2e.failures))
    return 1 if e2e.failures else 0


if __name__ == "__main__":
    sys.exit(main())
