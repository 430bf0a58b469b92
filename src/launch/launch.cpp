#include "launch.h"

#include "failure_report.h"

namespace {

// Returns LAUNCH_OK once the entry point has returned, whatever it returned.
LaunchResult launchEntryPoint(const char* entryName, int argc, char** argv) {
    LauncherEntryPoint entry = nullptr;
    const LaunchResult result = bindLauncherEntryPoint(entryName, entry);
    if (result != LAUNCH_OK) {
        reportLaunchFailure(result, entryName);
        return result;
    }
    entry(argc, argv);
    return LAUNCH_OK;
}

}  // namespace

LaunchResult launchService(int argc, char** argv) {
    return launchEntryPoint(SERVICE_ENTRY_POINT, argc, argv);
}

LaunchResult launchCommandLine(int argc, char** argv) {
    return launchEntryPoint(COMMAND_LINE_ENTRY_POINT, argc, argv);
}
