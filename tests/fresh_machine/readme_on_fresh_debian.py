#!/usr/bin/env python3
"""Runs the README's Quick start commands as a new user does: as root, in a
fresh minimal Debian tree (debootstrap minbase, entered with chroot) that
holds nothing but a clone of this checkout, one command after the other, each
one's output shown and its time said. The tree installs its own packages,
makes its own emulated machine's disk and fills its own caches, so the run
also shows what a first run costs on a new machine.

    readme_on_fresh_debian.py 12|13 [--keep] [--limit MINUTES]

Needs root and Debian's archive (the mirror that this machine's apt
configuration names, as for the emulated machine's disk). The tree is made
under /var/tmp and removed at the end, whatever happened (--keep keeps it
when a command failed). Exits 0 when every command ended with status 0.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent
sys.path[:0] = [str(SOURCE_DIR / "tests" / "support"), str(SOURCE_DIR / "tests" / "win32_machine")]

from doc_blocks import blocks          # noqa: E402
from win32_machine import debian_mirror  # noqa: E402

RELEASES = {"12": "bookworm", "13": "trixie"}
# Bound into the tree, in this order (unmounted in the reverse one).
MOUNTS = [("proc", ["-t", "proc", "proc"]), ("sys", ["--bind", "/sys"]),
          ("dev", ["--bind", "/dev"]), ("dev/pts", ["--bind", "/dev/pts"]),
          ("dev/shm", ["--bind", "/dev/shm"])]
CLONE = "/root/corvantis"


def say(text):
    print(f"fresh Debian: {text}", flush=True)


def quick_start_commands():
    """The README's Quick start blocks, line by line, as printed."""
    commands = [line for block in blocks(SOURCE_DIR / "README.md", "Quick start")
                if block.language == "sh" for line in block.lines if line.strip()]
    if not commands:
        raise SystemExit("fresh Debian: the README's Quick start shows no sh command")
    return commands


def processes_in(tree):
    """The processes whose root folder is the tree (what a command left behind)."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "root") == str(tree):
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def clear(tree, mounted):
    for pid in processes_in(tree):
        say(f"ending process {pid}, left in the tree")
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    time.sleep(1)
    for folder in reversed(mounted):
        if subprocess.run(["umount", str(tree / folder)], check=False).returncode != 0:
            subprocess.run(["umount", "--lazy", str(tree / folder)], check=False)


def run_in_tree(tree, command, deadline):
    started = time.monotonic()
    environment = {"HOME": "/root", "LANG": "C.UTF-8", "TERM": os.environ.get("TERM", "dumb"),
                   "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    say(f"$ {command}")
    try:
        status = subprocess.run(["chroot", str(tree), "bash", "-c", f"cd {CLONE} && {command}"],
                                env=environment, stdin=subprocess.DEVNULL,
                                timeout=max(1, deadline - started)).returncode
    except subprocess.TimeoutExpired:
        say(f"{command}: not finished when the run's time was up")
        status = None
    return status, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("release", choices=sorted(RELEASES))
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--limit", type=int, default=40, help="minutes for the whole run")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("fresh Debian: debootstrap and chroot take root")
    commands = quick_start_commands()
    deadline = time.monotonic() + args.limit * 60
    tree = Path(tempfile.mkdtemp(prefix=f"corvantis-debian{args.release}-", dir="/var/tmp"))
    tree.chmod(0o755)   # a root folder, which apt's own user must be able to enter
    mounted, failed, times = [], False, []
    try:
        say(f"debootstrap --variant=minbase {RELEASES[args.release]} in {tree}")
        started = time.monotonic()
        log = tree.with_suffix(".debootstrap.log")
        with open(log, "w") as output:
            made = subprocess.run(["debootstrap", "--variant=minbase", RELEASES[args.release],
                                   str(tree), debian_mirror()], stdout=output,
                                  stderr=subprocess.STDOUT, timeout=900)
        if made.returncode != 0:
            sys.stdout.write("".join(log.read_text(errors="replace").splitlines(True)[-20:]))
            raise SystemExit(f"fresh Debian: debootstrap failed ({made.returncode})")
        log.unlink()
        say(f"tree made in {time.monotonic() - started:.0f} s")
        for folder, how in MOUNTS:
            subprocess.run(["mount", *how, str(tree / folder)], check=True)
            mounted.append(folder)
        # What a new user has: a clone of the repository, nothing else.
        subprocess.run(["git", "clone", "-q", "--no-hardlinks", str(SOURCE_DIR),
                        str(tree) + CLONE], check=True)
        for command in commands:
            status, seconds = run_in_tree(tree, command, deadline)
            times.append(f"{command}: {seconds:.0f} s, status {status}")
            if status != 0:
                failed = True
                break
    finally:
        clear(tree, mounted)
        if failed and args.keep:
            say(f"the tree is kept in {tree}")
        else:
            subprocess.run(["rm", "-rf", "--one-file-system", str(tree)], check=False)
    say(f"Debian {args.release}, fresh: " + "; ".join(times))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
