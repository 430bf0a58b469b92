// Host stand-in for the handful of Windows functions the launcher calls.
// Declared from what the launcher expects of them, not from the platform's
// headers; stand_in.h lets a test set up their answers and read their calls.
#pragma once

#include <stddef.h>

typedef unsigned int DWORD;  // 32 bits, as on Windows
typedef unsigned short WORD;
typedef int BOOL;
typedef void* HANDLE;
typedef void* PSID;
typedef struct StandInModule* HMODULE;
typedef long (*FARPROC)();

HMODULE LoadLibraryA(const char* fileName);
FARPROC GetProcAddress(HMODULE module, const char* name);
DWORD GetLastError();

constexpr DWORD SEM_FAILCRITICALERRORS = 0x0001;
DWORD GetThreadErrorMode();
BOOL SetThreadErrorMode(DWORD newMode, DWORD* oldMode);

DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size);
DWORD GetDllDirectoryW(DWORD size, wchar_t* buffer);
BOOL SetDllDirectoryW(const wchar_t* path);

HANDLE RegisterEventSourceA(const char* serverName, const char* sourceName);
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid,
                  WORD stringCount, DWORD dataSize, const char** strings, void* rawData);
BOOL DeregisterEventSource(HANDLE eventLog);
