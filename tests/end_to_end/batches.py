"""Running cases in batches with the Windows-side harness, and reading
what came of them: the harness's report, the fixtures' records and Wine's
trace of the event-log calls.

Each case gets a fresh folder with subfolders: app/ (corvantis.exe and
whatever the case puts beside it), work/ (the current directory), and path/
and path2/ (put on the PATH when the case says so). The harness runs a batch
of cases in one process: it starts the launcher for each case with an exact
command line and environment, and reports the full 32-bit exit status and
the bytes of standard output and error; the event-log calls are read from
Wine's trace of them, which the harness marks case by case. Files that a
case puts into the system folder are there for its own batch of cases only.
"""

import re
import shutil
import time
from dataclasses import dataclass, field
from pathlib import Path

import wine
from cases import NATIVE_SYSTEM, PATH_FOLDERS, SAMPLE, SYSTEM, system_folder_name

@dataclass
class Outcome:
    status: int = None
    stdout: bytes = b""
    stderr: bytes = b""
    calls: list = field(default_factory=list)
    record: dict = field(default_factory=dict)
    wow64: bool = None     # whether the launcher ran under WOW64, as its parent saw it


def system_folder(paths, where):
    """The prefix's system folder that a case names (SYSTEM, NATIVE_SYSTEM)."""
    return paths.prefix / "drive_c" / "windows" / system_folder_name(where, paths.under_wow64)


class Paths:
    def __init__(self, build_dir, launcher=None, work_dir=None):
        build = Path(build_dir).resolve()
        self.launcher = Path(launcher).resolve() if launcher else build / "corvantis.exe"
        self.end_to_end = build / "end-to-end"
        self.fixtures = self.end_to_end / "fixtures"
        self.harness = self.end_to_end / "launch_harness.exe"
        self.service_control = self.end_to_end / "service_control.exe"
        self.sample = build / "examples" / "corval.dll"
        work = Path(work_dir).resolve() if work_dir else self.end_to_end
        self.runs = work / "runs"
        self.prefix = wine.prefix_in(work)


def place(paths, target, what):
    """Puts a fixture library, or one of the non-libraries, at target."""
    target.parent.mkdir(parents=True, exist_ok=True)
    if what == "text":
        target.write_bytes(b"This is not a library.\r\n")
    elif what == "empty":
        target.write_bytes(b"")
    elif what == "folder":
        target.mkdir()
    elif what == SAMPLE:
        shutil.copyfile(paths.sample, target)
    else:
        shutil.copyfile(paths.fixtures / what, target)


def slug(name):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


TRACE_LINE = re.compile(rb"^[0-9a-f]+:(?:fixme|err):(?:advapi|eventlog):(\w+) ?(.*)$")


def event_log_calls(trace):
    """The event-log calls in Wine's trace: register, report (with its strings), deregister."""
    calls = []
    for line in trace.splitlines():
        match = TRACE_LINE.match(line.rstrip(b"\r"))
        if not match:
            continue
        function, rest = match.group(1).decode(), match.group(2).decode(errors="replace")
        if function == "RegisterEventSourceA":
            server, source = re.match(r'\((.*?),"(.*)"\)', rest).groups()
            calls.append(["RegisterEventSourceA", None if server == "(null)" else server, source])
        elif function == "ReportEventA":
            fields = rest.strip("():stub ").split(",")
            calls.append(["ReportEventA", int(fields[1], 16), int(fields[2], 16),
                          int(fields[3], 16), int(fields[4], 16), int(fields[5], 16),
                          int(fields[6], 16), []])
        elif function == "ReportEventW" and calls and calls[-1][0] == "ReportEventA":
            string = re.match(r'L"(.*)"$', rest)
            if string:  # one line per insertion string
                calls[-1][-1].append(string.group(1))
        elif function == "DeregisterEventSource":
            calls.append(["DeregisterEventSource"])
    return calls


def parse_record(stdout):
    """What a recording fixture wrote about its call."""
    record = {"argv": []}
    for line in stdout.split(b"\r\n"):
        key, _, value = line.partition(b" ")
        if key == b"argv":
            record["argv"].append(bytes.fromhex(value.decode()))
        elif key in (b"entry", b"module", b"dll-directory", b"argc", b"terminated",
                     b"stderr-handle", b"current-directory", b"error-mode-at-load",
                     b"error-mode-at-call"):
            record[key.decode()] = value.decode(errors="replace")
    return record


def prepare_folder(paths, case, name):
    """A fresh folder for a case: the launcher in app/, and the case's files
    (but those for the system folder)."""
    folder = paths.runs / name
    shutil.rmtree(folder, ignore_errors=True)
    for sub in (case.app, "work", *PATH_FOLDERS):
        (folder / sub).mkdir(parents=True)
    shutil.copyfile(paths.launcher, folder / case.app / "corvantis.exe")
    for target, what in case.files.items():
        if target.partition("/")[0] not in (SYSTEM, NATIVE_SYSTEM):
            place(paths, folder / target, what)
    return folder


def system_files(case):
    """The case's files for the system folders: {(folder, name): what}."""
    return {tuple(target.split("/", 1)): what for target, what in case.files.items()
            if target.partition("/")[0] in (SYSTEM, NATIVE_SYSTEM)}


def batch_settings(case):
    """What a case shares with the others of its batch: the files in the
    system folders, and Wine's DLL overrides for the launcher."""
    return system_files(case), case.dll_overrides


# Wine's per-program settings: DLL overrides for corvantis.exe alone. Set
# for the whole harness (WINEDLLOVERRIDES), advapi32=d kept 64-bit Wine
# from starting the 32-bit harness under WOW64 at all; the launcher's
# process does not take them from the harness's environment either.
LAUNCHER_OVERRIDES = r"HKCU\Software\Wine\AppDefaults\corvantis.exe\DllOverrides"
LOAD_ORDER = {"d": "disabled", "n": "native", "b": "builtin", "n,b": "native,builtin",
              "b,n": "builtin,native"}


def set_launcher_overrides(paths, overrides):
    """Sets Wine's DLL overrides ("advapi32=d;...") for corvantis.exe in the
    prefix, or removes them all (overrides empty)."""
    if overrides:
        commands = [["reg", "add", LAUNCHER_OVERRIDES, "/v", name, "/d", LOAD_ORDER[order], "/f"]
                    for name, order in (item.split("=") for item in overrides.split(";"))]
    else:
        commands = [["reg", "delete", LAUNCHER_OVERRIDES, "/f"]]
    for command in commands:
        status, out, err = wine.run(paths.prefix, command, debug="-all", timeout=60)
        if overrides and status != 0:
            raise SystemExit(f"{' '.join(command)} failed ({status}): {out!r} {err!r}")


def batches(cases):
    """The cases in order, in runs of those with the same batch settings."""
    runs = []
    for case in cases:
        if runs and batch_settings(runs[-1][-1]) == batch_settings(case):
            runs[-1].append(case)
        else:
            runs.append([case])
    return runs


def harness_line(case, folder):
    """The harness's line for a case: program, folders, files, its PATH folders."""
    win = wine.windows_path
    (folder / "command-line").write_bytes(case.command_line)
    path = ";".join(win(folder / sub) for sub in case.path)
    environment = [f"PATH+={path}"] if path else []
    return "\t".join([win(folder / case.app / "corvantis.exe"), win(folder / "work"),
                      win(folder / "command-line"), win(folder / "stdout"),
                      win(folder / "stderr") if case.stderr_handle else "none", *environment])


HARNESS_MARK = re.compile(rb"^launch_harness: case (\d+)\r?$", re.MULTILINE)


# Seconds. The harness ends a case that runs longer than CASE_TIMEOUT and
# says which; a whole run of the harness gets as long as its cases may take,
# within what is left of the driver's own time limit (--time-limit, which the
# test's own limit encloses), as do service_control and the check programs.
CASE_TIMEOUT = 20
HARNESS_START = 30


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def within(self, seconds):
        """seconds, or what is left if less (at least one)."""
        return max(1, min(seconds, int(self.end - time.monotonic())))


def harness_timeout(paths, count):
    return paths.deadline.within(HARNESS_START + CASE_TIMEOUT * count)


HARNESS_RETRY = re.compile(rb"^case (\d+) retried: (.*?)\r?$", re.MULTILINE)


def run_batch(paths, name, cases, checks):
    """Runs cases that need the same system-folder files, with one harness:
    [(outcome, folder), or (None, what went wrong)] in the cases' order.
    Retries are said through checks."""
    folders = [prepare_folder(paths, case, slug(case.name)) for case in cases]
    cases_file = paths.runs / f"{name}.cases"
    cases_file.write_text("\n".join(harness_line(c, f) for c, f in zip(cases, folders)) + "\n",
                          encoding="utf-8")
    placed = [system_folder(paths, where) / name for where, name in system_files(cases[0])]
    overrides = cases[0].dll_overrides
    try:
        for (where, name), what in system_files(cases[0]).items():
            place(paths, system_folder(paths, where) / name, what)
        if overrides:
            set_launcher_overrides(paths, overrides)
        # A harness that Wine could not start, or ended before its first
        # line saying nothing (seen once in about ten runs, beside other
        # tests), is started once more by wine.run, said and counted.
        timeout = harness_timeout(paths, len(cases))
        status, out, trace = wine.run(paths.prefix,
                                      [paths.harness, wine.windows_path(cases_file),
                                       str(CASE_TIMEOUT * 1000)],
                                      cwd=paths.runs, timeout=timeout,
                                      prints_first=f"{name}: the harness")
    finally:
        for target in placed:
            target.unlink(missing_ok=True)
        if overrides:
            set_launcher_overrides(paths, "")
    # The harness retried these starts itself: counted after the fact, and
    # past the process's cap of retries they fail the run (checks.retried).
    for number, what in HARNESS_RETRY.findall(out):
        checks.retried(f"{name}: {cases[int(number) - 1].name}: {what.decode(errors='replace')}")
    statuses = {int(number): int(value, 16) for number, value in
                re.findall(rb"^case (\d+) exit status 0x([0-9A-F]{8})", out, re.MULTILINE)}
    wow64 = {int(number): value == b"1" for number, value in
             re.findall(rb"^case (\d+) wow64 (\d)", out, re.MULTILINE)}
    # The trace before each mark is that of the case before it.
    parts = HARNESS_MARK.split(trace)
    traces = {int(number): part for number, part in zip(parts[1::2], parts[2::2])}
    begun = [int(number) for number in HARNESS_MARK.findall(trace)]
    results = []
    for number, (case, folder) in enumerate(zip(cases, folders), 1):
        if number not in statuses and status is None:
            results.append((None, f"the harness did not finish within {timeout} s; it hung in "
                                  f"case {begun[-1] if begun else 'none'} of its {len(cases)} "
                                  f"({cases[begun[-1] - 1].name if begun else 'before any'})"))
            continue
        if number not in statuses:
            results.append((None, f"the harness failed (status {status}): {out!r} "
                                  f"{trace[-2000:]!r}"))
            continue
        outcome = Outcome(status=statuses[number], stdout=(folder / "stdout").read_bytes(),
                          stderr=(folder / "stderr").read_bytes() if case.stderr_handle else None,
                          calls=event_log_calls(traces.get(number, b"")),
                          wow64=wow64.get(number))
        outcome.record = parse_record(outcome.stdout)
        results.append((outcome, folder))
    return results
