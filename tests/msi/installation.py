"""An installed product under Wine's msiexec, as an administrator sees it,
and the life it is taken through: installed silently, its files, event
source and service read back, the service started and stopped, the product
removed, and nothing left behind. A Session runs the Wine programs of one
prefix and reads what the product left there; a LifeCycle reports and counts
each step's checks and, when any failed, removes what it installed, so that
the prefix's next test starts without it.
"""

from pathlib import Path

import registry
import wine
from checks import Checks
from event_source import ABSENT, KEY, key_differences, registration

SERVICE_KEYS = r"HKLM\SYSTEM\CurrentControlSet\Services"
PRODUCTS = r"HKLM\Software\Classes\Installer\Products"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# Seconds for one msiexec, net or reg call; a hang fails the step.
TIMEOUT = 120
LOG_TAIL = 25


class Session:
    """Wine programs in the prefix of folder, and what the product installed
    there shows: its folder under Program Files, its service's name and the
    name it is registered under."""

    def __init__(self, folder, installed, service, product):
        self.folder = Path(folder).resolve()
        self.prefix = wine.prefix_in(self.folder)
        self.installed, self.service, self.product = installed, service, product
        self.exe = installed + r"\corvantis.exe"
        self.program_files = self.prefix / "drive_c" / installed[3:].replace("\\", "/")

    def run(self, *args):
        """(status, stdout text) of a Wine program; status None when it hung."""
        status, out, _ = wine.run(self.prefix, args, debug="-all", timeout=TIMEOUT)
        return status, out.decode("ascii", errors="replace")

    def msiexec(self, action, package, log_name, expected=0):
        """Runs msiexec silently with a verbose log; problems, with the log's
        tail, unless it ended with the expected exit status in time."""
        log = self.folder / log_name
        log.unlink(missing_ok=True)
        status, _ = self.run("msiexec", action, wine.windows_path(package), "/qn",
                             "/l*v", wine.windows_path(log))
        # Wine passes on the low byte of a Windows exit code (1603 reads as 67).
        if status == expected & 0xFF:
            return []
        text = log.read_bytes().replace(b"\0", b"").decode("ascii", errors="replace") \
            if log.exists() else "(no log)"
        tail = "\n".join("         | " + line for line in text.splitlines()[-LOG_TAIL:])
        outcome = (f"did not finish within {TIMEOUT} s" if status is None
                   else f"exit status {status}, expected {expected & 0xFF}"
                        + (f" (the low byte of {expected})" if expected > 0xFF else ""))
        return [f"msiexec {action}: {outcome}; the end of {log}:\n{tail}"]

    def look(self):
        """What the installation shows now: the event source's key, the
        services, the installer's registrations and the service's state, read
        by one Windows program (installation_state.exe, built beside the
        tests' folder) rather than one reg or sc start each."""
        # It never ends with status 1 itself: wine.run starts it once more
        # when Wine ended it so before its first line, saying nothing.
        status, out, said = wine.run(self.prefix, [self.folder.parent / "installation_state.exe",
                                                   KEY, SERVICE_KEYS, PRODUCTS, UNINSTALL,
                                                   "--service", self.service],
                                     debug="-all", timeout=TIMEOUT,
                                     prints_first="installation_state")
        out = out.decode("ascii", errors="replace")
        if status != 0:
            raise SystemExit(f"installation_state failed (status {status}): {out}\n"
                             f"Wine's standard error:\n{said.decode(errors='replace')[-1000:]}")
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


class LifeCycle:
    """The steps of a product's life in session, each reported and counted;
    payload is the folder of the files it installs, and a label names the
    package or the setting that a step is about. Used as a context: on
    leaving it, when anything failed, each package it installed is removed
    again, and so are packages, which the caller's own steps install. checks
    is the collector of a caller that reports more than the life cycle does."""

    def __init__(self, session, payload, packages=(), checks=None):
        self.session, self.payload = session, payload
        self.checks = checks if checks is not None else Checks()
        self.packages = list(packages)

    def __enter__(self):
        return self

    def __exit__(self, failure, *_):
        if failure is not None or not self.checks.all_passed():
            for package in reversed(self.packages):
                self.session.run("msiexec", "/x", wine.windows_path(package), "/qn")
        return False

    def check(self, what, problems):
        return self.checks.check(what, problems)

    def install(self, label, package, log):
        """msiexec /i; whether it succeeded."""
        if package not in self.packages:
            self.packages.append(package)
        return self.check(f"{label}: msiexec /i /qn", self.session.msiexec("/i", package, log))

    def installed(self, label, service):
        """The files, the event source and the service, as installed; service
        holds the {value: [(type, data) it may have]} of the product's service
        beyond its image path and its own process. Returns the Look they were
        read from, for the caller's own checks."""
        seen = self.session.look()
        service = {**service, "ImagePath": image_paths(self.session.exe),
                   "Type": [("REG_DWORD", "0x10")]}                # own process
        self.check(f"{label}: files in {self.session.installed}",
                   files_problems(self.session, self.payload))
        self.check(f"{label}: event source values and types",
                   key_differences(seen.event_source(), registration(self.session.exe)))
        self.check(f"{label}: the service as the service manager holds it",
                   service_config_problems(seen, service))
        return seen

    def start_and_stop(self, label):
        self.check(f"{label}: the service starts (net start) and runs",
                   net_problems(self.session, "start", "RUNNING"))
        self.check(f"{label}: the service stops (net stop) with exit code 0",
                   net_problems(self.session, "stop", "STOPPED", 0))

    def remove(self, label, package, log):
        """msiexec /x, and nothing left after it."""
        if self.check(f"{label}: msiexec /x /qn", self.session.msiexec("/x", package, log)):
            for what, problems in nothing_left(self.session):
                self.check(f"{label}: {what}", problems)

    def outcome(self):
        """Prints the tally; the test's exit status."""
        return self.checks.summary()
