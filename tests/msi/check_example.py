#!/usr/bin/env python3
"""Builds the example product as the packaging page (docs/packaging.md)
says: its command line as printed, and then the same recipe from the
folder into which the ZIP is extracted, with its share/corvantis/msi/
example/build.sh, and a folder "payload" that holds the ZIP's corvantis.exe
and a corval.dll. It does so once for each set of the launcher's variables
in the table below, and reads each package's tables back; values that the
fragment must refuse have to stop the build. Then it installs the packages
of two sets under Wine's msiexec, starts and stops the service, removes them
and checks that nothing is left.

    check_example.py --arch x86|x64 --zip FILE --library corval.dll --folder DIR tables
    check_example.py --arch x64 --folder DIR install

`tables` extracts the ZIP into DIR/example and leaves the packages there
for `install`, which uses the Wine prefix of DIR (check_msi_install.py
setup|stop).
"""

import argparse
import shlex
import shutil
import subprocess
import sys
import zipfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import fragment
import msi_tables
from checks import Checks
from doc_blocks import block_holding
from installation import LifeCycle, Session

# The packaging page's recipe, in the extracted ZIP.
RECIPE = "share/corvantis/msi/example/build.sh"
PAGE = Path(__file__).resolve().parents[2] / "docs" / "packaging.md"
SERVICE = "MyApp"
# ServiceInstall rows as the fragment writes them when only the name is set.
DEFAULT_SERVICE = fragment.service_install(SERVICE)
# MsiServiceConfig rows: (Name, Event, ConfigType, Argument); event 5 is
# install and reinstall.
DELAYED_START = (SERVICE, "5", "3", "1")      # SERVICE_CONFIG_DELAYED_AUTO_START
ERROR_EXIT_FAILS = (SERVICE, "5", "4", "1")   # SERVICE_CONFIG_FAILURE_ACTIONS_FLAG
# CustomAction.Type: an exe in a folder (34), deferred (0x400), not impersonated (0x800).
RECOVERY_TYPE = str(34 + 0x400 + 0x800)


def name(**settings):
    return {"CorvantisServiceName": SERVICE, **{f"CorvantisService{k}": v
                                                for k, v in settings.items()}}


@dataclass
class VariableSet:
    label: str
    defines: dict
    service: dict = None          # ServiceInstall columns that differ from DEFAULT_SERVICE
    folder: str = "INSTALLFOLDER"
    configs: list = field(default_factory=list)
    recovery: str = None          # sc.exe's arguments after the service's name

    @property
    def file_name(self):
        return self.label.replace(" ", "-").replace(",", "") + ".msi"


ALL_SETTINGS = name(DisplayName="My App Service", Account=r"NT AUTHORITY\NetworkService",
                    Description="Runs My App.", Start="delayed-auto", FirstFailure="restart",
                    SecondFailure="restart", LaterFailures="none", RestartDelay="30000",
                    ResetPeriod="3600", ErrorExitIsFailure="yes")
SETS = [
    VariableSet("no service", {}),
    VariableSet("name only", name(), service={}),
    VariableSet("display name, account, folder",
                {**name(DisplayName="My App Service", Account="LocalSystem"),
                 "CorvantisDirectory": "BINFOLDER"},
                service={"DisplayName": "My App Service", "StartName": "LocalSystem"},
                folder="BINFOLDER"),
    VariableSet("description", name(Description="Runs My App."),
                service={"Description": "Runs My App."}),
    VariableSet("start auto", name(Start="auto"), service={"StartType": "2"}),
    VariableSet("start delayed-auto", name(Start="delayed-auto"), service={"StartType": "2"},
                configs=[DELAYED_START]),
    VariableSet("start disabled", name(Start="disabled"), service={"StartType": "4"}),
    VariableSet("first failure", name(FirstFailure="restart"), service={},
                recovery="reset= 86400 actions= restart/60000//60000//60000"),
    VariableSet("later failures, delay, reset",
                name(LaterFailures="restart", RestartDelay="5000", ResetPeriod="600"), service={},
                recovery="reset= 600 actions= /5000//5000/restart/5000"),
    VariableSet("error exit is a failure", name(ErrorExitIsFailure="yes"), service={},
                configs=[ERROR_EXIT_FAILS]),
    VariableSet("all settings", ALL_SETTINGS,
                service={"DisplayName": "My App Service",
                         "StartName": r"NT AUTHORITY\NetworkService",
                         "Description": "Runs My App.", "StartType": "2"},
                configs=[DELAYED_START, ERROR_EXIT_FAILS],
                recovery="reset= 3600 actions= restart/30000/restart/30000//30000"),
]
# Values that must stop the build: (the variable and its value, the build's message).
REFUSED = [(name(Start="sometimes"), "CorvantisServiceStart must be"),
           (name(FirstFailure="reboot"), "CorvantisServiceFirstFailure must be"),
           (name(SecondFailure="run"), "CorvantisServiceSecondFailure must be"),
           (name(LaterFailures="Restart"), "CorvantisServiceLaterFailures must be"),
           (name(ErrorExitIsFailure="maybe"), "CorvantisServiceErrorExitIsFailure must be"),
           # wixl would write the reference as text, as it does for a define's value.
           (name(DisplayName="$(var.CorvantisServiceName)"),
            "'$(var.CorvantisServiceName)' is left after preprocessing")]


def build(extracted, arch, package, defines):
    """Runs the recipe as the packaging page gives it, in the folder into which the
    ZIP was extracted; (exit status, its output)."""
    command = ["sh", RECIPE, arch, "payload", package]
    for define in defines.items():
        command += ["-D", "=".join(define)]
    result = subprocess.run(command, cwd=extracted, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def differences(what, got, expected):
    return [] if got == expected else [f"{what}: got {got!r}, expected {expected!r}"]


def table_problems(package, arch, variables):
    """What the package's tables say, against what the set expects."""
    tables = {t: msi_tables.rows(package, t) for t in msi_tables.tables(package)
              if t in ("File", "Component", "Registry", "ServiceInstall", "ServiceControl",
                       "MsiServiceConfig", "CustomAction", "InstallExecuteSequence")}
    by = lambda table, column: {row[column]: row for row in tables.get(table, [])}
    components, files = by("Component", "Component"), by("File", "File")
    launcher = components.get("CorvantisLauncher", {})
    found = differences("architecture", msi_tables.summary(package).get("Template"),
                        fragment.TEMPLATES[arch])
    found += differences("the folders of corvantis.exe and corval.dll",
                         [launcher.get("Directory_"), components.get("Library", {}).get("Directory_")],
                         [variables.folder] * 2)
    found += differences("the launcher's key file", [launcher.get("KeyPath"),
                                                     files.get("corvantis.exe", {}).get("Component_")],
                         ["corvantis.exe", "CorvantisLauncher"])
    event_source = sorted((row["Name"], row["Value"]) for row in tables["Registry"]
                          if row["Key"].rstrip("\\") == fragment.EVENT_SOURCE_KEY)
    found += differences("the event source's values", event_source,
                         sorted(fragment.EVENT_SOURCE_VALUES.items()))

    services = tables.get("ServiceInstall", [])
    expected = [] if variables.service is None else [{**DEFAULT_SERVICE, **variables.service}]
    found += differences("ServiceInstall", [{c: row[c] for c in DEFAULT_SERVICE} for row in services],
                         expected)
    controls = [(row["Name"], row["Event"], row["Wait"]) for row in tables.get("ServiceControl", [])]
    found += differences("ServiceControl", controls,
                         [(SERVICE, fragment.SERVICE_CONTROL_EVENT, "1")] if services else [])
    configs = sorted((row["Name"], row["Event"], row["ConfigType"], row["Argument"])
                     for row in tables.get("MsiServiceConfig", []))
    found += differences("MsiServiceConfig", configs, sorted(variables.configs))

    system_folder = {"x64": "System64Folder", "x86": "SystemFolder"}[arch]
    actions = [(row["Action"], row["Type"], row["Source"], row["Target"])
               for row in tables["CustomAction"]]
    found += differences("CustomAction", actions, [] if variables.recovery is None else [
        ("CorvantisServiceRecovery", RECOVERY_TYPE, variables.folder,
         f'"[{system_folder}]sc.exe" failure "{SERVICE}" {variables.recovery}')])
    sequence = {row["Action"]: (row["Condition"], int(row["Sequence"]))
                for row in tables["InstallExecuteSequence"]}
    # wixl leaves the service actions out of a package without a service.
    expected_order = ["InstallServices", "StartServices"] if services else []
    if variables.recovery is not None:
        expected_order.insert(1, "CorvantisServiceRecovery")
        found += differences("the recovery's condition",
                             sequence.get("CorvantisServiceRecovery", ("not scheduled",))[0],
                             "$CorvantisLauncher=3")
    if variables.configs:
        expected_order.insert(-1, "MsiConfigureServices")
    scheduled = [a for a in sorted(sequence, key=lambda a: sequence[a][1])
                 if a in ("InstallServices", "CorvantisServiceRecovery", "MsiConfigureServices",
                          "StartServices")]
    found += differences("the order of the service actions", scheduled, expected_order)
    return found


def unchecked_variables():
    """The fragment's CorvantisService* variables that no set of the table
    gives a value: a new setting needs a row here."""
    given = {variable for v in SETS for variable in v.defines}
    return [f"{variable} has no row in SETS" for variable in fragment.service_variables()
            if variable not in given]


def tables(args):
    extracted = args.folder / "example"
    shutil.rmtree(extracted, ignore_errors=True)
    with zipfile.ZipFile(args.zip) as archive:
        archive.extractall(extracted)
    (extracted / "payload").mkdir()
    shutil.copyfile(extracted / "bin" / "corvantis.exe", extracted / "payload" / "corvantis.exe")
    shutil.copyfile(args.library, extracted / "payload" / "corval.dll")

    def one(variables):
        package = extracted / variables.file_name
        status, output = build(extracted, args.arch, variables.file_name, variables.defines)
        if status != 0:
            return [f"build.sh failed ({status}): {output.strip()}"]
        return table_problems(package, args.arch, variables)

    def refused(numbered):
        number, (defines, message) = numbered
        status, output = build(extracted, args.arch, f"refused-{number}.msi", defines)
        return ([] if status != 0 else ["the build succeeded"]) + (
            [] if message in output else [f"no {message!r} in {output.strip()!r}"])

    def as_printed():
        """The page's command line, in 32 bits with x86 for its x64: the
        service's name alone."""
        line, = block_holding(PAGE, RECIPE, "The example").lines
        command = shlex.split(line)
        command[2] = args.arch
        result = subprocess.run(command, cwd=extracted, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True)
        if result.returncode != 0:
            return line, [f"failed ({result.returncode}): {(result.stdout + result.stderr).strip()}"]
        name_only = next(v for v in SETS if v.label == "name only")
        return line, table_problems(extracted / command[4], args.arch, name_only)

    with ThreadPoolExecutor(max_workers=2) as pool:
        printed = pool.submit(as_printed)
        results = list(pool.map(one, SETS))
        refusals = list(pool.map(refused, enumerate(REFUSED)))
    checks = Checks()
    for v, problems in zip(SETS, results):
        checks.check(f"{args.arch}, {v.label}: "
                     f"{' '.join(f'{k}={d}' for k, d in v.defines.items())}", problems)
    checks.check(f"{args.arch}, as the packaging page prints it: {printed.result()[0]}",
                 printed.result()[1])
    for (defines, _), problems in zip(REFUSED, refusals):
        checks.check(f"refused: {' '.join(f'{k}={d}' for k, d in defines.items())}", problems)
    checks.check("every CorvantisService* variable of the fragment is set by a row above",
                 unchecked_variables())
    return checks.summary()


# What Wine shows of each installed service; Wine's msiexec does not run
# MsiConfigureServices, so delayed start and the failure flag are only in the
# tables, and Wine's sc.exe stores no failure actions.
INSTALLED_SERVICES = {
    "name only": {"DisplayName": [("REG_SZ", SERVICE)], "Description": [None],
                  "Start": [("REG_DWORD", "0x3")],
                  "ObjectName": [("REG_SZ", r"NT AUTHORITY\LocalService")]},
    "all settings": {"DisplayName": [("REG_SZ", "My App Service")],
                     "Description": [("REG_SZ", "Runs My App.")],
                     "Start": [("REG_DWORD", "0x2")],
                     "ObjectName": [("REG_SZ", r"NT AUTHORITY\NetworkService")]},
}


def install(args):
    session = Session(args.folder, installed=r"C:\Program Files\MyApp", service=SERVICE,
                      product="MyApp")
    with LifeCycle(session, args.folder / "example" / "payload") as life:
        for label, service in INSTALLED_SERVICES.items():
            variables = next(v for v in SETS if v.label == label)
            package = args.folder / "example" / variables.file_name
            log = f"example-{variables.file_name}.log"
            if not life.install(label, package, log):
                continue
            life.installed(label, service)
            # Wine's log names the action's end twice when it runs: once when
            # it is scheduled, once when the script runs it (sc.exe's exit
            # status 0; any other fails the install).
            text = (session.folder / log).read_bytes().replace(b"\0", b"").decode(errors="replace")
            ends = text.count("CorvantisServiceRecovery. Return value 1.")
            life.check(f"{label}: the recovery's custom action "
                       f"{'ran' if variables.recovery else 'is not there'}",
                       differences("its ends in the log", ends, 2 if variables.recovery else 0))
            life.start_and_stop(label)
            life.remove(label, package, f"remove-{log}")
    return life.outcome()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", choices=["x86", "x64"], required=True)
    parser.add_argument("--zip", type=Path)
    parser.add_argument("--library", type=Path)
    parser.add_argument("--folder", type=Path, required=True)
    parser.add_argument("what", choices=["tables", "install"])
    args = parser.parse_args()
    args.folder = args.folder.resolve()
    return tables(args) if args.what == "tables" else install(args)


if __name__ == "__main__":
    sys.exit(main())
