"""Checks run one after the other, each reported as it ends, and the tally.

    checks = Checks("cases")
    checks.check("name", problems)       # "ok   name", or "FAIL name" and each problem
    checks.retried("what and why")       # "retried: ..."; counted
    return checks.summary()              # "N of M cases passed", the retries; 0 or 1

A retry is made only for the transient failure it names; each one is said
where it happens and counted, and a run that needed more than one says so
in its summary.
"""

import sys

INDENT = " " * 7


class Checks:
    def __init__(self, noun="checks"):
        self.noun = noun
        self.passed = self.failed = 0
        self.retries = []

    def check(self, name, problems, notes=()):
        """Reports one check; True when it passed (no problems)."""
        passed = report(name, problems, notes)
        if passed:
            self.passed += 1
        else:
            self.failed += 1
        return passed

    def retried(self, what):
        """Says and counts one retry made for a transient failure."""
        self.retries.append(what)
        print(f"retried: {what}", flush=True)

    def all_passed(self):
        return self.failed == 0

    def summary(self):
        """Prints the tally and the retries, those of Wine's starts
        (tests/support/wine.py) among them; the exit status of the run."""
        wine = sys.modules.get("wine")
        self.retries += getattr(wine, "RETRIES", [])
        if self.passed + self.failed:
            print(f"{self.passed} of {self.passed + self.failed} {self.noun} passed")
        if self.retries:
            print(f"{len(self.retries)} retr{'y' if len(self.retries) == 1 else 'ies'} "
                  "in this run, each said above")
        if len(self.retries) > 1:
            print(f"NOTE: this run needed {len(self.retries)} retries")
        sys.stdout.flush()
        return 0 if self.all_passed() else 1


def report(name, problems, notes=()):
    """Reports one check on its own: True when it passed (no problems)."""
    problems = list(problems)
    print(f"{'FAIL' if problems else 'ok  '} {name}")
    for line in problems + [f"note: {note}" for note in notes]:
        print(f"{INDENT}{line}")
    sys.stdout.flush()
    return not problems
