/* A sample corval.dll. In service mode it is a complete own-process Windows
 * service whose work is only to wait for the request to stop; a real library
 * runs the application there. In command-line mode it shows its arguments. */
#include <stdio.h>
#include <windows.h>

#include "corval.h"

static SERVICE_STATUS_HANDLE statusHandle;
static SERVICE_STATUS status = {.dwServiceType = SERVICE_WIN32_OWN_PROCESS};
static HANDLE stopRequested;

/* Tells the service control manager the service's state; only a running
 * service accepts STOP and SHUTDOWN. */
static void reportState(DWORD state, DWORD win32ExitCode, DWORD waitHintMs) {
    status.dwCurrentState = state;
    status.dwWin32ExitCode = win32ExitCode;
    status.dwWaitHint = waitHintMs;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwCheckPoint =
        state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : status.dwCheckPoint + 1;
    SetServiceStatus(statusHandle, &status);
}

/* Runs on the dispatcher's thread: it must answer quickly, so it only
 * passes the request on to the service's own thread. */
static DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData,
                                  LPVOID context) {
    (void)eventType, (void)eventData, (void)context;
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        reportState(SERVICE_STOP_PENDING, NO_ERROR, 5000);
        SetEvent(stopRequested);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

static void WINAPI serviceMain(DWORD argc, LPSTR *argv) {
    (void)argc;
    statusHandle = RegisterServiceCtrlHandlerExA(argv[0], controlHandler, NULL);
    if (statusHandle == NULL) return;
    reportState(SERVICE_START_PENDING, NO_ERROR, 3000);
    stopRequested = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (stopRequested == NULL) {
        reportState(SERVICE_STOPPED, GetLastError(), 0);
        return;
    }
    reportState(SERVICE_RUNNING, NO_ERROR, 0);

    WaitForSingleObject(stopRequested, INFINITE); /* the application's work */

    CloseHandle(stopRequested);
    reportState(SERVICE_STOPPED, NO_ERROR, 0);
}

/* Connects to the service control manager and returns when the service has
 * stopped, so that the launcher ends with status 0. */
int CORVAL_CALL runCorvService(int argc, char **argv) {
    (void)argc, (void)argv;
    SERVICE_TABLE_ENTRYA services[] = {{"", serviceMain}, {NULL, NULL}};
    if (StartServiceCtrlDispatcherA(services)) return 0;
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        char program[MAX_PATH] = "corvantis.exe";
        GetModuleFileNameA(NULL, program, sizeof program);
        printf("corval.dll: this sample runs as a Windows service; install it with the sample "
               "package, or: sc create CorvantisSample binPath= \"\\\"%s\\\"\"\n",
               program);
    }
    return 0;
}

int CORVAL_CALL runCorvCommandLine(int argc, char **argv) {
    printf("corval.dll: command line with %d argument(s):\n", argc - 1);
    for (int i = 1; i < argc; ++i) printf("  argv[%d] = [%s]\n", i, argv[i]);
    return 0;
}
