#!/usr/bin/env python3
"""Installs the sample package with Wine's msiexec, in a Wine prefix of its
own (or the emulated 32-bit machine's, for the 32-bit package), and follows
it through its life as an administrator would (installation.py): silent
install, the service started and stopped, a higher version installed over
it, silent removal. After each step it reads what Windows would show:
the files, the event source's registry values with their types, the
service's configuration and state, and the installer's product registration.

    check_msi_install.py --folder DIR setup|stop
    check_msi_install.py --folder DIR --package P.msi --next-package P2.msi --payload DIR run
"""

import argparse
import sys
from pathlib import Path

import msi_tables
import wine
from installation import LifeCycle, Session, files_problems, net_problems

# Where the package installs: the Program Files folder of its architecture.
# On 64-bit Windows that of a 32-bit package is the 32-bit one: a package
# that the emulated machine's 64-bit Windows put under the 64-bit folder, or
# a run that fell back to a 32-bit Windows, fails here.
PROGRAM_FILES_X86 = r"C:\Program Files (x86)"
PROGRAM_FILES = r"C:\Program Files"
# What msiexec ends with when the package refuses to install, as the major
# upgrade's downgrade error does: ERROR_INSTALL_FAILURE.
ERROR_INSTALL_FAILURE = 1603
SERVICE = "CorvantisSample"
# The sample's service: {value: the (type, data) it may have}.
SAMPLE_SERVICE = {"DisplayName": [("REG_SZ", "Corvantis Sample Service")],
                  "Start": [("REG_DWORD", "0x3")],         # demand start
                  "ErrorControl": [("REG_DWORD", "0x1")],
                  "ObjectName": [("REG_SZ", r"NT AUTHORITY\LocalService")]}


def installed_folder(package):
    """Where the package's files go, by its architecture and the Windows' bits."""
    template = msi_tables.summary(package).get("Template", "") if package else ""
    x86_on_64_bit = template.startswith("Intel;") and wine.WINDOWS_BITS == 64
    return (PROGRAM_FILES_X86 if x86_on_64_bit else PROGRAM_FILES) + r"\Corvantis"


def sample_session(folder, package=None):
    return Session(folder, installed=installed_folder(package), service=SERVICE,
                   product="Corvantis Sample")


def run(args):
    session = sample_session(args.folder, args.package)
    session.folder.mkdir(parents=True, exist_ok=True)   # for msiexec's logs
    print(f"the package installs into {session.installed} on {wine.WINDOWS_BITS}-bit Windows",
          flush=True)
    properties = {p: msi_tables.properties(p) for p in (args.package, args.next_package)}
    first, second = (properties[p]["ProductVersion"] for p in (args.package, args.next_package))

    with LifeCycle(session, args.payload) as life:
        def installed_as_expected(package, version):
            seen = life.installed(version, SAMPLE_SERVICE)
            expected = (1, [properties[package]["ProductCode"]])
            life.check(f"{version}: one product registered, {expected[1][0]}",
                       [] if seen.registrations() == expected else [f"got {seen.registrations()}"])
            life.check(f"{version}: one service runs corvantis.exe",
                       [] if seen.services_running_corvantis() == [SERVICE]
                       else [f"got {seen.services_running_corvantis()}"])

        if life.install(first, args.package, "install.log"):
            installed_as_expected(args.package, first)
            life.start_and_stop(first)
            life.check(f"{first}: the service runs again before the upgrade",
                       net_problems(session, "start", "RUNNING"))
        if life.install(f"{second} over {first}", args.next_package, "upgrade.log"):
            installed_as_expected(args.next_package, second)
            life.start_and_stop(second)
            refused = session.msiexec("/i", args.package, "downgrade.log",
                                      expected=ERROR_INSTALL_FAILURE)
            newer = (1, [properties[args.next_package]["ProductCode"]])
            registered = session.registrations()
            life.check(f"{first} over {second}: msiexec /i refused with "
                       f"{ERROR_INSTALL_FAILURE}, {second} stays",
                       refused + ([] if registered == newer else [f"got {registered}"]) +
                       files_problems(session, args.payload))
        life.remove(second, args.next_package, "uninstall.log")
    return life.outcome()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--package", type=Path)
    parser.add_argument("--next-package", type=Path)
    parser.add_argument("--payload", type=Path)
    parser.add_argument("what", choices=["setup", "stop", "run"])
    args = parser.parse_args()
    session = sample_session(args.folder)
    if args.what == "setup":
        wine.setup(session.prefix)
        return 0
    if args.what == "stop":
        wine.stop(session.prefix)
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
