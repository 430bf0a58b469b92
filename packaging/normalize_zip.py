#!/usr/bin/env python3
"""Rewrites a ZIP so that the same files always give the same bytes: entries
in name order, one fixed time for all of them, no extra fields (which would
carry each file's access and change times and its owner).

    normalize_zip.py SOURCE_DIR FILE.zip...

The time is that of source_time.py.
"""

import os
import sys
import time
import zipfile
from pathlib import Path

from source_time import EARLIEST_DOS_TIME, source_time


def normalize(path, seconds, destination=None):
    """Rewrites the ZIP path, into destination if given. The new ZIP is
    written beside its destination and then renamed over it: whoever reads
    the package meanwhile reads the old one or the new one, whole."""
    destination = Path(destination or path)
    partial = destination.with_name(destination.name + ".partial")
    date_time = time.gmtime(max(seconds, EARLIEST_DOS_TIME))[:6]
    with zipfile.ZipFile(path) as original:
        entries = [(info, original.read(info)) for info in original.infolist()]
    with zipfile.ZipFile(partial, "w") as rewritten:
        for info, data in sorted(entries, key=lambda entry: entry[0].filename):
            fixed = zipfile.ZipInfo(info.filename, date_time)
            fixed.external_attr = info.external_attr
            fixed.create_system = 3  # attributes in Unix form, as the original
            fixed.compress_type = zipfile.ZIP_STORED if info.is_dir() else zipfile.ZIP_DEFLATED
            rewritten.writestr(fixed, data, compresslevel=9)
    os.replace(partial, destination)


if __name__ == "__main__":
    for zip_path in sys.argv[2:]:
        normalize(zip_path, source_time(sys.argv[1]))
