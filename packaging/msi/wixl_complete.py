#!/usr/bin/env python3
"""Builds a Windows Installer package from WiX 3 sources with wixl, and
writes into it what wixl 0.101 cannot.

    wixl_complete.py [-a x86|x64] [-D NAME=VALUE]... [-I DIR]... -o PACKAGE.msi SOURCE.wxs...

It takes wixl's own options: run it where wixl would run (wixl reads
File/@Source relative to the current folder). Each source is preprocessed
with `wixl -E`; the elements that wixl refuses or ignores are taken out of
the preprocessed sources, wixl builds the package from the rest, and
msibuild then writes them into the package's tables:

- ServiceConfig (DelayedAutoStart or FailureActionsWhen) becomes a row of
  the MsiServiceConfig table, run by the standard action
  MsiConfigureServices;
- a CustomAction under a Fragment that runs a command line in a folder
  (Directory and ExeCommand) becomes a row of the CustomAction table, and
  the InstallExecuteSequence under a Fragment that schedules it (Custom
  with After) a row of that sequence;
- RegistryValue Type="expandable", which wixl writes as REG_SZ, becomes the
  Registry table's "#%" form of REG_EXPAND_SZ;
- RegistryKey ForceDeleteOnUninstall="yes", which wixl ignores, becomes the
  table's "-" row that removes the key on uninstall.

Forms of these elements other than the ones above are refused, not dropped.
Needs wixl and msitools (msibuild, msiinfo).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import msi_tables  # noqa: E402

WIX_NAMESPACE = "http://schemas.microsoft.com/wix/2006/wi"
WIX = "{" + WIX_NAMESPACE + "}"
ROOTS = {"HKCR": 0, "HKCU": 1, "HKLM": 2, "HKU": 3, "HKMU": -1}
# MsiServiceConfig.Event: msidbServiceConfigEventInstall, Uninstall, Reinstall.
EVENTS = {"OnInstall": 1, "OnUninstall": 2, "OnReinstall": 4}
# MsiServiceConfig.ConfigType and Argument of each supported setting.
SERVICE_SETTINGS = {
    "DelayedAutoStart": (3, {"yes": "1", "no": "0"}),      # SERVICE_CONFIG_DELAYED_AUTO_START
    "FailureActionsWhen": (4, {"failedToStop": "0",         # SERVICE_CONFIG_FAILURE_ACTIONS_FLAG
                               "failedToStopOrReturnedError": "1"}),
}
# CustomAction.Type: msidbCustomActionTypeExe + msidbCustomActionTypeDirectory,
# and the flags of the supported attribute values.
EXE_IN_DIRECTORY = 34
ACTION_FLAGS = {"Execute": {"immediate": 0, "deferred": 0x400},
                "Impersonate": {"yes": 0, "no": 0x800},
                "Return": {"check": 0, "ignore": 0x40}}
# Where WiX puts the standard action that reads MsiServiceConfig.
CONFIGURE_SERVICES = ("MsiConfigureServices", "VersionNT>=600", 5850)
MSI_SERVICE_CONFIG = ("CREATE TABLE `MsiServiceConfig` (`MsiServiceConfig` CHAR(72) NOT NULL, "
                      "`Name` CHAR(255) NOT NULL LOCALIZABLE, `Event` SHORT NOT NULL, "
                      "`ConfigType` LONG NOT NULL, `Argument` LONGCHAR, "
                      "`Component_` CHAR(72) NOT NULL PRIMARY KEY `MsiServiceConfig`)")


def run(command, cwd=None, env=None):
    """The standard output of command; its errors end the build."""
    try:
        result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                capture_output=True)
    except FileNotFoundError:
        raise SystemExit(f"{command[0]} not found; it comes with wixl and msitools "
                         "(Debian: apt-get install wixl msitools)")
    err = result.stderr.decode(errors="replace").strip()
    if result.returncode != 0:
        raise SystemExit(f"{Path(command[0]).name} failed ({result.returncode}): {err}")
    if err:
        print(err, file=sys.stderr)
    return result.stdout


def refuse(element, why):
    raise SystemExit(f"{element.tag.replace(WIX, '')} {element.get('Id', '')}: {why}")


def only(element, allowed):
    extra = sorted(set(element.attrib) - set(allowed))
    if extra:
        refuse(element, f"wixl_complete.py cannot write {', '.join(extra)}")


def choice(element, attribute, values, default=None):
    value = element.get(attribute, default)
    if value not in values:
        refuse(element, f"{attribute} must be one of {', '.join(map(str, values))}")
    return values[value]


class Completions:
    """What is taken out of the sources, as the rows it becomes."""

    def __init__(self):
        self.registry = []          # (component, RegistryKey attributes, expandable values)
        self.service_configs = []   # MsiServiceConfig rows
        self.actions = []           # CustomAction rows
        self.schedule = []          # (action, after, condition)

    def take_out(self, root):
        parents = {child: parent for parent in root.iter() for child in parent}

        def component_of(element):
            while element is not None and element.tag != WIX + "Component":
                element = parents.get(element)
            return element

        for key in root.iter(WIX + "RegistryKey"):
            self.registry.append((component_of(key).get("Id"), dict(key.attrib),
                                  [value.get("Name") for value in key.iter(WIX + "RegistryValue")
                                   if value.get("Type") == "expandable"]))
            key.attrib.pop("ForceDeleteOnUninstall", None)
        for config in list(root.iter(WIX + "ServiceConfig")):
            self.service_config(config, parents[config], component_of(config))
            parents[config].remove(config)
        for fragment in root.iter(WIX + "Fragment"):
            for element in list(fragment):
                if element.tag == WIX + "CustomAction":
                    self.custom_action(element)
                elif element.tag == WIX + "InstallExecuteSequence":
                    self.sequence(element)
                else:
                    continue
                fragment.remove(element)

    def service_config(self, config, parent, component):
        only(config, ["Id", "ServiceName", *EVENTS, *SERVICE_SETTINGS])
        settings = [name for name in SERVICE_SETTINGS if name in config.attrib]
        if len(settings) != 1 or not config.get("Id"):
            refuse(config, f"give an Id and one of {', '.join(SERVICE_SETTINGS)}")
        name = config.get("ServiceName") or (
            parent.get("Name") if parent.tag == WIX + "ServiceInstall" else None)
        event = sum(bit for attribute, bit in EVENTS.items() if config.get(attribute) == "yes")
        if not name or not event:
            refuse(config, "needs its service's name and at least one of " + ", ".join(EVENTS))
        config_type, arguments = SERVICE_SETTINGS[settings[0]]
        self.service_configs.append((config.get("Id"), name, event, config_type,
                                     choice(config, settings[0], arguments),
                                     component.get("Id")))

    def custom_action(self, action):
        only(action, ["Id", "Directory", "ExeCommand", *ACTION_FLAGS])
        if not (action.get("Id") and action.get("Directory") and action.get("ExeCommand")):
            refuse(action, "only an ExeCommand run in a Directory can be written")
        action_type = EXE_IN_DIRECTORY + sum(
            choice(action, attribute, values, next(iter(values)))
            for attribute, values in ACTION_FLAGS.items())
        self.actions.append((action.get("Id"), action_type, action.get("Directory"),
                             action.get("ExeCommand")))

    def sequence(self, sequence):
        for custom in sequence:
            only(custom, ["Action", "After"])
            if custom.tag != WIX + "Custom" or not custom.get("After"):
                refuse(custom, "only Custom actions scheduled After another can be written")
            self.schedule.append((custom.get("Action"), custom.get("After"),
                                  (custom.text or "").strip()))

    def queries(self, package):
        """The msibuild queries that write everything into the built package."""
        queries = self.registry_queries(package)
        if self.service_configs:
            if "MsiServiceConfig" not in msi_tables.tables(package):
                queries.append(MSI_SERVICE_CONFIG)
            queries += [insert("MsiServiceConfig", ["MsiServiceConfig", "Name", "Event",
                                                    "ConfigType", "Argument", "Component_"], row)
                        for row in self.service_configs]
        queries += [insert("CustomAction", ["Action", "Type", "Source", "Target"], row)
                    for row in self.actions]
        sequence = {row["Action"]: int(row["Sequence"] or 0)
                    for row in msi_tables.rows(package, "InstallExecuteSequence")}
        schedule = [(action, condition, sequence[after] + 1)
                    for action, after, condition in self.schedule]
        if self.service_configs and CONFIGURE_SERVICES[0] not in sequence:
            schedule.append(CONFIGURE_SERVICES)
        for action, condition, number in schedule:
            while number in sequence.values():
                number += 1
            sequence[action] = number
            queries.append(insert("InstallExecuteSequence", ["Action", "Condition", "Sequence"],
                                  (action, condition, number)))
        return queries

    def registry_queries(self, package):
        rows = msi_tables.rows(package, "Registry")
        queries = []
        for number, (component, key, expandable) in enumerate(self.registry):
            for row in rows:
                if (row["Component_"] == component and row["Name"] in expandable
                        and not row["Value"].startswith("#%")):
                    queries.append(f"UPDATE `Registry` SET `Value` = {sql_text('#%' + row['Value'])} "
                                   f"WHERE `Registry` = {sql_text(row['Registry'])}")
            if key.get("ForceDeleteOnUninstall") == "yes":
                queries.append(insert("Registry", ["Registry", "Root", "Key", "Name", "Component_"],
                                      (f"{component}.RemoveKey{number}", ROOTS[key.get("Root")],
                                       key.get("Key"), "-", component)))
        return queries


def sql_text(text):
    if "'" in text:
        raise SystemExit(f"cannot put {text!r} into a table: it holds a quote")
    return f"'{text}'"


def insert(table, columns, row):
    values = ", ".join(str(v) if isinstance(v, int) else sql_text(v) for v in row)
    return (f"INSERT INTO `{table}` ({', '.join(f'`{c}`' for c in columns)}) "
            f"VALUES ({values})")


def preprocessed_text(root):
    text = ElementTree.tostring(root, encoding="unicode")
    # wixl preprocesses these sources again; "$$" keeps a "$" that the first
    # pass left. A "$(" left by the first pass is refused: it comes from a
    # <?define A = $(var.B)?>, whose value wixl keeps as text where candle
    # would expand it, or from a literal "$$(".
    left = text.find("$(")
    if left >= 0:
        raise SystemExit(f"'{text[left:text.find(')', left) + 1]}' is left after preprocessing: "
                         "wixl does not expand a variable in the value of a <?define?>")
    return '<?xml version="1.0" encoding="utf-8"?>\n' + text.replace("$", "$$")


def build(sources, output, arch=None, defines=(), includedirs=(), wixl=("wixl",),
          cwd=None, env=None):
    """Builds output from sources as `wixl -o output` would, and completes it.
    wixl is the command that builds (it may start with a wrapper such as
    faketime); cwd is where it runs."""
    ElementTree.register_namespace("", WIX_NAMESPACE)
    options = [*(a for d in defines for a in ("-D", d)),
               *(a for i in includedirs for a in ("-I", str(i)))]
    completions = Completions()
    output = Path(output).resolve()
    unfinished = output.with_name(output.stem + ".unfinished.msi")
    unfinished.unlink(missing_ok=True)
    with tempfile.TemporaryDirectory(prefix="wixl-sources-") as folder:
        stripped = []
        for number, source in enumerate(sources):
            root = ElementTree.fromstring(
                run(["wixl", "-E", *options, str(Path(source).resolve())], cwd=cwd))
            completions.take_out(root)
            stripped.append(Path(folder) / f"{number}-{Path(source).name}")
            stripped[-1].write_text(preprocessed_text(root), encoding="utf-8")
        run([*wixl, *(["-a", arch] if arch else []), "-o", str(unfinished),
             *map(str, stripped)], cwd=cwd, env=env)
    queries = completions.queries(unfinished)
    if queries:
        run(["msibuild", str(unfinished), *(a for q in queries for a in ("-q", q))])
    unfinished.replace(output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-a", "--arch", choices=["x86", "x64"])
    parser.add_argument("-D", "--define", action="append", default=[])
    parser.add_argument("-I", "--includedir", action="append", default=[])
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    build(args.sources, args.output, args.arch, args.define, args.includedir,
          cwd=os.getcwd())
    return 0


if __name__ == "__main__":
    sys.exit(main())
