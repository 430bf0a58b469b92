#!/usr/bin/env python3
"""How every Wine prefix of the project is made, and the Wine settings that
every Windows program run by the tests, the demo and the benchmark gets: one
recipe for the 64-bit Wine here and the 32-bit Wine of the emulated machine.

    wine_prefix.py make PREFIX    makes a new prefix in the folder PREFIX
    wine_prefix.py environment    prints the settings as shell assignments

A prefix has no just-in-time debugger, as a server without developer tools
has none: Wine's would otherwise start winedbg, seconds long, for a program
that ends with an exception nothing handles; Wine 10's winedbg then ended
that program with exit status 0, where Windows without a debugger ends it
with the exception's code. Mono's and Gecko's installers
are never offered. CORVANTIS_WINE and CORVANTIS_WINESERVER name another Wine
than the build machine's 64-bit one (the emulated machine's 32-bit Wine).
"""

import os
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

WINE = os.environ.get("CORVANTIS_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("CORVANTIS_WINESERVER", "/usr/lib/wine/wineserver")
# Wine's DLL overrides for every program: no offer to install Mono or Gecko;
# no winemenubuilder, which every session of a prefix started to turn its
# shortcuts into menu entries of the Linux desktop: a third of a session's
# start (5 new sessions: 8.7 CPU-s with it, 6.0 without), and a session
# starts for every prefix a test sets up and every service case.
DLL_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"
# And no winedbg, unless a program's crash report is asked for: Wine starts
# it for an unhandled exception even when AeDebug names no debugger (Wine 8
# and Wine 10 alike).
NO_DEBUGGER = "winedbg.exe=d"
AEDEBUG = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"
# Seconds for one step of making a prefix (wineboot takes about a minute in
# the emulated machine).
STEP_TIMEOUT = 600
# Seconds the server outlives a step: the next one follows within them, even
# in the emulated machine, where a program takes seconds to start.
SESSION_END_SECONDS = 10


def environment(prefix, debug="-all", dll_overrides="", crash_report=False):
    """The environment of a Wine program in prefix: Wine's trace channels
    debug, and DLL overrides beyond the common ones; with crash_report,
    winedbg reports an exception that nothing handles, on standard output."""
    env = dict(os.environ)
    overrides = [DLL_OVERRIDES, "" if crash_report else NO_DEBUGGER, dll_overrides]
    env.update(WINEPREFIX=str(prefix), WINEDEBUG=debug,
               WINEDLLOVERRIDES=";".join(filter(None, overrides)))
    env.pop("WINEPATH", None)
    return env


def server(prefix, *options, timeout=60):
    """Runs wineserver with options for prefix, off any terminal or pipe."""
    subprocess.run([WINESERVER, *options], env=environment(prefix), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout,
                   start_new_session=True)


def make(prefix):
    """Makes a new prefix in the folder prefix, and ends its processes:
    wineboot leaves two service control managers, each unaware of the
    services created through the other; the next program starts one."""
    prefix = Path(prefix)
    prefix.mkdir(parents=True, exist_ok=True)
    # One server for the steps.
    server(prefix, f"-p{SESSION_END_SECONDS}")
    for command in (["wineboot", "-i"], ["reg", "delete", AEDEBUG, "/v", "Debugger", "/f"]):
        # The services inherit the step's output: through a pipe, the step
        # seemed to last until they ended, the server's persistence later
        # (wineboot 110 s instead of 7 s, with Wine 8 and Wine 10 alike).
        with tempfile.TemporaryFile() as errors:
            result = subprocess.run([WINE, *command], env=environment(prefix),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=errors, timeout=STEP_TIMEOUT)
            errors.seek(0)
            if result.returncode != 0:
                raise SystemExit(f"{command[0]} failed with status {result.returncode}: "
                                 f"{errors.read().decode(errors='replace')}")
    # Then the server ends the services that wineboot started, and saves the
    # registry as it exits. At once: waiting for their own end and the
    # server's persistence took 20 s more, in the emulated machine and here
    # alike, for the same registry.
    server(prefix, "-k")
    server(prefix, "-w")
    if not (prefix / "system.reg").is_file():
        raise SystemExit(f"wineboot made no registry in {prefix}")


def main():
    if sys.argv[1:2] == ["make"] and len(sys.argv) == 3:
        make(sys.argv[2])
    elif sys.argv[1:] == ["environment"]:
        for name in ("WINEDLLOVERRIDES", "WINEDEBUG"):
            print(f"export {name}={shlex.quote(environment('')[name])}")
    else:
        raise SystemExit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
