#!/usr/bin/env python3
"""Checks a built Windows program or library by reading its file: the
architecture, the subsystem, ASLR and DEP, exactly which DLLs it imports at
start-up and which names it exports, and that each delay-loaded function's
table entry points at the code that loads it.

    check_image.py --objdump OBJDUMP --machine x86|x64 [--console]
                   --imports A.dll,B.dll [--delay-load C.dll:f,g] [--exports f,g] FILE
"""

import argparse
import re
import struct
import subprocess
import sys

MAGIC = {"x86": "010b", "x64": "020b"}
DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT = 0x40, 0x20, 0x100


def names(text):
    return sorted(filter(None, text.split(",")))


def section(dump, title):
    """The lines of one table of objdump -p, from its title to the next blank line pair."""
    start = dump.find(title)
    if start < 0:
        return ""
    end = dump.find("\n\n\n", start)
    return dump[start:end if end > 0 else len(dump)]


class Image:
    """The parts of a PE file that locating the delay-load tables takes."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        self.wide = struct.unpack_from("<H", data, optional)[0] == 0x20B
        self.image_base = struct.unpack_from("<Q" if self.wide else "<I", data,
                                             optional + (24 if self.wide else 28))[0]
        self.sections = []
        for i in range(sections):
            header = optional + optional_size + 40 * i
            name, virtual_size, rva, raw_size, raw_offset, _, _, _, _, flags = struct.unpack_from(
                "<8sIIIIIIHHI", data, header)
            self.sections.append((name.rstrip(b"\0").decode(), rva, max(virtual_size, raw_size),
                                  raw_offset, raw_size, flags))

    def offset(self, rva):
        for _, start, size, raw_offset, raw_size, _ in self.sections:
            if start <= rva < start + min(size, raw_size):
                return raw_offset + rva - start
        return None

    def rva(self, offset):
        for _, start, _, raw_offset, raw_size, _ in self.sections:
            if raw_offset <= offset < raw_offset + raw_size:
                return start + offset - raw_offset
        return None

    def in_code(self, address):
        rva = address - self.image_base
        return any(flags & 0x20 and start <= rva < start + size
                   for _, start, size, _, _, flags in self.sections)

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode()


def delay_loaded_functions(image, dll):
    """{function: its table entry points into code} for dll's delay-load
    descriptor, found by the RVA of its name (the linker leaves the data
    directory entry for these tables empty)."""
    name_at = image.data.find(dll.encode() + b"\0")
    name_rva = image.rva(name_at) if name_at >= 0 else None
    for at in range(0, len(image.data) - 32, 4):
        attributes, dll_name, _, table, names = struct.unpack_from("<5I", image.data, at)
        if name_rva is None or attributes != 1 or dll_name != name_rva or not image.offset(table):
            continue
        entry_size, entry_format = (8, "<Q") if image.wide else (4, "<I")
        functions = {}
        for i in range(64):
            name_entry = struct.unpack_from(entry_format, image.data,
                                            image.offset(names) + i * entry_size)[0]
            if name_entry == 0:
                return functions
            target = struct.unpack_from(entry_format, image.data,
                                        image.offset(table) + i * entry_size)[0]
            functions[image.c_string(name_entry + 2)] = image.in_code(target)
    return {}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--machine", choices=MAGIC, required=True)
    parser.add_argument("--console", action="store_true", help="a console program")
    parser.add_argument("--imports", type=names, required=True)
    parser.add_argument("--delay-load", default=None, help="DLL:function,function")
    parser.add_argument("--exports", type=names, default=[])
    parser.add_argument("file")
    args = parser.parse_args()

    dump = subprocess.run([args.objdump, "-p", args.file], capture_output=True, text=True,
                          check=True).stdout
    field = lambda name: re.search(rf"^{name}\s+(\S+)", dump, re.MULTILINE).group(1)
    problems = []

    def expect(what, actual, expected):
        if actual != expected:
            problems.append(f"{what}: {actual}, expected {expected}")

    expect("image magic", field("Magic"), MAGIC[args.machine])
    if args.console:
        expect("subsystem", field("Subsystem"), "00000003")
    characteristics = int(field("DllCharacteristics"), 16)
    wanted = DYNAMIC_BASE | NX_COMPAT | (HIGH_ENTROPY_VA if args.machine == "x64" else 0)
    expect("ASLR and DEP flags", hex(characteristics & wanted), hex(wanted))
    relocations = re.search(r"^Entry 5 [0-9a-f]+ ([0-9a-f]+) Base Relocation", dump, re.MULTILINE)
    expect("has relocations (needed by ASLR)", bool(relocations and int(relocations.group(1), 16)),
           True)

    imports = section(dump, "The Import Tables")
    expect("DLLs imported at start-up", sorted(re.findall(r"DLL Name: (\S+)", imports)),
           args.imports)
    if args.delay_load:
        dll, _, functions = args.delay_load.partition(":")
        with open(args.file, "rb") as file:
            found = delay_loaded_functions(Image(file.read()), dll)
        expect(f"functions delay-loaded from {dll}", sorted(found), names(functions))
        for function, points_at_code in sorted(found.items()):
            expect(f"table entry of {function} points at the code that loads it",
                   points_at_code, True)

    names_table = section(dump, "[Ordinal/Name Pointer] Table")
    exported = sorted(re.findall(r"^\s+\[\s*\d+\] (\S+)$", names_table, re.MULTILINE))
    expect("exported names", exported, args.exports)

    for problem in problems:
        print(f"{args.file}: {problem}")
    if not problems:
        print(f"{args.file}: {args.machine}, imports {args.imports}, delay-loads "
              f"{args.delay_load or 'nothing'}, exports {args.exports or 'nothing'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
