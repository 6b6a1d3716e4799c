#!/usr/bin/python3
"""Reference second-order sections from the Audio EQ Cookbook formulas, evaluated with numpy.

Usage: cookbook_reference.py CASES.json
CASES.json holds a list of {"type", "freq", "gain", "q", "fs", "probes"}; type 0 peaking EQ,
1 low shelf, 2 high shelf, 3 low pass, 4 high pass. Prints a JSON list with, per case, the
coefficients [b0, b1, b2, a1, a2] divided by a0 and the magnitude in dB at each probe frequency.
"""
import json
import sys

import numpy as np


def cookbook(kind, f0, db_gain, q, fs):
    a_lin = 10.0 ** (db_gain / 40.0)
    w0 = 2.0 * np.pi * f0 / fs
    cos_w0, sin_w0 = np.cos(w0), np.sin(w0)
    alpha = sin_w0 / (2.0 * q)
    shelf = 2.0 * np.sqrt(a_lin) * alpha

    if kind == 0:
        b = [1 + alpha * a_lin, -2 * cos_w0, 1 - alpha * a_lin]
        a = [1 + alpha / a_lin, -2 * cos_w0, 1 - alpha / a_lin]
    elif kind == 1:
        b = [a_lin * ((a_lin + 1) - (a_lin - 1) * cos_w0 + shelf),
             2 * a_lin * ((a_lin - 1) - (a_lin + 1) * cos_w0),
             a_lin * ((a_lin + 1) - (a_lin - 1) * cos_w0 - shelf)]
        a = [(a_lin + 1) + (a_lin - 1) * cos_w0 + shelf,
             -2 * ((a_lin - 1) + (a_lin + 1) * cos_w0),
             (a_lin + 1) + (a_lin - 1) * cos_w0 - shelf]
    elif kind == 2:
        b = [a_lin * ((a_lin + 1) + (a_lin - 1) * cos_w0 + shelf),
             -2 * a_lin * ((a_lin - 1) + (a_lin + 1) * cos_w0),
             a_lin * ((a_lin + 1) + (a_lin - 1) * cos_w0 - shelf)]
        a = [(a_lin + 1) - (a_lin - 1) * cos_w0 + shelf,
             2 * ((a_lin - 1) - (a_lin + 1) * cos_w0),
             (a_lin + 1) - (a_lin - 1) * cos_w0 - shelf]
    elif kind == 3:
        b = [(1 - cos_w0) / 2, 1 - cos_w0, (1 - cos_w0) / 2]
        a = [1 + alpha, -2 * cos_w0, 1 - alpha]
    elif kind == 4:
        b = [(1 + cos_w0) / 2, -(1 + cos_w0), (1 + cos_w0) / 2]
        a = [1 + alpha, -2 * cos_w0, 1 - alpha]
    else:
        raise ValueError("unknown filter type %r" % kind)

    b = np.array(b) / a[0]
    a = np.array(a) / a[0]
    return b, a


def magnitude_db(b, a, freqs, fs):
    z_inv = np.exp(-2j * np.pi * np.asarray(freqs, dtype=float) / fs)
    h = np.polyval(b[::-1], z_inv) / np.polyval(a[::-1], z_inv)
    return 20.0 * np.log10(np.abs(h))


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        cases = json.load(handle)

    results = []
    for case in cases:
        b, a = cookbook(case["type"], case["freq"], case["gain"], case["q"], case["fs"])
        results.append({
            "coefficients": [b[0], b[1], b[2], a[1], a[2]],
            "magnitudesDb": magnitude_db(b, a, case["probes"], case["fs"]).tolist(),
        })

    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
