"""What differs between a case's expectations and what came of it."""

import wine
from cases import (EXIT_ENTRYPOINT_NOT_FOUND, EXIT_LIBRARY_NOT_LOADED, PROGRAM,
                   SEM_FAILCRITICALERRORS, SOURCE_NAME, SYSTEM)

# A library of the system folder, as the process names it. Under WOW64 too,
# where the file is in syswow64 (and the 64-bit system32 holds none), Wine
# names it by the path the 32-bit process uses for its system folder, which
# redirection sends to syswow64.
SYSTEM_LIBRARY_AS_NAMED = "C:\\windows\\system32\\corval.dll"

def expected_calls(event):
    if event is None:
        return []
    identifier, strings = event
    return [["RegisterEventSourceA", None, SOURCE_NAME],
            ["ReportEventA", 1, 1, identifier, 0, len(strings), 0, strings],
            ["DeregisterEventSource"]]


def show(value):
    text = repr(value)
    return text if len(text) <= 300 else text[:300] + f"... ({len(text)} characters)"


def differences(case, outcome, folder, under_wow64):
    """What differs between the case's expectations and the outcome, as
    sentences; under_wow64 says where the launcher must have run."""
    found = []

    def expect(what, actual, expected):
        if expected is not None and actual != expected:
            found.append(f"{what}: got {show(actual)}, expected {show(expected)}")

    # As its parent saw it (IsWow64Process): a run meant for 64-bit Windows
    # that fell back to a 32-bit one fails here.
    expect("the launcher ran under WOW64", outcome.wow64, under_wow64)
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
        expected = (SYSTEM_LIBRARY_AS_NAMED if case.loaded_from == SYSTEM else
                    wine.windows_path(folder / case.loaded_from / "corval.dll"))
        expect("corval.dll loaded from", module, expected.lower())
    return found
