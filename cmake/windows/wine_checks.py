"""What the Python checks of the Windows build share: the prefix, programs under Wine, and the
Linux tree's programs they drive or compare with."""
import os
import subprocess
import tempfile


def ready(with_wine, build, *paths):
    """(0, the Linux tree's programs at these paths) once the prefix is ready; else the exit code
    to end with: with_wine.sh's (77: skipped where Wine cannot start), or 1 for a missing program."""
    code = subprocess.run([with_wine, "--boot"]).returncode
    if code != 0:
        return code, None
    programs = [os.path.join(build, p) for p in paths]
    for program in programs:
        if not os.access(program, os.X_OK):
            print("FAIL  %s is missing: build the Linux tree first (scripts/build.sh)" % program)
            return 1, None
    return 0, programs


def start(command, **popen):
    """Popen with stdout and stderr in files: the Wine server a program starts inherits its
    handles and lives on for seconds, so a pipe would not see its end before then."""
    out, err = (tempfile.TemporaryFile("w+", encoding="utf-8", errors="replace") for _ in range(2))
    process = subprocess.Popen(command, stdout=out, stderr=err, **popen)
    process.files = (out, err)
    return process


def finish(process, timeout):
    """Waits for a process from start(): (exit code, stdout, stderr), CR LF read as LF. One that
    outlives the timeout is killed (exit code -9)."""
    try:
        code = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        code = process.wait()
    texts = []
    for f in process.files:
        f.seek(0)
        texts.append(f.read().replace("\r\n", "\n"))
        f.close()
    return code, texts[0], texts[1]


def run(command, timeout, **popen):
    return finish(start(command, **popen), timeout)
