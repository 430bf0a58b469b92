"""What the launcher's installer packages write into their tables: the
event source's registry rows, the service's rows with the fragment's
defaults (packaging/msi/corvantis-launcher.wxs), the architectures'
templates. One model for the sample package's table check and the README
example's, which builds packages with the fragment."""

import re
from pathlib import Path

FRAGMENT = Path(__file__).resolve().parents[2] / "packaging" / "msi" / "corvantis-launcher.wxs"

TEMPLATES = {"x86": "Intel;1033", "x64": "x64;1033"}   # the summary's Template
HKLM = "2"                                            # Registry.Root
LAUNCHER_COMPONENT = "CorvantisLauncher"
EVENT_SOURCE_KEY = (r"SYSTEM\CurrentControlSet\Services\EventLog\Application"
                    r"\Corvantis Application Launcher")
# The event source's Registry rows, {Name: Value}: "#%" makes REG_EXPAND_SZ,
# "#" a REG_DWORD; the row "-" removes the whole key on uninstall.
EVENT_SOURCE_VALUES = {"EventMessageFile": "#%[#corvantis.exe]",
                       "CategoryMessageFile": "#%[#corvantis.exe]",
                       "CategoryCount": "#1", "TypesSupported": "#7", "-": ""}
# ServiceControl.Event: stop on install and on uninstall, delete on
# uninstall; never start (msidbServiceControlEventStart, UninstallStart).
SERVICE_CONTROL_EVENT = str(0x02 | 0x20 | 0x80)


def service_install(name, **columns):
    """The ServiceInstall row of a service called name: the defaults, then columns."""
    return {"Name": name, "DisplayName": name,
            "ServiceType": "16",    # SERVICE_WIN32_OWN_PROCESS
            "StartType": "3",       # SERVICE_DEMAND_START
            "ErrorControl": "1",    # SERVICE_ERROR_NORMAL
            "StartName": r"NT AUTHORITY\LocalService", "Password": "",
            "Arguments": "",        # service mode: no arguments
            "Description": "[~]",   # no description
            "Component_": LAUNCHER_COMPONENT, **columns}


def service_variables():
    """The CorvantisService* variables that the fragment reads."""
    return sorted(set(re.findall(r"\bvar\.(CorvantisService\w+)", FRAGMENT.read_text())))
