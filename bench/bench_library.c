/* The corval.dll of the benchmark. The service entry point returns at once,
 * so that a timed run measures the start-up of the program that calls it and
 * nothing of an application. The command-line entry point, given the one
 * argument "--peak-working-set", writes the process's peak working set so
 * far on standard output: the memory the caller needed to hand over. (Wine
 * tells nothing of an ended process's memory, so it is read from inside.) */
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <string.h>

#include "corval.h"

int CORVAL_CALL runCorvService(int argc, char **argv) {
    (void)argc;
    (void)argv;
    return 0;
}

int CORVAL_CALL runCorvCommandLine(int argc, char **argv) {
    PROCESS_MEMORY_COUNTERS counters;
    if (argc != 2 || strcmp(argv[1], "--peak-working-set") != 0) return 0;
    memset(&counters, 0, sizeof counters);
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 1;
    printf("%lu\n", (unsigned long)counters.PeakWorkingSetSize);
    fflush(stdout);
    return 0;
}
