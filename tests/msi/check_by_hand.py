#!/usr/bin/env python3
"""Follows the administrators' steps for installing by hand under Wine, with
the command lines read from their page (docs/administrators.md) itself, in
the Wine prefix of the installer tests:

- zip: the ZIP extracted into the folder under Program Files that
  "Registering the event source" names, as "Installing from the ZIP" says;
  the files that the page lists must be there, and the page's event-source
  blocks are run from there with Wine's cmd and reg, top to bottom; then the
  last block of "Removing" unregisters the source and deletes the folder.
- sc: the ZIP extracted where the page's `sc create` line has the program,
  with the sample corval.dll beside it; the service is made and started
  with the block of "Creating the service by hand", given the settings of
  "The service's settings" with Wine's sc (what Wine applies is read from
  the registry), upgraded with the blocks of "Upgrading" (stopped, the ZIP
  extracted over the folder, started), then stopped and deleted with the
  block of "Removing".
- msi: the sample package installed and its service started with the block
  of "Installing with Windows Installer", from the folder that holds the
  package, then removed with the package's block of "Removing": the page's
  file name must be the package's own.

    check_by_hand.py --folder DIR --zip FILE zip
    check_by_hand.py --folder DIR --zip FILE --library CORVAL_DLL sc
    check_by_hand.py --folder DIR --package MSI msi
"""

import argparse
import re
import shutil
import sys
import zipfile
from pathlib import Path

import wine
from checks import Checks
from doc_blocks import block_holding
from event_source import (ABSENT, KEY, ScriptFolders, key_differences, output_differences,
                          read_key, reg, registration, run_line)
from check_msi_install import sample_session
from installation import LifeCycle, Session, nothing_left, service_config_problems, state_problems

PAGE = Path(__file__).resolve().parents[2] / "docs" / "administrators.md"
# What the page says the extracted ZIP holds, below the folder it is extracted into.
LISTED_FILES = [r"bin\corvantis.exe", r"bin\register-event-source.cmd",
                r"bin\unregister-event-source.cmd", r"include\corval.h",
                r"share\corvantis\msi\corvantis-launcher.wxs", r"share\corvantis\msi\wixl_complete.py",
                r"share\corvantis\msi\example\myapp.wxs", r"share\corvantis\msi\example\build.sh",
                r"share\corvantis\examples\sample-library\sample_library.c",
                r"share\corvantis\examples\sample-library\CMakeLists.txt",
                r"share\doc\Corvantis\README.md", r"share\doc\Corvantis\docs\administrators.md"]


def wine_sc(verb, display_name, image_path, description):
    """(exit status, {value: (type, data), or None for no value}) that a
    sc line of the page with this verb gives under Wine 8: its service's values
    afterwards."""
    return {
        "create": (0, {"ImagePath": ("REG_SZ", image_path),
                       "DisplayName": ("REG_SZ", display_name), "Start": ("REG_DWORD", "0x3")}),
        "description": (0, {"Description": ("REG_SZ", description)}),
        "config": (1, {"Start": ("REG_DWORD", "0x3")}),    # start= delayed-auto: unknown
        "failure": (0, {"FailureActions": None}),           # accepted, nothing stored
        "failureflag": (1, {}),                              # unknown
    }[verb]


def page_block(containing, heading):
    """The lines of the page's one fenced block under heading that holds the text."""
    return block_holding(PAGE, containing, heading).lines


def layout(folder):
    """Where the command lines run (tests/support/event_source.py)."""
    base = Path(folder).resolve() / "by-hand"
    base.mkdir(parents=True, exist_ok=True)
    folders = ScriptFolders(prefix=wine.prefix_in(folder), base=base)
    folders.folder = folder
    return folders


def drive_c(at, windows_path):
    return at.prefix / "drive_c" / windows_path[3:].replace("\\", "/")


def check_zip(at, zip_file, checks):
    register, = page_block("register-event-source.cmd\"\n", "Registering the event source")
    elsewhere, = page_block("register-event-source.cmd\" \"", "Registering the event source")
    unregister, remove = page_block("unregister-event-source.cmd", "Removing")
    script = register.strip('"')
    folder = script.rsplit("\\bin\\", 1)[0]          # where the page has it extracted
    exe = folder + r"\bin\corvantis.exe"
    target = drive_c(at, folder)
    with zipfile.ZipFile(zip_file) as archive:
        archive.extractall(target)
    checks.check(f"the ZIP extracted into {folder} holds what the page lists",
                 [f"no {folder}\\{f}" for f in LISTED_FILES
                  if not drive_c(at, f"{folder}\\{f}").is_file()])
    # Registering the program in the script's folder; a program elsewhere,
    # which does not exist here (the page's D:\Apps): nothing registered, the
    # registration stays; unregistering, and deleting the folder.
    expected = [(register, 0, ["Registered", f'"{exe}"'], registration(exe)),
                (elsewhere, 2, ["Nothing registered"], registration(exe)),
                (unregister, 0, ["Removed"], ABSENT)]
    reg(at, "delete", KEY, "/f")
    try:
        for line, status, fragments, key in expected:
            got_status, out, err = run_line(at, line, at.base)
            checks.check(line, output_differences(got_status, out, err, status, fragments)
                         + key_differences(read_key(at), key))
        got_status, _, _ = run_line(at, remove, at.base)
        checks.check(remove, ([] if got_status == 0 else [f"exit status {got_status}"]) +
                     ([f"{folder} is still there"] if target.exists() else []))
    finally:
        # The installer tests of the prefix install into the same folder.
        reg(at, "delete", KEY, "/f")
        shutil.rmtree(target, ignore_errors=True)


def check_sc(at, zip_file, library, checks):
    create, start = page_block("sc create", "Creating the service by hand")
    settings = page_block("sc failure", "The service's settings")
    stop, delete = page_block("sc delete", "Removing")
    name = create.split()[2]
    quoted = lambda option, line: re.search(option + r'"(.*?)"(?: |$)', line).group(1)
    image_path = quoted("binPath= ", create).replace('\\"', '"')
    display_name = quoted("DisplayName= ", create)
    description = quoted(f"description {name} ", next(s for s in settings if " description " in s))
    # The program where the line has it, from the ZIP, and the sample library beside it.
    exe = image_path.strip('"')
    target = drive_c(at, exe.rsplit("\\bin\\", 1)[0])
    with zipfile.ZipFile(zip_file) as archive:
        archive.extractall(target)
    shutil.copyfile(library, drive_c(at, exe).parent / "corval.dll")
    upgrade_stop, = page_block("sc stop", "Upgrading")
    upgrade_start, = page_block("sc start", "Upgrading")
    session = Session(at.folder, installed=exe.rsplit("\\bin\\", 1)[0], service=name, product=None)
    try:
        # Made, started and set up; upgraded as the page says, the new ZIP
        # (the same one here) extracted over the old folder while the service
        # is stopped; then stopped for good.
        for line in [create, start, *settings, upgrade_stop, "extract", upgrade_start, stop]:
            if line == "extract":
                with zipfile.ZipFile(zip_file) as archive:
                    archive.extractall(target)
                continue
            verb = line.split()[1]
            if verb in ("start", "stop"):
                state = "RUNNING" if verb == "start" else "STOPPED"
                got_status, _, _ = run_line(at, line, at.base)
                checks.check(line, ([] if got_status == 0 else [f"exit status {got_status}"])
                             + state_problems(session, state, 0))
                continue
            status, wanted = wine_sc(verb, display_name, image_path, description)
            got_status, _, _ = run_line(at, line, at.base)
            checks.check(f"{line}   (Wine 8: exit status {status})",
                         ([] if got_status == status else [f"exit status {got_status}"]) +
                         service_config_problems(
                             session, {value: [data] for value, data in wanted.items()}))
        got_status, _, _ = run_line(at, delete, at.base)
        checks.check(delete, ([] if got_status == 0 else [f"exit status {got_status}"]) +
                     ([] if session.service_state() == (None, None)
                      else ["the service is still there"]))
    finally:
        if not checks.all_passed():   # the other tests of the prefix start without it
            run_line(at, f"sc stop {name}", at.base)
            run_line(at, f"sc delete {name}", at.base)
        shutil.rmtree(target, ignore_errors=True)


def check_msi(at, package, checks):
    install, start = page_block("msiexec /i", "Installing with Windows Installer")
    stop, remove = page_block("msiexec /x", "Removing")
    # The package under its own name, in the folder the lines run in.
    folder = at.base / "msi"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    shutil.copyfile(package, folder / package.name)
    session = sample_session(at.folder)
    life = LifeCycle(session, payload=None, packages=[package], checks=checks)

    def ran(line, extra=lambda: []):
        status, out, err = run_line(at, line, folder)
        output = (out + err).decode(errors="replace").strip()
        problems = [] if status == 0 else [f"exit status {status}: {output!r}"]
        life.check(line, problems + list(extra()))
        return status == 0

    try:
        with life:
            if ran(install):
                ran(start, lambda: state_problems(session, "RUNNING"))
            if ran(stop, lambda: state_problems(session, "STOPPED", 0)) and ran(remove):
                for name, problems in nothing_left(session):
                    if problems and name.endswith("folder"):
                        problems += [f"left: {path.relative_to(session.program_files)}"
                                     for path in sorted(session.program_files.rglob("*"))]
                        log = (folder / "uninstall.log").read_bytes().replace(b"\0", b"")
                        problems += [f"uninstall.log: {line.strip()}" for line in
                                     log.decode(errors="replace").splitlines()
                                     if "reboot" in line.lower() or "in use" in line.lower()][-8:]
                    life.check(name, problems)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--zip", type=Path, help="the ZIP, for zip and sc")
    parser.add_argument("--library", type=Path, help="the sample corval.dll, for sc")
    parser.add_argument("--package", type=Path, help="the sample package, for msi")
    parser.add_argument("what", choices=["zip", "sc", "msi"])
    args = parser.parse_args()
    at = layout(args.folder)
    checks = Checks()
    if args.what == "zip":
        check_zip(at, args.zip, checks)
    elif args.what == "sc":
        check_sc(at, args.zip, args.library, checks)
    else:
        check_msi(at, args.package, checks)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
