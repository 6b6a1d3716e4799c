#!/usr/bin/python3
"""A small USB/IP client for testing the cable engine's server from outside.

Written from the published USB/IP protocol (version 0x0111, every field
big-endian) and the USB 2.0 / USB Audio Class 1.0 requests, apart from the
server's own record code, so a mistake shared by both cannot hide itself.

Library:
    list_devices(host, port)            -> list of device dicts
    import_device(host, port, busid)    -> Session (raises ImportRefused)
    Session.control / get_descriptor / set_configuration / set_interface /
    set_sample_rate / get_sample_rate / submit_iso_out / submit_iso_in /
    wait_ret / unlink / poll
    stream_out(session, ...)            -> StreamReport (paced iso OUT run)

Command line:
    usbipclient.py [--host H] --port P list
    usbipclient.py [--host H] --port P import BUSID
    usbipclient.py [--host H] --port P stream BUSID --seconds S --rate R

Every network read is bounded by a deadline; every length a peer sends is
checked before anything is allocated or read for it.
"""

import argparse
import math
import select
import socket
import struct
import sys
import time
from dataclasses import dataclass, field

USBIP_VERSION = 0x0111

OP_REQ_DEVLIST = 0x8005
OP_REP_DEVLIST = 0x0005
OP_REQ_IMPORT = 0x8003
OP_REP_IMPORT = 0x0003

CMD_SUBMIT = 1
CMD_UNLINK = 2
RET_SUBMIT = 3
RET_UNLINK = 4

DIR_OUT = 0
DIR_IN = 1

# Wire transfer flags of include/uapi/linux/usbip.h.
URB_SHORT_NOT_OK = 0x0001
URB_ISO_ASAP = 0x0002
URB_DIR_IN = 0x0200

# number_of_packets of a transfer that is not isochronous.
NOT_ISO = 0xFFFFFFFF

OP_HEADER_SIZE = 8
BUSID_SIZE = 32
PATH_SIZE = 256
DEVICE_RECORD_SIZE = 312  # path .. bNumInterfaces, the same in both replies
INTERFACE_RECORD_SIZE = 4
URB_HEADER_SIZE = 48  # every CMD_/RET_ header is padded to this length
ISO_DESCRIPTOR_SIZE = 16

ECONNRESET = 104
EPIPE = 32

SPEED_NAMES = {0: "unknown", 1: "low", 2: "full", 3: "high", 4: "wireless", 5: "super", 6: "super-plus"}

# Bounds on what a peer may announce; anything above is treated as a broken peer.
MAX_DEVICES = 4096
MAX_TRANSFER_BYTES = 0x1000000
MAX_ISO_PACKETS = 4096

DEFAULT_TIMEOUT = 5.0


class UsbipError(Exception):
    """Base of every error this client raises."""


class ProtocolError(UsbipError):
    """The peer sent something the protocol does not allow."""


class ConnectionClosed(UsbipError):
    """The peer closed the connection."""


class UsbipTimeout(UsbipError, TimeoutError):
    """A bounded wait ran out."""


class ImportRefused(UsbipError):
    def __init__(self, busid, status):
        super().__init__(f"import of {busid!r} refused with status {status}")
        self.busid = busid
        self.status = status


class RequestFailed(UsbipError):
    """A control request completed with a non-zero status (-32 is a stall)."""

    def __init__(self, what, status):
        super().__init__(f"{what} failed with status {status}")
        self.status = status


# ---------------------------------------------------------------- encoders


def encode_op_header(code, status=0):
    return struct.pack(">HHI", USBIP_VERSION, code, status)


def encode_req_devlist():
    return encode_op_header(OP_REQ_DEVLIST)


def _fixed_string(text, size, what):
    raw = text.encode("ascii")
    # The field is a zero-terminated string, so one byte stays for the terminator.
    if len(raw) >= size or b"\0" in raw:
        raise ValueError(f"{what} {text!r} does not fit {size} bytes with its terminator")
    return raw.ljust(size, b"\0")


def encode_req_import(busid):
    return encode_op_header(OP_REQ_IMPORT) + _fixed_string(busid, BUSID_SIZE, "bus ID")


def encode_basic_header(command, seqnum, devid, direction, ep):
    return struct.pack(">IIIII", command, seqnum, devid, direction, ep)


def encode_cmd_submit(seqnum, devid, direction, ep, transfer_flags, transfer_buffer_length,
                      start_frame=0, number_of_packets=NOT_ISO, interval=0, setup=b"",
                      data=b"", iso_packets=()):
    """CMD_SUBMIT; iso_packets is a list of (offset, length) pairs."""
    if len(setup) > 8:
        raise ValueError("setup packet longer than 8 bytes")
    if direction == DIR_OUT and len(data) != transfer_buffer_length:
        raise ValueError("OUT data length differs from transfer_buffer_length")
    if direction == DIR_IN and data:
        raise ValueError("an IN submit carries no data")
    head = encode_basic_header(CMD_SUBMIT, seqnum, devid, direction, ep)
    head += struct.pack(">IIiIi", transfer_flags, transfer_buffer_length, start_frame,
                        number_of_packets, interval)
    head += setup.ljust(8, b"\0")
    descriptors = b"".join(struct.pack(">IIIi", off, length, 0, 0) for off, length in iso_packets)
    return head + bytes(data) + descriptors


def encode_cmd_unlink(seqnum, devid, unlink_seqnum):
    return (encode_basic_header(CMD_UNLINK, seqnum, devid, DIR_OUT, 0)
            + struct.pack(">I", unlink_seqnum) + bytes(24))


def setup_packet(bmRequestType, bRequest, wValue, wIndex, wLength):
    # The setup stage is USB's own 8 bytes: little-endian, unlike the USB/IP fields.
    return struct.pack("<BBHHH", bmRequestType, bRequest, wValue, wIndex, wLength)


# ---------------------------------------------------------------- decoders


def _zstring(raw, what, encoding):
    end = raw.find(b"\0")
    if end < 0:
        raise ProtocolError(f"{what} field is not zero-terminated")
    try:
        return raw[:end].decode(encoding)
    except UnicodeDecodeError as err:
        raise ProtocolError(f"{what} field is not {encoding}: {err}") from None


def decode_op_header(raw):
    if len(raw) != OP_HEADER_SIZE:
        raise ProtocolError(f"operation header of {len(raw)} bytes, want {OP_HEADER_SIZE}")
    version, code, status = struct.unpack(">HHI", raw)
    return version, code, status


def _expect_op_header(raw, code):
    version, got, status = decode_op_header(raw)
    if version != USBIP_VERSION:
        raise ProtocolError(f"protocol version 0x{version:04x}, want 0x{USBIP_VERSION:04x}")
    if got != code:
        raise ProtocolError(f"reply code 0x{got:04x}, want 0x{code:04x}")
    return status


def decode_device_record(raw):
    if len(raw) != DEVICE_RECORD_SIZE:
        raise ProtocolError(f"device record of {len(raw)} bytes, want {DEVICE_RECORD_SIZE}")
    (busnum, devnum, speed, vendor, product, bcd, dclass, dsub, dproto, config_value,
     num_configs, num_interfaces) = struct.unpack(">IIIHHHBBBBBB", raw[288:])
    return {
        "path": _zstring(raw[:PATH_SIZE], "path", "utf-8"),
        "busid": _zstring(raw[PATH_SIZE:PATH_SIZE + BUSID_SIZE], "bus ID", "ascii"),
        "busnum": busnum,
        "devnum": devnum,
        "speed": speed,
        "idVendor": vendor,
        "idProduct": product,
        "bcdDevice": bcd,
        "bDeviceClass": dclass,
        "bDeviceSubClass": dsub,
        "bDeviceProtocol": dproto,
        "bConfigurationValue": config_value,
        "bNumConfigurations": num_configs,
        "bNumInterfaces": num_interfaces,
    }


def decode_interface_record(raw):
    if len(raw) != INTERFACE_RECORD_SIZE:
        raise ProtocolError(f"interface record of {len(raw)} bytes, want {INTERFACE_RECORD_SIZE}")
    cls, sub, proto, _padding = struct.unpack(">BBBB", raw)
    return {"bInterfaceClass": cls, "bInterfaceSubClass": sub, "bInterfaceProtocol": proto}


def read_devlist_reply(read):
    """Parses OP_REP_DEVLIST from read(n), which returns exactly n bytes or raises."""
    status = _expect_op_header(read(OP_HEADER_SIZE), OP_REP_DEVLIST)
    if status != 0:
        raise UsbipError(f"device list refused with status {status}")
    (count,) = struct.unpack(">I", read(4))
    if count > MAX_DEVICES:
        raise ProtocolError(f"device list announces {count} devices")
    devices = []
    for _ in range(count):
        device = decode_device_record(read(DEVICE_RECORD_SIZE))
        device["interfaces"] = [decode_interface_record(read(INTERFACE_RECORD_SIZE))
                                for _ in range(device["bNumInterfaces"])]
        devices.append(device)
    return devices


def read_import_reply(read, busid):
    status = _expect_op_header(read(OP_HEADER_SIZE), OP_REP_IMPORT)
    if status != 0:
        raise ImportRefused(busid, status)
    device = decode_device_record(read(DEVICE_RECORD_SIZE))
    if device["busid"] != busid:
        raise ProtocolError(f"import of {busid!r} answered for {device['busid']!r}")
    return device


@dataclass
class IsoPacket:
    offset: int
    length: int
    actual_length: int
    status: int


@dataclass
class RetSubmit:
    seqnum: int
    devid: int
    direction: int
    ep: int
    status: int
    actual_length: int
    start_frame: int
    number_of_packets: int
    error_count: int
    padding: bytes
    data: bytes
    packets: list
    submitted_at: float = 0.0
    received_at: float = 0.0
    # Well-framed but inconsistent replies; wait_ret raises on them unless told not to.
    problems: list = field(default_factory=list)

    def packet_data(self):
        """The IN data cut into packets: the wire carries them back to back, without gaps."""
        out, pos = [], 0
        for p in self.packets:
            out.append(self.data[pos:pos + p.actual_length])
            pos += p.actual_length
        return out


@dataclass
class RetUnlink:
    seqnum: int
    devid: int
    direction: int
    ep: int
    status: int
    padding: bytes
    received_at: float = 0.0


@dataclass
class Outstanding:
    direction: int
    transfer_buffer_length: int
    iso_packets: object  # packet count, None for a transfer that is not isochronous
    submitted_at: float


def parse_urb_record(buf, outstanding, unlinks):
    """Parses one complete RET_SUBMIT or RET_UNLINK from the front of buf.

    Returns (record, consumed) or (None, 0) while buf holds less than one record.
    outstanding maps the seqnums of unanswered submits to Outstanding (the reply
    has no direction, so framing depends on what was sent); unlinks is the set of
    unanswered CMD_UNLINK seqnums. Neither is modified here.
    """
    if len(buf) < URB_HEADER_SIZE:
        return None, 0
    command, seqnum, devid, direction, ep = struct.unpack_from(">IIIII", buf, 0)
    if command == RET_UNLINK:
        if seqnum not in unlinks:
            raise ProtocolError(f"RET_UNLINK for seqnum {seqnum}, which is no pending unlink")
        (status,) = struct.unpack_from(">i", buf, 20)
        return RetUnlink(seqnum, devid, direction, ep, status, bytes(buf[24:48])), URB_HEADER_SIZE
    if command != RET_SUBMIT:
        raise ProtocolError(f"unexpected command 0x{command:08x} from the server")
    sent = outstanding.get(seqnum)
    if sent is None:
        raise ProtocolError(f"RET_SUBMIT for seqnum {seqnum}, which is no pending submit")
    status, actual, start_frame, npackets, error_count = struct.unpack_from(">iiiIi", buf, 20)
    if actual < 0 or actual > sent.transfer_buffer_length or actual > MAX_TRANSFER_BYTES:
        raise ProtocolError(f"seqnum {seqnum}: actual_length {actual} for a buffer of "
                            f"{sent.transfer_buffer_length} bytes")
    if sent.iso_packets is None:
        if npackets not in (0, NOT_ISO):
            raise ProtocolError(f"seqnum {seqnum}: {npackets} iso packets in the reply "
                                f"to a transfer that is not isochronous")
        ndesc = 0
    else:
        if npackets != sent.iso_packets:
            raise ProtocolError(f"seqnum {seqnum}: {npackets} iso packets in the reply, "
                                f"{sent.iso_packets} submitted")
        ndesc = npackets
    ndata = actual if sent.direction == DIR_IN else 0
    total = URB_HEADER_SIZE + ndata + ndesc * ISO_DESCRIPTOR_SIZE
    if len(buf) < total:
        return None, 0
    data = bytes(buf[URB_HEADER_SIZE:URB_HEADER_SIZE + ndata])
    packets = [IsoPacket(*struct.unpack_from(">IIIi", buf, URB_HEADER_SIZE + ndata + i * ISO_DESCRIPTOR_SIZE))
               for i in range(ndesc)]
    ret = RetSubmit(seqnum, devid, direction, ep, status, actual, start_frame, npackets,
                    error_count, bytes(buf[40:48]), data, packets, sent.submitted_at)
    if ndesc:
        over = [i for i, p in enumerate(packets) if p.actual_length > p.length]
        if over:
            ret.problems.append(f"packets {over} report more bytes than their length")
        if sent.direction == DIR_IN and sum(p.actual_length for p in packets) != actual:
            ret.problems.append(f"packet actual lengths add up to {sum(p.actual_length for p in packets)}, "
                                f"actual_length is {actual}")
    return ret, total


# ---------------------------------------------------------------- connections


def _deadline(timeout):
    return time.monotonic() + (DEFAULT_TIMEOUT if timeout is None else timeout)


def _connect(host, port, timeout):
    sock = socket.create_connection((host, port), timeout=DEFAULT_TIMEOUT if timeout is None else timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def _exact_reader(sock, deadline):
    def read(n):
        chunks, got = [], 0
        while got < n:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise UsbipTimeout(f"no reply within the deadline ({got} of {n} bytes)")
            sock.settimeout(remaining)
            try:
                chunk = sock.recv(n - got)
            except socket.timeout:
                raise UsbipTimeout(f"no reply within the deadline ({got} of {n} bytes)") from None
            if not chunk:
                raise ConnectionClosed(f"connection closed after {got} of {n} bytes")
            chunks.append(chunk)
            got += len(chunk)
        return b"".join(chunks)
    return read


def list_devices(host, port, timeout=None):
    """OP_REQ_DEVLIST; returns one dict per exported device, with its interfaces."""
    deadline = _deadline(timeout)
    with _connect(host, port, timeout) as sock:
        sock.sendall(encode_req_devlist())
        return read_devlist_reply(_exact_reader(sock, deadline))


def import_device(host, port, busid, timeout=None):
    """OP_REQ_IMPORT; the returned Session owns the connection."""
    deadline = _deadline(timeout)
    request = encode_req_import(busid)
    sock = _connect(host, port, timeout)
    try:
        sock.sendall(request)
        device = read_import_reply(_exact_reader(sock, deadline), busid)
    except BaseException:
        sock.close()
        raise
    return Session(sock, device, DEFAULT_TIMEOUT if timeout is None else timeout)


class Session:
    """An imported device: submits URBs and sorts the replies by seqnum.

    Single-threaded: replies are read while a caller waits (wait_ret, unlink,
    poll) and kept until asked for, each stamped with its arrival time.
    """

    def __init__(self, sock, device, timeout=DEFAULT_TIMEOUT):
        self.sock = sock
        self.device = device
        self.devid = ((device["busnum"] & 0xFFFF) << 16) | (device["devnum"] & 0xFFFF)
        self.timeout = timeout
        self._seq = 0
        self._rx = bytearray()
        self._outstanding = {}
        self._unlinks = set()
        self._rets = {}
        self._unlink_rets = {}
        self._broken = None
        # number_of_packets of other transfers: the protocol table asks for 0xffffffff,
        # the document's own wire example carries 0; a server has to take both.
        self.non_iso_packets = NOT_ISO
        # Bounds sends only: receives wait in select with their own deadlines.
        sock.settimeout(timeout)

    # -- plumbing

    def close(self):
        try:
            self.sock.close()
        finally:
            self._broken = self._broken or ConnectionClosed("session closed")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def next_seqnum(self):
        # Seqnums start at 1 and stay non-zero after a wrap.
        self._seq = (self._seq + 1) & 0xFFFFFFFF or 1
        return self._seq

    def _check(self):
        if self._broken is not None:
            raise self._broken

    def _fail(self, err):
        self._broken = err
        try:
            self.sock.close()
        except OSError:
            pass
        raise err

    def _send(self, raw):
        self._check()
        try:
            self.sock.sendall(raw)
        except socket.timeout:
            # Part of a record may be out: the stream can no longer be framed.
            self._fail(UsbipTimeout("server stopped reading; send timed out"))
        except OSError as err:
            self._fail(ConnectionClosed(f"send failed: {err}"))

    def _parse_available(self):
        count = 0
        while True:
            try:
                record, used = parse_urb_record(self._rx, self._outstanding, self._unlinks)
            except ProtocolError as err:
                self._fail(err)
            if record is None:
                return count
            del self._rx[:used]
            record.received_at = time.monotonic()
            if isinstance(record, RetUnlink):
                self._unlinks.discard(record.seqnum)
                self._unlink_rets[record.seqnum] = record
            else:
                del self._outstanding[record.seqnum]
                self._rets[record.seqnum] = record
            count += 1

    def _receive(self, deadline):
        """Reads what arrives before the deadline; False when nothing came."""
        self._check()
        remaining = max(0.0, deadline - time.monotonic())
        readable, _, _ = select.select([self.sock], [], [], remaining)
        if not readable:
            return False
        where = f" in the middle of a record ({len(self._rx)} bytes)" if self._rx else ""
        try:
            chunk = self.sock.recv(65536)
        except OSError as err:
            self._fail(ConnectionClosed(f"receive failed{where}: {err}"))
        if not chunk:
            self._fail(ConnectionClosed("server closed the connection" + where))
        self._rx += chunk
        self._parse_available()
        return True

    def poll(self, timeout=0.0):
        """The receive loop: collects replies for up to timeout seconds; returns how many came."""
        deadline = time.monotonic() + timeout
        before = len(self._rets) + len(self._unlink_rets)
        while self._receive(deadline) and time.monotonic() < deadline:
            pass
        return len(self._rets) + len(self._unlink_rets) - before

    def _wait(self, table, seqnum, timeout, what):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while seqnum not in table:
            late = time.monotonic() >= deadline
            # Past the deadline one more look still takes what already sits in the socket.
            self._receive(deadline)
            if late and seqnum not in table:
                raise UsbipTimeout(f"no {what} for seqnum {seqnum} within the deadline")
        return table.pop(seqnum)

    # -- URBs

    def submit(self, ep, direction, transfer_buffer_length, *, transfer_flags=0, setup=b"",
               data=b"", iso_packets=None, start_frame=0, interval=0):
        """Sends one CMD_SUBMIT and returns its seqnum; iso_packets: (offset, length) pairs."""
        seqnum = self.next_seqnum()
        npackets = self.non_iso_packets if iso_packets is None else len(iso_packets)
        raw = encode_cmd_submit(seqnum, self.devid, direction, ep, transfer_flags,
                                transfer_buffer_length, start_frame, npackets, interval,
                                setup, data, iso_packets or ())
        self._outstanding[seqnum] = Outstanding(
            direction, transfer_buffer_length, None if iso_packets is None else npackets,
            time.monotonic())
        self._send(raw)
        return seqnum

    def wait_ret(self, seqnum, timeout=None, strict=True):
        """The RET_SUBMIT of seqnum; strict raises ProtocolError on an inconsistent reply."""
        ret = self._wait(self._rets, seqnum, timeout, "RET_SUBMIT")
        if strict and ret.problems:
            raise ProtocolError(f"seqnum {seqnum}: " + "; ".join(ret.problems))
        return ret

    def pending(self):
        """Seqnums of submits that have no reply yet."""
        return sorted(self._outstanding)

    def unlink(self, seqnum, timeout=None):
        """CMD_UNLINK of seqnum; returns the RET_UNLINK status (-104 when it was still pending).

        The server may or may not also answer the unlinked submit itself; such a
        RET_SUBMIT is kept and can be fetched with wait_ret.
        """
        useq = self.next_seqnum()
        self._unlinks.add(useq)
        self._send(encode_cmd_unlink(useq, self.devid, seqnum))
        return self._wait(self._unlink_rets, useq, timeout, "RET_UNLINK").status

    def control(self, bmRequestType, bRequest, wValue, wIndex, wLength, data=b"", timeout=None):
        """A control transfer on endpoint 0; returns (status, data)."""
        setup = setup_packet(bmRequestType, bRequest, wValue, wIndex, wLength)
        if bmRequestType & 0x80:
            if data:
                raise ValueError("an IN control request carries no data")
            seqnum = self.submit(0, DIR_IN, wLength, transfer_flags=URB_DIR_IN, setup=setup)
        else:
            seqnum = self.submit(0, DIR_OUT, len(data), setup=setup, data=data)
        ret = self.wait_ret(seqnum, timeout)
        return ret.status, ret.data

    def _request(self, what, *args, **kwargs):
        status, data = self.control(*args, **kwargs)
        if status != 0:
            raise RequestFailed(what, status)
        return data

    def get_descriptor(self, dtype, index, length, language=0):
        return self._request(f"GET_DESCRIPTOR type {dtype} index {index}",
                             0x80, 6, (dtype << 8) | index, language, length)

    def get_string(self, index, language=0x0409):
        head = self.get_descriptor(3, index, 2, language)
        if len(head) < 2:
            raise ProtocolError(f"string descriptor {index} of {len(head)} bytes")
        raw = self.get_descriptor(3, index, head[0], language)
        if len(raw) < 2 or raw[1] != 3 or raw[0] != len(raw) or len(raw) % 2:
            raise ProtocolError(f"malformed string descriptor {index}: {raw.hex()}")
        return raw[2:].decode("utf-16-le")

    def get_configuration_descriptor(self, index=0):
        head = self.get_descriptor(2, index, 9)
        if len(head) < 9:
            raise ProtocolError(f"configuration descriptor of {len(head)} bytes")
        (total,) = struct.unpack_from("<H", head, 2)
        return self.get_descriptor(2, index, total)

    def set_configuration(self, value):
        self._request(f"SET_CONFIGURATION {value}", 0x00, 9, value, 0, 0)

    def set_interface(self, interface, alt):
        self._request(f"SET_INTERFACE {interface} alt {alt}", 0x01, 11, alt, interface, 0)

    def set_sample_rate(self, endpoint_address, rate):
        # Class request to an endpoint, SET_CUR of SAMPLING_FREQ_CONTROL, 3 bytes LE.
        if not 0 <= rate < 1 << 24:
            raise ValueError(f"rate {rate} does not fit 3 bytes")
        self._request(f"SET_CUR sampling frequency {rate} on 0x{endpoint_address:02x}",
                      0x22, 0x01, 0x0100, endpoint_address, 3, data=rate.to_bytes(3, "little"))

    def get_sample_rate(self, endpoint_address, request=0x81):
        """GET_CUR (or GET_MIN 0x82, GET_MAX 0x83, GET_RES 0x84) of the sampling frequency."""
        data = self._request(f"sampling frequency request 0x{request:02x} on 0x{endpoint_address:02x}",
                             0xA2, request, 0x0100, endpoint_address, 3)
        if len(data) != 3:
            raise ProtocolError(f"sampling frequency of {len(data)} bytes, want 3")
        return int.from_bytes(data, "little")

    def submit_iso_out(self, ep, packets, start_frame=0, interval=1):
        """Queues one isochronous OUT transfer of the given packets; returns its seqnum."""
        if not packets:
            raise ValueError("an isochronous transfer needs at least one packet")
        descriptors, offset = [], 0
        for p in packets:
            descriptors.append((offset, len(p)))
            offset += len(p)
        return self.submit(ep, DIR_OUT, offset, transfer_flags=URB_ISO_ASAP, data=b"".join(packets),
                           iso_packets=descriptors, start_frame=start_frame, interval=interval)

    def submit_iso_in(self, ep, packet_lengths, start_frame=0, interval=1):
        if not packet_lengths:
            raise ValueError("an isochronous transfer needs at least one packet")
        descriptors, offset = [], 0
        for n in packet_lengths:
            descriptors.append((offset, n))
            offset += n
        return self.submit(ep, DIR_IN, offset, transfer_flags=URB_ISO_ASAP | URB_DIR_IN,
                           iso_packets=descriptors, start_frame=start_frame, interval=interval)


# ---------------------------------------------------------------- descriptors


def _walk_descriptors(raw):
    pos = 0
    while pos < len(raw):
        if len(raw) - pos < 2:
            raise ProtocolError(f"descriptor header cut off at byte {pos}")
        length = raw[pos]
        if length < 2 or pos + length > len(raw):
            raise ProtocolError(f"descriptor at byte {pos} claims {length} bytes")
        yield raw[pos:pos + length]
        pos += length


def parse_device_descriptor(raw):
    if len(raw) < 18 or raw[0] < 18 or raw[1] != 1:
        raise ProtocolError(f"malformed device descriptor: {raw.hex()}")
    f = struct.unpack_from("<BBHBBBBHHHBBBB", raw)
    keys = ("bLength", "bDescriptorType", "bcdUSB", "bDeviceClass", "bDeviceSubClass",
            "bDeviceProtocol", "bMaxPacketSize0", "idVendor", "idProduct", "bcdDevice",
            "iManufacturer", "iProduct", "iSerialNumber", "bNumConfigurations")
    return dict(zip(keys, f))


def parse_configuration_descriptor(raw):
    """The configuration set as nested dicts; streaming alternates carry the UAC1 format."""
    descriptors = list(_walk_descriptors(raw))
    if not descriptors or descriptors[0][1] != 2 or len(descriptors[0]) < 9:
        raise ProtocolError("configuration set does not start with a configuration descriptor")
    head = descriptors[0]
    total, num_interfaces, value, _, attributes, max_power = struct.unpack_from("<HBBBBB", head, 2)
    if total != len(raw):
        raise ProtocolError(f"wTotalLength {total}, got {len(raw)} bytes")
    config = {"wTotalLength": total, "bNumInterfaces": num_interfaces, "bConfigurationValue": value,
              "bmAttributes": attributes, "bMaxPower": max_power, "interfaces": []}
    current = None
    for d in descriptors[1:]:
        dtype = d[1]
        if dtype == 4:
            if len(d) < 9:
                raise ProtocolError("short interface descriptor")
            current = {"bInterfaceNumber": d[2], "bAlternateSetting": d[3], "bNumEndpoints": d[4],
                       "bInterfaceClass": d[5], "bInterfaceSubClass": d[6],
                       "bInterfaceProtocol": d[7], "endpoints": []}
            config["interfaces"].append(current)
        elif dtype == 5 and current is not None:
            if len(d) < 7:
                raise ProtocolError("short endpoint descriptor")
            (max_packet,) = struct.unpack_from("<H", d, 4)
            current["endpoints"].append({"bEndpointAddress": d[2], "bmAttributes": d[3],
                                         "wMaxPacketSize": max_packet, "bInterval": d[6]})
        elif (dtype == 0x24 and current is not None and len(d) >= 8 and d[2] == 0x02
              and current["bInterfaceSubClass"] == 2):
            # UAC1 FORMAT_TYPE of an audio streaming alternate.
            count = d[7]
            entries = count or 2  # 0: a continuous range, lower and upper bound
            if len(d) < 8 + 3 * entries:
                raise ProtocolError("format type descriptor shorter than its rate list")
            rates = [int.from_bytes(d[8 + 3 * i:11 + 3 * i], "little") for i in range(entries)]
            current["format"] = {"bFormatType": d[3], "bNrChannels": d[4], "bSubframeSize": d[5],
                                 "bBitResolution": d[6], "continuous": count == 0,
                                 "rates": rates}
    return config


def find_alternate(config, interface, alt):
    for i in config["interfaces"]:
        if i["bInterfaceNumber"] == interface and i["bAlternateSetting"] == alt:
            return i
    return None


# ---------------------------------------------------------------- streaming


def packet_frames(rate, packet_us, index):
    """Frames in packet number index, spreading a fractional rate exactly (44.1 kHz: 44, 44, ..., 45)."""
    step = rate * packet_us
    return (index + 1) * step // 1_000_000 - index * step // 1_000_000


def tone_pcm(rate, channels, sample_bytes, start_frame, nframes, freqs=(440.0, 660.0), amplitude=0.5):
    """Deterministic signed little-endian PCM: one sine per channel, continuous across calls."""
    full = (1 << (8 * sample_bytes - 1)) - 1
    out = bytearray()
    for n in range(start_frame, start_frame + nframes):
        for ch in range(channels):
            f = freqs[ch % len(freqs)]
            v = int(round(amplitude * full * math.sin(2 * math.pi * f * n / rate)))
            out += v.to_bytes(sample_bytes, "little", signed=True)
    return bytes(out)


@dataclass
class TransferRecord:
    seqnum: int
    frames: int
    nbytes: int
    audio_end: float  # seconds of audio up to the end of this transfer
    submitted_at: float
    completed_at: float = 0.0
    status: int = 0
    actual_length: int = 0


@dataclass
class StreamReport:
    rate: int
    frame_bytes: int
    started_at: float
    transfers: list

    @property
    def frames(self):
        return sum(t.frames for t in self.transfers)

    @property
    def audio_seconds(self):
        return self.frames / self.rate

    @property
    def wall_seconds(self):
        return (self.transfers[-1].completed_at - self.started_at) if self.transfers else 0.0

    def lags(self):
        """Per transfer: completion time on the wall clock minus the audio time it ends at."""
        return [(t.completed_at - self.started_at) - t.audio_end for t in self.transfers]

    def intervals(self):
        times = [t.completed_at for t in self.transfers]
        return [b - a for a, b in zip(times, times[1:])]

    def failures(self):
        return [t for t in self.transfers if t.status != 0 or t.actual_length != t.nbytes]

    def summary(self):
        lags, gaps = self.lags(), self.intervals()
        ratio = self.wall_seconds / self.audio_seconds if self.audio_seconds else 0.0
        lines = [f"streamed {self.audio_seconds:.3f} s of audio ({self.frames} frames, "
                 f"{len(self.transfers)} transfers) in {self.wall_seconds:.3f} s of wall clock, "
                 f"ratio {ratio:.4f}"]
        if lags:
            lines.append(f"completion lag behind the audio clock: min {min(lags) * 1e3:.1f} ms, "
                         f"max {max(lags) * 1e3:.1f} ms, last {lags[-1] * 1e3:.1f} ms")
        if gaps:
            lines.append(f"completion interval: mean {sum(gaps) / len(gaps) * 1e3:.2f} ms, "
                         f"max {max(gaps) * 1e3:.2f} ms")
        bad = self.failures()
        lines.append(f"failed transfers: {len(bad)}" + (
            f" (first seqnum {bad[0].seqnum} status {bad[0].status} actual {bad[0].actual_length})"
            if bad else ""))
        return "\n".join(lines)


def stream_out(session, ep, rate, frame_bytes, seconds, source=None, packets_per_transfer=8,
               queue_depth=4, packet_us=1000, interval=1, timeout=2.0):
    """Streams isochronous OUT audio the way a host does: packet_us per packet,
    packets_per_transfer per transfer, queue_depth transfers in flight.

    source(start_frame, nframes) returns the bytes of those frames; the default is
    silence. Returns a StreamReport with the timing of every completion.
    """
    if source is None:
        def source(_start, nframes):
            return bytes(nframes * frame_bytes)
    total_packets = int(round(seconds * 1_000_000 / packet_us))
    report = StreamReport(rate, frame_bytes, time.monotonic(), [])
    queue, packet, frame, start_frame = [], 0, 0, 0
    while packet < total_packets or queue:
        while packet < total_packets and len(queue) < queue_depth:
            count = min(packets_per_transfer, total_packets - packet)
            packets = []
            for i in range(count):
                n = packet_frames(rate, packet_us, packet + i)
                chunk = source(frame, n)
                if len(chunk) != n * frame_bytes:
                    raise ValueError(f"source gave {len(chunk)} bytes for {n} frames of {frame_bytes} bytes")
                packets.append(chunk)
                frame += n
            packet += count
            payload = sum(len(p) for p in packets)
            seqnum = session.submit_iso_out(ep, packets, start_frame=start_frame, interval=interval)
            start_frame = (start_frame + count) & 0x7FF  # USB frame numbers have 11 bits
            record = TransferRecord(seqnum, payload // frame_bytes, payload, frame / rate,
                                    time.monotonic())
            queue.append(record)
            report.transfers.append(record)
        head = queue.pop(0)
        ret = session.wait_ret(head.seqnum, timeout)
        head.completed_at, head.status, head.actual_length = ret.received_at, ret.status, ret.actual_length
    return report


# ---------------------------------------------------------------- command line


def _describe_device(d):
    speed = SPEED_NAMES.get(d["speed"], str(d["speed"]))
    lines = [f"{d['busid']}: {d['idVendor']:04x}:{d['idProduct']:04x} bcdDevice {d['bcdDevice']:04x} "
             f"speed {speed} bus {d['busnum']} dev {d['devnum']}",
             f"    path {d['path']}",
             f"    class {d['bDeviceClass']:02x}/{d['bDeviceSubClass']:02x}/{d['bDeviceProtocol']:02x} "
             f"configuration {d['bConfigurationValue']} of {d['bNumConfigurations']}, "
             f"{d['bNumInterfaces']} interfaces"]
    for n, i in enumerate(d.get("interfaces", [])):
        lines.append(f"    interface {n}: class {i['bInterfaceClass']:02x}/"
                     f"{i['bInterfaceSubClass']:02x}/{i['bInterfaceProtocol']:02x}")
    return "\n".join(lines)


def _describe_configuration(config):
    lines = [f"configuration {config['bConfigurationValue']}: {config['bNumInterfaces']} interfaces, "
             f"{config['wTotalLength']} bytes"]
    for i in config["interfaces"]:
        lines.append(f"  interface {i['bInterfaceNumber']} alt {i['bAlternateSetting']}: class "
                     f"{i['bInterfaceClass']:02x}/{i['bInterfaceSubClass']:02x}/{i['bInterfaceProtocol']:02x}")
        fmt = i.get("format")
        if fmt:
            lines.append(f"    format: {fmt['bNrChannels']} ch, {fmt['bSubframeSize']} bytes, "
                         f"{fmt['bBitResolution']} bit, rates {fmt['rates']}")
        for e in i["endpoints"]:
            lines.append(f"    endpoint 0x{e['bEndpointAddress']:02x} attributes 0x{e['bmAttributes']:02x} "
                         f"max packet {e['wMaxPacketSize']} interval {e['bInterval']}")
    return "\n".join(lines)


def _cmd_list(args):
    devices = list_devices(args.host, args.port, args.timeout)
    print(f"{len(devices)} device(s)")
    for d in devices:
        print(_describe_device(d))
    return 0


def _cmd_import(args):
    with import_device(args.host, args.port, args.busid, args.timeout) as s:
        print(_describe_device(s.device))
        dev = parse_device_descriptor(s.get_descriptor(1, 0, 18))
        print(f"device descriptor: USB {dev['bcdUSB']:04x} {dev['idVendor']:04x}:{dev['idProduct']:04x} "
              f"max packet 0 {dev['bMaxPacketSize0']}, {dev['bNumConfigurations']} configuration(s)")
        for key in ("iManufacturer", "iProduct", "iSerialNumber"):
            if dev[key]:
                try:
                    text = s.get_string(dev[key])
                except RequestFailed as err:
                    text = f"<string {dev[key]}: status {err.status}>"
                print(f"  {key[1:].lower()}: {text}")
        print(_describe_configuration(parse_configuration_descriptor(s.get_configuration_descriptor())))
    return 0


def _cmd_stream(args):
    with import_device(args.host, args.port, args.busid, args.timeout) as s:
        config = parse_configuration_descriptor(s.get_configuration_descriptor())
        alt = find_alternate(config, args.interface, args.alt)
        if alt is None or "format" not in alt:
            print(f"interface {args.interface} has no audio alternate {args.alt}", file=sys.stderr)
            return 2
        outs = [e for e in alt["endpoints"] if e["bEndpointAddress"] & 0x80 == 0 and e["bmAttributes"] & 3 == 1]
        if not outs:
            print(f"interface {args.interface} alt {args.alt} has no isochronous OUT endpoint", file=sys.stderr)
            return 2
        endpoint = outs[0]
        fmt = alt["format"]
        frame_bytes = fmt["bNrChannels"] * fmt["bSubframeSize"]
        exponent = max(endpoint["bInterval"], 1) - 1
        high_speed = s.device["speed"] >= 3
        packet_us = (125 if high_speed else 1000) << exponent
        s.set_configuration(config["bConfigurationValue"])
        s.set_interface(args.interface, args.alt)
        s.set_sample_rate(endpoint["bEndpointAddress"], args.rate)
        got = s.get_sample_rate(endpoint["bEndpointAddress"])
        if got != args.rate:
            print(f"device runs at {got} Hz after SET_CUR {args.rate} Hz", file=sys.stderr)
            return 1
        print(f"streaming to endpoint 0x{endpoint['bEndpointAddress']:02x}: {fmt['bNrChannels']} ch "
              f"{fmt['bSubframeSize'] * 8}-bit, {got} Hz, {packet_us} us packets, "
              f"{args.packets} per transfer, {args.queue} queued")

        def source(start, n):
            return tone_pcm(args.rate, fmt["bNrChannels"], fmt["bSubframeSize"], start, n)

        report = stream_out(s, endpoint["bEndpointAddress"] & 0x0F, args.rate, frame_bytes, args.seconds,
                            source, args.packets, args.queue, packet_us, 1 << exponent, args.timeout)
        s.set_interface(args.interface, 0)
        print(report.summary())
        return 1 if report.failures() else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description="USB/IP test client")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=3240)
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, help="seconds per reply")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("list", help="list the exported devices")
    p = sub.add_parser("import", help="import a device and print its descriptors")
    p.add_argument("busid")
    p = sub.add_parser("stream", help="stream a test tone as paced isochronous OUT transfers")
    p.add_argument("busid")
    p.add_argument("--seconds", type=float, default=2.0)
    p.add_argument("--rate", type=int, default=48000)
    p.add_argument("--interface", type=int, default=1)
    p.add_argument("--alt", type=int, default=1)
    p.add_argument("--packets", type=int, default=8, help="packets per transfer")
    p.add_argument("--queue", type=int, default=4, help="transfers in flight")
    args = parser.parse_args(argv)
    handler = {"list": _cmd_list, "import": _cmd_import, "stream": _cmd_stream}[args.command]
    try:
        return handler(args)
    except (UsbipError, OSError, ValueError) as err:
        print(f"usbipclient: {err}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
