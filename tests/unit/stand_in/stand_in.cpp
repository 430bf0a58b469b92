#include "stand_in.h"

namespace {

StandInWindows machine;
int moduleToken;
int eventSourceToken;

HMODULE libraryModule() { return reinterpret_cast<HMODULE>(&moduleToken); }
HANDLE eventSource() { return &eventSourceToken; }

std::string narrow(const wchar_t* text) {
    if (text == nullptr) return "null";
    std::string result;
    for (; *text != L'\0'; ++text) result += static_cast<char>(*text);
    return '"' + result + '"';
}

std::string quoted(const char* text) { return text == nullptr ? "null" : '"' + std::string(text) + '"'; }

// Copies text the way the Windows API does: the length without the null when it
// fits, the size needed with the null when it does not.
DWORD copyOut(const std::wstring& text, wchar_t* buffer, DWORD size) {
    if (text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return static_cast<DWORD>(text.size());
}

}  // namespace

StandInWindows& standIn() { return machine; }
void resetStandIn() { machine = StandInWindows{}; }

HMODULE LoadLibraryA(const char* fileName) {
    machine.calls.push_back("LoadLibraryA(" + quoted(fileName) + ")");
    machine.dllDirectoryAtLoad = machine.dllDirectory;
    machine.threadErrorModeAtLoad = machine.threadErrorMode;
    if (!machine.libraryInstalled) {
        machine.lastError = 126;  // module not found
        return nullptr;
    }
    ++machine.loadCount;
    return libraryModule();
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    machine.calls.push_back("GetProcAddress(" + quoted(name) + ")");
    if (module != libraryModule()) return nullptr;
    const auto found = machine.exports.find(name);
    if (found == machine.exports.end()) {
        machine.lastError = 127;  // procedure not found
        return nullptr;
    }
    return found->second;
}

DWORD GetLastError() {
    machine.calls.push_back("GetLastError()");
    return machine.lastError;
}

DWORD GetThreadErrorMode() {
    machine.calls.push_back("GetThreadErrorMode()");
    return machine.threadErrorMode;
}

BOOL SetThreadErrorMode(DWORD newMode, DWORD* oldMode) {
    machine.calls.push_back("SetThreadErrorMode(" + std::to_string(newMode) + ")");
    if (oldMode != nullptr) *oldMode = machine.threadErrorMode;
    machine.threadErrorMode = newMode;
    return 1;
}

DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size) {
    machine.calls.push_back("GetModuleFileNameW()");
    if (module != nullptr || !machine.moduleFileName) return 0;
    const std::wstring& name = *machine.moduleFileName;
    // Truncates and returns the size when the name does not fit.
    if (name.size() + 1 > size) {
        name.copy(buffer, size - 1);
        buffer[size - 1] = L'\0';
        return size;
    }
    return copyOut(name, buffer, size);
}

DWORD GetDllDirectoryW(DWORD size, wchar_t* buffer) {
    machine.calls.push_back("GetDllDirectoryW()");
    return copyOut(machine.dllDirectory.value_or(L""), buffer, size);
}

BOOL SetDllDirectoryW(const wchar_t* path) {
    machine.calls.push_back("SetDllDirectoryW(" + narrow(path) + ")");
    if (path == nullptr) {
        machine.dllDirectory.reset();
        return 1;
    }
    if (std::wstring(path).find(L';') != std::wstring::npos) return 0;  // as Windows refuses
    machine.dllDirectory = path;
    return 1;
}

HANDLE RegisterEventSourceA(const char* serverName, const char* sourceName) {
    machine.calls.push_back("RegisterEventSourceA(" + quoted(serverName) + ", " + quoted(sourceName) +
                            ")");
    return machine.refuseEventSource ? nullptr : eventSource();
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid,
                  WORD stringCount, DWORD dataSize, const char** strings, void* rawData) {
    machine.calls.push_back("ReportEventA()");
    ReportedEvent event{eventLog, type, category, eventId, userSid, dataSize, rawData, {}};
    for (WORD i = 0; i < stringCount; ++i) event.strings.emplace_back(strings[i]);
    machine.events.push_back(event);
    return machine.failEventWrite ? 0 : 1;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    machine.calls.push_back(std::string("DeregisterEventSource(") +
                            (eventLog == eventSource() ? "the source" : "another handle") + ")");
    return 1;
}
