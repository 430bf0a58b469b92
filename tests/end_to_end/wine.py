"""Runs Windows programs under Wine for the end-to-end tests.

One Wine prefix per test run, created once by `setup`, with one Wine server
kept alive for the run. Wine's output always goes to files: its server and
service processes outlive the programs and would hold a pipe open.
"""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"

# Wine's trace of the event-log calls, which are stubs in Wine.
EVENT_LOG_TRACE = "-all,fixme+advapi,err+eventlog"


def test_prefix(build_dir):
    """The prefix of the end-to-end tests of one build folder."""
    return Path(build_dir).resolve() / "end-to-end" / "wine-prefix"


def windows_path(path):
    """The Windows form of a Linux path, on Wine's Z: drive."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def environment(prefix, path_dirs=(), debug=EVENT_LOG_TRACE):
    env = dict(os.environ)
    env.update(WINEPREFIX=str(prefix), WINEDEBUG=debug,
               WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("WINEPATH", None)
    if path_dirs:
        env["WINEPATH"] = ";".join(windows_path(d) for d in path_dirs)
    return env


def run(prefix, args, cwd=None, path_dirs=(), debug=EVENT_LOG_TRACE, timeout=120):
    """Runs args under Wine; returns (Linux exit status, stdout, stderr) as bytes."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run(
            [WINE, *map(str, args)], cwd=cwd, env=environment(prefix, path_dirs, debug),
            stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


def setup(prefix):
    """Creates a fresh prefix and starts the run's server (alive 60 s after its last client)."""
    prefix = Path(prefix)
    stop(prefix)
    shutil.rmtree(prefix, ignore_errors=True)
    prefix.mkdir(parents=True)
    start_server(prefix)
    status, _, err = run(prefix, ["wineboot", "-i"], debug="-all")
    if status != 0:
        raise SystemExit(f"wineboot failed with status {status}: {err.decode(errors='replace')}")
    # Creating a prefix leaves two service control managers running in it, and
    # a service created through one is unknown to the other ("net start" then
    # cannot open it): Wine starts again, and the next program starts one.
    new_session(prefix)


def start_server(prefix):
    subprocess.run([WINESERVER, "-p60"], env=environment(prefix, debug="-all"),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, start_new_session=True)


def new_session(prefix):
    """Ends everything that runs in the prefix and starts its server again.
    The next program then starts the prefix's services.exe, whose Wine output,
    and that of every service it starts, goes to that program's."""
    stop(prefix)
    start_server(prefix)


def stop(prefix):
    """Ends every Wine process of the prefix and waits for its server to end."""
    if Path(prefix).is_dir():
        for option in ("-k", "-w"):
            subprocess.run([WINESERVER, option], env=environment(prefix, debug="-all"),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
