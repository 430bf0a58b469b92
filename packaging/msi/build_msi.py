#!/usr/bin/env python3
"""Builds a Windows Installer package with wixl from WiX 3 sources and a
folder of staged files, so that the same inputs always give the same bytes,
and completes what wixl 0.101 leaves out of the sources.

    build_msi.py --payload DIR --source-dir DIR --output FILE.msi --product NAME
                 --version V --arch x86|x64 [--define NAME=VALUE]... SOURCE.wxs...

- The product code is derived from the product's name, version and
  architecture; the package code from everything that goes into the package.
  wixl would draw both at random.
- Every time in the package is the one of source_time.py: the packed files'
  times (wixl packs copies that carry it) and the summary information's
  times (wixl would write the time of the build; it runs under faketime).
- wixl_complete.py builds the package: it runs wixl and writes what wixl
  0.101 leaves out of the sources (the same step as for an application's own
  package).
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

import msi_tables
import wixl_complete

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from source_time import EARLIEST_DOS_TIME, source_time  # noqa: E402

# The namespace of the codes derived here.
CODES = uuid.UUID("dfc1177e-d15c-47f4-b094-6e1d76e7a7e3")
TOOLS = {"wixl": "wixl", "msibuild": "msitools", "msiinfo": "msitools", "faketime": "faketime"}


def code(name):
    return "{" + str(uuid.uuid5(CODES, name)).upper() + "}"


def run(*args):
    result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{args[0]} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def package_code(args, sources, payload_files, file_time):
    digest = hashlib.sha256(
        f"{args.product} {args.version} {args.arch} {sorted(args.define)} {file_time}".encode())
    for path in [*sources, *payload_files]:
        digest.update(path.name.encode() + b"\0" + path.read_bytes())
    return code("package " + digest.hexdigest())


def run_wixl(args, payload, sources, product_code, file_time):
    defines = [f"Version={args.version}", f"ProductCode={product_code}",
               f"Win64={'yes' if args.arch == 'x64' else 'no'}",
               "CorvantisPayload=.", *args.define]  # wixl reads sources by relative paths only
    # The clock stands still at the files' time; TZ fixes how the cabinet
    # stores the files' times.
    clock = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(file_time))
    wixl_complete.build(sources, args.unfinished, args.arch, defines,
                        wixl=["faketime", "-f", clock, "wixl"], cwd=payload,
                        env=dict(os.environ, TZ="UTC"))


def set_package_code(package, package_code):
    """msibuild -s sets the subject, author, template and package code
    together; the others are written back as wixl made them."""
    info = msi_tables.summary(package)
    run("msibuild", str(package), "-s", info["Subject"], info["Author"], info["Template"],
        package_code)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--payload", type=Path, required=True)
    parser.add_argument("--source-dir", type=Path, required=True)
    parser.add_argument("--output", type=Path, required=True)
    parser.add_argument("--product", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--arch", choices=["x86", "x64"], required=True)
    parser.add_argument("--define", action="append", default=[])
    parser.add_argument("sources", type=Path, nargs="+")
    args = parser.parse_args()
    missing = [f"{tool} (Debian package {package})" for tool, package in TOOLS.items()
               if not shutil.which(tool)]
    if missing:
        raise SystemExit("missing: " + ", ".join(missing) + "; see scripts/install-prerequisites.sh")

    payload_files = sorted(p for p in args.payload.iterdir() if p.is_file())
    file_time = max(source_time(args.source_dir), EARLIEST_DOS_TIME)
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.unfinished = args.output.resolve().with_suffix(".unfinished.msi")
    args.unfinished.unlink(missing_ok=True)

    with tempfile.TemporaryDirectory(prefix="payload-", dir=args.output.parent) as copies:
        for file in payload_files:
            shutil.copyfile(file, Path(copies) / file.name)
            os.utime(Path(copies) / file.name, (file_time, file_time))
        run_wixl(args, copies, args.sources, code(f"{args.product} {args.version} {args.arch}"),
                 file_time)
    set_package_code(args.unfinished, package_code(args, args.sources, payload_files, file_time))
    args.unfinished.replace(args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
