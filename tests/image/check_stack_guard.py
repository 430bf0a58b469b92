#!/usr/bin/env python3
"""Shows the guard of the launcher's stack frames at work:
- the loader randomises the launcher's security cookie, which is that guard:
  a fixture corval.dll writes the cookie as the running launcher holds it, in
  three starts; each value must differ from the one in the file, and the
  starts must not all hold the same one;
- a program whose frames are guarded as the launcher's are ends, when one of
  them is overrun, as Windows ends a process whose cookie check failed: with
  STATUS_STACK_BUFFER_OVERRUN, before the overrun frame returns.

    check_stack_guard.py [--observe] [--compare] --build-dir DIR

--observe runs the programs of DIR under Wine (in the emulated 32-bit
machine, that machine's Wine) and writes what they showed to
DIR/stack-guard/observed.txt; --compare reads that, and the file's cookie
with pefile, and judges. The 64-bit tests do both in one run; the 32-bit ones
observe in the emulated machine and compare here.
"""

import argparse
import shutil
import sys
from pathlib import Path

import pe_image
import wine

# Wine's 32-bit loader draws the cookie from a fixed table of 128 values
# (RtlRandom's first result in a process), chosen by the tick count and the
# process id: two starts share a value in about one run in 128 (seen in the
# emulated machine), three in one run in 16,384. Windows draws from far more.
STARTS = 3
STATUS_STACK_BUFFER_OVERRUN = 0xC0000409
# What ends an overrun frame, by the low byte of the exit status that Wine
# passes on: __fastfail's STATUS_STACK_BUFFER_OVERRUN; and in 32-bit Wine 8,
# which claims __fastfail (PF_FASTFAIL_AVAILABLE) but does not implement its
# instruction, an access violation at it. Windows 8 and later implement it in
# both architectures; Windows 7, which lacks it, says so, and the guard then
# ends the process with STATUS_STACK_BUFFER_OVERRUN itself.
OVERRUN_ENDINGS = {"x64": {0x09: "STATUS_STACK_BUFFER_OVERRUN"},
                   "x86": {0x09: "STATUS_STACK_BUFFER_OVERRUN",
                           0x05: "an access violation at __fastfail (32-bit Wine 8)"}}
# Longer than the overrun program's 8-byte buffer, by far.
OVERRUN = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdef"


def run(prefix, folder, args):
    status, out, err = wine.run(prefix, args, cwd=folder, debug="-all", timeout=40)
    text = out.decode(errors="replace").replace("\r", "").strip()
    print(f"{' '.join(map(str, args))}: exit status {status}, wrote {text.splitlines()}")
    if err.strip():
        print(err.decode(errors="replace"))
    return status, text


def observe(build_dir, observed):
    folder = observed.parent
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    shutil.copy(build_dir / "corvantis.exe", folder)
    shutil.copy(build_dir / "end-to-end" / "fixtures" / "records_cookie.dll",
                folder / "corval.dll")
    shutil.copy(build_dir / "end-to-end" / "overruns_its_stack.exe", folder)
    prefix = wine.test_prefix(build_dir)
    lines = []
    for _ in range(STARTS):
        status, text = run(prefix, folder, [folder / "corvantis.exe", "cookie"])
        if status != 0 or not text.startswith("security-cookie "):
            return 1
        lines.append(f"cookie {text.split()[1]}")
    # Wine passes on the low byte of the Windows exit status.
    status, text = run(prefix, folder, [folder / "overruns_its_stack.exe", OVERRUN])
    lines.append(f"overrun-status {status} {'returned' if 'returned' in text else 'ended'}")
    observed.write_text("\n".join(lines) + "\n")
    return 0


def compare(build_dir, observed):
    launcher = build_dir / "corvantis.exe"
    pe = pe_image.open_image(launcher)
    machine = pe_image.MACHINES[pe.FILE_HEADER.Machine]
    cookie = pe_image.security_cookie(pe, machine)
    if cookie is None:
        print(f"{launcher}: no load configuration with a security cookie")
        return 1
    in_file = cookie[1]
    lines = [line.split() for line in observed.read_text().splitlines()]
    seen = [line[1] for line in lines if line[0] == "cookie"]
    print(f"cookie in the file: {in_file:#x}; as the process held it: {', '.join(seen)}")
    values = [int(value, 16) for value in seen if value != "none"]
    problems = []
    if len(values) != STARTS:
        problems.append(f"{len(values)} starts showed a cookie, expected {STARTS}")
    if in_file in values:
        problems.append("the loader left the file's cookie in place")
    if len(values) > 1 and len(set(values)) == 1:
        problems.append(f"all {len(values)} starts held the same cookie")
    status, ending = next((line[1:] for line in lines if line[0] == "overrun-status"),
                          ("?", "?"))
    endings = OVERRUN_ENDINGS[machine]
    print(f"the overrun program {ending} with status {status}: "
          f"{endings.get(int(status), 'not an expected ending') if status.isdigit() else ''}")
    if ending != "ended" or not status.isdigit() or int(status) not in endings:
        problems.append(f"an overrun frame must end the program, before it returns, with "
                        f"{' or '.join(endings.values())}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--observe", action="store_true")
    parser.add_argument("--compare", action="store_true")
    parser.add_argument("--build-dir", type=Path, required=True)
    args = parser.parse_args()
    observed = args.build_dir / "stack-guard" / "observed.txt"
    if args.observe and observe(args.build_dir, observed):
        return 1
    if args.compare:
        return compare(args.build_dir, observed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
