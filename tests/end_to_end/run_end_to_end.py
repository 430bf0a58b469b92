#!/usr/bin/env python3
"""End-to-end cases of the real corvantis.exe under Wine.

The cases are data of their own (cases.py); batches.py runs them with the
Windows-side harness and reads the outcome, comparison.py says what differs,
services.py runs the service cases under Wine's service control manager,
resources.py checks the launcher's resources.

    run_end_to_end.py --build-dir DIR [--launcher FILE --work-dir DIR
                      [--wait-for-build DIR --wait SECONDS]] setup|stop|TABLE...

--launcher runs the cases with another build of corvantis.exe than the build
folder's own, such as the signed copy that a package holds, with the build
folder's harness and fixtures; --work-dir then keeps its cases' folders and
Wine prefix apart from the build folder's own. In the emulated machine, where
that build runs beside, --wait-for-build names its folder, whose outcome the
run waits for first.
"""

import argparse
import sys
from pathlib import Path

# Run by hand as the contributors' page prints it, without the PYTHONPATH
# that CMake gives the tests: the shared support is found all the same.
sys.path.insert(1, str(Path(__file__).resolve().parents[1] / "support"))

import build_outcome  # noqa: E402  (after the path above)
import wine  # noqa: E402
import wow64  # noqa: E402
from batches import Deadline, Paths, batches, run_batch
from cases import TABLES, WINDOWS_CHECKS, ServiceCase, for_architecture
from checks import Checks
from comparison import differences
from pe_image import machine_of
from resources import check_resources, run_windows_check
from services import ahead_of_the_rest, check_service_case

def checked_cases(paths, name, cases, checks):
    """Runs the cases of a table: (case, what differs from its expectations)
    for each, in order."""
    if isinstance(cases[0], ServiceCase):
        ahead_of_the_rest()
        session_trace = wine.services_session(paths.prefix, paths.runs / f"{name}.trace")
        for case in cases:
            yield case, check_service_case(paths, case, session_trace, checks)
        return
    for number, batch in enumerate(batches(cases), 1):
        for case, (outcome, folder_or_error) in zip(
                batch, run_batch(paths, f"{name}-{number}", batch, checks)):
            problems = ([folder_or_error] if outcome is None else
                        differences(case, outcome, folder_or_error, paths.under_wow64))
            yield case, problems


def run_table(paths, name, checks):
    paths.runs.mkdir(parents=True, exist_ok=True)
    for case, problems in checked_cases(paths, name, TABLES[name], checks):
        checks.check(f"{name}: {case.name}", problems)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--launcher", help="the corvantis.exe to run, if not the build folder's")
    parser.add_argument("--work-dir", help="where the cases' folders and the Wine prefix go, if "
                        "not in the build folder's end-to-end/")
    parser.add_argument("--wait-for-build", type=Path,
                        help="the folder of the build of --launcher, which runs beside")
    parser.add_argument("--wait", type=int, default=150,
                        help="seconds to wait for that build's outcome")
    parser.add_argument("--version", help="the project version, for the resources")
    parser.add_argument("--time-limit", type=int, default=270,
                        help="seconds for the whole run, less than the test's own limit")
    parser.add_argument("what", nargs="+", help="setup, stop, table names (" + ", ".join(TABLES) +
                        "), or checks (" + ", ".join(WINDOWS_CHECKS) + ")")
    args = parser.parse_args()
    checks = Checks("cases")
    if args.wait_for_build and not checks.check(
            f"the build of {args.launcher}, in this run, passed",
            build_outcome.wait(args.wait_for_build, args.wait, "the signed build",
                               "signing.signed_build")):
        return checks.summary()
    paths = Paths(args.build_dir, args.launcher, args.work_dir)
    paths.deadline = Deadline(args.time_limit)
    # A 32-bit launcher on 64-bit Windows runs under WOW64, and must be seen to.
    machine = machine_of(paths.launcher)
    paths.under_wow64 = wow64.expected(machine)
    print(f"--- a {machine} launcher on {wine.WINDOWS_BITS}-bit Windows"
          f"{', under WOW64' if paths.under_wow64 else ''}", flush=True)
    TABLES.update(for_architecture(TABLES, machine, paths.under_wow64))
    for what in args.what:
        print(f"--- {what}", flush=True)
        if what == "setup":
            wine.setup(paths.prefix)
        elif what == "stop":
            wine.stop(paths.prefix)
        elif what == "resources":
            check_resources(paths, args.version, checks)
        elif what in WINDOWS_CHECKS:
            run_windows_check(paths, what, checks)
        else:
            run_table(paths, what, checks)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
