"""Runs Windows programs under Wine for the end-to-end tests.

One Wine prefix per test run, made by `setup` as a copy of a template prefix
that is made once per Wine version and kept in the cache, with one Wine
server kept alive for the run. Wine's output always goes to files: its server
and service processes outlive the programs and would hold a pipe open.

By default this is the build machine's 64-bit Wine. Inside the emulated 32-bit
machine the environment names the Wine of one of its two Windows instead
(CORVANTIS_WINE, CORVANTIS_WINESERVER), the prefix prepared there
(CORVANTIS_WINE_PREFIX), which `setup` then uses as it is, starting its
session (the machine is thrown away after the run), and that Windows' bits
(CORVANTIS_WINDOWS_BITS, 64 or 32), which say whether a 32-bit program must
run under WOW64 there (tests/support/wow64.py). Every prefix, the template here as the emulated machine's,
is made by one recipe (wine_prefix.py).

    wine.py template    makes the template prefix unless the cache holds it,
                        and prints its folder (the test wine.template, which
                        every test that sets up a prefix here waits for)
    wine.py copy DIR    makes DIR a new prefix, a copy of the template (the
                        demo's and the benchmark's, scripts/wine-prefix.sh)
"""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import wine_prefix
from checks import retried
from wine_prefix import WINE, environment

PREPARED_PREFIX = os.environ.get("CORVANTIS_WINE_PREFIX")
# The bits of the Windows that the prefix is: the 64-bit Wine here, or one of
# the emulated machine's two, as its jobs say.
WINDOWS_BITS = int(os.environ.get("CORVANTIS_WINDOWS_BITS", "64"))

# Wine's trace of the event-log calls, which are stubs in Wine.
EVENT_LOG_TRACE = "-all,fixme+advapi,err+eventlog"


def prefix_in(folder):
    """The prefix of tests that keep their files in folder: one of their own
    there, or the machine's prepared one."""
    if PREPARED_PREFIX:
        return Path(PREPARED_PREFIX)
    return Path(folder).resolve() / "wine-prefix"


def test_prefix(build_dir):
    """The prefix of the end-to-end tests of one build folder."""
    return prefix_in(Path(build_dir) / "end-to-end")


def windows_path(path):
    """The Windows form of a Linux path, on Wine's Z: drive."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


# What Wine's loader says when, now and then on a busy machine, it cannot
# start a process at all; it then ends with status 1 before the program runs.
COULD_NOT_START = b"wine: failed to map the shared user data"


SYSTEM_FOLDER = r"C:\windows\system32"


def program(name):
    """The Windows path of a program of the system folder named alone (cmd,
    reg, msiexec, net, sc), as a prompt finds it; any other program as it is.
    Wine's loader starts a name without a folder through two start.exe
    processes first, which doubled the processor time of each such start."""
    if isinstance(name, str) and not re.search(r"[\\/:.]", name):
        return SYSTEM_FOLDER + "\\" + name + ".exe"
    return name


def run(prefix, args, cwd=None, debug=EVENT_LOG_TRACE, timeout=120, dll_overrides="",
        crash_report=False, prints_first=None):
    """Runs args under Wine; returns (Linux exit status, stdout, stderr), the
    outputs as bytes. A program still running after timeout seconds is
    ended, its status None, with what it wrote until then. With
    crash_report, Wine's debugger reports an exception that nothing handles.

    Two failures of Wine's, now and then on a busy machine, start the program
    once more each, said and counted by checks.retried, unless this process
    is past its cap of retries (then the failed run is returned): Wine could
    not start it (COULD_NOT_START); and, for a program that prints its first
    line before it ends, named by prints_first, Wine ended it with status 1
    before that line and said nothing at all (seen with the end-to-end
    harness and with installation_state). Any other failure stands."""
    retried_for = set()
    while True:
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                status = subprocess.run(
                    [WINE, str(program(args[0])), *map(str, args[1:])], cwd=cwd,
                    env=environment(prefix, debug, dll_overrides, crash_report),
                    stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                status = None
            out.seek(0)
            err.seek(0)
            result = status, out.read(), err.read()
        if status == 1 and COULD_NOT_START in result[2]:
            failure = COULD_NOT_START, f"Wine could not start {args[0]}: {result[2][-300:]!r}"
        elif prints_first and (status, result[1], result[2].strip()) == (1, b"", b""):
            failure = "unheard", (f"{prints_first} ended with status 1 before its first line, "
                                  "and Wine said nothing")
        else:
            return result
        kind, what = failure
        if kind in retried_for or not retried(what):
            return result
        retried_for.add(kind)


def setup(prefix):
    """Makes prefix a fresh copy of the template prefix and starts its server
    (alive 60 s after its last client). A prepared prefix, whose machine
    already runs a server, is used as it is."""
    if PREPARED_PREFIX:
        # The machine's session, started here with its services' trace where
        # services_session() finds it; nothing else in the machine ends it.
        new_session(prefix, Path(prefix) / SESSION_TRACE)
        return
    prefix = Path(prefix)
    copy_template(prefix)
    new_session(prefix)


def copy_template(prefix):
    """Makes prefix a new copy of the template prefix, its server not started."""
    template = template_prefix()
    stop(prefix)
    shutil.rmtree(prefix, ignore_errors=True)
    # The server's own file names the folder of the template's server.
    shutil.copytree(template, prefix, symlinks=True, ignore=shutil.ignore_patterns("wineserver"))


def template_prefix():
    """A new prefix made by the common recipe (wine_prefix.py), made once for
    this Wine and kept in the cache: copying it takes a second where wineboot
    takes many, for each of the tests' prefixes."""
    version = subprocess.run([WINE, "--version"], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, check=True).stdout.strip()
    cache = Path(os.environ.get("CORVANTIS_CACHE") or Path.home() / ".cache" / "corvantis")
    template = cache / "wine-prefix" / re.sub(r"[^A-Za-z0-9.+-]+", "_", f"{WINE}-{version}")
    if (template / "system.reg").is_file():
        return template
    template.parent.mkdir(parents=True, exist_ok=True)
    with open(template.parent / "make.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)   # tests that start at once: one makes it
        if (template / "system.reg").is_file():
            return template
        making = template.with_name(template.name + ".making")
        stop(making)
        shutil.rmtree(making, ignore_errors=True)
        wine_prefix.make(making)
        making.rename(template)
        # Templates of another Wine are of no more use.
        for other in template.parent.iterdir():
            if other.is_dir() and other != template:
                shutil.rmtree(other, ignore_errors=True)
    return template


def start_server(prefix):
    wine_prefix.server(prefix, "-p60")


def new_session(prefix, trace=None):
    """Ends everything that runs in the prefix and starts its server again.
    The next program then starts the prefix's services.exe, whose Wine output,
    and that of every service it starts, goes to that program's. Given a file,
    a first program is run here whose output goes there: that of the session's
    services then follows. Returns that file."""
    stop(prefix)
    start_server(prefix)
    if trace is not None:
        with open(trace, "wb") as services:
            subprocess.run([WINE, program("cmd"), "/c", "exit"],
                           env=environment(prefix, EVENT_LOG_TRACE),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=services,
                           timeout=120, check=True)
    return trace


SESSION_TRACE = "services.trace"


def services_session(prefix, trace):
    """A session whose services write their Wine trace to a file, which it
    returns: in a prepared prefix the one that setup started, else a new one
    with the file trace."""
    started = Path(prefix) / SESSION_TRACE
    if PREPARED_PREFIX and started.is_file():
        return started
    return new_session(prefix, trace)


def stop(prefix):
    """Ends every Wine process of the prefix and waits for its server to end."""
    if Path(prefix).is_dir():
        for option in ("-k", "-w"):
            wine_prefix.server(prefix, option)


if __name__ == "__main__":
    import sys
    if sys.argv[1:] == ["template"]:
        print(template_prefix())
    elif sys.argv[1:2] == ["copy"] and len(sys.argv) == 3:
        copy_template(sys.argv[2])
    else:
        raise SystemExit(__doc__)
