// The launcher's side of its contract with the launcher library: the file
// name, the entry points, the result codes and the binding of an entry point.
#pragma once

#include "corval.h"

// Outcome of binding, passed unchanged up to the process exit status.
typedef int LaunchResult;

constexpr LaunchResult LAUNCH_OK = 0;
constexpr LaunchResult LAUNCH_LIBRARY_NOT_LOADED = -1;
constexpr LaunchResult LAUNCH_ENTRYPOINT_NOT_FOUND = -2;

// Both entry points have this type; the launcher uses no result of it.
typedef CorvalEntryPoint LauncherEntryPoint;

// A bare file name: the standard search order finds it (see
// bindLauncherEntryPoint for the one directory that is left out).
constexpr char LAUNCHER_LIBRARY_FILE[] = "corval.dll";

// Export names, matched exactly, case included.
constexpr char SERVICE_ENTRY_POINT[] = "runCorvService";
constexpr char COMMAND_LINE_ENTRY_POINT[] = "runCorvCommandLine";

// Loads corval.dll and looks up entryName among its exports.
// Returns LAUNCH_OK with entry set; LAUNCH_ENTRYPOINT_NOT_FOUND with entry
// set to null; or LAUNCH_LIBRARY_NOT_LOADED with entry untouched.
// Never unloads the library. The current directory is not searched, for
// corval.dll nor for the libraries it needs; the process's own DLL-directory
// setting is back in force when this returns.
LaunchResult bindLauncherEntryPoint(const char* entryName, LauncherEntryPoint& entry);
