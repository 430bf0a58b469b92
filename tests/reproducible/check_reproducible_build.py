#!/usr/bin/env python3
"""Builds a copy of the sources in another folder with the same preset and
checks that the programs, the launcher's PDB, the ZIPs (the program's and
the symbols') and the Windows Installer package come out byte for byte the
same; and that the packages carry one time, that of the
sources (SOURCE_DATE_EPOCH, else the last commit's, found here with git): every
entry of a ZIP, in name order, and the summary information of an installer
package.

    check_reproducible_build.py --preset PRESET --source-dir DIR --build-dir DIR copy
    check_reproducible_build.py --preset PRESET --source-dir DIR --build-dir DIR compare

`copy` copies the sources into BUILD-DIR/reproducible/elsewhere/corvantis and
builds there, which takes the longest and touches nothing of the build
folder; `compare` makes the build folder's packages again and compares them
and the programs with the copy's, then removes the copy unless they differ.
"""

import argparse
import calendar
import os
import subprocess
import sys
import shutil
import time
import zipfile
from pathlib import Path

from compiler_cache import without_compiler_cache
from source_copy import copy_sources

# Cabinets and ZIPs hold DOS times, which begin in 1980.
EARLIEST_DOS_TIME = calendar.timegm((1980, 1, 1, 0, 0, 0))

# What each Windows build ships or shows, relative to its build folder.
OUTPUTS = ["corvantis.exe", "corvantis.pdb", "examples/corval.dll"]
# The fixture libraries built by the other toolchain (clang-cl and lld-link),
# which has its own means of leaving out times and paths.
OTHER_TOOLCHAIN_OUTPUTS = "end-to-end/fixtures/msvc_*.dll"
PACKAGING = ["all", "package", "msi"]   # the targets that make them
# In the copy, only what is compared is built: "package" does not build
# everything first there, so the programs come first.
PROGRAMS = ["corvantis", "sample_library"]


def run(*args, cwd=None, env=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, env=env)


def build_and_package(source, preset, fixtures):
    # The copy compiles afresh: a compiler cache could hand it objects
    # compiled for the folder it is compared with.
    env = without_compiler_cache()
    run("cmake", "--preset", preset, "-DCMAKE_SKIP_PACKAGE_ALL_DEPENDENCY=ON", cwd=source, env=env)
    programs = [*PROGRAMS, *(f"fixture_{Path(name).stem}" for name in fixtures)]
    run("cmake", "--build", "--preset", preset, "--target", *programs, cwd=source, env=env)
    run("cmake", "--build", "--preset", preset, "--target", "package", "msi", cwd=source, env=env)


def sources_time(source_dir):
    """The time the packages must carry, found here rather than by the
    packaging's own code: SOURCE_DATE_EPOCH when it is set, else the time of
    the sources' last commit; a git that fails fails the test."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    result = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=source_dir,
                            capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if result.returncode != 0 or not result.stdout.strip().isdigit():
        raise SystemExit(f"the sources' time: git log failed in {source_dir} "
                         f"(status {result.returncode}): {result.stderr.strip()}")
    return int(result.stdout)


def time_problems(build_dir, packages, seconds):
    """What in the packages does not carry the time seconds, or is out of order."""
    seconds = max(seconds, EARLIEST_DOS_TIME)
    dos_time = time.gmtime(seconds - seconds % 2)[:6]   # DOS times count in 2 s
    found = []
    for package in packages:
        path = build_dir / package
        if path.suffix == ".zip":
            with zipfile.ZipFile(path) as archive:
                entries = archive.infolist()
            names = [entry.filename for entry in entries]
            if names != sorted(names):
                found.append(f"{package}: entries not in name order")
            found += [f"{package}: {entry.filename} has the time {entry.date_time}, "
                      f"expected {dos_time}" for entry in entries if entry.date_time != dos_time]
        else:
            summary = subprocess.run(["msiinfo", "suminfo", path], capture_output=True,
                                     text=True, check=True, env=dict(os.environ, TZ="UTC")).stdout
            for line in summary.splitlines():
                what, _, value = line.partition(": ")
                if what in ("Created", "Last saved") and calendar.timegm(
                        time.strptime(value.strip(), "%a %b %d %H:%M:%S %Y")) != seconds:
                    found.append(f"{package}: {line.strip()}, "
                                 f"expected {time.asctime(time.gmtime(seconds))}")
    return found


def copy_folder(build_dir):
    return build_dir / "reproducible" / "elsewhere" / "corvantis"


def other_toolchain_outputs(build_dir):
    return sorted(str(p.relative_to(build_dir)) for p in build_dir.glob(OTHER_TOOLCHAIN_OUTPUTS))


def copy(args):
    copied = copy_folder(args.build_dir)
    shutil.rmtree(copied.parent.parent, ignore_errors=True)
    copied.mkdir(parents=True)
    copy_sources(args.source_dir, copied)
    build_and_package(copied, args.preset, other_toolchain_outputs(args.build_dir))
    return 0


def compare(args):
    seconds = sources_time(args.source_dir)
    run("cmake", "--build", args.build_dir, "--target", *PACKAGING)
    packages = sorted(p.relative_to(args.build_dir) for p in (args.build_dir / "packages").iterdir()
                      if p.suffix in (".zip", ".msi"))
    outputs = OUTPUTS + other_toolchain_outputs(args.build_dir)
    copied = copy_folder(args.build_dir)
    other_build = copied / "build" / args.preset
    if not other_build.is_dir():
        print(f"no build of the copy in {other_build}: the test reproducible_build.copy makes it")
        return 1
    different = [str(name) for name in outputs + packages
                 if not (other_build / name).is_file()
                 or (args.build_dir / name).read_bytes() != (other_build / name).read_bytes()]
    for name in different:
        print(f"differs when built in another folder: {name}")
    times = time_problems(args.build_dir, packages, seconds)
    for problem in times:
        print(problem)
    if not packages:
        print("no package was made")
    symbols = [p for p in packages if p.name.endswith("-symbols.zip")]
    if not symbols:
        print("no symbols ZIP was made")
    if not different and packages:
        print("byte-identical from another folder: " + ", ".join(map(str, outputs + packages)))
        shutil.rmtree(copied.parent.parent, ignore_errors=True)
    return 1 if different or times or not packages or not symbols else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--preset", required=True)
    parser.add_argument("--source-dir", type=lambda p: Path(p).resolve(), required=True)
    parser.add_argument("--build-dir", type=lambda p: Path(p).resolve(), required=True)
    parser.add_argument("step", choices=["copy", "compare"])
    args = parser.parse_args()
    return copy(args) if args.step == "copy" else compare(args)


if __name__ == "__main__":
    sys.exit(main())
