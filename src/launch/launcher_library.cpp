#include "launcher_library.h"

#include <windows.h>

namespace {

// The longest path Windows hands back, in UTF-16 units, with its null.
constexpr DWORD LONGEST_PATH = 32768;

// Writes the folder that holds this program, with its trailing backslash.
// Wide on purpose: the ANSI form of a path can name a different folder when
// one of its characters has no exact ANSI equivalent. Returns false when the
// path is unavailable or does not fit.
bool findOwnFolder(wchar_t (&folder)[LONGEST_PATH]) {
    const DWORD length = GetModuleFileNameW(nullptr, folder, LONGEST_PATH);
    if (length == 0 || length >= LONGEST_PATH) return false;
    DWORD end = length;
    while (end > 0 && folder[end - 1] != L'\\') --end;
    if (end == 0) return false;
    folder[end] = L'\0';
    return true;
}

// Loads the library with the current directory left out of the search, for
// it and for the libraries it needs, so that a corval.dll dropped wherever an
// operator happens to start the launcher is never run. The DLL directory is
// set to the program's own folder, which the search visits first anyway; an
// empty setting would do the same on Windows, but not on every implementation
// of its API. The setting is process-wide and passes to child processes, so
// whatever was set before is put back once the load is over.
HMODULE loadLauncherLibrary() {
    wchar_t previous[LONGEST_PATH];
    const DWORD previousLength = GetDllDirectoryW(LONGEST_PATH, previous);
    const bool hadPrevious = previousLength > 0 && previousLength < LONGEST_PATH;

    wchar_t ownFolder[LONGEST_PATH];
    if (!findOwnFolder(ownFolder) || !SetDllDirectoryW(ownFolder)) SetDllDirectoryW(L"");

    // A file that is not a valid library would otherwise make Windows show an
    // error box and wait for a click, which nobody gives a service. The
    // setting is this thread's, for this load only.
    DWORD previousErrorMode = 0;
    SetThreadErrorMode(GetThreadErrorMode() | SEM_FAILCRITICALERRORS, &previousErrorMode);
    HMODULE module = LoadLibraryA(LAUNCHER_LIBRARY_FILE);
    SetThreadErrorMode(previousErrorMode, nullptr);

    SetDllDirectoryW(hadPrevious ? previous : nullptr);
    return module;
}

}  // namespace

LaunchResult bindLauncherEntryPoint(const char* entryName, LauncherEntryPoint& entry) {
    HMODULE module = loadLauncherLibrary();
    if (module == nullptr) return LAUNCH_LIBRARY_NOT_LOADED;
    // FARPROC is a placeholder type; going through void (*)() says so.
    entry = reinterpret_cast<LauncherEntryPoint>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, entryName)));
    return entry == nullptr ? LAUNCH_ENTRYPOINT_NOT_FOUND : LAUNCH_OK;
}
