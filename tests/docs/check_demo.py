#!/usr/bin/env python3
"""Runs the README's demo block as printed (scripts/demo.sh, from the
sources) and checks that it shows what the README says: both modes, a start
without the library with its event as Event Viewer shows it (level, source,
event ID, category and the text rendered from the program's message table
with its insertion string) before Wine's own trace, and the sample package
installed as a service, started and stopped (its state read back), and
removed with its service and its event source; and that no program of the
demo's Wine prefix, its server included, is still running shortly after.

    check_demo.py --source-dir DIR
"""

import argparse
import subprocess
import sys
import time
from pathlib import Path

from doc_blocks import blocks, used

EXPECTED = [
    "== 1. Service mode: no arguments",
    "corval.dll: this sample runs as a Windows service",
    "== 2. Command-line mode",
    "  argv[3] = [December 2026]",
    "== 3. No corval.dll anywhere on the search path",
    "the event, as Event Viewer shows it (Windows Logs, Application):",
    "  | Level:         Error",
    "  | Source:        Corvantis Application Launcher",
    "  | Event ID:      681",
    "  | Task Category: Launch",
    "  | The Corvantis Application Launcher DLL [corval.dll] could not be loaded. Ensure that "
    "this DLL is installed in a location that is included in the system PATH.",
    "Wine's own trace of the event-log calls, for those who want them:",
    "exit status: 255",
    "== 4. As a Windows service",
    "C:\\> msiexec /i corvantis-sample-",
    "  exit status: 0",
    "  |     EventMessageFile    REG_EXPAND_SZ    C:\\Program Files\\Corvantis\\corvantis.exe",
    "C:\\> net start CorvantisSample",
    "  | STATE              : 4  RUNNING",
    "C:\\> net stop CorvantisSample",
    "  exit status: 0",
    "  | STATE              : 1  STOPPED",
    "  | WIN32_EXIT_CODE    : 0  (0x0)",
    # Removed: the package's service, and the event source it registered.
    "C:\\> msiexec /x corvantis-sample-",
    "  exit status: 0",
    "C:\\> sc query CorvantisSample",
    "  | (no such service)",
    'C:\\> reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application'
    '\\Corvantis Application Launcher"',
    "  | reg: Unable to find the specified registry key",
    "  exit status: 1",
]


# Seconds for the demo's Wine programs to be gone after it ended: its server
# stays up to 10 s after the last of them, unless the demo ends it.
LEFT_RUNNING_WAIT = 15


def still_running(prefix):
    """The command lines of the live processes whose Wine prefix is prefix."""
    marker = f"WINEPREFIX={prefix}".encode()
    found = []
    for process in Path("/proc").iterdir():
        if not process.name.isdigit():
            continue
        try:
            environment = (process / "environ").read_bytes().split(b"\0")
            state = (process / "stat").read_text().rsplit(")", 1)[1].split()[0]
            command = (process / "cmdline").read_bytes().replace(b"\0", b" ").strip()
        except OSError:     # ended meanwhile, or not ours to read
            continue
        if marker in environment and state != "Z":
            found.append(command.decode(errors="replace") or process.name)
    return found


def left_running(prefix):
    """What of the prefix still runs LEFT_RUNNING_WAIT seconds after the demo."""
    deadline = time.monotonic() + LEFT_RUNNING_WAIT
    while (found := still_running(prefix)) and time.monotonic() < deadline:
        time.sleep(1)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", type=Path, required=True)
    args = parser.parse_args()
    block, = [b for b in blocks(args.source_dir / "README.md")
              if b.marker == f"run by tests/docs/{Path(__file__).name}"]
    used(block)
    print(f"$ {block.text.strip()}")
    result = subprocess.run(["bash", "-euo", "pipefail", "-c", block.text], cwd=args.source_dir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=900)
    print(result.stdout)
    problems = [] if result.returncode == 0 else [f"exit status {result.returncode}"]
    # In this order.
    at = 0
    for line in EXPECTED:
        found = result.stdout.find(line, at)
        if found < 0:
            problems.append(f"not shown (in this order): {line!r}")
        else:
            at = found + len(line)
    prefix = (args.source_dir / "build" / "windows-x64" / "wine-prefix").resolve()
    problems += [f"still running {LEFT_RUNNING_WAIT} s after the demo, in its Wine prefix: "
                 f"{command}" for command in left_running(prefix)]
    for problem in problems:
        print(f"FAIL {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
