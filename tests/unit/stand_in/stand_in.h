// Controls and records the host stand-in of the Windows functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "windows.h"

struct ReportedEvent {
    HANDLE source;
    WORD type;
    WORD category;
    DWORD identifier;
    PSID user;
    DWORD dataSize;
    void* rawData;
    std::vector<std::string> strings;
};

struct StandInWindows {
    // What the machine looks like.
    bool libraryInstalled = true;
    std::map<std::string, FARPROC> exports;
    DWORD lastError = 0;
    std::optional<std::wstring> moduleFileName = L"C:\\Program Files\\Corvantis\\corvantis.exe";
    std::optional<std::wstring> dllDirectory;  // none set until SetDllDirectoryW
    DWORD threadErrorMode = 0;
    bool refuseEventSource = false;
    bool failEventWrite = false;

    // What the launcher did.
    std::vector<std::string> calls;  // each call with its arguments, in order
    int loadCount = 0;               // successful loads of the library
    std::optional<std::wstring> dllDirectoryAtLoad;  // the setting in force while loading
    DWORD threadErrorModeAtLoad = 0;
    std::vector<ReportedEvent> events;
};

// The one stand-in machine; a test starts with resetStandIn().
StandInWindows& standIn();
void resetStandIn();
