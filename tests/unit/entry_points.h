// Entry points for the stand-in library that record how they were called.
#pragma once

#include <string>
#include <vector>

#include "launcher_library.h"
#include "stand_in.h"

struct EntryCall {
    std::string entryName;
    int argc;
    char** argv;                    // the vector itself, to compare by address
    std::vector<std::string> args;  // argv[0] .. argv[argc - 1]
    bool nullTerminated;            // argv[argc] is null
};

// Every call of a recording entry point since the last clear.
inline std::vector<EntryCall> entryCalls;

inline void recordEntryCall(const char* entryName, int argc, char** argv) {
    EntryCall call{entryName, argc, argv, {}, argv[argc < 0 ? 0 : argc] == nullptr};
    for (int i = 0; i < argc; ++i) call.args.emplace_back(argv[i]);
    entryCalls.push_back(call);
}

// Both return non-zero results, which the launcher must ignore.
inline int recordingService(int argc, char** argv) {
    recordEntryCall(SERVICE_ENTRY_POINT, argc, argv);
    return 1;
}

inline int recordingCommandLine(int argc, char** argv) {
    recordEntryCall(COMMAND_LINE_ENTRY_POINT, argc, argv);
    return -5;
}

inline FARPROC asExport(LauncherEntryPoint entry) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(entry));
}

// A library that exports both entry points under their exact names.
inline std::map<std::string, FARPROC> bothEntryPoints() {
    return {{SERVICE_ENTRY_POINT, asExport(recordingService)},
            {COMMAND_LINE_ENTRY_POINT, asExport(recordingCommandLine)}};
}
