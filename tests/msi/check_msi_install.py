#!/usr/bin/env python3
"""Installs the sample package with Wine's msiexec, in a Wine prefix of its
own (or the emulated 32-bit machine's, for the 32-bit package), and follows it through its life as an administrator would:
silent install, the service started and stopped, a higher version installed
over it, silent removal. After each step it reads what Windows would show:
the files, the event source's registry values with their types, the
service's configuration and state, and the installer's product registration.

    check_msi_install.py --folder DIR setup|stop
    check_msi_install.py --folder DIR --package P.msi --next-package P2.msi --payload DIR run
"""

import argparse
import sys
from pathlib import Path

import msi_tables
import registry
import wine
from checks import report
from event_source import ABSENT, KEY, key_differences, registration

INSTALLED = r"C:\Program Files\Corvantis"
INSTALLED_EXE = INSTALLED + r"\corvantis.exe"
SERVICE = "CorvantisSample"
SERVICE_KEYS = r"HKLM\SYSTEM\CurrentControlSet\Services"
PRODUCTS = r"HKLM\Software\Classes\Installer\Products"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
PRODUCT_NAME = "Corvantis Sample"
# Seconds for one msiexec, net or reg call; a hang fails the step.
TIMEOUT = 120
LOG_TAIL = 25


class Session:
    """Wine programs in the prefix of folder, and what a product installed
    there shows: by default the sample's."""

    def __init__(self, folder, installed=INSTALLED, service=SERVICE, product=PRODUCT_NAME):
        self.folder = Path(folder).resolve()
        self.prefix = wine.prefix_in(self.folder)
        self.installed, self.service, self.product = installed, service, product
        self.program_files = self.prefix / "drive_c" / installed[3:].replace("\\", "/")

    def run(self, *args):
        """(status, stdout text) of a Wine program; status None when it hung."""
        status, out, _ = wine.run(self.prefix, args, debug="-all", timeout=TIMEOUT)
        return status, out.decode("ascii", errors="replace")

    def msiexec(self, action, package, log_name):
        """Runs msiexec silently with a verbose log; problems, with the log's tail."""
        log = self.folder / log_name
        log.unlink(missing_ok=True)
        status, _ = self.run("msiexec", action, wine.windows_path(package), "/qn",
                             "/l*v", wine.windows_path(log))
        if status == 0:
            return []
        text = log.read_bytes().replace(b"\0", b"").decode("ascii", errors="replace") \
            if log.exists() else "(no log)"
        tail = "\n".join("         | " + line for line in text.splitlines()[-LOG_TAIL:])
        outcome = f"did not finish within {TIMEOUT} s" if status is None else f"exit status {status}"
        return [f"msiexec {action}: {outcome}; the end of {log}:\n{tail}"]

    def look(self):
        """What the installation shows now: the event source's key, the
        services, the installer's registrations and the service's state, read
        by one Windows program (installation_state.exe, built beside the
        tests' folder) rather than one reg or sc start each."""
        status, out = self.run(self.folder.parent / "installation_state.exe",
                               KEY, SERVICE_KEYS, PRODUCTS, UNINSTALL, "--service", self.service)
        if status != 0:
            raise SystemExit(f"installation_state failed (status {status}): {out}")
        return Look(self, out)

    # One look per question, for callers that ask only one.
    def values(self, key):
        return self.look().values(key)

    def event_source(self):
        return self.look().event_source()

    def registrations(self):
        return self.look().registrations()

    def service_state(self):
        return self.look().service_state()


class Look:
    """What installation_state printed: the keys as "reg query KEY /s" shows
    them, and the service's state as "sc query" names it."""

    def __init__(self, session, out):
        self.service, self.product = session.service, session.product
        self.tree, self.state = registry.parse(out), (None, None)
        for line in out.splitlines():
            if line.startswith("service ") and not line.endswith(" absent"):
                _, _, state, exit_code = line.rsplit(" ", 3)
                self.state = state, int(exit_code)

    def reg_tree(self, key):
        """{key: {value name: (type, data)}} of key and its subkeys; {} when absent."""
        return registry.subtree(self.tree, key)

    def values(self, key):
        """{value name: (type, data)} of key itself, or None when it is absent."""
        return registry.values_of(self.tree, key)

    def event_source(self):
        values = self.values(KEY)
        return ABSENT if values is None else values

    def services_running_corvantis(self):
        services = self.reg_tree(SERVICE_KEYS)
        return sorted(key.rsplit("\\", 1)[1] for key, values in services.items()
                      if "corvantis.exe" in values.get("ImagePath", ("", ""))[1].lower())

    def registrations(self):
        """The installer's registrations of the product: how many products, and
        the product codes under which Programs and Features lists it."""
        products = [values for values in self.reg_tree(PRODUCTS).values()
                    if values.get("ProductName", ("", ""))[1] == self.product]
        programs = [key.rsplit("\\", 1)[1] for key, values in self.reg_tree(UNINSTALL).items()
                    if values.get("DisplayName", ("", ""))[1] == self.product]
        return len(products), sorted(programs)

    def service_state(self):
        """(state, win32 exit code), or (None, None) when there is no such service."""
        return self.state


def files_problems(session, payload):
    expected = {p.name: p.read_bytes() for p in payload.iterdir()}
    if not session.program_files.is_dir():
        return [f"no folder {session.installed}"]
    got = {p.name: p.read_bytes() for p in session.program_files.iterdir()}
    if sorted(got) != sorted(expected):
        return [f"{session.installed} holds {sorted(got)}, expected {sorted(expected)}"]
    return [f"{name} differs from the staged file" for name in got if got[name] != expected[name]]


def image_paths(exe):
    """The service's ImagePath as it may be written: Windows Installer quotes
    the path; Wine 8's msiexec writes it bare."""
    return [("REG_EXPAND_SZ", f'"{exe}"'), ("REG_SZ", f'"{exe}"'), ("REG_SZ", exe)]


# The sample's service: {value: the (type, data) it may have}.
SAMPLE_SERVICE = {"DisplayName": [("REG_SZ", "Corvantis Sample Service")],
                  "ImagePath": image_paths(INSTALLED_EXE),
                  "Type": [("REG_DWORD", "0x10")],         # own process
                  "Start": [("REG_DWORD", "0x3")],         # demand start
                  "ErrorControl": [("REG_DWORD", "0x1")],
                  "ObjectName": [("REG_SZ", r"NT AUTHORITY\LocalService")]}


def service_config_problems(seen, expected):
    """What differs in the service's values; seen is a Session or a Look of one."""
    values = seen.values(SERVICE_KEYS + "\\" + seen.service)
    if values is None:
        return [f"no service {seen.service}"]
    return [f"{name}: got {values.get(name)}, expected one of {allowed}"
            for name, allowed in expected.items() if values.get(name) not in allowed]


def state_problems(session, state, exit_code=None):
    got_state, got_exit = session.service_state()
    found = [] if got_state == state else [f"state {got_state}, expected {state}"]
    if exit_code is not None and got_exit != exit_code:
        found.append(f"win32 exit code {got_exit}, expected {exit_code}")
    return found


def net_problems(session, verb, state, exit_code=None):
    status, out = session.run("net", verb, session.service)
    found = [] if status == 0 else [f"net {verb}: status {status}: {out.strip()!r}"]
    return found + state_problems(session, state, exit_code)


def nothing_left(session):
    """[(check, problems)] once the product is removed: its folder, the event
    source's key, its service and its registration must be gone."""
    seen = session.look()
    service_gone = seen.service_state() == (None, None) and not seen.services_running_corvantis()
    return [("nothing left: folder", [f"{session.installed} is still there"]
             if session.program_files.exists() else []),
            ("nothing left: event source key", key_differences(seen.event_source(), ABSENT)),
            ("nothing left: service", [] if service_gone else [f"{session.service} is still there"]),
            ("nothing left: product registration",
             [] if seen.registrations() == (0, []) else [f"got {seen.registrations()}"])]


def run(args):
    session = Session(args.folder)
    properties = {p: msi_tables.properties(p) for p in (args.package, args.next_package)}
    first, second = (properties[p]["ProductVersion"] for p in (args.package, args.next_package))
    installed = registration(INSTALLED_EXE)
    passed, finished = [], False

    def check(name, problems):
        passed.append(report(name, problems))
        return not problems

    def installed_as_expected(package, version):
        seen = session.look()
        check(f"{version}: files in {INSTALLED}", files_problems(session, args.payload))
        check(f"{version}: event source values and types",
              key_differences(seen.event_source(), installed))
        check(f"{version}: service configuration", service_config_problems(seen, SAMPLE_SERVICE))
        expected = (1, [properties[package]["ProductCode"]])
        check(f"{version}: one product registered, {expected[1][0]}",
              [] if seen.registrations() == expected else [f"got {seen.registrations()}"])
        check(f"{version}: one service runs corvantis.exe",
              [] if seen.services_running_corvantis() == [SERVICE]
              else [f"got {seen.services_running_corvantis()}"])

    try:
        if check(f"install {first}: msiexec /i /qn", session.msiexec("/i", args.package, "install.log")):
            installed_as_expected(args.package, first)
            check("the service starts (net start) and runs", net_problems(session, "start", "RUNNING"))
            check("the service stops (net stop) with exit code 0",
                  net_problems(session, "stop", "STOPPED", 0))
            check("the service runs again before the upgrade", net_problems(session, "start", "RUNNING"))
        if check(f"install {second} over {first}: msiexec /i /qn",
                 session.msiexec("/i", args.next_package, "upgrade.log")):
            installed_as_expected(args.next_package, second)
            check(f"{second}: the service starts and stops",
                  net_problems(session, "start", "RUNNING") +
                  net_problems(session, "stop", "STOPPED", 0))
            refused = session.msiexec("/i", args.package, "downgrade.log")
            newer = (1, [properties[args.next_package]["ProductCode"]])
            registered = session.registrations()
            check(f"install {first} over {second}: refused, {second} stays",
                  ([] if refused else ["msiexec succeeded"]) +
                  ([] if registered == newer else [f"got {registered}"]) +
                  files_problems(session, args.payload))
        check(f"remove {second}: msiexec /x /qn",
              session.msiexec("/x", args.next_package, "uninstall.log"))
        for name, problems in nothing_left(session):
            check(name, problems)
        finished = True
    finally:
        # Whatever failed, the next run starts from a prefix without the sample.
        if not finished or not all(passed):
            for package in (args.next_package, args.package):
                session.run("msiexec", "/x", wine.windows_path(package), "/qn")
    print(f"{sum(passed)} of {len(passed)} checks passed")
    return 0 if all(passed) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--package", type=Path)
    parser.add_argument("--next-package", type=Path)
    parser.add_argument("--payload", type=Path)
    parser.add_argument("what", choices=["setup", "stop", "run"])
    args = parser.parse_args()
    session = Session(args.folder)
    if args.what == "setup":
        wine.setup(session.prefix)
        return 0
    if args.what == "stop":
        wine.stop(session.prefix)
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
