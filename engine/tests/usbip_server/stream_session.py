#!/usr/bin/python3
"""A host session against the USB/IP server, driven by the independent test client.

Imports a cable, reads its descriptors with control transfers, sets the sample rate,
streams a test tone as isochronous OUT transfers of 1 ms packets and unlinks a queued
capture transfer. Writes the bytes it streamed to OUT_DIR/sent.raw and a summary to
OUT_DIR/report.json; exits 1 when a check failed (each failure printed on its own line).

    stream_session.py --client-dir DIR --port P --out-dir DIR [--busid 1-1]
                      [--seconds 4] [--rate 48000] [--non-iso-packets N] [--max-ratio 1.05]
"""

import argparse
import json
import os
import sys
import time

PLAYBACK_INTERFACE = 1
CAPTURE_INTERFACE = 2
VENDOR = 0x1209


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client-dir", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--busid", default="1-1")
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--rate", type=int, default=48000)
    # number_of_packets of control requests: 0xffffffff (the protocol table) or 0 (its wire example).
    ap.add_argument("--non-iso-packets", type=int, default=0xFFFFFFFF)
    # A slow build (a sanitizer's) can only run late, never early: it may loosen the upper bound.
    ap.add_argument("--max-ratio", type=float, default=1.05)
    args = ap.parse_args()
    sys.path.insert(0, args.client_dir)
    import usbipclient as c

    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print(f"FAIL: {what}")

    report = {}
    with c.import_device("127.0.0.1", args.port, args.busid) as s:
        s.non_iso_packets = args.non_iso_packets
        dev = c.parse_device_descriptor(s.get_descriptor(1, 0, 18))
        check(dev["idVendor"] == VENDOR, f"idVendor 0x{dev['idVendor']:04x}")
        config = c.parse_configuration_descriptor(s.get_configuration_descriptor())
        product = s.get_string(dev["iProduct"])
        report["product"] = product

        alt = c.find_alternate(config, PLAYBACK_INTERFACE, 1)
        check(alt is not None and "format" in alt, "no playback alternate 1 with a format")
        fmt = alt["format"]
        check(args.rate in fmt["rates"], f"rate {args.rate} not among {fmt['rates']}")
        outs = [e for e in alt["endpoints"] if e["bEndpointAddress"] == 0x01 and e["bmAttributes"] & 3 == 1]
        check(len(outs) == 1, "no isochronous OUT endpoint 0x01")
        frame_bytes = fmt["bNrChannels"] * fmt["bSubframeSize"]
        exponent = max(outs[0]["bInterval"], 1) - 1
        packet_us = (125 if s.device["speed"] >= 3 else 1000) << exponent
        report.update(channels=fmt["bNrChannels"], sample_bytes=fmt["bSubframeSize"], packet_us=packet_us)

        s.set_configuration(config["bConfigurationValue"])
        s.set_interface(PLAYBACK_INTERFACE, 1)
        s.set_sample_rate(0x01, args.rate)
        check(s.get_sample_rate(0x01) == args.rate, "sample rate not taken")

        sent = bytearray()

        def source(start, n):
            pcm = c.tone_pcm(args.rate, fmt["bNrChannels"], fmt["bSubframeSize"], start, n)
            sent.extend(pcm)
            return pcm

        # Two transfers in flight: the host waits for completions, so their pace is its pace.
        stream = c.stream_out(s, 1, args.rate, frame_bytes, args.seconds, source,
                              packets_per_transfer=8, queue_depth=2, packet_us=packet_us)
        print(stream.summary())
        check(not stream.failures(), f"{len(stream.failures())} failed transfers")
        ratio = stream.wall_seconds / stream.audio_seconds
        check(0.97 <= ratio <= args.max_ratio, f"wall clock / audio time {ratio:.4f}")
        report.update(transfers=len(stream.transfers), audio_seconds=stream.audio_seconds,
                      wall_seconds=stream.wall_seconds, ratio=ratio,
                      max_lag_ms=max(stream.lags()) * 1e3, min_lag_ms=min(stream.lags()) * 1e3)
        s.set_interface(PLAYBACK_INTERFACE, 0)

        # A capture transfer of 200 ms is still queued when its unlink arrives: the unlink
        # answers -ECONNRESET and the transfer itself is never answered.
        cap = c.find_alternate(config, CAPTURE_INTERFACE, 1)
        check(cap is not None and "format" in cap, "no capture alternate 1 with a format")
        cap_rate = cap["format"]["rates"][0]
        capture_packet = cap_rate * packet_us // 1_000_000 * cap["format"]["bNrChannels"] * cap["format"]["bSubframeSize"]
        s.set_interface(CAPTURE_INTERFACE, 1)
        queued = s.submit_iso_in(2, [capture_packet] * 200)
        status = s.unlink(queued)
        check(status == -c.ECONNRESET, f"unlink of a queued transfer answered {status}")
        s.poll(0.4)
        check(queued not in s._rets, "the unlinked transfer was answered as well")
        check(queued in s.pending(), "the unlinked transfer is not left pending")
        # A transfer that completed: its unlink answers 0.
        done = s.submit_iso_in(2, [capture_packet] * 2)
        ret = s.wait_ret(done)
        check(ret.status == 0 and ret.actual_length == 2 * capture_packet,
              f"capture transfer status {ret.status} actual {ret.actual_length}")
        check(s.unlink(done) == 0, "unlink after the completion did not answer 0")
        s.set_interface(CAPTURE_INTERFACE, 0)

    with open(os.path.join(args.out_dir, "sent.raw"), "wb") as f:
        f.write(sent)
    report["sent_bytes"] = len(sent)
    report["failures"] = failures
    with open(os.path.join(args.out_dir, "report.json"), "w") as f:
        json.dump(report, f, indent=1, sort_keys=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
