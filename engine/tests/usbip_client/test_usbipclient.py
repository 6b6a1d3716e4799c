"""Self-tests of the USB/IP test client.

Expected bytes are written by hand from the published protocol tables (offsets
and field widths, big-endian), from the document's own wire example and from
the USB 2.0 / UAC1 setup packets, never produced by the client's encoders.
tshark and the Linux usbip tool, when present, decode the same bytes
independently. A small fake device on loopback exercises the sessions end to end.
"""

import os
import select
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import usbipclient as u


def needs_tool(tool, why):
    """Skips a test (or a test class) whose independent peer is missing, except under CI=true,
    where a lost install step must not switch the independent checks off silently: it fails."""
    def wrap(test):
        if shutil.which(tool):
            return test
        if os.environ.get("CI") == "true":
            if isinstance(test, type):
                def setUp(self):
                    self.fail(f"an independent peer is missing under CI=true: {why}")
                test.setUp = setUp
                return test

            def fail(self, *args, **kwargs):
                self.fail(f"an independent peer is missing under CI=true: {why}")
            fail.__name__ = test.__name__
            return fail
        return unittest.skip(why)(test)
    return wrap

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "usbipclient.py")


def h(text):
    return bytes.fromhex("".join(text.split()))


def be32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "big")


# ---------------------------------------------------------------- records by the document's offsets


def device_record(busid="1-1", path="/sys/devices/fake/1-1", busnum=1, devnum=2, speed=2,
                  vendor=0x1209, product=0x5A01, bcd=0x0100, config_value=1, num_interfaces=2):
    """The 312-byte device block, placed by the offsets of OP_REP_IMPORT minus its 8-byte header."""
    rec = bytearray(0x138)

    def put(offset, raw):
        rec[offset - 8:offset - 8 + len(raw)] = raw
    put(0x008, path.encode())
    put(0x108, busid.encode())
    put(0x128, be32(busnum))
    put(0x12C, be32(devnum))
    put(0x130, be32(speed))
    put(0x134, vendor.to_bytes(2, "big"))
    put(0x136, product.to_bytes(2, "big"))
    put(0x138, bcd.to_bytes(2, "big"))
    put(0x13A, b"\x00")  # bDeviceClass: per interface
    put(0x13B, b"\x00")
    put(0x13C, b"\x00")
    put(0x13D, bytes([config_value]))
    put(0x13E, b"\x01")  # bNumConfigurations
    put(0x13F, bytes([num_interfaces]))
    return bytes(rec)


AUDIO_INTERFACES = h("01010000 01020000")  # audio control, audio streaming

# UAC1 playback-only configuration: control interface 0 (header, input terminal,
# feature unit 2 with mute+volume, output terminal), streaming interface 1 with
# alternate 0 (no endpoint) and alternate 1 (2 ch, 3-byte 24-bit, 44.1/48 kHz, iso OUT 0x01).
CONFIG_DESCRIPTOR = h("""
    09 02 71 00 02 01 00 80 32
    09 04 00 00 00 01 01 00 00
    09 24 01 00 01 28 00 01 01
    0c 24 02 01 01 01 00 02 03 00 00 00
    0a 24 06 02 01 01 03 00 00 00
    09 24 03 03 01 03 00 02 00
    09 04 01 00 00 01 02 00 00
    09 04 01 01 01 01 02 00 00
    07 24 01 01 01 01 00
    0e 24 02 01 02 03 18 02 44 ac 00 80 bb 00
    09 05 01 09 20 01 01 00 00
    07 25 01 01 00 00 00
""")
DEVICE_DESCRIPTOR = h("12 01 10 01 00 00 00 40 09 12 01 5a 00 01 00 02 00 01")  # product string 2
PRODUCT = "Fake Cable 1"


def string_descriptor(text):
    raw = text.encode("utf-16-le")
    return bytes([len(raw) + 2, 3]) + raw


def ret_submit(seqnum, status=0, actual=0, start_frame=0, npackets=0xFFFFFFFF, error_count=0,
               data=b"", packets=()):
    """USBIP_RET_SUBMIT by the table: header, status .. error_count, 8 zero bytes, data, descriptors."""
    head = be32(3) + be32(seqnum) + be32(0) + be32(0) + be32(0)
    head += be32(status) + be32(actual) + be32(start_frame) + be32(npackets) + be32(error_count) + bytes(8)
    return head + data + b"".join(be32(o) + be32(n) + be32(a) + be32(s) for o, n, a, s in packets)


def ret_unlink(seqnum, status):
    return be32(4) + be32(seqnum) + bytes(12) + be32(status) + bytes(24)


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError(f"peer closed after {len(buf)} of {n} bytes")
        buf += chunk
    return buf


class BytesReader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def __call__(self, n):
        if self.pos + n > len(self.data):
            raise u.ConnectionClosed("short input")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out


# ---------------------------------------------------------------- encoders against hand-written bytes


class EncoderVectors(unittest.TestCase):
    def test_management_requests(self):
        self.assertEqual(u.encode_req_devlist(), h("0111 8005 00000000"))
        self.assertEqual(u.encode_req_import("1-12"), h("0111 8003 00000000") + b"1-12" + bytes(28))

    def test_bus_id_that_leaves_no_terminator_is_refused(self):
        u.encode_req_import("1-" + "9" * 29)  # 31 characters and the zero byte fit
        for bad in ("1-" + "9" * 30, "1-\x001"):
            with self.assertRaises(ValueError):
                u.encode_req_import(bad)

    # The EXAMPLE section of the protocol document: HID interrupt traffic as captured from the wire.
    DOC_EXAMPLE = {
        "CmdIntrIN": "00000001 00000d05 0001000f 00000001 00000001 00000200 00000040 ffffffff",
        "CmdIntrOUT": "00000001 00000d06 0001000f 00000000 00000001 00000000 00000040 ffffffff",
        "RetIntrOut": "00000003 00000d06 00000000 00000000 00000000 00000000 00000040 ffffffff",
        "RetIntrIn": "00000003 00000d05 00000000 00000000 00000000 00000000 00000040 ffffffff",
    }
    DOC_TAILS = {"Cmd": " 00000000 00000004 00000000 00000000", "Ret": " 00000000 00000000 00000000 00000000"}
    DOC_OUT_DATA = h("ffffffff860008a784ce5ae2123763") + bytes(64 - 15)
    DOC_IN_DATA = h("ffffffff860011a784ce5ae2123763612891b1020100000400") + bytes(64 - 25)

    def doc(self, name):
        return h(self.DOC_EXAMPLE[name] + self.DOC_TAILS[name[:3]])

    def test_document_wire_example_interrupt_submits(self):
        self.assertEqual(u.encode_cmd_submit(0xD05, 0x1000F, u.DIR_IN, 1, 0x200, 0x40, -1, 0, 4),
                         self.doc("CmdIntrIN"))
        self.assertEqual(u.encode_cmd_submit(0xD06, 0x1000F, u.DIR_OUT, 1, 0, 0x40, -1, 0, 4,
                                             data=self.DOC_OUT_DATA), self.doc("CmdIntrOUT") + self.DOC_OUT_DATA)

    def test_document_wire_example_returns(self):
        ret_in = self.doc("RetIntrIn") + self.DOC_IN_DATA
        outstanding = {0xD05: u.Outstanding(u.DIR_IN, 0x40, None, 0.0),
                       0xD06: u.Outstanding(u.DIR_OUT, 0x40, None, 0.0)}
        rec, used = u.parse_urb_record(self.doc("RetIntrOut") + ret_in, outstanding, set())
        self.assertEqual((rec.seqnum, rec.status, rec.actual_length, rec.data, used), (0xD06, 0, 0x40, b"", 48))
        self.assertEqual(rec.start_frame, -1)
        rec, used = u.parse_urb_record(ret_in, outstanding, set())
        self.assertEqual((rec.seqnum, rec.actual_length, rec.data, rec.packets, used),
                         (0xD05, 0x40, self.DOC_IN_DATA, [], 112))

    def test_unlink_record(self):
        self.assertEqual(u.encode_cmd_unlink(7, 0x10002, 5),
                         h("00000002 00000007 00010002 00000000 00000000 00000005") + bytes(24))


class SocketPairCase(unittest.TestCase):
    """A Session on one end of a socket pair; the test plays the server on the other."""

    def setUp(self):
        self.client_end, self.server_end = socket.socketpair()
        self.server_end.settimeout(2.0)
        device = u.decode_device_record(device_record(busnum=1, devnum=2))
        self.session = u.Session(self.client_end, device, timeout=2.0)

    def tearDown(self):
        self.session.close()
        self.server_end.close()

    def fresh(self):
        self.tearDown()
        self.setUp()

    def sent(self, n):
        """Exactly the next n bytes the client sent, and a check that nothing follows yet."""
        buf = recv_exact(self.server_end, n)
        readable, _, _ = select.select([self.server_end], [], [], 0.02)
        self.assertEqual(readable, [], "the client sent more than expected")
        return buf


class SessionWire(SocketPairCase):
    def test_control_requests_on_the_wire(self):
        dev_hdr = "00000001 00000001 00010002"
        cases = [
            ("GET_DESCRIPTOR device", lambda s: s.get_descriptor(1, 0, 18),
             f"{dev_hdr} 00000001 00000000 00000200 00000012 00000000 ffffffff 00000000 8006000100001200",
             ret_submit(1, actual=18, data=DEVICE_DESCRIPTOR), DEVICE_DESCRIPTOR),
            ("SET_CONFIGURATION 1", lambda s: s.set_configuration(1),
             f"{dev_hdr} 00000000 00000000 00000000 00000000 00000000 ffffffff 00000000 0009010000000000",
             ret_submit(1), None),
            ("SET_INTERFACE 1 alt 2", lambda s: s.set_interface(1, 2),
             f"{dev_hdr} 00000000 00000000 00000000 00000000 00000000 ffffffff 00000000 010b020001000000",
             ret_submit(1), None),
            ("SET_CUR 48000 Hz on 0x01", lambda s: s.set_sample_rate(0x01, 48000),
             f"{dev_hdr} 00000000 00000000 00000000 00000003 00000000 ffffffff 00000000 2201000101000300 80bb00",
             ret_submit(1, actual=3), None),
            ("GET_CUR on 0x82", lambda s: s.get_sample_rate(0x82),
             f"{dev_hdr} 00000001 00000000 00000200 00000003 00000000 ffffffff 00000000 a281000182000300",
             ret_submit(1, actual=3, data=h("44ac00")), 44100),
        ]
        for name, call, expected, reply, result in cases:
            with self.subTest(name):
                self.fresh()
                self.server_end.sendall(reply)
                self.assertEqual(call(self.session), result)
                want = h(expected)
                self.assertEqual(self.sent(len(want)).hex(), want.hex())

    def test_isochronous_submits_on_the_wire(self):
        seq_out = self.session.submit_iso_out(1, [h("01020304"), h("0506")], start_frame=5, interval=1)
        self.assertEqual(self.sent(48 + 6 + 32).hex(), h(
            "00000001 00000001 00010002 00000000 00000001"
            " 00000002 00000006 00000005 00000002 00000001 0000000000000000"
            " 010203040506"
            " 00000000 00000004 00000000 00000000"
            " 00000004 00000002 00000000 00000000").hex())
        seq_in = self.session.submit_iso_in(2, [6, 6], start_frame=7, interval=1)
        self.assertEqual(self.sent(48 + 32).hex(), h(
            "00000001 00000002 00010002 00000001 00000002"
            " 00000202 0000000c 00000007 00000002 00000001 0000000000000000"
            " 00000000 00000006 00000000 00000000"
            " 00000006 00000006 00000000 00000000").hex())
        self.server_end.sendall(
            ret_submit(2, actual=10, start_frame=7, npackets=2, data=bytes(range(10)),
                       packets=[(0, 6, 6, 0), (6, 6, 4, 0)])
            + ret_submit(1, actual=6, start_frame=5, npackets=2, packets=[(0, 4, 4, 0), (4, 2, 2, 0)]))
        got_in = self.session.wait_ret(seq_in)
        self.assertEqual(got_in.packet_data(), [bytes(range(6)), bytes(range(6, 10))])
        got_out = self.session.wait_ret(seq_out)
        self.assertEqual((got_out.actual_length, got_out.data, [p.actual_length for p in got_out.packets]),
                         (6, b"", [4, 2]))

    def test_replies_out_of_order_reach_their_submits(self):
        seqs = [self.session.submit_iso_out(1, [bytes([n]) * 4]) for n in range(3)]
        self.sent(3 * (48 + 4 + 16))
        for seq in (seqs[2], seqs[0], seqs[1]):
            self.server_end.sendall(ret_submit(seq, actual=4, npackets=1, packets=[(0, 4, 4, 0)]))
        self.assertEqual(self.session.wait_ret(seqs[1]).seqnum, seqs[1])
        first, last = self.session.wait_ret(seqs[0]), self.session.wait_ret(seqs[2])
        self.assertLessEqual(last.received_at, first.received_at)
        self.assertEqual(self.session.pending(), [])

    def test_unlink_with_either_reply_order(self):
        for submit_first in (False, True):
            with self.subTest(submit_reply_first=submit_first):
                self.fresh()
                seq = self.session.submit_iso_out(1, [bytes(6)])
                unlink_seq = seq + 1
                replies = [ret_unlink(unlink_seq, -104),
                           ret_submit(seq, status=-104, npackets=1, error_count=1, packets=[(0, 6, 0, -104)])]
                self.server_end.sendall(b"".join(reversed(replies) if submit_first else replies))
                self.assertEqual(self.session.unlink(seq), -104)
                self.assertEqual(self.sent(70 + 48)[70:], h("00000002 00000002 00010002 00000000 00000000"
                                                            " 00000001") + bytes(24))
                ret = self.session.wait_ret(seq)
                self.assertEqual((ret.status, ret.error_count, ret.packets[0].status), (-104, 1, -104))

    def test_reply_split_anywhere_waits_for_the_rest(self):
        outstanding = {4: u.Outstanding(u.DIR_IN, 12, 2, 0.0)}
        record = ret_submit(4, actual=9, npackets=2, data=bytes(9), packets=[(0, 6, 6, 0), (6, 6, 3, 0)])
        for cut in range(len(record)):
            self.assertEqual(u.parse_urb_record(record[:cut], outstanding, set()), (None, 0))
        rec, used = u.parse_urb_record(record + b"\x00\x00\x00\x03", outstanding, set())
        self.assertEqual((used, rec.actual_length, len(rec.packets)), (len(record), 9, 2))

    def test_timeout_is_bounded_and_leaves_the_session_usable(self):
        seq = self.session.submit_iso_out(1, [bytes(4)])
        started = time.monotonic()
        with self.assertRaises(u.UsbipTimeout):
            self.session.wait_ret(seq, timeout=0.2)
        self.assertLess(time.monotonic() - started, 1.5)
        self.server_end.sendall(ret_submit(seq, actual=4, npackets=1, packets=[(0, 4, 4, 0)]))
        self.assertEqual(self.session.wait_ret(seq).actual_length, 4)

    def test_inconsistent_iso_in_reply(self):
        seq = self.session.submit_iso_in(2, [6, 6])
        self.server_end.sendall(ret_submit(seq, actual=12, npackets=2, data=bytes(12),
                                           packets=[(0, 6, 6, 0), (6, 6, 4, 0)]))
        self.session.poll(0.5)
        with self.assertRaisesRegex(u.ProtocolError, "add up to 10"):
            self.session.wait_ret(seq)
        seq = self.session.submit_iso_in(2, [6, 6])
        self.server_end.sendall(ret_submit(seq, actual=10, npackets=2, data=bytes(10),
                                           packets=[(0, 6, 7, 0), (6, 6, 3, 0)]))
        self.assertIn("more bytes than their length", self.session.wait_ret(seq, strict=False).problems[0])


class BrokenServerReplies(SocketPairCase):
    """Replies that cannot be framed end the session with a clear error."""

    CASES = [
        ("unknown seqnum", lambda s: s.submit_iso_out(1, [bytes(4)]),
         ret_submit(99, actual=4, npackets=1, packets=[(0, 4, 4, 0)]), "no pending submit"),
        ("unknown command", lambda s: s.submit_iso_out(1, [bytes(4)]),
         be32(5) + bytes(44), "unexpected command"),
        ("data longer than asked for", lambda s: s.submit(0, u.DIR_IN, 18, setup=bytes(8)),
         ret_submit(1, actual=19, data=bytes(19)), "actual_length 19"),
        ("negative actual length", lambda s: s.submit(0, u.DIR_IN, 18, setup=bytes(8)),
         ret_submit(1, actual=-1), "actual_length -1"),
        ("packet count differs", lambda s: s.submit_iso_out(1, [bytes(2), bytes(2)]),
         ret_submit(1, actual=4, npackets=3, packets=[(0, 2, 2, 0)] * 3), "3 iso packets"),
        ("packets on a control reply", lambda s: s.submit(0, u.DIR_OUT, 0, setup=bytes(8)),
         ret_submit(1, npackets=1, packets=[(0, 0, 0, 0)]), "not isochronous"),
        ("unlink reply nobody asked for", lambda s: s.submit_iso_out(1, [bytes(4)]),
         ret_unlink(1, 0), "no pending unlink"),
    ]

    def test_unframeable_replies(self):
        for name, submit, reply, message in self.CASES:
            with self.subTest(name):
                self.fresh()
                seq = submit(self.session)
                self.server_end.sendall(reply)
                with self.assertRaisesRegex(u.ProtocolError, message):
                    self.session.wait_ret(seq)
                with self.assertRaises(u.ProtocolError):  # the session stays broken
                    self.session.submit_iso_out(1, [bytes(4)])

    def test_server_closing_in_the_middle_of_a_record(self):
        seq = self.session.submit_iso_out(1, [bytes(4)])
        self.sent(48 + 4 + 16)  # unread data would turn the close into a reset
        self.server_end.sendall(ret_submit(seq)[:20])
        self.server_end.close()
        with self.assertRaisesRegex(u.ConnectionClosed, "middle of a record"):
            self.session.wait_ret(seq)


# ---------------------------------------------------------------- management replies and descriptors


class ManagementReplies(unittest.TestCase):
    def devlist(self):
        # Second device at 0xC + 1 * 0x138 + m_0 * 4 with m_0 = 2 interfaces.
        out = h("0111 0005 00000000") + be32(2)
        out += device_record("1-1", num_interfaces=2) + AUDIO_INTERFACES
        self.assertEqual(len(out), 0xC + 0x138 + 2 * 4)
        out += device_record("1-2", path="/sys/devices/fake/1-2", devnum=3, speed=3, product=0x5A02,
                             num_interfaces=0)
        return out

    def test_device_list(self):
        devices = u.read_devlist_reply(BytesReader(self.devlist()))
        self.assertEqual(len(devices), 2)
        first, second = devices
        self.assertEqual(first, {
            "path": "/sys/devices/fake/1-1", "busid": "1-1", "busnum": 1, "devnum": 2, "speed": 2,
            "idVendor": 0x1209, "idProduct": 0x5A01, "bcdDevice": 0x0100, "bDeviceClass": 0,
            "bDeviceSubClass": 0, "bDeviceProtocol": 0, "bConfigurationValue": 1,
            "bNumConfigurations": 1, "bNumInterfaces": 2,
            "interfaces": [{"bInterfaceClass": 1, "bInterfaceSubClass": 1, "bInterfaceProtocol": 0},
                           {"bInterfaceClass": 1, "bInterfaceSubClass": 2, "bInterfaceProtocol": 0}]})
        self.assertEqual((second["busid"], second["devnum"], second["speed"], second["idProduct"],
                          second["interfaces"]), ("1-2", 3, 3, 0x5A02, []))

    def test_empty_device_list(self):
        self.assertEqual(u.read_devlist_reply(BytesReader(h("0111 0005 00000000 00000000"))), [])

    def test_bad_management_replies(self):
        good = self.devlist()
        cases = [
            ("other version", h("0110") + good[2:], u.ProtocolError, "version 0x0110"),
            ("import code in a list reply", good[:2] + h("0003") + good[4:], u.ProtocolError, "reply code"),
            ("status set", good[:4] + be32(1) + good[8:], u.UsbipError, "status 1"),
            ("absurd device count", good[:8] + be32(0x7FFFFFFF), u.ProtocolError, "announces"),
            ("bus ID without terminator", good[:12 + 256] + b"x" * 32 + good[12 + 288:], u.ProtocolError,
             "not zero-terminated"),
            ("cut short", good[:-1], u.ConnectionClosed, "short"),
        ]
        for name, raw, error, message in cases:
            with self.subTest(name), self.assertRaisesRegex(error, message):
                u.read_devlist_reply(BytesReader(raw))

    def test_import_reply(self):
        raw = h("0111 0003 00000000") + device_record("1-3", devnum=4)
        self.assertEqual(len(raw), 0x140)
        device = u.read_import_reply(BytesReader(raw), "1-3")
        self.assertEqual((device["busid"], device["devnum"], device["bNumInterfaces"]), ("1-3", 4, 2))
        with self.assertRaises(u.ImportRefused) as refused:
            u.read_import_reply(BytesReader(h("0111 0003 00000001")), "1-9")
        self.assertEqual(refused.exception.status, 1)
        with self.assertRaisesRegex(u.ProtocolError, "answered for '1-3'"):
            u.read_import_reply(BytesReader(raw), "1-4")


class Descriptors(unittest.TestCase):
    def test_uac1_configuration(self):
        config = u.parse_configuration_descriptor(CONFIG_DESCRIPTOR)
        self.assertEqual((config["bNumInterfaces"], config["bConfigurationValue"]), (2, 1))
        self.assertEqual([(i["bInterfaceNumber"], i["bAlternateSetting"]) for i in config["interfaces"]],
                         [(0, 0), (1, 0), (1, 1)])
        alt = u.find_alternate(config, 1, 1)
        self.assertEqual(alt["format"], {"bFormatType": 1, "bNrChannels": 2, "bSubframeSize": 3,
                                         "bBitResolution": 24, "continuous": False, "rates": [44100, 48000]})
        self.assertEqual(alt["endpoints"], [{"bEndpointAddress": 1, "bmAttributes": 9,
                                             "wMaxPacketSize": 288, "bInterval": 1}])
        self.assertIsNone(u.find_alternate(config, 1, 2))

    def test_device_descriptor(self):
        d = u.parse_device_descriptor(DEVICE_DESCRIPTOR)
        self.assertEqual((d["bcdUSB"], d["idVendor"], d["idProduct"], d["iProduct"]), (0x110, 0x1209, 0x5A01, 2))

    def test_malformed_descriptors(self):
        cases = [
            ("cut inside a descriptor", CONFIG_DESCRIPTOR[:-3]),
            ("zero-length descriptor", CONFIG_DESCRIPTOR[:9] + b"\x00\x04"),
            ("total length disagrees", CONFIG_DESCRIPTOR[:2] + b"\x72" + CONFIG_DESCRIPTOR[3:]),
            ("not a configuration", DEVICE_DESCRIPTOR),
            ("rate list cut short", h("09 02 17 00 01 01 00 80 32 09 04 01 01 01 01 02 00 00")
             + h("0b 24 02 01 02 03 18 02 44 ac 00")),
        ]
        for name, raw in cases:
            with self.subTest(name), self.assertRaises(u.ProtocolError):
                u.parse_configuration_descriptor(raw)


class AudioHelpers(unittest.TestCase):
    def test_packet_frames_spread_fractional_rates(self):
        for rate, packet_us, sizes in [(44100, 1000, {44, 45}), (48000, 1000, {48}),
                                       (48000, 125, {6}), (22050, 1000, {22, 23})]:
            with self.subTest(rate=rate, packet_us=packet_us):
                per_second = 1_000_000 // packet_us
                frames = [u.packet_frames(rate, packet_us, i) for i in range(3 * per_second)]
                self.assertEqual(sum(frames), 3 * rate)
                self.assertEqual(set(frames), sizes)

    def test_tone_is_continuous_and_exact(self):
        # 12 kHz at 48 kHz: a quarter period per frame, so the samples are 0, +peak, 0, -peak.
        pcm = u.tone_pcm(48000, 1, 2, 0, 4, freqs=(12000.0,), amplitude=1.0)
        self.assertEqual(struct.unpack("<4h", pcm), (0, 32767, 0, -32767))
        whole = u.tone_pcm(44100, 2, 3, 0, 100)
        self.assertEqual(u.tone_pcm(44100, 2, 3, 40, 60), whole[40 * 6:])


# ---------------------------------------------------------------- a fake device on loopback


class FakeCable(socketserver.ThreadingTCPServer):
    """One UAC1 playback device "1-1". Iso OUT completes after its packets' time
    (or never, with hold_out); an unlinked submit gets a RET_SUBMIT -104 too
    unless answer_unlinked is off, as the Linux server does it."""

    daemon_threads = True
    block_on_close = False

    def __init__(self, answer_unlinked=True, hold_out=False):
        super().__init__(("127.0.0.1", 0), FakeCableHandler)
        self.answer_unlinked, self.hold_out = answer_unlinked, hold_out
        self.lock = threading.Lock()
        self.setups, self.playback = [], bytearray()
        self.rate, self.configuration, self.alt = 48000, 0, {}
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)

    @property
    def port(self):
        return self.server_address[1]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.shutdown()
        self.server_close()

    def control(self, setup, data):
        rt, req, value, index, length = struct.unpack("<BBHHH", setup)
        with self.lock:
            self.setups.append(setup)
            if (rt, req) == (0x80, 6):
                found = {1: DEVICE_DESCRIPTOR, 2: CONFIG_DESCRIPTOR, 3: {0: h("04 03 09 04"), 2:
                         string_descriptor(PRODUCT)}}.get(value >> 8)
                if isinstance(found, dict):
                    found = found.get(value & 0xFF)
                elif found is not None and value & 0xFF:
                    found = None
                return (0, found[:length]) if found is not None else (-32, b"")
            if (rt, req) == (0x00, 9) and value <= 1:
                self.configuration = value
                return 0, b""
            if (rt, req) == (0x01, 11) and self.configuration == 1 and index in (0, 1) and value <= 1:
                self.alt[index] = value
                return 0, b""
            if (rt, req, value, index) == (0x22, 1, 0x0100, 1) and len(data) == 3:
                rate = int.from_bytes(data, "little")
                if rate not in (44100, 48000):
                    return -32, b""
                self.rate = rate
                return 0, b""
            if (rt, req, value, index) == (0xA2, 0x81, 0x0100, 1):
                return 0, self.rate.to_bytes(3, "little")[:length]
            return -32, b""


class FakeCableHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(5)
        self.write_lock = threading.Lock()
        self.pending = {}
        try:
            self.serve()
        except (OSError, EOFError):
            pass
        finally:
            with self.server.lock:
                for timer, _ in self.pending.values():
                    timer.cancel()

    def read(self, n):
        return recv_exact(self.request, n)

    def write(self, raw):
        with self.write_lock:
            self.request.sendall(raw)

    def serve(self):
        _version, code, _status = struct.unpack(">HHI", self.read(8))
        if code == 0x8005:
            self.write(h("0111 0005 00000000") + be32(1) + device_record("1-1") + AUDIO_INTERFACES)
            return
        busid = self.read(32).rstrip(b"\0")
        if busid != b"1-1":
            self.write(h("0111 0003 00000001"))
            return
        self.write(h("0111 0003 00000000") + device_record("1-1"))
        while True:
            head = self.read(48)
            command, seq, _devid, direction, ep = struct.unpack(">IIIII", head[:20])
            if command == 2:
                self.unlink(seq, struct.unpack(">I", head[20:24])[0])
                continue
            _flags, length, start, npackets, _interval = struct.unpack(">IIiIi", head[20:40])
            data = self.read(length) if direction == 0 else b""
            iso = npackets not in (0, 0xFFFFFFFF)
            packets = [struct.unpack(">IIIi", self.read(16)) for _ in range(npackets)] if iso else []
            if ep == 0:
                status, reply = self.server.control(head[40:48], data)
                actual = len(data) if direction == 0 and status == 0 else len(reply)
                self.write(ret_submit(seq, status, actual, data=reply if direction else b""))
            elif ep == 1 and direction == 0:
                with self.server.lock:
                    self.server.playback += data
                done = [(o, n, n, 0) for o, n, _, _ in packets]
                self.later(seq, len(packets) * 0.001,
                           ret_submit(seq, 0, len(data), start, len(packets), packets=done))
            elif ep == 2 and direction == 1:
                reply = bytes(i & 0xFF for i in range(length))
                done = [(o, n, n, 0) for o, n, _, _ in packets]
                self.write(ret_submit(seq, 0, length, start, len(packets), data=reply, packets=done))
            else:
                self.write(ret_submit(seq, -32, 0, start, len(packets) if iso else 0xFFFFFFFF,
                                      len(packets), packets=[(o, n, 0, -32) for o, n, _, _ in packets]))

    def later(self, seq, delay, reply):
        def fire():
            with self.server.lock:
                if self.pending.pop(seq, None) is None:
                    return
            self.write(reply)
        cancelled = ret_submit(seq, -104, 0, npackets=struct.unpack(">I", reply[32:36])[0],
                               error_count=(len(reply) - 48) // 16,
                               packets=[(0, 0, 0, -104)] * ((len(reply) - 48) // 16))
        timer = threading.Timer(delay, fire)
        with self.server.lock:
            self.pending[seq] = (timer, cancelled)
        if not self.server.hold_out:
            timer.start()

    def unlink(self, seq, target):
        with self.server.lock:
            found = self.pending.pop(target, None)
        if found is None:
            self.write(ret_unlink(seq, 0))
            return
        found[0].cancel()
        self.write(ret_unlink(seq, -104))
        if self.server.answer_unlinked:
            self.write(found[1])


class FakeCableSessions(unittest.TestCase):
    def test_device_list(self):
        with FakeCable() as fake:
            devices = u.list_devices("127.0.0.1", fake.port, timeout=2)
        self.assertEqual([(d["busid"], d["idVendor"], d["idProduct"], len(d["interfaces"])) for d in devices],
                         [("1-1", 0x1209, 0x5A01, 2)])

    @needs_tool("usbip", "the usbip tool is not installed")
    def test_device_list_matches_the_linux_usbip_tool(self):
        # The Linux tool reading the same reply anchors the hand-built records this file decodes.
        with FakeCable() as fake:
            ours = u.list_devices("127.0.0.1", fake.port, timeout=2)[0]
            tool = subprocess.run(["usbip", "--tcp-port", str(fake.port), "list", "-r", "127.0.0.1"],
                                  capture_output=True, text=True, timeout=20)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        self.assertIn(f"{ours['busid']}: ", tool.stdout)
        self.assertIn(f"({ours['idVendor']:04x}:{ours['idProduct']:04x})", tool.stdout)
        self.assertIn(ours["path"], tool.stdout)
        for n, i in enumerate(ours["interfaces"]):
            self.assertRegex(tool.stdout, rf"{n} - .*\({i['bInterfaceClass']:02x}/"
                                          rf"{i['bInterfaceSubClass']:02x}/{i['bInterfaceProtocol']:02x}\)")

    def test_unknown_bus_id_is_refused(self):
        with FakeCable() as fake, self.assertRaises(u.ImportRefused) as refused:
            u.import_device("127.0.0.1", fake.port, "1-7", timeout=2)
        self.assertEqual(refused.exception.status, 1)

    def test_enumeration_and_rate(self):
        with FakeCable() as fake, u.import_device("127.0.0.1", fake.port, "1-1", timeout=2) as s:
            self.assertEqual(s.devid, (1 << 16) | 2)
            self.assertEqual(u.parse_device_descriptor(s.get_descriptor(1, 0, 18))["idProduct"], 0x5A01)
            self.assertEqual(s.get_configuration_descriptor(), CONFIG_DESCRIPTOR)
            self.assertEqual(s.get_string(2), PRODUCT)
            s.set_configuration(1)
            s.set_interface(1, 1)
            s.set_sample_rate(0x01, 44100)
            self.assertEqual(s.get_sample_rate(0x01), 44100)
            with self.assertRaises(u.RequestFailed) as stalled:
                s.set_sample_rate(0x01, 96000)
            self.assertEqual(stalled.exception.status, -u.EPIPE)
            self.assertEqual(s.control(0x80, 6, 0x0400, 0, 9), (-32, b""))
            self.assertEqual((fake.configuration, fake.alt, fake.rate), (1, {1: 1}, 44100))
            self.assertIn(h("2201000101000300"), fake.setups)

    def test_isochronous_in(self):
        with FakeCable() as fake, u.import_device("127.0.0.1", fake.port, "1-1", timeout=2) as s:
            ret = s.wait_ret(s.submit_iso_in(2, [192, 192, 96]))
        self.assertEqual((ret.status, ret.actual_length, ret.number_of_packets), (0, 480, 3))
        self.assertEqual([len(p) for p in ret.packet_data()], [192, 192, 96])
        self.assertEqual(ret.data, bytes(i & 0xFF for i in range(480)))

    def test_unlink_pending_and_completed(self):
        for answer_unlinked in (True, False):
            with self.subTest(answer_unlinked=answer_unlinked), \
                    FakeCable(answer_unlinked=answer_unlinked, hold_out=True) as fake, \
                    u.import_device("127.0.0.1", fake.port, "1-1", timeout=2) as s:
                queued = [s.submit_iso_out(1, [bytes(288)] * 4) for _ in range(3)]
                self.assertEqual(s.unlink(queued[1]), -104)
                if answer_unlinked:
                    self.assertEqual(s.wait_ret(queued[1]).status, -104)
                else:
                    with self.assertRaises(u.UsbipTimeout):
                        s.wait_ret(queued[1], timeout=0.2)
                self.assertEqual(s.unlink(queued[1] + 1000), 0)
        with FakeCable() as fake, u.import_device("127.0.0.1", fake.port, "1-1", timeout=2) as s:
            seq = s.submit_iso_out(1, [bytes(288)])
            s.wait_ret(seq)
            self.assertEqual(s.unlink(seq), 0)

    def test_stream_arrives_bit_exact(self):
        rate, frame = 44100, 6
        with FakeCable() as fake, u.import_device("127.0.0.1", fake.port, "1-1", timeout=2) as s:
            report = u.stream_out(s, 1, rate, frame, 0.25,
                                  lambda start, n: u.tone_pcm(rate, 2, 3, start, n),
                                  packets_per_transfer=5, queue_depth=3)
        self.assertEqual(report.frames, rate // 4)
        self.assertEqual(len(report.transfers), 50)
        self.assertEqual(report.failures(), [])
        self.assertEqual(bytes(fake.playback), u.tone_pcm(rate, 2, 3, 0, rate // 4))
        self.assertEqual(len(report.lags()), 50)
        self.assertIn("failed transfers: 0", report.summary())


class CommandLine(unittest.TestCase):
    def run_cli(self, port, *args):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        return subprocess.run([sys.executable, CLIENT, "--port", str(port), "--timeout", "2", *args],
                              capture_output=True, text=True, timeout=30, env=env)

    def test_list_import_and_stream(self):
        with FakeCable() as fake:
            listed = self.run_cli(fake.port, "list")
            imported = self.run_cli(fake.port, "import", "1-1")
            streamed = self.run_cli(fake.port, "stream", "1-1", "--seconds", "0.1", "--rate", "44100")
            refused = self.run_cli(fake.port, "import", "1-5")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("1-1: 1209:5a01", listed.stdout)
        self.assertEqual(imported.returncode, 0, imported.stderr)
        self.assertIn(f"product: {PRODUCT}", imported.stdout)
        self.assertIn("format: 2 ch, 3 bytes, 24 bit, rates [44100, 48000]", imported.stdout)
        self.assertEqual(streamed.returncode, 0, streamed.stderr)
        self.assertIn("streamed 0.100 s of audio (4410 frames", streamed.stdout)
        self.assertEqual(len(fake.playback), 4410 * 6)
        self.assertEqual(fake.alt, {1: 0})  # the stream ends on alternate 0
        self.assertEqual(refused.returncode, 1)
        self.assertIn("refused with status 1", refused.stderr)


# ---------------------------------------------------------------- tshark's decoder on the client's bytes


def write_pcap(path, segments, port=3240):
    """A classic pcap of one TCP conversation; segments are (from_client, payload)."""
    out = bytearray(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    next_seq = {True: 1000, False: 5000}
    for i, (from_client, payload) in enumerate(segments):
        ports = (40000, port) if from_client else (port, 40000)
        addrs = (b"\x7f\0\0\x02", b"\x7f\0\0\x01") if from_client else (b"\x7f\0\0\x01", b"\x7f\0\0\x02")
        tcp = struct.pack(">HHIIBBHHH", *ports, next_seq[from_client], next_seq[not from_client],
                          5 << 4, 0x18, 65535, 0, 0)
        next_seq[from_client] += len(payload)
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 40 + len(payload), i, 0x4000, 64, 6, 0, *addrs)
        frame = bytes(6) + bytes(5) + b"\x01" + b"\x08\x00" + ip + tcp + payload
        out += struct.pack("<IIII", i, 0, len(frame), len(frame)) + frame
    with open(path, "wb") as f:
        f.write(out)


@needs_tool("tshark", "tshark is not installed")
class TsharkDecodesTheClient(SocketPairCase):
    FIELDS = ["usbip.operation", "usbip.busid", "usbip.urb", "usbip.sequence_no", "usbip.devid",
              "usbip.endpoint_number.direction", "usbip.endpoint_number", "usbip.transfer_flags",
              "usbip.transfer_buffer_length", "usbip.iso.start_frame", "usbip.iso.num_of_packets",
              "usbip.interval", "usbip.setup", "usb.iso.iso_off", "usb.iso.iso_len"]

    def test_client_records(self):
        # Wireshark's dissector sizes a non-isochronous submit by its packet count, so it
        # cannot read the protocol table's 0xffffffff there; the wire example's 0 it reads.
        self.session.non_iso_packets = 0
        wire = [(True, u.encode_req_import("1-1")), (False, h("0111 0003 00000000") + device_record("1-1"))]
        self.server_end.sendall(ret_submit(1, actual=18, npackets=0, data=DEVICE_DESCRIPTOR))
        self.session.get_descriptor(1, 0, 18)
        wire.append((True, self.sent(48)))
        seq = self.session.submit_iso_out(1, [bytes(288), bytes(294)], start_frame=9, interval=1)
        wire.append((True, self.sent(48 + 582 + 32)))
        self.session.submit_iso_in(2, [192, 192], start_frame=11, interval=1)
        wire.append((True, self.sent(48 + 32)))
        self.server_end.sendall(ret_unlink(4, -104))
        self.session.unlink(seq)
        wire.append((True, self.sent(48)))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "client.pcap")
            write_pcap(path, wire)
            cmd = ["tshark", "-r", path, "-d", "tcp.port==3240,usbip", "-T", "fields",
                   "-E", "separator=|", "-E", "occurrence=f"]
            for f in self.FIELDS:
                cmd += ["-e", f]
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = [dict(zip(self.FIELDS, line.split("|"))) for line in out.stdout.splitlines()]
        self.assertEqual(len(rows), 6, out.stdout)
        self.assertEqual((rows[0]["usbip.operation"], rows[0]["usbip.busid"]), ("0x8003", "1-1"))
        expected = [  # urb, seq, direction, ep, flags, length, start frame, packets, interval
            ("0x00000001", "1", "0x01", "0x00", "0x00000200", "18", "0", "0", "0"),
            ("0x00000001", "2", "0x00", "0x01", "0x00000002", "582", "9", "2", "1"),
            ("0x00000001", "3", "0x01", "0x02", "0x00000202", "384", "11", "2", "1"),
        ]
        keys = ["usbip.urb", "usbip.sequence_no", "usbip.endpoint_number.direction",
                "usbip.endpoint_number", "usbip.transfer_flags", "usbip.transfer_buffer_length",
                "usbip.iso.start_frame", "usbip.iso.num_of_packets", "usbip.interval"]
        for row, want in zip(rows[2:5], expected):
            self.assertEqual(tuple(row[k] for k in keys), want)
            self.assertEqual(row["usbip.devid"], "0x00010002")
        self.assertEqual(rows[2]["usbip.setup"], "8006000100001200")
        self.assertEqual((rows[3]["usb.iso.iso_off"], rows[3]["usb.iso.iso_len"]), ("0", "288"))
        self.assertEqual((rows[5]["usbip.urb"], rows[5]["usbip.sequence_no"]), ("0x00000002", "4"))


if __name__ == "__main__":
    unittest.main()
