"""The event source's registry key and the operator's command lines run with
Wine's cmd: what the event-source scripts' tests and the installer tests
both read and run."""

from dataclasses import dataclass
from pathlib import Path

import registry
import wine

KEY = (r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application"
       r"\Corvantis Application Launcher")
SUBKEY = KEY.partition("\\")[2]   # under HKEY_LOCAL_MACHINE
ABSENT = None
# Seconds. A script that waits for input would never end; what it started is
# ended with the run's Wine server.
TIMEOUT = 60


@dataclass
class ScriptFolders:
    """Where command lines run: the Wine prefix, and a folder for the batch
    file that holds the line."""
    prefix: Path
    base: Path


def registration(exe):
    """The key's values, as reg query shows them, for a registration of exe."""
    return {"EventMessageFile": ("REG_EXPAND_SZ", exe),
            "CategoryMessageFile": ("REG_EXPAND_SZ", exe),
            "CategoryCount": ("REG_DWORD", "0x1"),
            "TypesSupported": ("REG_DWORD", "0x7")}


def reg(at, *args):
    return wine.run(at.prefix, ["reg", *args], debug="-all")


def read_key(at):
    """The key's values as {name: (type, data)}, or ABSENT; subkeys count as values.
    Only reg's own "not found" is ABSENT: any other failure of reg is
    returned as what it said, which then differs from every expectation."""
    status, out, err = reg(at, "query", KEY)
    said = (out + err).decode("ascii", errors="replace").strip()
    if status == 1 and "Unable to find the specified registry key" in said:
        return ABSENT
    if status != 0:
        return {"reg query failed": (f"status {status}", said)}
    tree = registry.parse(out.decode("ascii", errors="replace"))
    values = dict(registry.values_of(tree, KEY) or {})
    top = registry.full_name(KEY).lower()
    values.update({f"subkey {name}": ("", "") for name in tree if name.lower() != top})
    return values


def run_line(at, line, cwd, prints_first=None):
    """Runs one command line from a batch file that holds it as typed:
    (status, stdout, stderr), status None when it did not end in time.
    prints_first names a line that prints before it ends (wine.run).

    `cmd /c "a&b\\x.cmd" "y"` would not do: cmd drops the outer quotes of such a
    line (on Windows as in Wine), and the line falls apart at the &.
    """
    driver = at.base / "operator.cmd"
    driver.write_bytes(b"@echo off\r\n" + line.encode("ascii") + b"\r\n")
    return wine.run(at.prefix, ["cmd", "/c", wine.windows_path(driver)], cwd=cwd,
                    debug="-all", timeout=TIMEOUT, prints_first=prints_first)


def show_key(values):
    if values is ABSENT:
        return "absent"
    return "{" + ", ".join(f"{n}: {k} {d!r}" for n, (k, d) in sorted(values.items())) + "}"


def key_differences(actual, expected):
    if actual is ABSENT or expected is ABSENT:
        return [] if actual == expected else [
            f"the key: got {show_key(actual)}, expected {show_key(expected)}"]
    found = []
    for name in sorted(set(actual) | set(expected)):
        got, wanted = actual.get(name), expected.get(name)
        if got != wanted:
            found.append(f"value {name}: got {got or 'nothing'}, expected {wanted or 'nothing'}")
    return found


def output_differences(status, out, err, expected_status, fragments):
    if status is None:
        return [f"did not finish within {TIMEOUT} s (a command waiting for input?)"]
    found = []
    if status != expected_status:
        found.append(f"exit status: got {status}, expected {expected_status}")
    # Success speaks on standard output, failure on standard error; one line either way.
    text, other = (out, err) if expected_status == 0 else (err, out)
    stream = "standard output" if expected_status == 0 else "standard error"
    lines = text.decode("ascii", errors="replace").split("\r\n")
    if len(lines) != 2 or lines[1] != "" or any(f not in lines[0] for f in fragments):
        found.append(f"{stream}: got {text!r}, expected one line with {fragments}")
    if other:
        found.append(f"the other stream: got {other!r}, expected nothing")
    return found
