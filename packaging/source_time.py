"""The one time that the packages give every file they hold: SOURCE_DATE_EPOCH
when it is set, else the time of the sources' last commit, else 0. Read when
packing rather than when configuring, so that a new commit counts without
configuring again."""

import os
import subprocess


def source_time(source_dir):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=source_dir,
                             capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout
    except FileNotFoundError:
        return 0
    return int(out) if out.strip().isdigit() else 0   # 0: not from git


# Cabinets and ZIPs hold DOS times, which begin in 1980.
EARLIEST_DOS_TIME = 315532800
