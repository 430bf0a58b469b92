#!/usr/bin/env python3
"""Checks a built Windows program or library by reading its file, as the
scanners that organisations run over the programs they deploy read it: the
architecture and subsystem; ASLR, DEP and relocations; no section both
writable and executable; exactly which DLLs it imports at start-up and which
names it exports; and the delay-loaded functions, each of whose table entries
must point at the code that loads it, in a table the loader may write.

With --hardened, also what the launcher carries beyond that: a
load-configuration directory whose security cookie holds the value that
Windows' loader replaces at start, shadow-stack (CET) compatibility in the
extended DLL characteristics, and on x86 the NO_SEH flag.

    check_image.py --machine x86|x64 [--console] [--hardened]
                   --imports A.dll,B.dll [--delay-load C.dll:f,g] [--exports f,g] FILE
"""

import argparse
import sys

import pefile
from pe_image import (MACHINES, SECTION_WRITABLE, open_image, read_word, section_of,
                      security_cookie)

MACHINE = {name: number for number, name in MACHINES.items()}
SUBSYSTEM_CONSOLE = 3
DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT, NO_SEH = 0x40, 0x20, 0x100, 0x400
SECTION_EXECUTABLE = 0x20000000
DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20
EX_DLLCHARACTERISTICS_CET_COMPAT = 0x1
# What Windows' loader expects in the file, and replaces at every start: the
# documented default cookies of the two architectures.
DEFAULT_SECURITY_COOKIE = {"x86": 0xBB40E64E, "x64": 0x00002B992DDFA232}


def names(text):
    return sorted(filter(None, text.split(",")))


def in_code(pe, address):
    section = section_of(pe, address - pe.OPTIONAL_HEADER.ImageBase)
    return bool(section and section.Characteristics & SECTION_EXECUTABLE)


def extended_characteristics(pe):
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.struct.Type == DEBUG_TYPE_EX_DLLCHARACTERISTICS:
            return pe.get_dword_at_rva(entry.struct.AddressOfRawData)
    return 0


def delay_loaded_functions(pe, dll, machine):
    """{function: (its table entry points into code, the table is writable)}."""
    functions = {}
    for descriptor in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", []):
        if descriptor.dll.decode().lower() != dll.lower():
            continue
        for function in descriptor.imports:
            slot = function.address - pe.OPTIONAL_HEADER.ImageBase
            section = section_of(pe, slot)
            functions[function.name.decode()] = (
                in_code(pe, read_word(pe, slot, machine)),
                bool(section and section.Characteristics & SECTION_WRITABLE))
    return functions


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machine", choices=MACHINE, required=True)
    parser.add_argument("--console", action="store_true", help="a console program")
    parser.add_argument("--hardened", action="store_true",
                        help="load configuration with a cookie, CET, NO_SEH on x86")
    parser.add_argument("--imports", type=names, required=True)
    parser.add_argument("--delay-load", default=None, help="DLL:function,function")
    parser.add_argument("--exports", type=names, default=[])
    parser.add_argument("file")
    args = parser.parse_args()

    pe = open_image(args.file)
    problems = []

    def expect(what, actual, expected):
        if actual != expected:
            problems.append(f"{what}: {actual}, expected {expected}")

    expect("machine", hex(pe.FILE_HEADER.Machine), hex(MACHINE[args.machine]))
    if args.console:
        expect("subsystem", pe.OPTIONAL_HEADER.Subsystem, SUBSYSTEM_CONSOLE)
    characteristics = pe.OPTIONAL_HEADER.DllCharacteristics
    wanted = DYNAMIC_BASE | NX_COMPAT | (HIGH_ENTROPY_VA if args.machine == "x64" else 0)
    expect("ASLR and DEP flags", hex(characteristics & wanted), hex(wanted))
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    expect("has relocations (needed by ASLR)", relocations.Size > 0, True)
    expect("sections both writable and executable",
           [s.Name.rstrip(b"\0").decode() for s in pe.sections
            if s.Characteristics & SECTION_WRITABLE and s.Characteristics & SECTION_EXECUTABLE],
           [])

    if args.hardened:
        # NO_SEH is true of the x86 launcher only: on x64 exceptions unwind
        # through the image's tables, which the flag would disown.
        expect("NO_SEH flag", bool(characteristics & NO_SEH), args.machine == "x86")
        expect("shadow-stack (CET) compatible",
               bool(extended_characteristics(pe) & EX_DLLCHARACTERISTICS_CET_COMPAT), True)
        cookie = security_cookie(pe, args.machine)
        expect("load configuration with a security cookie", cookie is not None, True)
        if cookie is not None:
            writable, value = cookie
            expect("security cookie in a writable section", writable, True)
            expect("security cookie in the file", hex(value),
                   hex(DEFAULT_SECURITY_COOKIE[args.machine]))

    expect("DLLs imported at start-up",
           sorted(entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])),
           args.imports)
    if args.delay_load:
        dll, _, functions = args.delay_load.partition(":")
        found = delay_loaded_functions(pe, dll, args.machine)
        expect(f"functions delay-loaded from {dll}", sorted(found), names(functions))
        for function, (points_at_code, writable) in sorted(found.items()):
            expect(f"table entry of {function} points at the code that loads it",
                   points_at_code, True)
            expect(f"table entry of {function} is writable, as the loading code needs",
                   writable, True)

    exported = sorted(symbol.name.decode() for symbol in getattr(
        getattr(pe, "DIRECTORY_ENTRY_EXPORT", None), "symbols", []) if symbol.name)
    expect("exported names", exported, args.exports)

    for problem in problems:
        print(f"{args.file}: {problem}")
    if not problems:
        print(f"{args.file}: {args.machine}{', hardened' if args.hardened else ''}, imports "
              f"{args.imports}, delay-loads {args.delay_load or 'nothing'}, exports "
              f"{args.exports or 'nothing'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
