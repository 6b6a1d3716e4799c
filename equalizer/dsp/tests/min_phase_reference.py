#!/usr/bin/python3
"""Reference minimum-phase FIR designs by the textbook real-cepstrum method, in double precision.

Usage: min_phase_reference.py CASES.json
CASES.json holds a list of {"fs", "bands": [{"type", "freq", "gain", "q", "bypass"}, ...]}.
For each case the summed magnitude of the bands that are not bypassed (cookbook sections, see
cookbook_reference.py) is sampled at k * fs / 4096 (at least 1 Hz) for k = 0 .. 2048, levels at or
below -100 dB are taken as -120 dB, and the minimum-phase response is the exponential of the
causally folded real cepstrum of the log magnitude. The last 128 taps are faded out with a raised
cosine and the final tap is zero. Prints a JSON list with, per case, the 4096 taps and the target
level in dB at each of the 2049 bins.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cookbook_reference import cookbook  # noqa: E402

N = 4096
FADE = 128


def summed_db(bands, freqs, fs):
    total = np.zeros(len(freqs))
    z_inv = np.exp(-2j * np.pi * freqs / fs)
    for band in bands:
        if band["bypass"]:
            continue
        b, a = cookbook(band["type"], band["freq"], band["gain"], band["q"], fs)
        h = np.polyval(b[::-1], z_inv) / np.polyval(a[::-1], z_inv)
        with np.errstate(divide="ignore"):
            total += np.maximum(20.0 * np.log10(np.abs(h)), -300.0)
    return total


def minimum_phase(bands, fs):
    bins = np.arange(N // 2 + 1)
    freqs = np.maximum(bins * fs / N, 1.0)
    target_db = summed_db(bands, freqs, fs)
    magnitude = np.where(target_db > -100.0, 10.0 ** (target_db / 20.0), 0.0)
    log_half = np.log(np.maximum(magnitude, 1e-6))
    log_full = np.concatenate([log_half, log_half[-2:0:-1]])

    cepstrum = np.fft.ifft(log_full).real
    folded = np.zeros(N)
    folded[0] = cepstrum[0]
    folded[1:N // 2] = 2.0 * cepstrum[1:N // 2]
    folded[N // 2] = cepstrum[N // 2]

    taps = np.fft.ifft(np.exp(np.fft.fft(folded))).real
    i = np.arange(FADE)
    taps[N - FADE + i] *= 0.5 * np.cos((i + 1) * np.pi / FADE) + 0.5
    taps[-1] = 0.0
    return taps, np.where(target_db > -100.0, target_db, -120.0)


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        cases = json.load(handle)

    results = []
    for case in cases:
        taps, target_db = minimum_phase(case["bands"], float(case["fs"]))
        results.append({"taps": taps.tolist(), "targetDb": target_db.tolist()})

    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
