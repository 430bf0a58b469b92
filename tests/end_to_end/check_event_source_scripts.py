#!/usr/bin/env python3
"""Runs packaging/register-event-source.cmd and unregister-event-source.cmd
with Wine's cmd in the end-to-end prefix, and reads the registry back.

Each case starts from a known state of the event source's key (absent, or an
older registration written here), runs an operator's command line once or
twice, and checks each time the exit status, the one line the script prints
and the key's values, their types and data exactly. The key is removed again
at the end; no other test uses it.

    check_event_source_scripts.py --build-dir DIR
"""

import argparse
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path

import wine
from checks import Checks
from event_source import (ABSENT, KEY, SUBKEY, ScriptFolders, key_differences,
                          output_differences, read_key, reg, registration, run_line)

REGISTER, UNREGISTER = "register-event-source.cmd", "unregister-event-source.cmd"
SCRIPTS = Path(__file__).resolve().parents[2] / "packaging"

# Everyone may read the key and nobody may change or delete it: the registry
# then refuses the scripts' writes as it refuses an operator without
# administrator rights.
READ_ONLY, FULL_ACCESS = "D:P(A;;KR;;;WD)", "D:P(A;;KA;;;WD)"

# Files a user who can write to the operator's current folder could plant
# there, for a script that called reg by name.
PLANTED_REG = ("reg.bat", "reg.cmd")

OLD_EXE = r"C:\Old Corvantis\corvantis.exe"
OLD = registration(OLD_EXE)


@dataclass
class Case:
    name: str
    line: str        # the command line as an operator types it
    start: dict      # the key before (ABSENT or its values)
    end: dict        # the key after every run
    runs: list       # per run: (exit status, fragments of the one line it prints)
    cwd: Path = None
    read_only: bool = False


class Layout(ScriptFolders):
    """The folders the cases use, with copies of the scripts and corvantis.exe."""

    def __init__(self, build_dir):
        build = Path(build_dir).resolve()
        super().__init__(wine.test_prefix(build), build / "end-to-end" / "event-source-scripts")
        self.set_key_access = build / "end-to-end" / "set_key_access.exe"
        self.installed = self.base / "Corvantis"
        self.program_files = self.base / "Program Files (x86)" / "Corvantis"
        self.odd = self.base / "R&D ^1 !x! (y)"    # cmd's special characters
        self.bare = self.base / "bare"             # the scripts without corvantis.exe
        self.elsewhere = self.base / "elsewhere"   # the current folder of most cases
        self.planted = self.base / "planted"       # a current folder that holds a reg of its own
        shutil.rmtree(self.base, ignore_errors=True)
        for folder in (self.installed, self.odd, self.bare):
            folder.mkdir(parents=True)
            for script in (REGISTER, UNREGISTER):
                shutil.copyfile(SCRIPTS / script, folder / script)
        for folder in (self.installed, self.program_files, self.odd):
            folder.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(build / "corvantis.exe", folder / "corvantis.exe")
        self.elsewhere.mkdir()
        # Where an unquoted "...\Program Files (x86)\Corvantis\corvantis.exe"
        # breaks: a file the script must not register in its place.
        (self.base / "Program").write_bytes(b"planted\r\n")
        # What cmd would run for a bare "reg" from this folder, ahead of the
        # system's: each leaves a mark and claims success.
        self.planted.mkdir()
        self.mark = self.planted / "planted-reg-ran.txt"
        for name in PLANTED_REG:
            (self.planted / name).write_bytes(
                b"@echo off\r\necho %0 %*>>\"%~dp0" + self.mark.name.encode() + b"\"\r\nexit /b 0\r\n")


def win(path):
    return wine.windows_path(path)


def quoted(path):
    return f'"{win(path)}"'


def cases(at):
    exe_installed = win(at.installed / "corvantis.exe")
    exe_program_files = win(at.program_files / "corvantis.exe")
    exe_odd = win(at.odd / "corvantis.exe")
    register, unregister = quoted(at.installed / REGISTER), quoted(at.installed / UNREGISTER)
    missing = win(at.base / "nowhere" / "corvantis.exe")
    registered = lambda exe: (0, ["Registered", f'"{exe}"'])
    refused = lambda path: (2, ["Nothing registered", f'"{path}"'])
    not_elevated = (1, ["elevated Command Prompt"])
    # A "%" in a path is not covered: Wine's cmd drops it when it expands %1
    # or a variable, where Windows' cmd keeps it.
    return [
        Case("register, default path (the script's folder)", register, ABSENT,
             registration(exe_installed), [registered(exe_installed)]),
        Case("register twice over an older registration", register, OLD,
             registration(exe_installed), [registered(exe_installed)] * 2),
        Case("register an explicit path with spaces and parentheses",
             f"{register} {quoted(at.program_files / 'corvantis.exe')}", OLD,
             registration(exe_program_files), [registered(exe_program_files)]),
        Case("register a relative path, stored as a full path", f"{register} corvantis.exe",
             ABSENT, registration(exe_program_files), [registered(exe_program_files)],
             cwd=at.program_files),
        Case("register an explicit path with & ^ ! and parentheses",
             f"{register} {quoted(at.odd / 'corvantis.exe')}", OLD, registration(exe_odd),
             [registered(exe_odd)]),
        Case("register, default path in a folder named with & ^ ! and parentheses",
             quoted(at.odd / REGISTER), OLD, registration(exe_odd), [registered(exe_odd)]),
        Case("unregister twice", unregister, OLD, ABSENT,
             [(0, ["Removed"]), (0, ["not registered", "nothing to remove"])]),
        Case("register a path that does not exist", f'{register} "{missing}"', ABSENT, ABSENT,
             [refused(missing)]),
        Case("register a path that does not exist over an older registration",
             f'{register} "{missing}"', OLD, OLD, [refused(missing)]),
        Case("register a folder", f"{register} {quoted(at.program_files)}", ABSENT, ABSENT,
             [refused(win(at.program_files))]),
        Case("register, default path, no corvantis.exe beside the script",
             quoted(at.bare / REGISTER), ABSENT, ABSENT,
             [refused(win(at.bare / "corvantis.exe"))]),
        Case("register from a folder that holds a planted reg.bat and reg.cmd", register,
             OLD, registration(exe_installed), [registered(exe_installed)], cwd=at.planted),
        Case("unregister from a folder that holds a planted reg.bat and reg.cmd", unregister,
             OLD, ABSENT, [(0, ["Removed"])], cwd=at.planted),
        Case("register a path with spaces given without quotes",
             f"{register} {exe_program_files}", ABSENT, ABSENT,
             [(2, ["Nothing registered", "double quotes"])]),
        Case("register when the registry refuses the write", register, OLD, OLD,
             [not_elevated], read_only=True),
        Case("unregister when the registry refuses the removal", unregister, OLD, OLD,
             [not_elevated], read_only=True),
    ]


def set_key_access(at, dacl):
    """Sets the key's access list, if there is a key."""
    status, out, err = wine.run(at.prefix, [at.set_key_access, SUBKEY, dacl], debug="-all")
    if status not in (0, 1):
        raise SystemExit(f"set_key_access failed (status {status}): {out!r} {err!r}")


def remove_key(at, read_only=True):
    if read_only:   # a run that stopped halfway may have left it read-only
        set_key_access(at, FULL_ACCESS)
    reg(at, "delete", KEY, "/f")


def reg_file_line(name, kind, data):
    """A value in the form of a REGEDIT4 file (strings in the ANSI code page)."""
    if kind == "REG_DWORD":
        return f'"{name}"=dword:{int(data, 16):08x}'
    if kind == "REG_EXPAND_SZ":
        return f'"{name}"=hex(2):' + ",".join(f"{b:02x}" for b in data.encode("ascii") + b"\0")
    raise ValueError(kind)


def prepare(at, case):
    """Writes the case's starting values with one reg import, not a reg add each."""
    if case.start:
        lines = ["REGEDIT4", "", f"[{KEY.replace('HKLM', 'HKEY_LOCAL_MACHINE')}]",
                 *(reg_file_line(name, *value) for name, value in case.start.items())]
        values = at.base / "start.reg"
        values.write_text("\r\n".join(lines) + "\r\n", encoding="ascii")
        status, out, _ = reg(at, "import", win(values))
        if status != 0:
            raise SystemExit(f"could not write the key before the case: {out!r}")
    if case.read_only:
        set_key_access(at, READ_ONLY)


# What Wine's cmd says when Wine could not start a process at all, which
# happens now and then on a busy machine: the one failure for which a case
# is run once more, from the start, with the discarded attempt shown.
WINE_COULD_NOT_START = b"ShellExecuteEx failed"


def planted_reg_problems(at):
    """A planted reg that ran is a failure of the case, whatever else it did."""
    if not at.mark.exists():
        return []
    ran = at.mark.read_text(errors="replace").strip()
    at.mark.unlink()
    return [f"a reg planted in the current folder ran: {ran!r}"]


def run_case(at, case, checks):
    """What differs from the case's expectations. A case in which Wine said
    that it could not start a process is run once more, from its start."""
    for attempt in (1, 2):
        found, wine_failed = [], []
        prepare(at, case)
        try:
            for number, (expected_status, fragments) in enumerate(case.runs, 1):
                # Both scripts print one line whatever happens, failures included.
                status, out, err = run_line(at, case.line, case.cwd or at.elsewhere,
                                            prints_first="an event-source script")
                if WINE_COULD_NOT_START in out + err:
                    wine_failed.append(f"run {number}: exit status {status}, "
                                       f"output {out!r}, error output {err!r}")
                problems = (output_differences(status, out, err, expected_status, fragments) +
                            key_differences(read_key(at), case.end) + planted_reg_problems(at))
                found += [f"run {number}: {p}" for p in problems]
        finally:
            remove_key(at, case.read_only)
        if not (found and wine_failed and attempt == 1):
            return found
        if not checks.retried(f"{case.name}: Wine could not start a process "
                              f"({'; '.join(wine_failed)}); the discarded attempt found: "
                              f"{'; '.join(found)}"):
            return found
    return found


def line_ending_differences():
    """cmd reads a script in the console's code page and jumps to labels reliably
    only in CRLF files."""
    found = []
    for script in (REGISTER, UNREGISTER):
        text = (SCRIPTS / script).read_bytes()
        if text.replace(b"\r\n", b"").count(b"\n") or not text.endswith(b"\r\n"):
            found.append(f"{script}: not every line ends in CRLF")
        if not text.isascii():
            found.append(f"{script}: not plain ASCII")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    at = Layout(parser.parse_args().build_dir)
    checks = Checks("cases")
    checks.check("the scripts are ASCII with CRLF line endings", line_ending_differences())
    remove_key(at)
    try:
        for case in cases(at):
            checks.check(case.name, run_case(at, case, checks))
    finally:
        remove_key(at)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
