"""The service cases: service_control installs the launcher as a service,
starts and stops it under Wine's service control manager, in one Wine
session for the table, whose services write their trace to one file."""

import os

import wine
from batches import Outcome, event_log_calls, parse_record, prepare_folder, slug
from cases import RECORDED_SERVICE_START, Case
from comparison import differences, show

# Under the service control manager: the launcher installed as a service
# (image path its full path in quotes, no arguments), started, stopped if it
# runs, and deleted.
ERROR_SERVICE_REQUEST_TIMEOUT = 1053   # the manager's error for a service that never connects
SCM_CURRENT_DIRECTORY = "C:\\windows"  # Wine's; Windows starts services in System32
SERVICE_ACCEPT_STOP, SERVICE_ACCEPT_SHUTDOWN = 0x1, 0x4
SERVICE_CASE_TIMEOUT = 120   # seconds; service_control's own waits add up to 50 s


def ahead_of_the_rest():
    """The service cases' Wine session (its server, the service manager, the
    launcher and service_control, all started after this) goes level with
    the emulated machine, which runs at this priority, and ahead of builds,
    where it may (as root): see ATTEMPTS_WHEN_UNSEEN."""
    try:
        os.nice(-10)
    except PermissionError:
        pass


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


# A failed start ends the launcher within milliseconds, and service_control
# must open its process meanwhile to read its exit status; on a machine busy
# beyond its cores it can miss it ("unseen"). That alone earns another
# attempt of the case, said and counted, up to this many in all, within the
# process's cap of retries (checks.RETRY_CAP).
ATTEMPTS_WHEN_UNSEEN = 3


def check_service_case(paths, case, session_trace, checks):
    """Runs one service case: what differs from its expectations."""
    for attempt in range(1, ATTEMPTS_WHEN_UNSEEN + 1):
        reported, trace, folder = run_service_case(paths, case, session_trace)
        if reported is None:
            return [trace]
        if reported.get("launcher-exit-status") != "unseen" or attempt == ATTEMPTS_WHEN_UNSEEN:
            break
        if not checks.retried(f"services: {case.name}: service_control did not see the "
                              f"launcher's process, so not its exit status (attempt {attempt}): "
                              f"{reported}"):
            break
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
    # The service manager's launcher process, as service_control saw it.
    wow64 = {"1": True, "0": False}.get(reported.get("wow64"))
    found += differences(launched, Outcome(status=status, calls=event_log_calls(trace),
                                           record=record, wow64=wow64), folder, paths.under_wow64)
    if case.record:
        expect("standard-error handle", record.get("stderr-handle"), "none")
        expect("current directory", record.get("current-directory", "").lower(),
               SCM_CURRENT_DIRECTORY.lower())
    return found
