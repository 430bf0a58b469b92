#!/usr/bin/env python3
"""End-to-end cases of the real corvantis.exe under Wine.

Each case gets a fresh folder with subfolders: app/ (corvantis.exe and
whatever the case puts beside it), work/ (the current directory), and path/
and path2/ (put on the PATH when the case says so). A Windows-side harness
runs a whole table in one process: it starts the launcher for each case with
an exact command line and environment, and reports the full 32-bit exit
status and the bytes of standard output and error; the event-log calls are
read from Wine's trace of them, which the harness marks case by case. Files
that a case puts into the system folder are there for its own batch of cases
only. The service cases instead have service_control install the launcher as
a service and start and stop it under Wine's service control manager, in one
Wine session for the table, whose services write their trace to one file.

    run_end_to_end.py --build-dir DIR [--launcher FILE --work-dir DIR] setup|stop|TABLE...

--launcher runs the cases with another build of corvantis.exe than the build
folder's own, such as the signed copy that a package holds, with the build
folder's harness and fixtures; --work-dir then keeps its cases' folders and
Wine prefix apart from the build folder's own.
"""

import argparse
import re
import shutil
import sys
import time
from dataclasses import dataclass, field, fields, replace
from pathlib import Path

import wine
from checks import Checks
from pe_image import machine_of

SOURCE_NAME = "Corvantis Application Launcher"
ENTRYPOINT_SENTENCE = ("The required entrypoint [{}] could not be located in the Corvantis "
                       "Application Launcher DLL [corval.dll].")
LIBRARY_SENTENCE = ("The Corvantis Application Launcher DLL [corval.dll] could not be loaded. "
                    "Ensure that this DLL is installed in a location that is included in the "
                    "system PATH.")
UNEXPECTED_SENTENCE = ("An unexpected error condition [{}] has been detected. The last reported "
                       "system error was [{}].")

SEM_FAILCRITICALERRORS = 0x0001

EXIT_LIBRARY_NOT_LOADED = 0xFFFFFFFF
EXIT_ENTRYPOINT_NOT_FOUND = 0xFFFFFFFE
EXIT_DELAY_LOAD_FAILED = 0xC06D007E    # the delay-load helper's exception: module not found

# Wine's setting that keeps a DLL from loading.
WITHOUT_ADVAPI32 = "advapi32=d"


def console(sentence):
    """What a text-mode standard error carries for one reported sentence."""
    return sentence.encode() + b"\r\n\r\n"


def library_not_loaded():
    return dict(status=EXIT_LIBRARY_NOT_LOADED, event=(0xC00002A9, ["corval.dll"]),
                stderr=console(LIBRARY_SENTENCE))


def entry_point_not_found(name):
    return dict(status=EXIT_ENTRYPOINT_NOT_FOUND, event=(0xC00002A8, [name, "corval.dll"]),
                stderr=console(ENTRYPOINT_SENTENCE.format(name)))


@dataclass
class Case:
    name: str
    files: dict                      # "app/corval.dll" -> what to put there (see place())
    app: str = "app"                 # the launcher's folder
    command_line: bytes = b"corvantis.exe"
    path: tuple = ()                 # subfolders put on the PATH, in order ("path", "path2")
    stderr_handle: bool = True
    dll_overrides: str = ""          # Wine's DLL overrides for the case's batch ("advapi32=d")
    # Expected outcome; None means "not checked".
    status: int = 0
    event: tuple = None              # (identifier, insertion strings) of the one event
    stderr: bytes = b""
    stdout: bytes = None             # checked when the library records nothing
    entry: str = None                # entry point the library reports as called
    argv: list = None                # argv it reports; PROGRAM stands for the launcher's path
    loaded_from: str = None          # "app", "path", "path2" or "system": where corval.dll was
    x86: dict = None                 # expectations that differ in a 32-bit build


PROGRAM = object()


@dataclass
class Outcome:
    status: int = None
    stdout: bytes = b""
    stderr: bytes = b""
    calls: list = field(default_factory=list)
    record: dict = field(default_factory=dict)


# --- the cases ---------------------------------------------------------------

def with_recording_library(**kwargs):
    return dict(files={"app/corval.dll": "recording.dll", "work/notes.txt": "text"}, **kwargs)


def by_architecture(x86, x64):
    """Expectations that differ between the builds: x64's as the case's own,
    x86's for a 32-bit build; what one of them leaves out is the default."""
    defaults = {f.name: f.default for f in fields(Case) if f.name in {**x86, **x64}}
    return dict({**defaults, **x64}, x86={**defaults, **x86})


def for_architecture(tables, machine):
    """The tables with each case's expectations for a build of machine (x86, x64)."""
    return {name: [replace(case, **case.x86) if machine == "x86" and getattr(case, "x86", None)
                   else case for case in cases]
            for name, cases in tables.items()}


def command_line_of(args):
    return b" ".join([b"corvantis.exe", *args])


SAMPLE = "the sample corval.dll"
MANY = [b"a%d" % i for i in range(300)]
LONG = b"L" * 32000

# The recording libraries, each of which runs the modes table: recording.c
# built with MinGW gcc and with the MSVC toolchain, and a C++ one built with the
# MSVC toolchain.
RECORDING_LIBRARIES = ["recording.dll", "msvc_recording.dll", "msvc_recording_in_cpp.dll"]

MODE_CASES = [
    Case("no arguments", command_line=b"corvantis.exe", entry="runCorvService",
         argv=[b"corvantis.exe"], **with_recording_library()),
    Case("entirely empty command line", command_line=b"", entry="runCorvService",
         argv=[PROGRAM], **with_recording_library()),
    Case("one empty quoted argument", command_line=b'corvantis.exe ""',
         entry="runCorvCommandLine", argv=[b"corvantis.exe", b""], **with_recording_library()),
    Case("arguments unchanged and in order, wildcards not expanded",
         command_line=b'"C:\\Program Files\\corvantis.exe" import --from "D:\\my data\\in.csv" *.txt *',
         entry="runCorvCommandLine",
         argv=[b"C:\\Program Files\\corvantis.exe", b"import", b"--from", b"D:\\my data\\in.csv",
               b"*.txt", b"*"],
         **with_recording_library()),
    Case("quotes and backslashes split the standard way",
         command_line=b'corvantis.exe a\\\\\\"b "c d\\\\" e\\f',
         entry="runCorvCommandLine", argv=[b"corvantis.exe", b'a\\"b', b"c d\\", b"e\\f"],
         **with_recording_library()),
    Case("characters of the ANSI code page", command_line=b"corvantis.exe caf\xe9 \xa7",
         entry="runCorvCommandLine", argv=[b"corvantis.exe", b"caf\xe9", b"\xa7"],
         **with_recording_library()),
    Case("many arguments", command_line=command_line_of(MANY), entry="runCorvCommandLine",
         argv=[b"corvantis.exe", *MANY], **with_recording_library()),
    Case("a very long argument", command_line=command_line_of([LONG]),
         entry="runCorvCommandLine", argv=[b"corvantis.exe", LONG], **with_recording_library()),
]


def with_library(case, library):
    """case with library as corval.dll, and the library's name in the case's name."""
    return replace(case, name=f"{case.name}, {library}",
                   files={**case.files, "app/corval.dll": library})


MODES = [with_library(case, library) for library in RECORDING_LIBRARIES for case in MODE_CASES]

FAILURES = [
    Case("library missing, service mode", files={}, **library_not_loaded()),
    Case("library missing, command-line mode", files={}, command_line=b"corvantis.exe run",
         **library_not_loaded()),
    Case("library missing, no standard-error handle", files={}, stderr_handle=False,
         status=EXIT_LIBRARY_NOT_LOADED, event=(0xC00002A9, ["corval.dll"]), stderr=None),
    Case("service entry point only, service mode", files={"app/corval.dll": "service_only.dll"},
         entry="runCorvService", argv=[b"corvantis.exe"]),
    Case("service entry point only, command-line mode",
         files={"app/corval.dll": "service_only.dll"}, command_line=b"corvantis.exe run",
         **entry_point_not_found("runCorvCommandLine")),
    Case("names differ in case, service mode",
         files={"app/corval.dll": "names_differ_in_case.dll"},
         **entry_point_not_found("runCorvService")),
    Case("names differ in case, command-line mode",
         files={"app/corval.dll": "names_differ_in_case.dll"}, command_line=b"corvantis.exe x",
         **entry_point_not_found("runCorvCommandLine")),
    Case("start-up refuses to load", files={"app/corval.dll": "refuses_to_load.dll"},
         **library_not_loaded()),
    Case("needs a library that does not exist", files={"app/corval.dll": "needs_helper.dll"},
         **library_not_loaded()),
    Case("a text file", files={"app/corval.dll": "text"}, **library_not_loaded()),
    Case("an empty file", files={"app/corval.dll": "empty"}, **library_not_loaded()),
    Case("a folder", files={"app/corval.dll": "folder"}, **library_not_loaded()),
    Case("a library of the other architecture",
         files={"app/corval.dll": "wrong_architecture.dll"}, **library_not_loaded()),
    # Built with the MSVC toolchain. In 32 bits __stdcall names are exported
    # decorated (_runCorvService@8); x64 has one calling convention, and the
    # same source exports the plain names.
    Case("MSVC library with __stdcall entry points",
         files={"app/corval.dll": "msvc_stdcall_by_habit.dll"},
         **by_architecture(x86=entry_point_not_found("runCorvService"),
                           x64=dict(entry="runCorvService", argv=[b"corvantis.exe"]))),
    Case('MSVC C++ library without extern "C"',
         files={"app/corval.dll": "msvc_cpp_mangled_names.dll"}, command_line=b"corvantis.exe run",
         **entry_point_not_found("runCorvCommandLine")),
    # ADVAPI32.dll, which holds the event-log functions, is loaded only for a report.
    Case("ADVAPI32.dll cannot be loaded: a start that hands over does not need it",
         dll_overrides=WITHOUT_ADVAPI32, entry="runCorvService", argv=[b"corvantis.exe"],
         **with_recording_library()),
    Case("ADVAPI32.dll cannot be loaded: a failed start ends with the delay-load exception",
         files={}, dll_overrides=WITHOUT_ADVAPI32, status=EXIT_DELAY_LOAD_FAILED),
]

HAND_OVER = [
    Case("entry point fails internally and returns",
         files={"app/corval.dll": "fails_internally.dll"},
         stderr=b"fixture: the application failed\r\n"),
    Case("entry point ends the process", files={"app/corval.dll": "ends_process.dll"},
         command_line=b"corvantis.exe x", status=42),
    Case("entry point raises an exception", files={"app/corval.dll": "raises_exception.dll"},
         status=0xE0C0FFEE),
]

# The sample library, started from a console rather than by the service
# control manager, says so in one line. (Wine's dispatcher takes ten seconds
# to give up, and nothing here depends on the launcher's build: the 64-bit
# run alone has this table.)
SAMPLE_LIBRARY = [
    Case("started from a console", files={"app/corval.dll": SAMPLE},
         stdout=b"corval.dll: this sample runs as a Windows service; install it with the sample "
                b'package, or: sc create CorvantisSample binPath= "\\"%PROGRAM%\\""\r\n'),
]

ON_PATH = ("path",)
FULLWIDTH_A = "\uff21"

SEARCH_ORDER = [
    Case("on the PATH only", files={"path/corval.dll": "recording.dll"}, path=ON_PATH,
         entry="runCorvService", loaded_from="path"),
    Case("two PATH folders: the first listed wins",
         files={"path/corval.dll": "recording.dll", "path2/corval.dll": "recording.dll"},
         path=("path2", "path"), entry="runCorvService", loaded_from="path2"),
    Case("beside the launcher wins over the PATH",
         files={"app/corval.dll": "recording.dll", "path/corval.dll": "recording.dll"},
         path=ON_PATH, entry="runCorvService", loaded_from="app"),
    Case("in the current directory only", files={"work/corval.dll": "recording.dll"},
         **library_not_loaded()),
    Case("the current directory is passed over for the PATH",
         files={"work/corval.dll": "recording.dll", "path/corval.dll": "recording.dll"},
         path=ON_PATH, entry="runCorvService", loaded_from="path"),
    Case("needed library beside the launcher",
         files={"app/corval.dll": "needs_helper.dll", "app/corval_helper.dll": "corval_helper.dll"},
         entry="runCorvService", loaded_from="app"),
    Case("needed library on the PATH",
         files={"app/corval.dll": "needs_helper.dll", "path/corval_helper.dll": "corval_helper.dll"},
         path=ON_PATH, entry="runCorvService", loaded_from="app"),
    Case("needed library in the current directory only",
         files={"app/corval.dll": "needs_helper.dll", "work/corval_helper.dll": "corval_helper.dll"},
         **library_not_loaded()),
    # The launcher's folder is named with a character that the ANSI code page
    # lacks, which Windows' best-fit conversion turns into the plain letter:
    # the folder spelt that way, with a corval.dll of its own, is not searched.
    Case("a folder name beyond the ANSI code page: its look-alike is not searched",
         app=f"app{FULLWIDTH_A}", files={"appA/corval.dll": "recording.dll",
                                         "path/corval.dll": "recording.dll"},
         path=ON_PATH, entry="runCorvService", loaded_from="path"),
    # The system folder holds corval.dll only for this case's own batch.
    Case("the system folder wins over the PATH",
         files={"system/corval.dll": "recording.dll", "path/corval.dll": "recording.dll"},
         path=ON_PATH, entry="runCorvService", loaded_from="system"),
]


# Where a case's files go: the case's own folders, or the system folder.
PATH_FOLDERS = ("path", "path2")
SYSTEM = "system"
SYSTEM_FOLDER_ON_WINDOWS = "C:\\windows\\system32"


def system_folder(paths):
    return paths.prefix / "drive_c" / "windows" / "system32"


# Under the service control manager: the launcher installed as a service
# (image path its full path in quotes, no arguments), started, stopped if it
# runs, and deleted.
ERROR_SERVICE_REQUEST_TIMEOUT = 1053   # the manager's error for a service that never connects
SCM_CURRENT_DIRECTORY = "C:\\windows"  # Wine's; Windows starts services in System32
SERVICE_ACCEPT_STOP, SERVICE_ACCEPT_SHUTDOWN = 0x1, 0x4


@dataclass
class ServiceCase:
    name: str
    files: dict                      # as for Case
    app: str = "app"
    running: bool = True             # reaches RUNNING and stops on request
    status: int = 0                  # the launcher's exit status
    event: tuple = None
    record: bool = False             # service_recording.dll's record is checked


# What a service's library is given: the launcher's own path as argv[0] only.
RECORDED_SERVICE_START = dict(entry="runCorvService", argv=[PROGRAM], loaded_from="app")


def failed_start(report):
    """A start that the launcher reports as failed: no standard error, only the event."""
    return dict(running=False, status=report["status"], event=report["event"])


SERVICES = [
    ServiceCase("the sample library runs and stops on request", files={"app/corval.dll": SAMPLE}),
    ServiceCase("what a service's library is given",
                files={"app/corval.dll": "service_recording.dll",
                       "app/corval_sample.dll": SAMPLE}, record=True),
    ServiceCase("a library that returns without connecting",
                files={"app/corval.dll": "recording.dll"}, running=False),
    ServiceCase("library missing", files={}, **failed_start(library_not_loaded())),
    ServiceCase("service entry point missing",
                files={"app/corval.dll": "names_differ_in_case.dll"},
                **failed_start(entry_point_not_found("runCorvService"))),
]

TABLES = {"modes": MODES, "failures": FAILURES, "hand_over": HAND_OVER,
          "search_order": SEARCH_ORDER, "services": SERVICES, "sample_library": SAMPLE_LIBRARY}


# --- running a case ----------------------------------------------------------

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


def expected_calls(event):
    if event is None:
        return []
    identifier, strings = event
    return [["RegisterEventSourceA", None, SOURCE_NAME],
            ["ReportEventA", 1, 1, identifier, 0, len(strings), 0, strings],
            ["DeregisterEventSource"]]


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
        if not target.startswith(SYSTEM + "/"):
            place(paths, folder / target, what)
    return folder


def system_files(case):
    return {target.partition("/")[2]: what for target, what in case.files.items()
            if target.startswith(SYSTEM + "/")}


def batch_settings(case):
    """What a case shares with the others of its batch: the files in the
    system folder, and Wine's DLL overrides, which Wine reads from the Linux
    environment of the harness."""
    return system_files(case), case.dll_overrides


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
# says which; a whole run of the harness, or of service_control, gets as long
# as its cases may take, within what is left of the driver's own time limit
# (--time-limit, which the test's own limit encloses).
CASE_TIMEOUT = 20
HARNESS_START = 30
SERVICE_CASE_TIMEOUT = 120   # service_control's own waits add up to 50 s
CHECK_TIMEOUT = 60           # a check program built for Windows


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
    placed = [system_folder(paths) / target for target in system_files(cases[0])]
    try:
        for target, what in system_files(cases[0]).items():
            place(paths, system_folder(paths) / target, what)
        # Now and then Wine cannot start a process at all ("failed to map the
        # shared user data"): a harness that Wine did not start, so that it
        # began no case, is started once more, and the discarded run shown.
        for attempt in (1, 2):
            timeout = harness_timeout(paths, len(cases))
            status, out, trace = wine.run(paths.prefix,
                                          [paths.harness, wine.windows_path(cases_file),
                                           str(CASE_TIMEOUT * 1000)],
                                          cwd=paths.runs, timeout=timeout,
                                          dll_overrides=cases[0].dll_overrides)
            if HARNESS_MARK.search(trace) or attempt == 2:
                break
            checks.retried(f"{name}: the harness began no case (status {status}): "
                           f"output {out!r}, Wine's output {trace[-2000:]!r}")
    finally:
        for target in placed:
            target.unlink(missing_ok=True)
    for number, what in HARNESS_RETRY.findall(out):
        checks.retried(f"{name}: {cases[int(number) - 1].name}: {what.decode(errors='replace')}")
    statuses = {int(number): int(value, 16) for number, value in
                re.findall(rb"^case (\d+) exit status 0x([0-9A-F]{8})", out, re.MULTILINE)}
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
                          calls=event_log_calls(traces.get(number, b"")))
        outcome.record = parse_record(outcome.stdout)
        results.append((outcome, folder))
    return results


def differences(case, outcome, folder):
    """What differs between the case's expectations and the outcome, as sentences."""
    found = []

    def expect(what, actual, expected):
        if expected is not None and actual != expected:
            found.append(f"{what}: got {show(actual)}, expected {show(expected)}")

    expect("exit status", f"0x{outcome.status:08X}", f"0x{case.status:08X}")
    expect("event-log calls", outcome.calls, expected_calls(case.event))
    if case.stderr_handle:
        expect("standard error", outcome.stderr, case.stderr)
    program = wine.windows_path(folder / case.app / "corvantis.exe").encode()
    if case.stdout is not None:
        expect("standard output", outcome.stdout, case.stdout.replace(b"%PROGRAM%", program))
    if case.entry is None:
        if case.status in (EXIT_LIBRARY_NOT_LOADED, EXIT_ENTRYPOINT_NOT_FOUND):
            expect("standard output", outcome.stdout, b"")
        return found

    record = outcome.record
    expect("entry point called", record.get("entry"), case.entry)
    # The launcher's own setting for its load is gone before the hand-over.
    expect("DLL directory during the hand-over", record.get("dll-directory"), "[]")
    # No error boxes while it loads corval.dll; the harness's mode (none set)
    # is back when the library runs. recording.dll records both.
    if "recording.dll" in case.files.values():
        at_load = int(record.get("error-mode-at-load", "-1"), 16)
        expect("error mode while loading corval.dll", f"0x{at_load:x}",
               f"0x{at_load | SEM_FAILCRITICALERRORS:x}" if at_load >= 0 else "recorded")
        expect("error mode during the hand-over", record.get("error-mode-at-call"), "0x0")
    if case.argv is not None:
        argv = [program if a is PROGRAM else a for a in case.argv]
        expect("argc", record.get("argc"), str(len(argv)))
        expect("argv", record["argv"], argv)
        expect("argv[argc] is null", record.get("terminated"), "yes")
    if case.loaded_from is not None:
        module = record.get("module", "").lower()
        expected = (SYSTEM_FOLDER_ON_WINDOWS + "\\corval.dll" if case.loaded_from == SYSTEM else
                    wine.windows_path(folder / case.loaded_from / "corval.dll"))
        expect("corval.dll loaded from", module, expected.lower())
    return found


def run_service_case(paths, case, session_trace):
    """Installs the launcher as a service in a fresh folder: (what
    service_control reported, the services' Wine trace meanwhile, folder), or
    (None, error, folder)."""
    folder = prepare_folder(paths, case, "service-" + slug(case.name))
    # The services write their trace where the session's first program wrote
    # its own; what this case's launcher wrote is what came after.
    seen = session_trace.stat().st_size
    timeout = paths.deadline.within(SERVICE_CASE_TIMEOUT)
    status, out, trace = wine.run(
        paths.prefix, [paths.service_control, "corvantis-test-" + slug(case.name),
                       wine.windows_path(folder / case.app / "corvantis.exe")], cwd=folder,
        timeout=timeout)
    reported = dict(line.partition(" ")[::2] for line in out.decode(errors="replace").splitlines())
    if status is None:
        return None, (f"service_control did not finish within {timeout} s; it had reported "
                      f"{out!r}"), folder
    if status != 0 or "deleted" not in reported:
        return None, f"service_control failed (status {status}): {out!r} {trace[-2000:]!r}", folder
    with open(session_trace, "rb") as services:
        services.seek(seen)
        return reported, services.read(), folder


def check_service_case(paths, case, session_trace):
    """Runs one service case: what differs from its expectations."""
    reported, trace, folder = run_service_case(paths, case, session_trace)
    if reported is None:
        return [trace]
    found = []

    def expect(what, actual, expected):
        if actual != expected:
            found.append(f"{what}: got {show(actual)}, expected {show(expected)}")

    states = reported.get("states", "").split(",")
    if case.running:
        expect("start", reported.get("start"), "ok")
        expect("RUNNING reached", "RUNNING" in states, True)
        expect("controls accepted while running", reported.get("controls-accepted"),
               f"0x{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN:x}")
        expect("stop", reported.get("stop"), "ok")
        expect("win32 exit code", reported.get("win32-exit-code"), "0")
    else:
        expect("start", reported.get("start"), f"error {ERROR_SERVICE_REQUEST_TIMEOUT}")
        expect("RUNNING reached", "RUNNING" in states, False)
    expect("last state", states[-1], "STOPPED")
    expect("deleted", reported.get("deleted"), "ok")

    # What the launcher did, checked as for a start by a program. The
    # harness waits for the launcher's process after the manager has
    # reported it stopped; a status it never saw is a failure.
    launcher = reported.get("launcher-exit-status", "")
    status = int(launcher, 16) if launcher.startswith("0x") else None
    if status is None:
        found.append(f"launcher's exit status: got {launcher!r}, expected 0x{case.status:08X}")
        status = case.status   # said once, not again below
    record_file = folder / case.app / "service-record.txt"
    record = parse_record(record_file.read_bytes()) if record_file.exists() else {"argv": []}
    launched = Case(case.name, case.files, stderr_handle=False, status=case.status,
                    event=case.event, **(RECORDED_SERVICE_START if case.record else {}))
    found += differences(launched, Outcome(status=status, calls=event_log_calls(trace),
                                           record=record), folder)
    if case.record:
        expect("standard-error handle", record.get("stderr-handle"), "none")
        expect("current directory", record.get("current-directory", "").lower(),
               SCM_CURRENT_DIRECTORY.lower())
    return found


def show(value):
    text = repr(value)
    return text if len(text) <= 300 else text[:300] + f"... ({len(text)} characters)"


def checked_cases(paths, name, cases, checks):
    """Runs the cases of a table: (case, what differs from its expectations)
    for each, in order."""
    if isinstance(cases[0], ServiceCase):
        session_trace = wine.services_session(paths.prefix, paths.runs / f"{name}.trace")
        for case in cases:
            yield case, check_service_case(paths, case, session_trace)
        return
    for number, batch in enumerate(batches(cases), 1):
        for case, (outcome, folder_or_error) in zip(
                batch, run_batch(paths, f"{name}-{number}", batch, checks)):
            problems = ([folder_or_error] if outcome is None else
                        differences(case, outcome, folder_or_error))
            yield case, problems


def run_table(paths, name, checks):
    paths.runs.mkdir(parents=True, exist_ok=True)
    for case, problems in checked_cases(paths, name, TABLES[name], checks):
        checks.check(f"{name}: {case.name}", problems)


def run_windows_check(paths, name, checks):
    """Runs a check program built for Windows; it prints what it found."""
    status, out, err = wine.run(paths.prefix, [paths.end_to_end / f"{name}.exe"],
                                debug="-all", timeout=paths.deadline.within(CHECK_TIMEOUT))
    print(out.decode(errors="replace") + err.decode(errors="replace"))
    checks.check(name, [] if status == 0 else [f"{name}.exe ended with status {status}"
                                               if status is not None else
                                               f"{name}.exe did not finish in time"])


WINDOWS_CHECKS = ["report_formatting"]

SUPPORTED_OS = {
    "Windows 7": "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "Windows 8": "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "Windows 8.1": "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "Windows 10 and 11": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}


def check_resources(paths, version, checks):
    """Reads the launcher's resources as Windows does: the event texts must
    read exactly as the sentences on standard error, and the version and the
    manifest must be there."""
    numbers = ".".join((version.split(".") + ["0"] * 4)[:4])
    expected_lines = [
        "message 0x00000001 [Launch]",
        f"message 0xC00002A8 [{ENTRYPOINT_SENTENCE.format('runCorvCommandLine')}]",
        f"message 0xC00002A9 [{LIBRARY_SENTENCE}]",
        f"message 0xC00002AA [{UNEXPECTED_SENTENCE.format(-7, 5)}]",
        f"version numbers {numbers} {numbers}",
        "version FileDescription [Corvantis Application Launcher]",
        f"version FileVersion [{version}]",
        "version InternalName [corvantis]",
        "version OriginalFilename [corvantis.exe]",
        "version ProductName [Corvantis]",
        f"version ProductVersion [{version}]",
    ]
    program = paths.launcher
    status, out, _ = wine.run(paths.prefix, [paths.end_to_end / "describe_resources.exe",
                                             wine.windows_path(program)], debug="-all",
                              timeout=paths.deadline.within(CHECK_TIMEOUT))
    text = out.decode(errors="replace").replace("\r\n", "\n")
    lines = text.split("\n")
    manifest = text[text.find("manifest ["):]
    problems = [f"missing or different: {line!r}" for line in expected_lines
                if line not in lines]
    if 'level="asInvoker"' not in manifest:
        problems.append("the manifest does not run the program as its invoker")
    problems += [f"the manifest does not declare {name}" for name, guid in SUPPORTED_OS.items()
                 if guid not in manifest]
    if "activeCodePage" in manifest:
        problems.append("the manifest changes the ANSI code page")
    if status != 0:
        problems.append(f"describe_resources failed with status {status}" if status is not None
                        else "describe_resources did not finish in time")
    if not checks.check(f"resources of {program}", problems):
        print(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--launcher", help="the corvantis.exe to run, if not the build folder's")
    parser.add_argument("--work-dir", help="where the cases' folders and the Wine prefix go, if "
                        "not in the build folder's end-to-end/")
    parser.add_argument("--version", help="the project version, for the resources")
    parser.add_argument("--time-limit", type=int, default=270,
                        help="seconds for the whole run, less than the test's own limit")
    parser.add_argument("what", nargs="+", help="setup, stop, table names (" + ", ".join(TABLES) +
                        "), or checks (" + ", ".join(WINDOWS_CHECKS) + ")")
    args = parser.parse_args()
    paths = Paths(args.build_dir, args.launcher, args.work_dir)
    paths.deadline = Deadline(args.time_limit)
    TABLES.update(for_architecture(TABLES, machine_of(paths.launcher)))
    checks = Checks("cases")
    for what in args.what:
        print(f"--- {what}", flush=True)
        if what == "setup":
            wine.setup(paths.prefix)
        elif what == "stop":
            wine.stop(paths.prefix)
        elif what == "resources":
            check_resources(paths, args.version, checks)
        elif what in WINDOWS_CHECKS:
            run_windows_check(paths, what, checks)
        else:
            run_table(paths, what, checks)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
