/* Installs one program as a service, starts it, stops it if it runs, deletes
 * it again, and reports what the service control manager showed.
 *
 *   service_control NAME PROGRAM
 *
 * The service is own-process and demand-start, its image path PROGRAM's full
 * path in double quotes, without arguments. Prints one "key value" line each:
 * "start" (ok, or the error of StartService), "stop" (ok, the error of
 * ControlService, or "not-running"), "states" (every state seen, in order),
 * "controls-accepted" (the controls it accepted while RUNNING, in hex),
 * "win32-exit-code" and "service-exit-code" (as the service ended),
 * "process" (the service's process id, 0 when none was seen), "wow64" (1 when
 * that process runs under WOW64, 0 when not, -1 when IsWow64Process failed;
 * only when it was seen),
 * "launcher-exit-status" (that process's full 32-bit exit status; "unseen"
 * when the process ended before it could be opened, which the tests count as
 * a failure, "running" when it outlived the wait and was ended) and "deleted"
 * (ok, or the error). Every wait is bounded. Exits 0 when it could run the
 * steps, 2 when it could not. */
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <tlhelp32.h>

#include "service_state_names.h"

enum { WATCH_MS = 5000, START_MS = 15000, STOP_MS = 10000, EXIT_MS = 10000, MAX_STATES = 32 };

/* What has been seen of the service so far. */
static struct {
    CRITICAL_SECTION lock;
    SERVICE_STATUS_PROCESS last;
    DWORD states[MAX_STATES];
    int stateCount;
    DWORD controlsAcceptedWhileRunning;
    HANDLE process;
    DWORD processId;
    volatile LONG starting;
    HANDLE watching; /* set once the watcher has asked */
    HANDLE listing;  /* set once the process list has been read */
    const char *program; /* the service's image, as its process names it */
} seen;

/* Opens the process that runs the service's image, if one runs: a library
 * that fails ends the launcher within milliseconds, often before the manager
 * shows its process id, while the process list shows it from its creation. */
static void findProcess(void) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    const char *base = strrchr(seen.program, '\\');
    base = base == NULL ? seen.program : base + 1;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more && seen.process == NULL;
         more = Process32Next(snapshot, &entry)) {
        if (lstrcmpiA(entry.szExeFile, base) != 0) continue;
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     entry.th32ProcessID);
        if (process == NULL) continue;
        char image[MAX_PATH * 4];
        DWORD size = sizeof image;
        if (QueryFullProcessImageNameA(process, 0, image, &size) &&
            lstrcmpiA(image, seen.program) == 0) {
            seen.process = process;
            seen.processId = entry.th32ProcessID;
        } else {
            CloseHandle(process);
        }
    }
    CloseHandle(snapshot);
}

/* Asks for the service's status once and returns its state (0 when the
 * manager did not answer). The process is opened as soon as its id shows, so
 * that its exit status can be read after the manager has let go of it. */
static DWORD observe(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status;
    DWORD size = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (BYTE *)&status, sizeof status,
                              &size))
        return 0;
    EnterCriticalSection(&seen.lock);
    seen.last = status;
    if ((seen.stateCount == 0 || seen.states[seen.stateCount - 1] != status.dwCurrentState) &&
        seen.stateCount < MAX_STATES)
        seen.states[seen.stateCount++] = status.dwCurrentState;
    if (status.dwCurrentState == SERVICE_RUNNING)
        seen.controlsAcceptedWhileRunning = status.dwControlsAccepted;
    if (status.dwProcessId != 0 && seen.process == NULL) {
        seen.process =
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
        if (seen.process != NULL) seen.processId = status.dwProcessId;
    }
    LeaveCriticalSection(&seen.lock);
    return status.dwCurrentState;
}

/* Asks for as long as StartService blocks, on a connection of its own (calls
 * on one connection wait for each other): a library that fails ends the
 * process within milliseconds, and only then does StartService return. */
static DWORD WINAPI watchWhileStarting(LPVOID service) {
    do {
        observe(service);
        SetEvent(seen.watching);
        Sleep(1);
    } while (InterlockedCompareExchange(&seen.starting, 0, 0));
    return 0;
}

/* Looks for the launcher's process in the process list for as long as
 * StartService blocks: the manager may not answer meanwhile. */
static DWORD WINAPI watchProcessList(LPVOID unused) {
    (void)unused;
    do {
        EnterCriticalSection(&seen.lock);
        if (seen.process == NULL) findProcess();
        LeaveCriticalSection(&seen.lock);
        SetEvent(seen.listing);
        Sleep(0);
    } while (InterlockedCompareExchange(&seen.starting, 0, 0));
    return 0;
}

/* Asks until the service has left pendingState, for at most timeoutMs. */
static DWORD waitWhile(SC_HANDLE service, DWORD pendingState, DWORD timeoutMs) {
    DWORD begin = GetTickCount(), state;
    while ((state = observe(service)) == pendingState && GetTickCount() - begin < timeoutMs)
        Sleep(10);
    return state;
}

static SC_HANDLE createService(SC_HANDLE manager, const char *name, const char *program) {
    char imagePath[MAX_PATH + 3];
    snprintf(imagePath, sizeof imagePath, "\"%s\"", program);
    SC_HANDLE leftover = OpenServiceA(manager, name, DELETE);
    if (leftover != NULL) { /* from a run that did not get to delete it */
        DeleteService(leftover);
        CloseServiceHandle(leftover);
    }
    return CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, imagePath, NULL, NULL, NULL,
                          NULL, NULL);
}

static void start(SC_HANDLE manager, SC_HANDLE service, const char *name) {
    SC_HANDLE watched = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
    seen.watching = CreateEventA(NULL, TRUE, FALSE, NULL);
    seen.listing = CreateEventA(NULL, TRUE, FALSE, NULL);
    InterlockedExchange(&seen.starting, 1);
    HANDLE watcher = CreateThread(NULL, 0, watchWhileStarting, watched, 0, NULL);
    HANDLE listWatcher = CreateThread(NULL, 0, watchProcessList, NULL, 0, NULL);
    /* The watchers go first on a busy machine: the process they look for
     * may live for milliseconds. */
    HANDLE watchers[] = {watcher, listWatcher};
    for (int i = 0; i < 2; ++i)
        if (watchers[i] != NULL) SetThreadPriority(watchers[i], THREAD_PRIORITY_HIGHEST);
    if (watcher != NULL) WaitForSingleObject(seen.watching, WATCH_MS);
    if (listWatcher != NULL) WaitForSingleObject(seen.listing, WATCH_MS);
    BOOL started = StartServiceA(service, 0, NULL);
    DWORD error = GetLastError();
    InterlockedExchange(&seen.starting, 0);
    /* Each ends after one more look. */
    for (int i = 0; i < 2; ++i) {
        if (watchers[i] == NULL) continue;
        WaitForSingleObject(watchers[i], INFINITE);
        CloseHandle(watchers[i]);
    }
    CloseHandle(seen.watching);
    CloseHandle(seen.listing);
    CloseServiceHandle(watched);
    if (started)
        printf("start ok\n");
    else
        printf("start error %lu\n", error);
    waitWhile(service, SERVICE_START_PENDING, START_MS);
}

static void stop(SC_HANDLE service) {
    if (observe(service) != SERVICE_RUNNING) {
        printf("stop not-running\n");
        return;
    }
    SERVICE_STATUS status;
    if (ControlService(service, SERVICE_CONTROL_STOP, &status))
        printf("stop ok\n");
    else
        printf("stop error %lu\n", GetLastError());
    if (waitWhile(service, SERVICE_RUNNING, STOP_MS) == SERVICE_STOP_PENDING)
        waitWhile(service, SERVICE_STOP_PENDING, STOP_MS);
}

static void reportService(void) {
    printf("states");
    for (int i = 0; i < seen.stateCount; ++i)
        printf("%s%s", i == 0 ? " " : ",", serviceStateName(seen.states[i]));
    printf("\ncontrols-accepted 0x%lx\nwin32-exit-code %lu\nservice-exit-code %lu\n",
           seen.controlsAcceptedWhileRunning, seen.last.dwWin32ExitCode,
           seen.last.dwServiceSpecificExitCode);
}

static void reportLauncher(void) {
    printf("process %lu\n", seen.processId);
    BOOL wow64 = FALSE;
    if (seen.process != NULL)
        printf("wow64 %d\n", IsWow64Process(seen.process, &wow64) ? (wow64 ? 1 : 0) : -1);
    DWORD status = 0;
    if (seen.process == NULL) {
        printf("launcher-exit-status unseen\n");
    } else if (WaitForSingleObject(seen.process, EXIT_MS) != WAIT_OBJECT_0) {
        printf("launcher-exit-status running\n");
        TerminateProcess(seen.process, 1);
    } else if (GetExitCodeProcess(seen.process, &status)) {
        printf("launcher-exit-status 0x%08lX\n", status);
    } else {
        printf("launcher-exit-status error %lu\n", GetLastError());
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("usage: service_control NAME PROGRAM\n", stderr);
        return 2;
    }
    const char *name = argv[1], *program = argv[2];
    seen.program = program;
    InitializeCriticalSection(&seen.lock);
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager == NULL) {
        printf("harness error: OpenSCManager (system error %lu)\n", GetLastError());
        return 2;
    }
    SC_HANDLE service = createService(manager, name, program);
    if (service == NULL) {
        printf("harness error: CreateService (system error %lu)\n", GetLastError());
        CloseServiceHandle(manager);
        return 2;
    }

    start(manager, service, name);
    stop(service);
    reportService();
    reportLauncher();

    /* Deleted even when it would not stop: the manager removes it once it has. */
    if (DeleteService(service))
        printf("deleted ok\n");
    else
        printf("deleted error %lu\n", GetLastError());
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
}
