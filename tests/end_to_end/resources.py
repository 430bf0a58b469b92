"""Checks of the launcher beside the tables: its resources as Windows reads
them, and check programs built for Windows."""

import wine
from cases import ENTRYPOINT_SENTENCE, LIBRARY_SENTENCE, UNEXPECTED_SENTENCE

CHECK_TIMEOUT = 60   # seconds for a check program built for Windows

def run_windows_check(paths, name, checks):
    """Runs a check program built for Windows; it prints what it found."""
    status, out, err = wine.run(paths.prefix, [paths.end_to_end / f"{name}.exe"],
                                debug="-all", timeout=paths.deadline.within(CHECK_TIMEOUT))
    print(out.decode(errors="replace") + err.decode(errors="replace"))
    checks.check(name, [] if status == 0 else [f"{name}.exe ended with status {status}"
                                               if status is not None else
                                               f"{name}.exe did not finish in time"])


SUPPORTED_OS = {
    "Windows 7": "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "Windows 8": "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "Windows 8.1": "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "Windows 10 and 11": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}


def check_resources(paths, version, checks):
    """Reads the launcher's resources as Windows does: the event texts must
    read exactly as the sentences on standard error, and the version and the
    manifest must be there."""
    numbers = ".".join((version.split(".") + ["0"] * 4)[:4])
    expected_lines = [
        "message 0x00000001 [Launch]",
        f"message 0xC00002A8 [{ENTRYPOINT_SENTENCE.format('runCorvCommandLine')}]",
        f"message 0xC00002A9 [{LIBRARY_SENTENCE}]",
        f"message 0xC00002AA [{UNEXPECTED_SENTENCE.format(-7, 5)}]",
        f"version numbers {numbers} {numbers}",
        "version FileDescription [Corvantis Application Launcher]",
        f"version FileVersion [{version}]",
        "version InternalName [corvantis]",
        "version OriginalFilename [corvantis.exe]",
        "version ProductName [Corvantis]",
        f"version ProductVersion [{version}]",
    ]
    program = paths.launcher
    status, out, _ = wine.run(paths.prefix, [paths.end_to_end / "describe_resources.exe",
                                             wine.windows_path(program)], debug="-all",
                              timeout=paths.deadline.within(CHECK_TIMEOUT))
    text = out.decode(errors="replace").replace("\r\n", "\n")
    lines = text.split("\n")
    manifest = text[text.find("manifest ["):]
    problems = [f"missing or different: {line!r}" for line in expected_lines
                if line not in lines]
    if 'level="asInvoker"' not in manifest:
        problems.append("the manifest does not run the program as its invoker")
    problems += [f"the manifest does not declare {name}" for name, guid in SUPPORTED_OS.items()
                 if guid not in manifest]
    if "activeCodePage" in manifest:
        problems.append("the manifest changes the ANSI code page")
    if status != 0:
        problems.append(f"describe_resources failed with status {status}" if status is not None
                        else "describe_resources did not finish in time")
    if not checks.check(f"resources of {program}", problems):
        print(text)
