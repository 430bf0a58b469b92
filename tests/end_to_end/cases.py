#!/usr/bin/env python3
"""The end-to-end cases, as data: each table a list of cases, each case
what it puts where, how the launcher is started, and what must come of it.
A new case is one row here (and a new fixture library, if it needs one, in
fixtures/, named as the row names it).

    cases.py    prints, a line each, a list's name and the names in it, for
                CMake to make tests and fixture libraries of
"""

import sys
from dataclasses import dataclass, fields, replace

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
    dll_overrides: str = ""          # Wine's DLL overrides for the launcher ("advapi32=d")
    # Expected outcome; None means "not checked".
    status: int = 0
    event: tuple = None              # (identifier, insertion strings) of the one event
    stderr: bytes = b""
    stdout: bytes = None             # checked when the library records nothing
    entry: str = None                # entry point the library reports as called
    argv: list = None                # argv it reports; PROGRAM stands for the launcher's path
    loaded_from: str = None          # "app", "path", "path2" or "system": where corval.dll was
    x86: dict = None                 # expectations that differ in a 32-bit build
    only_under_wow64: bool = False   # run for a 32-bit build on 64-bit Windows only


PROGRAM = object()


# --- the cases ---------------------------------------------------------------

def with_recording_library(**kwargs):
    return dict(files={"app/corval.dll": "recording.dll", "work/notes.txt": "text"}, **kwargs)


def by_architecture(x86, x64):
    """Expectations that differ between the builds: x64's as the case's own,
    x86's for a 32-bit build; what one of them leaves out is the default."""
    defaults = {f.name: f.default for f in fields(Case) if f.name in {**x86, **x64}}
    return dict({**defaults, **x64}, x86={**defaults, **x86})


def for_architecture(tables, machine, under_wow64):
    """The tables with each case's expectations for a build of machine (x86,
    x64), and the cases that apply where it runs (under WOW64 or not)."""
    return {name: [replace(case, **case.x86) if machine == "x86" and getattr(case, "x86", None)
                   else case for case in cases
                   if under_wow64 or not getattr(case, "only_under_wow64", False)]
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
    # A system folder holds corval.dll only for this case's own batch. The
    # program's own is System32 of its Windows, or SysWOW64 for a 32-bit
    # program on 64-bit Windows, which does not search 64-bit System32.
    Case("the system folder wins over the PATH",
         files={"system/corval.dll": "recording.dll", "path/corval.dll": "recording.dll"},
         path=ON_PATH, entry="runCorvService", loaded_from="system"),
    Case("under WOW64, the 64-bit system folder is not searched",
         files={"native_system/corval.dll": "recording.dll"}, only_under_wow64=True,
         **library_not_loaded()),
]


# Where a case's files go: the case's own folders, or a system folder: the
# program's own, or 64-bit Windows' own (the same but under WOW64).
PATH_FOLDERS = ("path", "path2")
SYSTEM = "system"
NATIVE_SYSTEM = "native_system"


def system_folder_name(where, under_wow64):
    """The folder of C:\\windows that a system folder of the cases is."""
    return "syswow64" if where == SYSTEM and under_wow64 else "system32"


# Under the service control manager (services.py).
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


# Checks beside the tables: a program built for Windows that prints what it
# finds, and the launcher's resources (resources.py).
WINDOWS_CHECKS = ["report_formatting"]
# What runs against every build of the launcher (and the signed copy): the
# tables that need no service manager, and the checks. sample_library's
# table, whose one case does not depend on the launcher's build, runs with
# the 64-bit build alone; services and search_order's system-folder case
# each need the prefix to themselves.
LAUNCHER_CHECKS = ["modes", "failures", "hand_over", "search_order", *WINDOWS_CHECKS, "resources"]
ONE_BUILD_ONLY = ["sample_library"]
ALONE = ["search_order", "services"]
# Files a case may name that are not fixture libraries built in fixtures/.
NOT_BUILT = {"text", "empty", "folder", SAMPLE, "wrong_architecture.dll", "corval_helper.dll"}


def fixture_libraries():
    """The fixture libraries the tables name, built from fixtures/NAME.c by
    MinGW gcc, or as msvc_NAME with the MSVC toolchain from NAME.c or NAME.cpp:
    (gcc's, the MSVC toolchain's), without .dll."""
    named = {what.removesuffix(".dll") for table in TABLES.values() for case in table
             for what in case.files.values() if what not in NOT_BUILT}
    return (sorted(n for n in named if not n.startswith("msvc_")),
            sorted(n for n in named if n.startswith("msvc_")))


def main():
    gcc, msvc = fixture_libraries()
    for name, value in [("LAUNCHER_CHECKS", LAUNCHER_CHECKS), ("ONE_BUILD_ONLY", ONE_BUILD_ONLY),
                        ("ALONE", ALONE), ("GCC_FIXTURES", gcc), ("MSVC_FIXTURES", msvc)]:
        print(name, *value)
    return 0


if __name__ == "__main__":
    sys.exit(main())
