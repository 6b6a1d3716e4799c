"""What the Python checks of the Windows build share: the prefix, programs under Wine, and the
Linux tree's programs they drive or compare with."""
import os
import subprocess
import tempfile


def boot(with_wine):
    """0 when the prefix is ready, else with_wine.sh's code (77: skipped where Wine cannot start)."""
    return subprocess.run([with_wine, "--boot"]).returncode


def linux_programs(build, *paths):
    """The Linux tree's programs, or None after saying which one is missing."""
    programs = [os.path.join(build, p) for p in paths]
    for program in programs:
        if not os.access(program, os.X_OK):
            print("FAIL  %s is missing: build the Linux tree first (scripts/build.sh)" % program)
            return None
    return programs


def start(command, **popen):
    """Popen with stdout and stderr in files: the Wine server a program starts inherits its
    handles and lives on for seconds, so a pipe would not see its end before then."""
    out, err = (tempfile.TemporaryFile("w+", encoding="utf-8", errors="replace") for _ in range(2))
    process = subprocess.Popen(command, stdout=out, stderr=err, **popen)
    process.files = (out, err)
    return process


def finish(process, timeout):
    """Waits for a process from start(): (exit code, stdout, stderr), CR LF read as LF."""
    code = process.wait(timeout=timeout)
    texts = []
    for f in process.files:
        f.seek(0)
        texts.append(f.read().replace("\r\n", "\n"))
        f.close()
    return code, texts[0], texts[1]


def run(command, timeout, **popen):
    return finish(start(command, **popen), timeout)
