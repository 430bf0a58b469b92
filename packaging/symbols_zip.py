#!/usr/bin/env python3
"""Packs the launcher's symbols into a ZIP of their own, beside the
program's ZIP, normalised as normalize_zip.py normalises that one: each PDB
at the top, under its own name, as a debugger's symbol path finds it when
the ZIP is extracted into a folder.

    symbols_zip.py SOURCE_DIR OUT.zip FILE.pdb...
"""

import sys
import zipfile
from pathlib import Path

from normalize_zip import normalize
from source_time import source_time


def main():
    source_dir, out, pdbs = sys.argv[1], Path(sys.argv[2]), [Path(p) for p in sys.argv[3:]]
    packed = out.with_name(out.name + ".unnormalized")
    with zipfile.ZipFile(packed, "w") as archive:
        for pdb in pdbs:
            archive.write(pdb, pdb.name)
    normalize(packed, source_time(source_dir), out)
    packed.unlink()
    print(f"CPack: - symbols: {out} generated.")


if __name__ == "__main__":
    main()
