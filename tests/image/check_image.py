#!/usr/bin/env python3
"""Checks a built Windows program or library by reading its file: the
architecture, the subsystem, ASLR and DEP, and exactly which DLLs it imports
and which names it exports.

    check_image.py --objdump OBJDUMP --machine x86|x64 [--console]
                   --imports A.dll,B.dll [--delay-imports C.dll] [--exports f,g] FILE
"""

import argparse
import re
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--machine", choices=MAGIC, required=True)
    parser.add_argument("--console", action="store_true", help="a console program")
    parser.add_argument("--imports", type=names, required=True)
    parser.add_argument("--delay-imports", type=names, default=[])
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
    delay_imports = section(dump, "The Delay Import Tables")
    expect("imported DLLs", sorted(re.findall(r"DLL Name: (\S+)", imports)), args.imports)
    expect("delay-loaded DLLs", sorted(re.findall(r"DLL Name: (\S+)", delay_imports)),
           args.delay_imports)

    names_table = section(dump, "[Ordinal/Name Pointer] Table")
    exported = sorted(re.findall(r"^\s+\[\s*\d+\] (\S+)$", names_table, re.MULTILINE))
    expect("exported names", exported, args.exports)

    for problem in problems:
        print(f"{args.file}: {problem}")
    if not problems:
        print(f"{args.file}: {args.machine}, imports {args.imports}, delay-loads "
              f"{args.delay_imports}, exports {args.exports or 'nothing'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
