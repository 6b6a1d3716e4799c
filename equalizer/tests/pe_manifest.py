#!/usr/bin/env python3
"""Reads the application manifests (resources of type RT_MANIFEST, 24) back from a PE file, by the
PE/COFF layout alone, and checks what the program asks for.

  pe_manifest.py FILE --level requireAdministrator   exactly one manifest, asking for that level
  pe_manifest.py FILE --level none                    no manifest asks for a level above the caller's
"""
import argparse
import re
import struct
import sys

RT_MANIFEST = 24


def manifests(data):
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    sections_count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)  # PE32+ or PE32
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
    if resource_rva == 0:
        return []
    sections = []
    table = optional + optional_size
    for i in range(sections_count):
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer))

    def offset(rva):
        for address, size, pointer in sections:
            if address <= rva < address + size:
                return pointer + rva - address
        raise ValueError("RVA %#x outside every section" % rva)

    base = offset(resource_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            yield name, target

    found = []
    for type_id, type_target in entries(0):
        if type_id != RT_MANIFEST or not type_target & 0x80000000:
            continue
        for name_id, name_target in entries(type_target & 0x7FFFFFFF):
            for language, data_entry in entries(name_target & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + data_entry)
                start = offset(rva)
                found.append((name_id, language, data[start:start + size]))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--level", required=True)
    args = parser.parse_args()
    with open(args.file, "rb") as f:
        data = f.read()
    found = manifests(data)
    levels = []
    for name_id, language, text in found:
        print("RT_MANIFEST %d, language %d, %d bytes" % (name_id, language, len(text)))
        print(text.decode("utf-8", "replace"))
        levels += re.findall(rb'requestedExecutionLevel\s+level="([^"]+)"', text)
    levels = [level.decode() for level in levels]
    if args.level == "none":
        raised = [level for level in levels if level != "asInvoker"]
        if raised:
            print("FAIL: %s asks for %s" % (args.file, ", ".join(raised)))
            return 1
        print("ok: %d manifest(s), none asks for more than the caller's rights" % len(found))
        return 0
    if len(found) != 1:
        print("FAIL: %d manifests in %s, one expected" % (len(found), args.file))
        return 1
    if levels != [args.level]:
        print("FAIL: requested levels %s, expected %s" % (levels, args.level))
        return 1
    text = found[0][2]
    for needed in (b"supportedOS", b"dpiAware"):
        if needed not in text:
            print("FAIL: no %s entry" % needed.decode())
            return 1
    print("ok: one manifest, requestedExecutionLevel %s" % args.level)
    return 0


if __name__ == "__main__":
    sys.exit(main())
