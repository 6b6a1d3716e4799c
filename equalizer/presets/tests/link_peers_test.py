#!/usr/bin/env python3
"""Share links against independent peers: links made with Python's base64.urlsafe_b64encode and
urllib.parse, and with coreutils' basenc --base64url, decode through the eqtext tool to the same
bytes; the tool's links decode with both peers to the bytes it was given."""

import base64
import os
import subprocess
import sys
import tempfile
import urllib.parse

EQTEXT = sys.argv[1]
FIXTURES = sys.argv[2]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def decode_with_tool(link):
    run = subprocess.run([EQTEXT, "decode", link], capture_output=True)
    return run.returncode, run.stdout, run.stderr.decode("utf-8", "replace")


def basenc(data, *flags):
    return subprocess.run(["basenc", "--base64url", "-w0", *flags], input=data, capture_output=True, check=True).stdout


texts = [b"Preamp: -6.0 dB\r\nFilter 1: ON PK Fc 100 Hz Gain 3 dB Q 1.41\r\n",
         "Filter 1: ON PK Fc 1000 Hz Gain -3 dB Q 1.41 # 中文说明 ~?&=/+\n".encode("utf-8"),
         b"A", b"AB", b"ABC", b"ABCD", b">>>", b"???", bytes(range(1, 128))]
texts += [open(os.path.join(FIXTURES, name), "rb").read() for name in sorted(os.listdir(FIXTURES)) if name.endswith(".txt")]
titles = ["", "K701 预设", "a&b=c#d+e %"]

for index, text in enumerate(texts):
    # Python: urlsafe alphabet; with and without padding; the whole value %-escaped or not; the
    # titles taken in turn.
    padded = base64.urlsafe_b64encode(text).decode()
    for form, data in enumerate((padded, padded.rstrip("="), urllib.parse.quote(padded, safe=""))):
        title = titles[(index + form) % len(titles)]
        link = "mornell:import?data=" + data
        if title:
            link += "&" + urllib.parse.urlencode({"title": title})
        code, out, err = decode_with_tool(link)
        check(code == 0 and out == text, f"python link {link[:60]!r}: exit {code}, {err.strip()}")
        if title and code == 0:
            check(f"title: {title.strip()}" in err, f"title {title!r} came back as {err.strip()!r}")

    # basenc: its padded output, '=' kept.
    code, out, err = decode_with_tool("mornell:import?data=" + basenc(text).decode())
    check(code == 0 and out == text, f"basenc link for {text[:30]!r}: exit {code}, {err.strip()}")

    # The tool's own link decodes with both peers.
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(text)
    try:
        run = subprocess.run([EQTEXT, "encode", f.name, "K701 预设"], capture_output=True, check=True)
    finally:
        os.unlink(f.name)
    link = run.stdout.decode().strip()
    # The form the program's command line takes.
    check(link.startswith("mornell://import?data="), f"the tool wrote {link[:30]!r}")
    query = urllib.parse.parse_qs(link.split("?", 1)[1])
    data = query["data"][0]
    check("=" not in data and "+" not in data and "/" not in data, f"tool data not in the URL alphabet: {data[:40]}")
    check(base64.urlsafe_b64decode(data + "=" * (-len(data) % 4)) == text, f"python cannot decode the tool's data for {text[:30]!r}")
    # basenc decodes only padded input; the link's data carries no '='.
    check(basenc((data + "=" * (-len(data) % 4)).encode(), "-d") == text, f"basenc cannot decode the tool's data for {text[:30]!r}")
    check(query["title"][0] == "K701 预设", f"title through urllib: {query['title'][0]!r}")

# Peers' links the codec must refuse.
bad = {
    "mornell:import?data=" + base64.b64encode(b">>>").decode(): "'+' of the standard alphabet arrives as a blank",
    "mornell:import?data=" + base64.urlsafe_b64encode(b"\xff\xfe").decode(): "bytes that are not UTF-8",
    "mornell:import?data=" + base64.urlsafe_b64encode(b"a\x00b").decode(): "a zero byte",
    "mornell:import?data=QR": "leftover bits",
    "mornell:import?data=" + "A" * 20000: "longer than 20000 characters",
}
for link, why in bad.items():
    code, out, err = decode_with_tool(link)
    check(code == 2 and out == b"", f"{why}: exit {code}")

for failure in failures:
    print("FAIL:", failure)
print(f"{len(texts)} texts in 4 peer-made forms and back, {len(bad)} refused links: {len(failures)} failures")
sys.exit(1 if failures else 0)
