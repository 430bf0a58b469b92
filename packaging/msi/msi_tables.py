"""Reads a Windows Installer package's tables and summary information with
msitools."""

import subprocess


def _msiinfo(*args):
    return subprocess.run(["msiinfo", *map(str, args)], check=True, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL).stdout


def tables(package):
    return _msiinfo("tables", package).split()


def rows(package, table):
    """The table's rows as dicts by column name (integers stay text)."""
    lines = _msiinfo("export", package, table).splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def summary(package):
    return dict(line.split(": ", 1) for line in _msiinfo("suminfo", package).splitlines()
                if ": " in line)


def properties(package):
    return {row["Property"]: row["Value"] for row in rows(package, "Property")}
