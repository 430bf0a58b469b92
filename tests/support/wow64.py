"""Whether a program under test ran under WOW64, as the program's own process
says, against where its test meant it to run: a 32-bit program on 64-bit
Windows (CORVANTIS_WINDOWS_BITS, wine.WINDOWS_BITS) runs under WOW64, every
other program not. A run meant for 64-bit Windows that fell back to a 32-bit
prefix, or a 64-bit one, is caught here.

    said = wow64.said(output)            # the "wow64 N" line of records_cookie.dll
    checks.check(..., wow64.problems(said, "x86"))
"""

import re

import wine

LINE = re.compile(r"^wow64 (-?\d)\r?$", re.MULTILINE)


def expected(machine):
    return machine == "x86" and wine.WINDOWS_BITS == 64


def said(output):
    """True or False as the program said, None when it said nothing or could not tell."""
    found = LINE.search(output)
    return {"1": True, "0": False}.get(found.group(1)) if found else None


def problems(seen, machine):
    meant = expected(machine)
    where = (f"a {machine} program on {wine.WINDOWS_BITS}-bit Windows runs "
             f"{'under WOW64' if meant else 'natively'}")
    if seen is None:
        return [f"{where}; the program did not say where it ran"]
    return [] if seen == meant else [f"{where}; it ran {'under WOW64' if seen else 'natively'}"]
