#!/usr/bin/python3
"""Reads a saved processor state with Python's own XML parser and reports it as JSON.

The layout it expects: the magic "VC2!", a 32-bit little-endian length n (= file size - 9),
n bytes of one-line UTF-8 XML with the default declaration, a zero byte.
"""
import json
import struct
import sys
import xml.etree.ElementTree as ElementTree

data = open(sys.argv[1], "rb").read()
(length,) = struct.unpack("<I", data[4:8])
text = data[8:8 + length]

report = {
    "magic": data[:4].decode("latin-1"),
    "lengthIsSizeMinus9": length == len(data) - 9,
    "endsWithZero": data[-1:] == b"\0",
    "oneLine": b"\n" not in text and b"\r" not in text,
    "declaration": text.decode("utf-8").split("?>")[0] + "?>",
}

root = ElementTree.fromstring(text)
report["root"] = root.tag
report["activePreset"] = root.get("activePreset")
report["childTags"] = sorted({child.tag for child in root})
report["params"] = {child.get("id"): float(child.get("value")) for child in root if child.tag == "PARAM"}
report["paramsWithoutIdOrValue"] = sum(1 for child in root if child.get("id") is None or child.get("value") is None)

print(json.dumps(report, ensure_ascii=False))
