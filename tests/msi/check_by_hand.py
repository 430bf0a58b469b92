#!/usr/bin/env python3
"""Follows the administrators' steps for installing by hand under Wine, with
the command lines read from their page (docs/administrators.md) itself, in
a Wine prefix of these steps' own (that of --folder), one step at a time:

- zip: the ZIP extracted into the folder under Program Files that
  "Registering the event source" names, as "Installing from the ZIP" says;
  the files that the page lists must be there, and the page's event-source
  blocks are run from there with Wine's cmd and reg, top to bottom; then the
  last block of "Removing" unregisters the source and deletes the folder.
- sc: the ZIP extracted where the page's `sc create` line has the program,
  with the sample corval.dll beside it; the service is made and started
  with the block of "Creating the service by hand", given the description of
  "The service's settings" with Wine's sc (what Wine applies is read from
  the registry), upgraded with the blocks of "Upgrading" (stopped, the ZIP
  extracted over the folder, started), then stopped and deleted with the
  block of "Removing". A program planted at C:\Program.exe, where an image
  path that is not quoted would be looked for first, must never run.
- msi: the sample package installed and its service started with the block
  of "Installing with Windows Installer", from the folder that holds the
  package, then removed with the package's block of "Removing"; installed
  again and upgraded to the next version with the package's block of
  "Upgrading" (the service stopped, the package installed over the old one,
  the service started); the page's file names must be the packages' own,
  and the upgrade code that the page gives must be the package's.
- syntax: every sc line of the page, without running it, against what sc
  accepts and the page says: Wine's sc lacks `sc config` and `sc failureflag`
  and stores nothing for `sc failure`, so the blocks marked "windows, syntax
  checked by" this file hold sc lines only, and are checked this way.

    check_by_hand.py --folder DIR --zip FILE zip
    check_by_hand.py --folder DIR --zip FILE --library CORVAL_DLL sc
    check_by_hand.py --folder DIR --package MSI --next-package MSI msi
    check_by_hand.py syntax
"""

import argparse
import re
import shutil
import sys
import zipfile
from pathlib import Path

import msi_tables
import wine
from checks import Checks
from doc_blocks import block_holding, blocks, used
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
    """(exit status, {value: (type, data)}) that a sc line of the page with
    this verb gives under Wine 8: its service's values afterwards."""
    return {
        "create": (0, {"ImagePath": ("REG_SZ", image_path),
                       "DisplayName": ("REG_SZ", display_name), "Start": ("REG_DWORD", "0x3")}),
        "description": (0, {"Description": ("REG_SZ", description)}),
    }[verb]


# --- syntax ------------------------------------------------------------------
# What sc accepts, as far as the page uses it: the options of each verb (sc
# reads "option= value", the option with its "=" as one word and the value as
# the next), and the verbs that take nothing after the service's name.
SC_OPTIONS = {"create": {"binpath=", "start=", "displayname=", "obj=", "password=", "type=",
                         "error=", "depend=", "group="},
              "failure": {"reset=", "actions=", "reboot=", "command="}}
SC_OPTIONS["config"] = SC_OPTIONS["create"]
SC_BARE = {"start", "stop", "qc", "queryex", "query", "delete"}
RESTART_ACTIONS = {"restart", ""}     # what the page offers: restart, or none
SYNTAX_MARKER = "windows, syntax checked by tests/msi/check_by_hand.py"


def words(line):
    """The line split as the C runtime splits a command line: at spaces
    outside double quotes, \\" a quote inside a word."""
    found, word, quoted, index, started = [], "", False, 0, False
    while index < len(line):
        char = line[index]
        if char == "\\" and line[index + 1:index + 2] == '"':
            word, index, started = word + '"', index + 2, True
            continue
        if char == '"':
            quoted, started = not quoted, True
        elif char == " " and not quoted:
            if started:
                found.append(word)
            word, started = "", False
        else:
            word, started = word + char, True
        index += 1
    if quoted:
        raise ValueError("an unclosed quote")
    return found + ([word] if started else [])


def start_values():
    """The start= values that "The service's settings" names."""
    text = PAGE.read_text(encoding="utf-8")
    bullet = re.search(r"^- `start=`:(.*?)(?=^- |^$)", text, re.MULTILINE | re.DOTALL).group(1)
    return set(re.findall(r"`([a-z-]+)`", bullet))


def sc_syntax_problems(line, service, starts):
    try:
        parts = words(line)
    except ValueError as error:
        return [str(error)]
    if len(parts) < 3 or parts[0].lower() not in ("sc", "sc.exe"):
        return ["not a sc line with a verb and a service"]
    verb, name, rest = parts[1].lower(), parts[2], parts[3:]
    problems = [] if name == service else [f"service {name!r}, the page's is {service!r}"]
    if verb in SC_BARE:
        return problems + ([f"sc {verb} takes nothing after the name"] if rest else [])
    if verb == "description":
        return problems + ([] if len(rest) == 1 else ["one quoted description expected"])
    if verb == "failureflag":
        return problems + ([] if rest in (["0"], ["1"]) else ["failureflag takes 0 or 1"])
    if verb not in SC_OPTIONS:
        return problems + [f"unknown verb {verb!r}"]
    if len(rest) % 2:
        problems.append("options and values do not pair up")
    options = {}
    for option, value in zip(rest[::2], rest[1::2]):
        if not option.endswith("=") or "=" in option[:-1]:
            problems.append(f"{option!r}: sc wants the option, its '=' and a space")
        elif option.lower() not in SC_OPTIONS[verb]:
            problems.append(f"{option!r} is not an option of sc {verb}")
        options[option.lower()] = value
    if "start=" in options and options["start="] not in starts:
        problems.append(f"start= {options['start=']}: the page names {sorted(starts)}")
    if "binpath=" in options:
        path = options["binpath="]
        if not re.fullmatch(r'"[A-Z]:\\[^"]*\\corvantis\.exe"', path):
            problems.append(f"binPath= {path}: not the quoted path of corvantis.exe alone")
    if "obj=" in options and "password=" not in options:
        problems.append("obj= without password=")
    if "reset=" in options and not re.fullmatch(r"\d+|INFINITE", options["reset="]):
        problems.append(f"reset= {options['reset=']}: seconds expected")
    if "actions=" in options:
        fields = options["actions="].split("/")
        if len(fields) % 2 or len(fields) > 6:
            problems.append(f"actions= {options['actions=']}: one to three action/delay pairs")
        for action, delay in zip(fields[::2], fields[1::2]):
            if action not in RESTART_ACTIONS or not delay.isdigit():
                problems.append(f"actions=: {action!r}/{delay!r} is not restart or none "
                                "with milliseconds")
    if verb == "failure" and not {"reset=", "actions="} <= set(options):
        problems.append("sc failure wants reset= and actions=")
    return problems


def check_syntax(checks):
    create = block_holding(PAGE, "sc create", "Creating the service by hand").lines[0]
    service = words(create)[2]
    starts = start_values()
    checks.check(f"the page's start= values: {sorted(starts)}",
                 [] if {"auto", "delayed-auto", "demand", "disabled"} >= starts and starts
                 else ["not the values sc accepts"])
    for block in blocks(PAGE):
        lines = [line for line in block.lines if line.split()[:1] in (["sc"], ["sc.exe"])]
        if block.marker == SYNTAX_MARKER:
            used(block)
            if len(lines) != len(block.lines):
                checks.check(f"line {block.line}: a block checked for sc syntax holds only "
                             "sc lines", ["it holds other lines"])
        for line in lines:
            checks.check(f"syntax: {line}", sc_syntax_problems(line, service, starts))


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
        # The other steps of the prefix install into the same folder.
        reg(at, "delete", KEY, "/f")
        shutil.rmtree(target, ignore_errors=True)


def check_sc(at, zip_file, library, checks):
    create, start = page_block("sc create", "Creating the service by hand")
    settings = page_block("sc description", "The service's settings")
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
    # Where Windows, and Wine, would look first for an image path that is
    # not quoted: "C:\Program" + ".exe". A program planted there must not run.
    planted = drive_c(at, exe.split(" ", 1)[0] + ".exe")
    planted_mark = planted.with_name(planted.name + ".ran")
    if " " in exe:
        shutil.copyfile(Path(at.folder).resolve().parent / "leaves_a_mark.exe", planted)
        planted_mark.unlink(missing_ok=True)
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
                             + state_problems(session, state, 0)
                             + ([f"the program planted at {planted} ran"]
                                if planted_mark.exists() else []))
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
        planted.unlink(missing_ok=True)
        planted_mark.unlink(missing_ok=True)


def check_msi(at, package, next_package, checks):
    install, start = page_block("msiexec /i", "Installing with Windows Installer")
    stop, remove = page_block("msiexec /x", "Removing")
    upgrade = page_block("upgrade.log", "Upgrading")
    code = msi_tables.properties(package)["UpgradeCode"]
    checks.check(f"the page gives the package's upgrade code {code}",
                 [] if code in PAGE.read_text(encoding="utf-8") else ["it does not"])
    # The packages under their own names, in the folder the lines run in.
    folder = at.base / "msi"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    for each in (package, next_package):
        shutil.copyfile(each, folder / each.name)
    newer = msi_tables.properties(next_package)["ProductCode"]
    session = sample_session(at.folder)
    life = LifeCycle(session, payload=None, packages=[package, next_package], checks=checks)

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
            # Installed again, started, and upgraded as the page says.
            if ran(install) and ran(start, lambda: state_problems(session, "RUNNING")):
                upgrade_stop, upgrade_install, upgrade_start = upgrade
                if (ran(upgrade_stop, lambda: state_problems(session, "STOPPED", 0)) and
                        ran(upgrade_install, lambda: [] if session.registrations() == (1, [newer])
                            else [f"registered: {session.registrations()}, expected {newer}"])):
                    ran(upgrade_start, lambda: state_problems(session, "RUNNING"))
                run_line(at, f"net stop {session.service}", folder)
                life.remove("the upgraded product", next_package, "uninstall-next.log")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", help="the tests' folder, for zip, sc and msi")
    parser.add_argument("--zip", type=Path, help="the ZIP, for zip and sc")
    parser.add_argument("--library", type=Path, help="the sample corval.dll, for sc")
    parser.add_argument("--package", type=Path, help="the sample package, for msi")
    parser.add_argument("--next-package", type=Path, help="its next version, for msi")
    parser.add_argument("what", choices=["zip", "sc", "msi", "syntax"])
    args = parser.parse_args()
    checks = Checks()
    if args.what == "syntax":
        check_syntax(checks)
        return checks.summary()
    at = layout(args.folder)
    if args.what == "zip":
        check_zip(at, args.zip, checks)
    elif args.what == "sc":
        check_sc(at, args.zip, args.library, checks)
    else:
        check_msi(at, args.package, args.next_package, checks)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
