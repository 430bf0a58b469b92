"""A copy of the sources in another folder, for the tests that build the
project once more from scratch (the reproducibility check, the contributors'
build without the tests)."""

import shutil
import subprocess
from pathlib import Path


def copy_sources(source, target):
    """The working tree as git sees it (tracked and new files, not ignored ones),
    and the repository itself, which gives the packages their file time.
    Sources outside git are copied whole, but for the build folder."""
    if not (source / ".git").exists():
        shutil.copytree(source, target, symlinks=True, dirs_exist_ok=True,
                        ignore=lambda folder, names: ["build"] if Path(folder) == source else [])
        return
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=source, check=True, capture_output=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        if (source / name).is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source / name, target / name)
    if (source / ".git").is_dir():
        shutil.copytree(source / ".git", target / ".git", symlinks=True)
    else:  # a linked worktree: its .git file names the repository, which git only reads here
        shutil.copy2(source / ".git", target / ".git")
