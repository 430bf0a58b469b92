#!/usr/bin/env python3
"""Builds the sample library as a library author does (docs/library-authors.md):
from the extracted ZIP, with the page's MinGW-w64 blocks as printed, top to
bottom (the CMake project for 32 and 64 bits, the one command line, the
objdump check), and checks each corval.dll: its architecture, exactly the two
entry points exported, no DLL beyond what every Windows has. The same
project is also built with the MSVC toolchain's conventions, clang-cl and
lld-link (clang-cl.cmake), for both architectures. Then the ZIP's own
corvantis.exe runs the libraries of its architecture in command-line mode: the 64-bit one here under 64-bit Wine; the 32-bit one in the emulated
32-bit machine, a job of its own (`run`) that finds what `build` left.

    check_sample_library.py --zip FILE --work-dir DIR [--machine x64] build run
    check_sample_library.py --zip FILE --work-dir DIR --machine x86 build
    check_sample_library.py --work-dir DIR --machine x86 --wait 150 run   (in the emulated machine)

`build` ends by writing the word passed or failed to DIR/outcome. The emulated
machine boots while the build runs beside it: its `run` waits up to --wait
seconds for that outcome, which the test docs.sample_library_cleared removes
before either starts, so what it finds is this run's.
"""

import argparse
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import build_outcome
import wine
import wow64
from checks import Checks
from compiler_cache import without_compiler_cache
from doc_blocks import blocks, used

HERE = Path(__file__).resolve().parent

PAGE = HERE.parents[1] / "docs" / "library-authors.md"
# What the sample may import: the system DLLs that every Windows has.
SYSTEM_DLLS = {"advapi32.dll", "kernel32.dll", "msvcrt.dll"}
# The Universal C runtime, part of Windows 10 and later: what a library built
# with the MSVC toolchain imports.
UCRT = "api-ms-win-crt-"
TRIPLETS = {"x86": "i686-w64-mingw32", "x64": "x86_64-w64-mingw32"}
ENTRY_POINTS = [b"runCorvCommandLine", b"runCorvService"]


def library_problems(path, machine):
    import pe_image    # pefile is not in the emulated machine, which only runs the library

    if not path.is_file():
        return [f"no {path}"]
    pe = pe_image.open_image(path)
    problems = []
    if pe_image.MACHINES.get(pe.FILE_HEADER.Machine) != machine:
        problems.append(f"{path.name}: machine {pe.FILE_HEADER.Machine:#x}, expected {machine}")
    exports = sorted(s.name for s in getattr(pe, "DIRECTORY_ENTRY_EXPORT", None).symbols) \
        if hasattr(pe, "DIRECTORY_ENTRY_EXPORT") else []
    if exports != ENTRY_POINTS:
        problems.append(f"{path}: exports {exports}, expected {ENTRY_POINTS}")
    imports = {i.dll.decode().lower() for i in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    imports = {name for name in imports if not name.startswith(UCRT)}
    if imports - SYSTEM_DLLS:
        problems.append(f"{path}: imports {sorted(imports - SYSTEM_DLLS)} too")
    return problems


def build_with_msvc_toolchain(extracted, work, machine, checks):
    """The sample's CMake project with clang-cl and lld-link, into
    build-msvc-MACHINE."""
    libraries = work / f"msvc-libraries-{machine}"
    libraries.mkdir(parents=True, exist_ok=True)
    for name in ("kernel32", "advapi32", "ucrt"):
        (libraries / f"{name}.lib").symlink_to(f"/usr/{TRIPLETS[machine]}/lib/lib{name}.a")
    folder = f"build-msvc-{machine}"
    problems = []
    for step in (["cmake", "-S", "share/corvantis/examples/sample-library", "-B", folder, "-G",
                  "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={HERE / 'clang-cl.cmake'}",
                  f"-DCORVANTIS_MSVC_MACHINE={machine}", f"-DCORVANTIS_MSVC_LIBRARIES={libraries}"],
                 ["cmake", "--build", folder]):
        # ccache 4.7 loses clang-cl's objects: CMake's compiler check fails.
        result = subprocess.run(step, cwd=extracted, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=without_compiler_cache())
        if result.returncode != 0:
            problems.append(f"{' '.join(step)}: exit status {result.returncode}: "
                            f"{result.stdout[-2000:]}")
            break
    else:
        problems = library_problems(extracted / folder / "corval.dll", machine)
    checks.check(f"{folder}/corval.dll, clang-cl and lld-link: {machine}, the two entry points, "
                 "system DLLs and the Universal C runtime only", problems)


def build(zip_file, work, checks):
    """Runs the page's blocks in the extracted ZIP, and checks what they built."""
    shutil.rmtree(work, ignore_errors=True)
    extracted = work / "extracted"
    with zipfile.ZipFile(zip_file) as archive:
        archive.extractall(extracted)

    ours = [b for b in blocks(PAGE) if b.marker == f"run by tests/docs/{Path(__file__).name}"]
    outputs = {}
    for block in ours:
        used(block)
        result = subprocess.run(["bash", "-euo", "pipefail", "-c", block.text], cwd=extracted,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        outputs[block.line] = result.stdout
        checks.check(f"library-authors.md:{block.line}: {block.lines[0]}",
                     [] if result.returncode == 0 else
                     [f"exit status {result.returncode}: {result.stdout[-2000:]}"])
    if len(ours) != 4:
        checks.check("four blocks to run on the page", [f"found {len(ours)}"])

    for folder, machine in (("build-x86", "x86"), ("build-x64", "x64"), (".", "x86")):
        path = extracted / folder / "corval.dll"
        checks.check(f"{path.relative_to(extracted)}: {machine}, the two entry points, "
                     "system DLLs only", library_problems(path, machine))
    for machine in TRIPLETS:
        build_with_msvc_toolchain(extracted, work, machine, checks)
    objdump = next((out for out in outputs.values() if "DLL Name" in out), "")
    checks.check("the objdump line shows the DLLs and the entry points",
                 [] if all(name.decode() in objdump for name in ENTRY_POINTS)
                 else [f"it printed {objdump!r}"])


def run(work, machine, where_it_runs, checks):
    """The ZIP's corvantis.exe runs the libraries of its architecture, the
    MinGW-w64 one and the clang-cl one; given the fixture library
    where_it_runs (records_cookie.dll), it shows first that it runs where the
    test means it to (under WOW64 or not)."""
    extracted = work / "extracted"
    prefix = wine.prefix_in(work)
    if not wine.PREPARED_PREFIX:    # the emulated machine's runs already
        wine.setup(prefix)
    try:
        if where_it_runs:
            app = work / "app" / "where-it-runs"
            shutil.rmtree(app, ignore_errors=True)
            app.mkdir(parents=True)
            shutil.copyfile(extracted / "bin" / "corvantis.exe", app / "corvantis.exe")
            shutil.copyfile(where_it_runs, app / "corval.dll")
            status, out, err = wine.run(prefix, [app / "corvantis.exe"], cwd=app, debug="-all")
            checks.check("the ZIP's corvantis.exe runs where this test means it to run",
                         wow64.problems(wow64.said(out.decode(errors="replace")), machine),
                         [f"exit status {status}"])
        for folder in (f"build-{machine}", f"build-msvc-{machine}"):
            app = work / "app" / folder
            shutil.rmtree(app, ignore_errors=True)
            app.mkdir(parents=True)
            shutil.copyfile(extracted / "bin" / "corvantis.exe", app / "corvantis.exe")
            shutil.copyfile(extracted / folder / "corval.dll", app / "corval.dll")
            status, out, err = wine.run(prefix, [app / "corvantis.exe", "export", "December 2026"],
                                        cwd=app, debug="-all")
            text = out.decode(errors="replace")
            checks.check(
                f"corvantis.exe export \"December 2026\" runs {folder}/corval.dll",
                [] if status == 0 and "command line with 2 argument(s)" in text
                and "[December 2026]" in text
                else [f"exit status {status}, output {text!r} {err[-500:]!r}"])
    finally:
        if not wine.PREPARED_PREFIX:
            wine.stop(prefix)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zip", type=Path)
    parser.add_argument("--work-dir", type=Path, required=True)
    parser.add_argument("--machine", choices=["x86", "x64"], default="x64")
    parser.add_argument("--where-it-runs", type=Path,
                        help="records_cookie.dll, to show where the ZIP's launcher runs")
    parser.add_argument("--wait", type=int, default=0,
                        help="seconds to wait for the outcome of a build that runs beside")
    parser.add_argument("steps", nargs="+", choices=["build", "run"])
    args = parser.parse_args()
    work = args.work_dir.resolve()
    checks = Checks()
    if "build" in args.steps:
        build(args.zip, work, checks)
        build_outcome.write(work, checks.all_passed())
    if args.wait and not checks.check(
            "the build of the sample library from the ZIP, in this run, passed",
            build_outcome.wait(work, args.wait, "the sample library's build",
                               "docs.sample_library")):
        return checks.summary()
    if "run" in args.steps and checks.all_passed():
        run(work, args.machine, args.where_it_runs, checks)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
