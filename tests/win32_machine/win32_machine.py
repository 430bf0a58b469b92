#!/usr/bin/env python3
"""The emulated 32-bit Windows machine: a whole PC emulated by QEMU (the build
machines cannot run 32-bit code themselves, and offer no working hardware
virtualisation) with Debian 12 and Wine, for running the shipped 32-bit
programs and their tests as 64-bit Windows runs them: under WOW64.

    win32_machine.py build
        Makes the machine's disk unless the cache holds it (about 5 minutes,
        as root; needs Debian's package archive).
    win32_machine.py run [--share HOST:GUEST]... [--timeout SECONDS] COMMAND
        Boots a throw-away copy of the machine, runs the shell command COMMAND
        in it with the given host folders shared (read and write), prints what
        it printed and exits with its status. A run that does not end in time
        is stopped and fails, with the machine's console shown.
    win32_machine.py jobs [--share HOST:GUEST]... [--job-timeout SECONDS] --results DIR JOBS
        Runs every job of the file JOBS ("NAME<tab>COMMAND" lines) in two
        machines at once, each taking the next job that neither has taken, in
        the file's order, and keeps each one's output, exit status, time and
        machine in DIR (NAME.out, NAME.status, NAME.seconds, NAME.machine),
        which it empties first. The second machine boots at once, or, when
        the environment names a file in CORVANTIS_SECOND_MACHINE_WHEN, once
        that file exists (the host's other tests are over) and jobs remain.
        Fails only when the machines did not run them all; a job's own failure
        is in its status. A job is ended after --job-timeout seconds (and says
        so); a boot, after a start-up allowance and every job's limit.
    win32_machine.py limit --job-timeout SECONDS --jobs COUNT
        Prints the longest a run of COUNT jobs may take, the disk made first
        included: what a test that runs them must allow, and a little more.
    win32_machine.py result --results DIR NAME
        Prints what job NAME printed and exits with its status: one test per
        job, after the run of all of them.
    win32_machine.py where
        Prints the cache folder of the disk that this recipe makes.
    win32_machine.py environment
        Prints the environment assignments that give a job inside the
        machine's Wine, its prefix and its Windows' bits (for the tests'
        drivers).

The disk is kept in ${CORVANTIS_CACHE:-~/.cache/corvantis}/win32-machine/KEY,
KEY being a hash of everything that goes into it, so that a changed recipe
makes a new disk. Delete that folder to make it again. Any number of runs can
share one disk at once: each boots with -snapshot and writes nothing to it.
Inside, the job's command runs as root with a prepared 64-bit Wine prefix in
/root/.wine (WINEPREFIX) and one Wine server already started; `environment`
prints what a job's command needs to use them.
"""

import argparse
import fcntl
import hashlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent
SUPPORT = HERE.parent / "support"
RECIPE = [HERE / "make_image.sh", HERE / "initramfs_init.sh", HERE / "guest_init.sh",
          SUPPORT / "wine_prefix.py"]

# The machine's Windows is 64-bit: Wine's 64-bit loader starts its own
# programs (msiexec, reg, services) and hands a 32-bit one to the 32-bit
# loader, which runs it under WOW64; the prefix's system32 is 64-bit, its
# syswow64 32-bit. What a job's command needs to run there:
PREFIX, LOADER = "/root/.wine", "/usr/lib/wine/wine64"
JOB_ENVIRONMENT = (f"CORVANTIS_WINDOWS_BITS=64 CORVANTIS_WINE={LOADER} "
                   f"CORVANTIS_WINESERVER=wineserver CORVANTIS_WINE_PREFIX={PREFIX}")
# The first boot creates the prefix inside the disk: about two minutes,
# which every later run would otherwise pay again. It is made by the recipe
# of every prefix of the tests (tests/support/wine_prefix.py), shared with
# the machine for that boot.
PREPARE_PREFIX = (f"WINEARCH=win64 CORVANTIS_WINE={LOADER} CORVANTIS_WINESERVER=wineserver "
                  f"python3 -B /support/wine_prefix.py make {PREFIX}")

# The machine's chain (the disk, its first boot, the jobs) is the longest of
# a run, and mostly one process at a time: it goes first where it may (as
# root; set before each program starts, so that its every thread has it),
# and what runs beside it (builds, the 64-bit tests) keeps the other core.
# Making the disk goes first too, each of its two steps in a scheduling
# group of its own (run_child): at -5 there the image still took 1.7 times
# as long beside the builds and the 64-bit tests as alone.
NICENESS = -10
FIRST = ["nice", "-n", str(NICENESS)] if os.geteuid() == 0 else []

QEMU = [
    "qemu-system-x86_64", "-accel", "tcg",
    # Not plain "max": with SMAP, QEMU 7.2's emulation kills every 32-bit
    # Wine process at its return from the kernel.
    "-cpu", "max,smap=off",
    # One processor: the tests start one Windows program at a time, and
    # a second one made runs no faster here while it took a second host core
    # from the tests that run beside the machine; wineboot, which runs
    # several Wine processes at once, took 146 s with two and 108 s with one,
    # beside the same other work.
    "-m", "2G", "-smp", "1", "-nographic", "-no-reboot", "-nic", "none",
]
KERNEL_ARGUMENTS = ("console=ttyS0 root=/dev/vda rw rootfstype=ext4 "
                    "init=/sbin/corvantis-guest-init panic=-1 quiet loglevel=3")
# Seconds for making the disk: the image, then its first boot. A run that
# waits for another run's making allows a little more than that whole.
# The first boot creates the prefix in emulation: about two minutes, more
# allowed for a machine busy with the tests beside it.
IMAGE_TIMEOUT, FIRST_BOOT_TIMEOUT = 1200, 1200
BUILD_TIMEOUT = IMAGE_TIMEOUT + FIRST_BOOT_TIMEOUT
WAIT_TIMEOUT = BUILD_TIMEOUT + 60
DEFAULT_TIMEOUT = 900  # seconds for one run
DEFAULT_MIRROR = "http://deb.debian.org/debian"


def say(text):
    print(f"win32-machine: {text}", file=sys.stderr, flush=True)


def cache_root():
    configured = os.environ.get("CORVANTIS_CACHE")
    return Path(configured) if configured else Path.home() / ".cache" / "corvantis"


def recipe_key():
    digest = hashlib.sha256(PREPARE_PREFIX.encode())
    for part in RECIPE:
        digest.update(part.read_bytes())
    return digest.hexdigest()[:16]


def disk_folder():
    return cache_root() / "win32-machine" / recipe_key()


def debian_mirror():
    """The host's own Debian mirror, so that the guest comes from where the
    host's packages do. The guest is Debian 12 whatever the host runs: a
    Debian mirror holds every release, so the host's suite does not matter."""
    configured = os.environ.get("CORVANTIS_DEBIAN_MIRROR")
    if configured:
        return configured
    sources = Path("/etc/apt/sources.list.d/debian.sources")
    if sources.is_file():
        for stanza in re.split(r"\n\s*\n", sources.read_text()):
            uri = re.search(r"^URIs:\s*(\S+)", stanza, re.MULTILINE)
            suites = re.search(r"^Suites:\s*(.*)$", stanza, re.MULTILINE)
            if uri and not (suites and "-security" in suites.group(1)):
                return uri.group(1)
    listing = Path("/etc/apt/sources.list")
    if listing.is_file():
        for uri, suite in re.findall(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)", listing.read_text(),
                                     re.MULTILINE):
            if "-security" not in suite:
                return uri
    return DEFAULT_MIRROR


# What this run started and must end with it: each child process, with
# whether it leads a session of its own. A run stopped by SIGTERM
# (scripts/test.sh ends what it started in the background as it ends; CTest
# stops a test past its time limit) ends them first: a machine would run on
# to the end of its jobs, and the disk's making, in a session that nothing
# else ends, to the end of the image.
CHILDREN = {}
STOPPING = threading.Event()
STOPPED = 128 + signal.SIGTERM
# Set while the main thread starts a child: the stop waits for its record.
starting = threading.local()


def end_child(pid, own_session):
    try:
        if own_session:
            os.killpg(pid, signal.SIGKILL)
        else:
            os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def stop_on_terminate():
    def stop(signum, frame):
        STOPPING.set()
        for pid, own_session in list(CHILDREN.items()):
            end_child(pid, own_session)
        if not getattr(starting, "child", False):
            raise SystemExit(STOPPED)
    signal.signal(signal.SIGTERM, stop)


def run_child(command, timeout, own_session=False, **streams):
    """Runs command ahead of the rest of its caller's session (root only)
    and returns its exit status; raises TimeoutExpired, the command ended,
    when it outlives timeout. With own_session it runs first where it may:
    in a session of its own whose scheduling group gets NICENESS. With the
    kernel's autogroups, Debian's default, a nice value counts only within
    its session: Wine's servers, each in a session of their own, would
    share the cores evenly with the caller's whole session, whatever its
    processes' nice values; the group's own value is what counts against
    them."""
    starting.child = True
    try:
        if STOPPING.is_set():
            raise SystemExit(STOPPED)
        process = subprocess.Popen([*FIRST, *command], start_new_session=own_session, **streams)
        CHILDREN[process.pid] = own_session
    finally:
        starting.child = False
    if STOPPING.is_set():   # stopped while it started
        end_child(process.pid, own_session)
    try:
        if own_session:
            try:
                with open(f"/proc/{process.pid}/autogroup", "w") as group:
                    group.write(str(NICENESS))
            except OSError:
                pass   # not root, or a kernel without autogroups: the nice value counts
        status = process.wait(timeout=timeout)
    finally:
        if process.poll() is None:
            end_child(process.pid, own_session)
            process.wait()
        CHILDREN.pop(process.pid, None)
    if STOPPING.is_set():
        raise SystemExit(STOPPED)
    return status


def unmount_below(folder):
    """Unmounts whatever a making of the disk that was stopped half-way left
    mounted below folder (the chroot's /proc, /sys and /dev)."""
    below = f"{folder}/"
    # Innermost first: /proc/self/mounts lists the mounts in their order.
    for line in reversed(Path("/proc/self/mounts").read_text().splitlines()):
        point = re.sub(r"\\([0-7]{3})", lambda octal: chr(int(octal.group(1), 8)),
                       line.split()[1])
        if point.startswith(below):
            subprocess.run(["umount", "--lazy", point], check=False)


def discard(folder):
    """Removes a disk's folder, and nothing mounted below it: removing the
    files of a chroot's mounted /dev would remove this machine's own."""
    unmount_below(folder)
    # And should a mount remain, its files stay.
    subprocess.run(["rm", "-rf", "--one-file-system", str(folder)], check=False)


def boot(disk, job, shares, snapshot, timeout):
    """Boots the machine with the job folder shared; returns the job's exit
    status, or None when it did not end with one (the reason is said). The
    first boot goes first where it may (run_child, own_session); a run's
    boot only ahead of the rest of its caller's session."""
    command = [*QEMU, "-kernel", str(disk / "vmlinuz"), "-initrd", str(disk / "initrd.img"),
               "-append", KERNEL_ARGUMENTS,
               "-drive", f"file={disk / 'root.img'},format=raw,if=virtio,cache=unsafe"]
    if snapshot:
        command.append("-snapshot")
    mounts = []
    for number, (host, guest) in enumerate([(job, "/job"), *shares]):
        tag = "job" if number == 0 else f"share{number}"
        command += ["-virtfs", f"local,path={host},mount_tag={tag},security_model=none,id={tag}"]
        if number:
            mounts.append(f"{tag} {guest}\n")
    (job / "mounts").write_text("".join(mounts))
    serial = job / "serial.log"
    with open(serial, "wb") as console:
        streams = dict(stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)
        try:
            run_child(command, timeout, own_session=not snapshot, **streams)
        except subprocess.TimeoutExpired:
            say(f"the machine did not finish within {timeout} s; its console:")
            show_console(serial)
            return None
    status = job / "status"
    if not status.is_file():
        say("the machine stopped without the job's exit status; its console:")
        show_console(serial)
        return None
    return int(status.read_text().strip() or 255)


def show_console(serial):
    text = serial.read_bytes().decode(errors="replace").replace("\r", "")
    sys.stderr.write("".join(text.splitlines(keepends=True)[-60:]))


def new_job(script):
    job = Path(tempfile.mkdtemp(prefix="corvantis-win32-job-"))
    (job / "script").write_text(script + "\n")
    return job


def install_prerequisites():
    subprocess.run([SOURCE_DIR / "scripts" / "install-prerequisites.sh"], check=True)


def build():
    """The disk's folder, made first when the cache does not hold it."""
    disk = disk_folder()
    if (disk / "ready").is_file():
        return disk
    disk.parent.mkdir(parents=True, exist_ok=True)
    with open(disk.parent / "build.lock", "w") as lock:
        # Two runs that start at once: one builds, the other waits for it.
        deadline = time.monotonic() + WAIT_TIMEOUT
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise SystemExit("win32-machine: another run is still making the disk")
                time.sleep(2)
        if (disk / "ready").is_file():
            return disk
        if os.geteuid() != 0:
            raise SystemExit("win32-machine: making the disk takes root (mmdebstrap, chroot)")
        install_prerequisites()
        started = time.monotonic()
        building = disk.with_name(disk.name + ".building")
        discard(building)
        building.mkdir()
        say(f"making the disk in {disk} (once; about 5 minutes)")
        try:
            status = run_child(["bash", HERE / "make_image.sh", building, debian_mirror()],
                               IMAGE_TIMEOUT, own_session=True)
        finally:
            unmount_below(building)   # after a stop: the logs stay for a look
        if status != 0:
            raise SystemExit(f"win32-machine: making the disk's image failed ({status})")
        say(f"first boot, after {time.monotonic() - started:.0f} s: creating the Wine prefix")
        job = new_job(PREPARE_PREFIX)
        status = boot(building, job, [(str(SUPPORT), "/support")], snapshot=False,
                      timeout=FIRST_BOOT_TIMEOUT)
        if status != 0:
            sys.stderr.write((job / "output").read_text(errors="replace")
                             if (job / "output").is_file() else "")
            raise SystemExit(f"win32-machine: creating the Wine prefix failed ({status})")
        shutil.rmtree(job)
        (building / "ready").write_text(f"{recipe_key()}\n")
        discard(disk)
        building.rename(disk)
        # Disks of earlier recipes are of no more use.
        for other in disk.parent.iterdir():
            if other.is_dir() and other != disk:
                discard(other)
        say(f"disk ready after {time.monotonic() - started:.0f} s")
    return disk


def run(shares, script, timeout):
    disk = build()
    for host, _ in shares:
        if not Path(host).is_dir():
            raise SystemExit(f"win32-machine: no folder {host} to share")
    job = new_job(script)
    try:
        status = boot(disk, job, shares, snapshot=True, timeout=timeout)
        output = job / "output"
        if output.is_file():
            sys.stdout.write(output.read_bytes().decode(errors="replace"))
            sys.stdout.flush()
        return 1 if status is None else status
    finally:
        shutil.rmtree(job, ignore_errors=True)


# Seconds for one job of a run of several, by default; a job that hangs is
# ended and the next one runs. The boot that runs them is given its start-up
# (booting, Wine's first start) besides the jobs' limits.
JOB_TIMEOUT = 180
BOOT_ALLOWANCE = 120
RESULTS, CLAIMS = "/results", "claims"   # the claims' folder within the results
TIMED_OUT = 124   # timeout(1)'s status for a command it ended


def read_jobs(path):
    jobs = []
    for line in Path(path).read_text().splitlines():
        name, separator, command = line.partition("\t")
        if not separator or not re.fullmatch(r"[A-Za-z0-9_.-]+", name):
            raise SystemExit(f"win32-machine: not a job line in {path}: {line!r}")
        jobs.append((name, command))
    return jobs


def jobs_script(jobs, job_timeout, machine):
    """The guest's script for a run of several jobs in machine number
    machine: it takes each job that no other machine has taken (mkdir in the
    shared results folder is the claim: the host makes it, or refuses it,
    at once), and its output, status, seconds and machine go to the results
    folder as it ends."""
    # Wine's first program of a boot reads all of Wine from the disk: 15 s
    # on an idle machine, over a minute on a busy one. Paid here, within the
    # boot's allowance, not by the first job's time limits: a 32-bit program,
    # which Wine starts through both its halves.
    lines = [f"timeout 90 {LOADER} 'C:\\windows\\syswow64\\cmd.exe' /c exit "
             ">/dev/null 2>&1 </dev/null"]
    lines.append(f"mkdir -p {RESULTS}/{CLAIMS}")
    for name, command in jobs:
        lines += [f"if mkdir {RESULTS}/{CLAIMS}/{name} 2>/dev/null; then",
                  f"echo {machine} >>{RESULTS}/{name}.machine",
                  f"echo {shlex.quote(name)} >/dev/console",
                  "started=$(cut -d' ' -f1 /proc/uptime)",
                  f"timeout {job_timeout} sh -c {shlex.quote(command)} "
                  f">{RESULTS}/{name}.out 2>&1 </dev/null",
                  "status=$?",
                  f"[ $status -ne {TIMED_OUT} ] || echo 'win32-machine: {name} did not end "
                  f"within its {job_timeout} s and was ended' >>{RESULTS}/{name}.out",
                  f"echo $status >{RESULTS}/{name}.status",
                  "awk -v a=\"$started\" -v b=\"$(cut -d' ' -f1 /proc/uptime)\" "
                  f"'BEGIN {{ printf \"%.1f\\n\", b - a }}' >{RESULTS}/{name}.seconds",
                  "fi"]
    return "\n".join(lines)


def jobs_limit(job_timeout, count):
    """Seconds for the boot that runs count jobs."""
    return BOOT_ALLOWANCE + count * job_timeout


def second_machine_may_start(first, claims, count):
    """Waits until the second machine may boot: at once, or once the file
    that the environment names exists. False when no job would be left for
    it by then (the first machine took them all, or ended)."""
    when = os.environ.get("CORVANTIS_SECOND_MACHINE_WHEN")
    while when and not Path(when).exists() and first.is_alive():
        time.sleep(1)
    left = count - (len(list(claims.iterdir())) if claims.is_dir() else 0)
    return first.is_alive() and left > 0


def run_jobs(shares, jobs_file, results, job_timeout):
    """Two machines share the jobs: each job's tables run one program at a
    time, which one emulated processor runs as fast as two do, so the host's
    second core runs a second machine instead."""
    jobs = read_jobs(jobs_file)
    results = Path(results).resolve()
    shutil.rmtree(results, ignore_errors=True)
    results.mkdir(parents=True)
    started = time.monotonic()
    build()
    say(f"the first machine boots, after {time.monotonic() - started:.0f} s")
    shares = [*shares, (str(results), RESULTS)]
    limit = jobs_limit(job_timeout, len(jobs))
    statuses = {}

    def machine(number):
        statuses[number] = run(shares, jobs_script(jobs, job_timeout, number), limit)

    first = threading.Thread(target=machine, args=(1,))
    first.start()
    if second_machine_may_start(first, results / CLAIMS, len(jobs)):
        say(f"a second machine boots for the jobs left, after {time.monotonic() - started:.0f} s")
        machine(2)
    first.join()
    say(f"the jobs' machines are done, after {time.monotonic() - started:.0f} s")
    missing, twice = [], []
    for name, _ in jobs:
        result = results / f"{name}.status"
        machines = (results / f"{name}.machine").read_text().split() if result.is_file() else []
        if len(machines) == 1:
            seconds = (results / f"{name}.seconds").read_text().strip()
            outcome = "passed" if result.read_text().strip() == "0" else "FAILED"
            print(f"{name}: {outcome} in {seconds} s (machine {machines[0]})")
        elif machines:
            # Each machine's run would have spoilt the other's (the build
            # folder is shared), and either result could be kept.
            twice.append(name)
            print(f"{name}: run by machines {' and '.join(machines)}, not once")
        else:
            missing.append(name)
            print(f"{name}: not run")
    if any(statuses.values()) or missing or twice:
        say(f"the machines did not run every job once (exit statuses {statuses})")
        return 1
    return 0


def show_result(results, name):
    folder = Path(results)
    status = folder / f"{name}.status"
    if not status.is_file():
        print(f"no result of {name}: the run of the emulated machine's jobs did not get to it "
              "(see the test that runs them)")
        return 1
    sys.stdout.write((folder / f"{name}.out").read_bytes().decode(errors="replace"))
    seconds = folder / f"{name}.seconds"
    if seconds.is_file():
        print(f"({name} took {seconds.read_text().strip()} s in the emulated machine)")
    return int(status.read_text().strip() or 1)


def share(text):
    host, separator, guest = text.rpartition(":")
    if not separator or not guest.startswith("/") or guest == "/job":
        raise argparse.ArgumentTypeError("give HOST:GUEST, GUEST an absolute folder other than /job")
    return str(Path(host).resolve()), guest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="what", required=True)
    commands.add_parser("build")
    commands.add_parser("where")
    runner = commands.add_parser("run")
    runner.add_argument("--share", type=share, action="append", default=[])
    runner.add_argument("--timeout", type=int, default=DEFAULT_TIMEOUT)
    runner.add_argument("command")
    several = commands.add_parser("jobs")
    several.add_argument("--share", type=share, action="append", default=[])
    several.add_argument("--job-timeout", type=int, default=JOB_TIMEOUT)
    several.add_argument("--results", required=True)
    several.add_argument("jobs_file")
    limit = commands.add_parser("limit")
    limit.add_argument("--job-timeout", type=int, default=JOB_TIMEOUT)
    limit.add_argument("--jobs", type=int, required=True)
    commands.add_parser("environment")
    result = commands.add_parser("result")
    result.add_argument("--results", required=True)
    result.add_argument("name")
    args = parser.parse_args()
    stop_on_terminate()
    if args.what == "result":
        return show_result(args.results, args.name)
    if args.what == "jobs":
        return run_jobs(args.share, args.jobs_file, args.results, args.job_timeout)
    if args.what == "limit":
        # Waiting for another run's making of the disk, then making it when
        # that run failed, then the jobs.
        print(WAIT_TIMEOUT + BUILD_TIMEOUT + jobs_limit(args.job_timeout, args.jobs))
        return 0
    if args.what == "environment":
        print(JOB_ENVIRONMENT)
        return 0
    if args.what == "where":
        print(disk_folder())
        return 0
    if args.what == "build":
        build()
        return 0
    return run(args.share, args.command, args.timeout)


if __name__ == "__main__":
    sys.exit(main())
