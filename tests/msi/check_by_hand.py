#!/usr/bin/env python3
"""Follows the README's steps for installing by hand under Wine, with the
command lines read from the README itself, in the Wine prefix of the
installer tests:

- zip: the ZIP extracted into the folder under Program Files that
  "Registering the event source" names, as "Installing on Windows" says;
  the files that README lists must be there, and the event-source command
  lines are run from there with Wine's cmd and reg.
- sc: the ZIP extracted where the README's `sc create` line has the
  program, with the sample corval.dll beside it; the service is made with
  that line and given the settings of "Creating the service by hand" with
  Wine's sc, what Wine applies is read from the registry; then it is started
  and stopped with the README's lines, and deleted.

    check_by_hand.py --folder DIR --zip FILE zip
    check_by_hand.py --folder DIR --zip FILE --library CORVAL_DLL sc
"""

import argparse
import re
import shutil
import sys
import zipfile
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "end_to_end"))
import wine  # noqa: E402
from check_event_source_scripts import (  # noqa: E402
    ABSENT, KEY, key_differences, output_differences, read_key, reg, registration, report,
    run_line)
from check_msi_install import Session, service_config_problems, state_problems  # noqa: E402

README = Path(__file__).resolve().parents[2] / "README.md"
# What the README says the extracted ZIP holds, below the folder it is extracted into.
LISTED_FILES = [r"bin\corvantis.exe", r"bin\register-event-source.cmd",
                r"bin\unregister-event-source.cmd", r"include\corval.h",
                r"share\corvantis\msi\corvantis-launcher.wxs", r"share\corvantis\msi\wixl_complete.py",
                r"share\corvantis\msi\example\myapp.wxs", r"share\corvantis\msi\example\build.sh",
                r"share\doc\Corvantis\README.md"]


def wine_sc(verb, display_name, image_path, description):
    """(exit status, {value: (type, data), or None for no value}) that a
    README sc line with this verb gives under Wine 8: its service's values
    afterwards."""
    return {
        "create": (0, {"ImagePath": ("REG_SZ", image_path),
                       "DisplayName": ("REG_SZ", display_name), "Start": ("REG_DWORD", "0x3")}),
        "description": (0, {"Description": ("REG_SZ", description)}),
        "config": (1, {"Start": ("REG_DWORD", "0x3")}),    # start= delayed-auto: unknown
        "failure": (0, {"FailureActions": None}),           # accepted, nothing stored
        "failureflag": (1, {}),                              # unknown
    }[verb]


def readme_block(containing):
    """The lines of the README's fenced block that holds the text."""
    blocks = re.findall(r"^```\w*\n(.*?)^```", README.read_text(), re.S | re.M)
    found = [b for b in blocks if containing in b]
    if len(found) != 1:
        raise SystemExit(f"README: {len(found)} blocks hold {containing!r}, expected one")
    return found[0].splitlines()


def layout(folder):
    """What run_line and read_key of check_event_source_scripts need."""
    base = Path(folder).resolve() / "by-hand"
    base.mkdir(parents=True, exist_ok=True)
    return SimpleNamespace(folder=folder, prefix=wine.prefix_in(folder), base=base)


def drive_c(at, windows_path):
    return at.prefix / "drive_c" / windows_path[3:].replace("\\", "/")


def check_zip(at, zip_file):
    lines = readme_block("register-event-source.cmd")
    register = lines[0]
    script = register.strip('"')
    folder = script.rsplit("\\bin\\", 1)[0]          # where the README has it extracted
    exe = folder + r"\bin\corvantis.exe"
    target = drive_c(at, folder)
    with zipfile.ZipFile(zip_file) as archive:
        archive.extractall(target)
    passed = [report(f"the ZIP extracted into {folder} holds what the README lists",
                     [f"no {folder}\\{f}" for f in LISTED_FILES
                      if not drive_c(at, f"{folder}\\{f}").is_file()])]
    # Registering the running program, a path that does not exist (the
    # README's D:\Apps), unregistering: in the README's order.
    expected = [(0, ["Registered", f'"{exe}"'], registration(exe)),
                (2, ["Nothing registered"], registration(exe)),
                (0, ["Removed"], ABSENT)]
    reg(at, "delete", KEY, "/f")
    try:
        for line, (status, fragments, key) in zip(lines, expected):
            got_status, out, err = run_line(at, line, at.base)
            passed.append(report(line, output_differences(got_status, out, err, status, fragments)
                                 + key_differences(read_key(at), key)))
    finally:
        # The installer tests of the prefix install into the same folder.
        reg(at, "delete", KEY, "/f")
        shutil.rmtree(target, ignore_errors=True)
    return passed


def check_sc(at, zip_file, library):
    made = readme_block("sc create")
    create, start, stop, delete = (next(line for line in made if line.startswith(f"sc {verb} "))
                                   for verb in ("create", "start", "stop", "delete"))
    settings = readme_block("sc failure")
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
    session = Session(at.folder, service=name)
    passed = []
    try:
        for line in [create, *settings]:
            status, wanted = wine_sc(line.split()[1], display_name, image_path, description)
            got_status, _, _ = run_line(at, line, at.base)
            passed.append(report(f"{line}   (Wine 8: exit status {status})",
                                 ([] if got_status == status else [f"exit status {got_status}"]) +
                                 service_config_problems(
                                     session, {value: [data] for value, data in wanted.items()})))
        for line, state in ((start, "RUNNING"), (stop, "STOPPED")):
            got_status, _, _ = run_line(at, line, at.base)
            passed.append(report(line, ([] if got_status == 0 else [f"exit status {got_status}"]) +
                                 state_problems(session, state, 0)))
        got_status, _, _ = run_line(at, delete, at.base)
        passed.append(report(delete, ([] if got_status == 0 else [f"exit status {got_status}"]) +
                             ([] if session.service_state() == (None, None)
                              else ["the service is still there"])))
    finally:
        if not all(passed):   # the other tests of the prefix start without it
            run_line(at, f"sc stop {name}", at.base)
            run_line(at, f"sc delete {name}", at.base)
        shutil.rmtree(target, ignore_errors=True)
    return passed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--zip", type=Path, required=True)
    parser.add_argument("--library", type=Path, help="the sample corval.dll, for sc")
    parser.add_argument("what", choices=["zip", "sc"])
    args = parser.parse_args()
    at = layout(args.folder)
    passed = check_zip(at, args.zip) if args.what == "zip" else check_sc(at, args.zip, args.library)
    print(f"{sum(passed)} of {len(passed)} checks passed")
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main())
