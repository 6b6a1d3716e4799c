"""A private Windows machine on the Linux stand-ins for one run of the engine: a temporary folder
(mode 0700) holding LOCALAPPDATA, the Windows-state file, the stand-in client's log and the lock
folder, with the stand-in programs first on PATH. Shared by the end-to-end test and the
whole-engine benchmark."""
import os
import re
import tempfile
import time


def private_machine(prefix, standins, extra=None):
    """Returns (folder, environment)."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o700)
    env = dict(os.environ)
    env.update({
        "LOCALAPPDATA": os.path.join(tmp, "local"),
        "MORNELL_WINSTATE": os.path.join(tmp, "state.json"),
        "USBIP_STANDIN_LOG": os.path.join(tmp, "standin.log"),
        "XDG_RUNTIME_DIR": tmp,
        "PATH": standins + os.pathsep + env.get("PATH", ""),
    })
    env.update(extra(tmp) if extra else {})
    return tmp, env


CHANNEL = "KELVRA校准通道"


def fnv1a(text):
    h = 0x811C9DC5
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def ports_record(data, name):
    """Where an engine started with -listen 127.0.0.1:0 records the ports it bound, in its data
    folder: "lunthe.ports" for the equalizer's channel, else keyed by the name as its log is."""
    return os.path.join(data, ("lunthe" if name == CHANNEL else "lunthe-%08x" % fnv1a(name)) + ".ports")


def read_ports(path):
    """(pid, usbip, control) from a ports record, or None while there is none."""
    try:
        with open(path, encoding="ascii") as f:
            fields = dict(line.split(" ", 1) for line in f.read().splitlines())
        return int(fields["pid"]), int(fields["usbip"]), int(fields["control"])
    except (OSError, ValueError, KeyError):
        return None


def ports_in_log(text):
    """(usbip, control) from the line an engine on system-chosen ports logs once both listen (for an
    engine whose data folder is out of reach, as under Wine), or None."""
    found = re.search(r"listening on system-chosen ports: USB/IP (\d+), control (\d+)", text)
    return (int(found.group(1)), int(found.group(2))) if found else None


def wait_for_ports(data, name, process, seconds=60):
    """(usbip, control) once the engine `process` (a Popen) recorded the ports the system gave it;
    None when it ended first or the time ran out. The engine is asked for port 0, so no port is
    picked and let go before it binds."""
    path = ports_record(data, name)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        got = read_ports(path)
        if got is not None and got[0] == process.pid:
            return got[1], got[2]
        if process.poll() is not None:
            return None
        time.sleep(0.02)
    return None
