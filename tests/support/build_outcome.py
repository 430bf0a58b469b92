"""The outcome of a build that runs beside the emulated machine, for a job
there that needs what it builds: the build writes "passed" or "failed" into
its folder's file "outcome" when it ends, and the job waits for that file.
A test that runs before the machine boots removes it first, so that the job
never reads an earlier run's."""

import time
from pathlib import Path

NAME = "outcome"


def write(folder, passed):
    """Written whole or not at all."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    partial = folder / (NAME + ".partial")
    partial.write_text("passed\n" if passed else "failed\n")
    partial.replace(folder / NAME)


def wait(folder, seconds, what, test):
    """Problems, for Checks: none once the build of what has passed, waiting
    for it up to seconds; test is the one that runs that build."""
    outcome = Path(folder) / NAME
    deadline = time.monotonic() + seconds
    while not outcome.is_file() and time.monotonic() < deadline:
        time.sleep(1)
    found = outcome.read_text().strip() if outcome.is_file() else None
    if found == "passed":
        return []
    if found is None:
        return [f"no outcome of {what} in {outcome} after {seconds} s: {test} runs beside "
                "the machine and writes it"]
    return [f"{what} says {found}: see the test {test}"]
