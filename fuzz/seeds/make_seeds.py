#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs (run from the repository; the outputs are kept in git).

USB/IP records come from the test client written apart from the engine's records
(engine/tests/usbip_client), WAV files from sox, the Windows-state file from the winstate tool,
share links from Python's base64; the rest are the texts the programs really exchange.
Usage: make_seeds.py WINSTATE_TOOL
"""
import base64
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
root = here.parent.parent
sys.path.insert(0, str(root / "engine/tests/usbip_client"))
import usbipclient as c  # noqa: E402


def write(target, name, data):
    folder = here / target
    folder.mkdir(exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def usbip():
    # Management: byte 0 is the piece size and the reply reader (see the target).
    write("usbip_management_fuzz", "import", b"\x00" + c.encode_req_import("1-1"))
    write("usbip_management_fuzz", "import_in_pieces", b"\x03" + c.encode_req_import("1-2"))
    write("usbip_management_fuzz", "devlist", b"\x00" + c.encode_req_devlist())
    record = struct.pack(">256s32sIIIHHHBBBBBB", b"/sys/devices/fake/1-1", b"1-1", 1, 2, 3,
                         0x1209, 0xCA01, 0x0100, 0, 0, 0, 1, 1, 2)
    write("usbip_management_fuzz", "import_reply", bytes([1 << 5]) + c.encode_op_header(c.OP_REP_IMPORT) + record)
    write("usbip_management_fuzz", "devlist_reply", b"\x00" + c.encode_op_header(c.OP_REP_DEVLIST)
          + struct.pack(">I", 1) + record + bytes([1, 1, 0, 0, 1, 2, 0, 0]))

    # A session: byte 0 the piece size, byte 1 the cable's shape (0: full speed, both
    # directions, 24 bit); then the records a host sends after the import.
    def control(seq, request_type, request, value, index, length, data=b""):
        direction = c.DIR_IN if request_type & 0x80 else c.DIR_OUT
        return c.encode_cmd_submit(seq, 0x10001, direction, 0, 0, length,
                                   setup=c.setup_packet(request_type, request, value, index, length), data=data)

    def iso(seq, direction, ep, packets, size, start=0):
        data = bytes((i * 7) & 0xFF for i in range(packets * size)) if direction == c.DIR_OUT else b""
        return c.encode_cmd_submit(seq, 0x10001, direction, ep, 2, packets * size, start_frame=start,
                                   number_of_packets=packets, data=data,
                                   iso_packets=[(i * size, size) for i in range(packets)])

    enumerate_ = (control(1, 0x80, 6, 0x0100, 0, 18) + control(2, 0x80, 6, 0x0200, 0, 255)
                  + control(3, 0x80, 6, 0x0302, 0x0409, 255) + control(4, 0x00, 9, 1, 0, 0))
    rate = struct.pack("<I", 48000)[:3]
    playback = (control(5, 0x01, 11, 1, 1, 0) + control(6, 0x22, 1, 0x0100, 0x01, 3, rate)
                + iso(7, c.DIR_OUT, 1, 8, 288) + iso(8, c.DIR_OUT, 1, 8, 288) + c.encode_cmd_unlink(9, 0x10001, 8))
    capture = (control(10, 0x01, 11, 1, 2, 0) + iso(11, c.DIR_IN, 2, 4, 288) + c.encode_cmd_unlink(12, 0x10001, 11)
               + control(13, 0xA1, 0x81, 0x0200, 0x0200, 2) + control(14, 0x21, 1, 0x0200, 0x0200, 2, b"\x00\xf0"))
    write("usbip_session_fuzz", "enumerate", b"\x00\x00" + enumerate_)
    write("usbip_session_fuzz", "playback", b"\x00\x00" + enumerate_ + playback)
    write("usbip_session_fuzz", "capture", b"\x07\x00" + enumerate_ + capture)
    write("usbip_session_fuzz", "high_speed_16bit", b"\x00\x11" + enumerate_ + playback + capture)


def texts():
    for name, line in [("set_rate", "set-rate 48000\n"), ("force_rate", "force-rate 44100\r\n"),
                       ("quit", "quit\n"), ("signed", "set-rate +96000\n"), ("unknown", "status\n")]:
        write("control_port_fuzz", name, line)
    # The ports record an engine on system-chosen ports writes beside its log.
    for name, record in [("record", "pid 4242\nusbip 41931\ncontrol 35395\n"),
                         ("crlf", "pid 1\r\nusbip 65535\r\ncontrol 1\r\n")]:
        write("instance_ports_fuzz", name, record)

    fixed = ["-name", "KELVRA校准通道", "-cables", "1", "-role", "playback", "-terminal", "line", "-bit", "24",
             "-pid-base", "51713", "-rates", "44100,48000,88200,96000,176400,192000", "-bridge",
             "-section-prefix", "MornellBridge", "-listen", "127.0.0.1:3240", "-attach", "-bridge-ms", "250",
             "-buffer-ms", "250", "-warmup=false"]
    write("lunthe_options_fuzz", "equalizer_line", "\0".join(fixed))
    write("lunthe_options_fuzz", "set_rate", "\0".join(["-set-rate", "96000", "-listen", "127.0.0.1:3240"]))
    write("lunthe_options_fuzz", "one_shots", "\0".join(["-version", "-self-test", "-dump-descriptors", "--", "x"]))
    write("lunthe_options_fuzz", "capture", "\0".join(["--cables=2", "-role=capture", "-terminal-in", "0x0603",
                                                        "-fixed-rate", "48000", "-priority", "realtime", "-h"]))

    engine = '"C:\\Program Files\\Mornell\\Lunthe.exe" ' + " ".join(
        f'"{w}"' if " " in w or not w else w for w in fixed)
    write("command_line_fuzz", "engine_line", engine)
    write("command_line_fuzz", "escapes", 'prog a\\\\"b c" "d e\\" f\\\\ ""g""')
    write("command_line_fuzz", "task_line", '"C:\\Mornell\\Mornell.exe" --elevated-relaunch')
    write("command_line_fuzz", "arguments", "\0".join(["C:\\p.exe", "a b", "", 'q"uote', "back\\", "校准"]))

    listing = ("RENDER  | Speakers (Realtek)\n         device format: 48000 Hz / 2 ch / 24 bit (valid 24) / pcm\n"
               "RENDER  | KELVRA校准通道 (TESK Audio)\n         device format: 96000 Hz / 2 ch / 24 bit (valid 24) / pcm\n"
               "CAPTURE | Microphone (USB)\n         device format: 44100 Hz / 1 ch / 16 bit / tag 1\n")
    write("host_output_fuzz", "capscope", "\0" + listing + "\0KELVRA校准通道")
    ports = ("Imported USB devices\n====================\nPort 00: <Port in Use> at Full Speed(12Mbps)\n"
             "       unknown vendor : unknown product (1209:ca01)\n       ?-? -> usbip://127.0.0.1:3240/1-1\n"
             "           -> remote bus/dev 001/002\nPort 01: <Port in Use> at High Speed(480Mbps)\n"
             "       ?-? -> usbip://127.0.0.1:32400/1-1\n")
    write("host_output_fuzz", "port_for_bus", "\1" + ports + "\0127.0.0.1:3240")
    write("host_output_fuzz", "own_ports", "\2" + ports + "\0127.0.0.1:3240")
    write("host_output_fuzz", "count", "\3 12\r\n")
    write("host_output_fuzz", "registry", b"\4" + "KELVRA校准通道".encode("utf-16-le") + b"\0\0")


def wav():
    formats = [("s16_stereo", ["-b", "16", "-e", "signed-integer", "-c", "2"]),
               ("s24_stereo", ["-b", "24", "-e", "signed-integer", "-c", "2"]),
               ("s32_mono", ["-b", "32", "-e", "signed-integer", "-c", "1"]),
               ("u8_mono", ["-b", "8", "-e", "unsigned-integer", "-c", "1"]),
               ("float_stereo", ["-b", "32", "-e", "floating-point", "-c", "2"])]
    for name, args in formats:
        folder = here / "wav_file_fuzz"
        folder.mkdir(exist_ok=True)
        subprocess.run(["sox", "-n", "-r", "8000", *args, str(folder / (name + ".wav")), "synth", "0.005", "sine", "1000"],
                       check=True)


def links():
    for f in sorted((root / "equalizer/presets/tests/data/autoeq").glob("*.txt")):
        data = base64.urlsafe_b64encode(f.read_bytes()).decode().rstrip("=")
        write("../../equalizer/tests/fuzz/seeds_share_link", f.stem.replace(" ", "_"),
              f"mornell:import?data={data}&title=%E9%A2%84%E8%AE%BE+1")
    write("../../equalizer/tests/fuzz/seeds_share_link", "quoted", '"MORNELL:///import/?data=UHJlYW1wOiAtNiBkQg#frag"')


def winstate(tool):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "state.json")
        for step in (["init"],
                     ["add-endpoint", "{0.0.0.00000000}.{speakers}", "render", "--name", "Speakers (Realtek)",
                      "--format", "48000/24", "--shared", "48000/24,44100/16", "--exclusive", "96000/24/2/float"],
                     ["add-endpoint", "{0.0.0.00000000}.{kelvra}", "render", "--name", "KELVRA校准通道",
                      "--format", "hex:FEFF02008096000000650400060018001600180003000000", "--state", "disabled"],
                     ["add-endpoint", "{0.0.1.00000000}.{mic}", "capture", "--name", "Mic", "--format", "44100/16/1/wave-pcm"],
                     ["set-default", "all", "{0.0.0.00000000}.{speakers}"],
                     ["fault", "IAudioClient::Initialize", "0x88890008"]):
            subprocess.run([tool, "--file", path, *step], check=True, stdout=subprocess.DEVNULL)
        write("winstate_fuzz", "state", b"\0" + pathlib.Path(path).read_bytes())
    write("winstate_fuzz", "wave_extensible", b"\1" + bytes.fromhex(
        "FEFF020080BB0000008C0A0006001800160018000300000001000000000010008000" "00AA00389B71"))
    write("winstate_fuzz", "format_text", "\2" + "48000/24/2/pcm")
    write("winstate_fuzz", "hex", "\3" + "0aFF10")
    write("winstate_fuzz", "hresult", "\4" + "0x80004005")


usbip()
texts()
wav()
links()
winstate(sys.argv[1])
