#!/usr/bin/env python3
"""Shows the guard of the launcher's stack frames at work:
- the loader randomises the launcher's security cookie, which is that guard:
  a fixture corval.dll writes the cookie as the running launcher holds it, in
  three starts; each value must differ from the one in the file, and the
  starts must not all hold the same one;
- a program whose frames are guarded as the launcher's are ends, when one of
  them is overrun, as Windows ends a process whose cookie check failed: with
  STATUS_STACK_BUFFER_OVERRUN, after the overrun frame's work and before it
  returns. Its twin built without the guard, given the same overrun, returns
  normally: the overrun reaches the guard's word and nothing beyond it (not
  the saved registers, not the return address), so the guard alone ended the
  first. Given a text that fits, the guarded program returns normally too.

    check_stack_guard.py [--observe] [--compare] --build-dir DIR

--observe runs the programs of DIR under Wine (in the emulated 32-bit
machine, that machine's Wine) and writes what they showed to
DIR/stack-guard/observed.txt; --compare reads that, and the file's cookie
with pefile, and judges. The 64-bit tests do both in one run; the 32-bit ones
observe in the emulated machine and compare here. Each run prints its checks
and Wine's start retries, and counts them in its summary.
"""

import argparse
import re
import shutil
import sys
from pathlib import Path

import pe_image
import wine
import wow64
from checks import Checks

# Wine's 32-bit loader draws the cookie from a fixed table of 128 values
# (RtlRandom's first result in a process), chosen by the tick count and the
# process id: two starts share a value in about one run in 128 (seen in the
# emulated machine), three in one run in 16,384. Windows draws from far more.
STARTS = 3
# What ends an overrun guarded frame, by the low byte of the exit status that
# Wine passes on: __fastfail's STATUS_STACK_BUFFER_OVERRUN (0xC0000409).
# Windows 8 and later implement __fastfail in both architectures; Windows 7,
# which lacks it, says so, and the guard then ends the process with that
# status itself.
GUARD_ENDING = (0x09, "STATUS_STACK_BUFFER_OVERRUN")
# 32-bit Wine 8 claims __fastfail (PF_FASTFAIL_AVAILABLE) but does not carry
# out its instruction: the process ends with an access violation (0xC0000005)
# at it. That ending is accepted on x86 only when the unguarded twin returned
# from the same overrun, and the guarded program from a text that fits (then
# nothing but the guard's failure path can have ended the guarded program),
# and when Wine's crash report, which the program's output carries, names
# that instruction as where it stopped.
WINE32_FASTFAIL_ENDING = (0x05, "an access violation at __fastfail (32-bit Wine 8)")
# The line of Wine's crash report that shows the faulting instruction, as in
# "0x0040268c overruns_its_stack+0x268c: int\t$0x29".
STOPPED_AT_FAST_FAIL = re.compile(r"^0x[0-9a-f]+ \S+: int\s+\$0x29$", re.MULTILINE)
# The overrun program copies its argument into an 8-byte buffer. GCC puts the
# guard's word right after that buffer, in both architectures; without the
# guard, the next 8 bytes are padding of the frame (objdump -d of the two
# builds shows it). So 7 characters and the terminator fit; 11 and the
# terminator write 4 bytes past the buffer, into the guard's word only.
FITS = "1234567"
OVERRUN = "12345678abc"
GUARDED = "overruns_its_stack.exe"
UNGUARDED = "overruns_its_stack_unguarded.exe"
# What the program was given, by the name of its run in the record.
RUNS = {"fits": (GUARDED, FITS), "overrun": (GUARDED, OVERRUN),
        "unguarded_overrun": (UNGUARDED, OVERRUN)}


def run(prefix, folder, args):
    # Wine's crash report shows where a 32-bit program stopped: the evidence
    # that an access violation came from the guard's failure path.
    status, out, err = wine.run(prefix, args, cwd=folder, debug="-all", timeout=40,
                                crash_report=True)
    text = out.decode(errors="replace").replace("\r", "").strip()
    # Of a crash report, the first lines and where the program stopped.
    shown = [line for number, line in enumerate(text.splitlines())
             if number < 3 or line.startswith("=>") or STOPPED_AT_FAST_FAIL.match(line)]
    more = len(text.splitlines()) - len(shown)
    print(f"{' '.join(map(str, args))}: exit status {status}, wrote {shown}"
          f"{f' and {more} more lines' if more else ''}")
    if err.strip():
        print(err.decode(errors="replace"))
    return status, text


def observe(build_dir, observed, checks):
    folder = observed.parent
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    shutil.copy(build_dir / "corvantis.exe", folder)
    shutil.copy(build_dir / "end-to-end" / "fixtures" / "records_cookie.dll",
                folder / "corval.dll")
    for program in (GUARDED, UNGUARDED):
        shutil.copy(build_dir / "end-to-end" / program, folder)
    prefix = wine.test_prefix(build_dir)
    lines, problems, said = [], [], None
    for start in range(1, STARTS + 1):
        status, text = run(prefix, folder, [folder / "corvantis.exe", "cookie"])
        if status != 0 or not text.startswith("security-cookie "):
            problems.append(f"start {start}: exit status {status}, wrote {text!r}")
            continue
        lines.append(f"cookie {text.split()[1]}")
        said = wow64.said(text)
    checks.check(f"the launcher with the recording library wrote its cookie in {STARTS} starts",
                 problems)
    machine = pe_image.machine_of(build_dir / "corvantis.exe")
    checks.check("the launcher ran where this test meant it to run",
                 wow64.problems(said, machine))
    # Wine passes on the low byte of the Windows exit status.
    for name, (program, text) in RUNS.items():
        status, output = run(prefix, folder, [folder / program, text])
        copied = f"copied {text}" in output.splitlines()
        returned = "returned" in output.splitlines()
        at_fast_fail = bool(STOPPED_AT_FAST_FAIL.search(output))
        lines.append(f"run {name} {status} {'copied' if copied else '-'} "
                     f"{'returned' if returned else '-'} {'at-fastfail' if at_fast_fail else '-'}")
    observed.write_text("\n".join(lines) + "\n")


def compare(build_dir, observed, checks):
    launcher = build_dir / "corvantis.exe"
    pe = pe_image.open_image(launcher)
    machine = pe_image.MACHINES[pe.FILE_HEADER.Machine]
    cookie = pe_image.security_cookie(pe, machine)
    if not checks.check(f"the programs' record {observed} exists",
                        [] if observed.is_file() else ["not written: see the observing run"]):
        return
    lines = [line.split() for line in observed.read_text().splitlines()]

    problems = []
    seen = [line[1] for line in lines if line[0] == "cookie"]
    values = [int(value, 16) for value in seen]
    if cookie is None:
        problems.append(f"{launcher}: no load configuration with a security cookie")
    elif cookie[1] in values:
        problems.append(f"the loader left the file's cookie {cookie[1]:#x} in place")
    if len(values) != STARTS:
        problems.append(f"{len(values)} starts showed a cookie, expected {STARTS}")
    if len(values) > 1 and len(set(values)) == 1:
        problems.append(f"all {len(values)} starts held the same cookie")
    checks.check("the loader randomises the launcher's security cookie at every start",
                 problems, [f"in the file {cookie[1]:#x}" if cookie else "none in the file",
                            f"as the process held it: {', '.join(seen) or 'none'}"])

    runs = {line[1]: (line[2], line[3] == "copied", line[4] == "returned",
                      line[5] == "at-fastfail")
            for line in lines if line[0] == "run"}

    def outcome(name):
        program, text = RUNS[name]
        status, copied, returned, at_fast_fail = runs.get(name, ("not run", False, False, False))
        said = (f"{program} {text!r}: exit status {status}, "
                f"{'copied' if copied else 'did not copy'}, "
                f"{'returned' if returned else 'did not return'}"
                f"{', stopped at int $0x29' if at_fast_fail else ''}")
        return (int(status) if status.isdigit() else None), copied, returned, at_fast_fail, said

    def returns_normally(name, what):
        status, copied, returned, _, said = outcome(name)
        if (status, copied, returned) == (0, True, True):
            checks.check(what, [], [said])
        else:
            checks.check(what, [f"{said}; expected exit status 0, copied, returned"])
        return status == 0 and returned

    fits_returned = returns_normally("fits",
                                     "the guarded program returns normally when its text fits")
    twin_returned = returns_normally(
        "unguarded_overrun", "the unguarded twin returns normally from the same overrun: "
        "it reaches the guard's word and nothing beyond it")

    status, copied, returned, at_fast_fail, said = outcome("overrun")
    endings = dict([GUARD_ENDING])
    problems = []
    if machine == "x86" and status == WINE32_FASTFAIL_ENDING[0]:
        unproven = [why for why, shown in (("the unguarded twin did not return", twin_returned),
                                           ("the fitting text did not return", fits_returned),
                                           ("Wine's crash report does not show int $0x29",
                                            at_fast_fail)) if not shown]
        if unproven:
            problems.append(f"an access violation, not shown to be at the guard's failure "
                            f"path: {'; '.join(unproven)}")
        else:
            endings.update([WINE32_FASTFAIL_ENDING])
    if not copied:
        problems.append(f"{said}: the overrun frame did not finish its work")
    if returned:
        problems.append(f"{said}: the overrun frame returned")
    if status not in endings:
        problems.append(f"{said}: expected the ending {' or '.join(endings.values())}")
    checks.check("an overrun guarded frame ends the program, before it returns, "
                 "as the guard's failure path ends it", problems,
                 [] if problems else [said, f"the ending: {endings[status]}"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--observe", action="store_true")
    parser.add_argument("--compare", action="store_true")
    parser.add_argument("--build-dir", type=Path, required=True)
    args = parser.parse_args()
    observed = args.build_dir / "stack-guard" / "observed.txt"
    checks = Checks()
    if args.observe:
        observe(args.build_dir, observed, checks)
    if args.compare:
        compare(args.build_dir, observed, checks)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
