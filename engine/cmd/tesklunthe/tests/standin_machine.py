"""A private Windows machine on the Linux stand-ins for one run of the engine: a temporary folder
(mode 0700) holding LOCALAPPDATA, the Windows-state file, the stand-in client's log and the lock
folder, with the stand-in programs first on PATH. Shared by the end-to-end test and the
whole-engine benchmark."""
import os
import random
import socket
import tempfile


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


def free_port_pair():
    """A port p with p and p + 1 free (USB/IP and control port). A port the system hands out for
    binding usually has its neighbour among those it hands out for connecting, which a busy
    machine keeps taken, so every other try is a random port below the system's range."""
    for attempt in range(200):
        if attempt % 2:
            p = random.randint(20000, 32000)
        else:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                p = s.getsockname()[1]
        if p >= 65534:
            continue
        try:
            with socket.socket() as a, socket.socket() as b:
                a.bind(("127.0.0.1", p))
                b.bind(("127.0.0.1", p + 1))
            return p
        except OSError:
            continue
    raise RuntimeError("no free port pair")
