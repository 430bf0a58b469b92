#!/usr/bin/env python3
"""What the emulated machine's runner leaves behind when it is stopped:

    check_runner_leaves_nothing.py stopped
        A runner stopped by SIGTERM while its children run (one in its own
        session, as the disk's making runs, one in the runner's, as a
        machine runs) ends both: nothing else would end the first.
    check_runner_leaves_nothing.py mounted
        Removing a disk's folder that a stopped making left with a mount
        below it (the chroot's /dev) removes nothing of what is mounted
        there. Needs root; skipped (status 77) without it.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNNER_DIR = Path(__file__).resolve().parent
SKIPPED = 77
# Children that no other process runs: sleep's argument, with this check's
# process number, marks them.
MARKS = (f"987.1{os.getpid()}", f"987.2{os.getpid()}")


def sleepers():
    """The pids of the marked children that are still alive."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            arguments = (entry / "cmdline").read_bytes().split(b"\0")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if arguments[0] == b"sleep" and len(arguments) > 1 \
                and arguments[1].decode(errors="replace") in MARKS and state != "Z":
            found.append(int(entry.name))
    return found


def check_stopped():
    runner = f"""
import sys, threading
sys.path.insert(0, {str(RUNNER_DIR)!r})
import win32_machine as m
m.stop_on_terminate()
threading.Thread(target=m.run_child, args=(["sleep", "{MARKS[1]}"], 600)).start()
m.run_child(["sleep", "{MARKS[0]}"], 600, own_session=True)
"""
    process = subprocess.Popen([sys.executable, "-c", runner])
    deadline = time.monotonic() + 20
    while len(sleepers()) < 2:
        if time.monotonic() > deadline or process.poll() is not None:
            process.kill()
            print(f"FAIL: the runner did not start both children (it ended: {process.poll()})")
            return 1
        time.sleep(0.1)
    process.terminate()
    try:
        status = process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        status = None
    time.sleep(0.5)
    left = sleepers()
    for pid in left:
        os.kill(pid, 9)
    if status is None:
        print(f"FAIL: the runner did not end within 20 s of SIGTERM (children left: {left})")
        return 1
    if left:
        print(f"FAIL: the runner ended (status {status}) and left its children running: {left}")
        return 1
    print(f"ok   stopped by SIGTERM, the runner ended with status {status} and both children")
    return 0


def check_mounted():
    if os.geteuid() != 0:
        print("skipped: mounting takes root")
        return SKIPPED
    sys.path.insert(0, str(RUNNER_DIR))
    import win32_machine
    with tempfile.TemporaryDirectory() as scratch:
        mounted = Path(scratch) / "what-is-mounted"
        mounted.mkdir()
        (mounted / "device").write_text("this machine's own\n")
        folder = Path(scratch) / "0123456789abcdef.building"
        point = folder / "rootfs" / "dev"
        point.mkdir(parents=True)
        (folder / "mmdebstrap.log").write_text("a log\n")
        subprocess.run(["mount", "--bind", str(mounted), str(point)], check=True)
        try:
            win32_machine.discard(folder)
        finally:
            still = subprocess.run(["mountpoint", "-q", str(point)]).returncode == 0
            if still:
                subprocess.run(["umount", "--lazy", str(point)], check=False)
        failures = []
        if not (mounted / "device").is_file():
            failures.append("the mounted folder's file was removed")
        if still:
            failures.append("the mount was left in place")
        if folder.exists():
            failures.append(f"{folder.name} was not removed")
    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print("ok   the folder is removed, the mount below it undone, its files kept")
    return 1 if failures else 0


def main():
    checks = {"stopped": check_stopped, "mounted": check_mounted}
    if len(sys.argv) != 2 or sys.argv[1] not in checks:
        raise SystemExit(__doc__)
    return checks[sys.argv[1]]()


if __name__ == "__main__":
    sys.exit(main())
