/* Measures the start of two programs that do the same job.
 *
 *   bench-driver <pairs> <warm-up pairs> <program A> <program B>
 *
 * Timing: starts A and B in turn, without arguments, <warm-up pairs> times
 * unmeasured and then <pairs> times, each pair in the other order from the
 * last, and times each run from CreateProcess to the end of the process. It
 * runs inside Windows (or Wine), so no outer program's start is in the
 * figures. Memory: then starts each a few times with "--peak-working-set",
 * which the benchmark's corval.dll answers with the peak working set of the
 * process when its entry point is called.
 *
 * Writes one "pair" line per timed pair (microseconds) and then "name value"
 * lines with the medians; exits non-zero if a program fails. Wine now and
 * then cannot start a process at all ("failed to map the shared user data");
 * such a pair is run again, and the count of failed starts is reported. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { MEMORY_RUNS = 5, MOST_FAILED_STARTS = 20 };

/* What runOnce returns instead of a time. */
#define RUN_NOT_STARTED (-1.0)
#define RUN_FAILED (-2.0)

static LARGE_INTEGER frequency;
static HANDLE nul;

/* Runs path with arguments (which start with a space, or are empty) and the
 * given standard output; NUL is its standard input and error. Returns the
 * time from start to end in microseconds; RUN_NOT_STARTED if the process could
 * not be created, RUN_FAILED if it did not exit with 0. */
static double runOnce(const char *path, const char *arguments, HANDLE output) {
    char commandLine[2 * MAX_PATH];
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    LARGE_INTEGER start, end;
    DWORD exitCode = 1;

    snprintf(commandLine, sizeof commandLine, "\"%s\"%s", path, arguments);
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdError = nul;
    startup.hStdOutput = output;

    QueryPerformanceCounter(&start);
    if (!CreateProcessA(path, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "cannot start %s: error %lu\n", path, GetLastError());
        return RUN_NOT_STARTED;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    QueryPerformanceCounter(&end);
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (exitCode != 0) {
        fprintf(stderr, "%s exited with %lu\n", path, exitCode);
        return RUN_FAILED;
    }
    return (double)(end.QuadPart - start.QuadPart) * 1e6 / (double)frequency.QuadPart;
}

/* The peak working set that path's corval.dll reports, in bytes; or
 * RUN_NOT_STARTED or RUN_FAILED as runOnce says. */
static double peakWorkingSet(const char *path) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    HANDLE readEnd, writeEnd;
    char text[64];
    DWORD length = 0, got;
    double outcome;

    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return RUN_FAILED;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    outcome = runOnce(path, " --peak-working-set", writeEnd);
    CloseHandle(writeEnd);
    while (length < sizeof text - 1 && ReadFile(readEnd, text + length, sizeof text - 1 - length, &got, NULL) &&
           got > 0)
        length += got;
    CloseHandle(readEnd);
    text[length] = '\0';
    if (outcome < 0) return outcome;
    return strtod(text, NULL) > 0 ? strtod(text, NULL) : RUN_FAILED;
}

static int compareDoubles(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Sorts values in place. */
static double median(double *values, int count) {
    qsort(values, (size_t)count, sizeof *values, compareDoubles);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char **argv) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    double *a, *b, *ratios, memory[2][MEMORY_RUNS];
    int pairs, warmUp, i, p, failedStarts = 0;

    if (argc != 5 || (pairs = atoi(argv[1])) < 1 || (warmUp = atoi(argv[2])) < 0) {
        fprintf(stderr, "usage: bench-driver <pairs> <warm-up pairs> <program A> <program B>\n");
        return 2;
    }
    QueryPerformanceFrequency(&frequency);
    nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                      OPEN_EXISTING, 0, NULL);
    a = calloc((size_t)pairs, sizeof *a);
    b = calloc((size_t)pairs, sizeof *b);
    ratios = calloc((size_t)pairs, sizeof *ratios);
    if (nul == INVALID_HANDLE_VALUE || a == NULL || b == NULL || ratios == NULL) {
        fprintf(stderr, "cannot set up\n");
        return 2;
    }

    for (i = -warmUp; i < pairs; ++i) {
        /* Even pairs start with A, odd ones with B: neither always goes first. */
        const int aFirst = (i + warmUp) % 2 == 0;
        double timeA, timeB;
        if (aFirst) {
            timeA = runOnce(argv[3], "", nul);
            timeB = timeA < 0 ? timeA : runOnce(argv[4], "", nul);
        } else {
            timeB = runOnce(argv[4], "", nul);
            timeA = timeB < 0 ? timeB : runOnce(argv[3], "", nul);
        }
        if (timeA == RUN_NOT_STARTED || timeB == RUN_NOT_STARTED) {
            if (++failedStarts > MOST_FAILED_STARTS) return 1;
            --i; /* the same pair again */
            continue;
        }
        if (timeA < 0 || timeB < 0) return 1;
        if (i < 0) continue;
        a[i] = timeA;
        b[i] = timeB;
        ratios[i] = timeA / timeB;
        printf("pair %d %s %.1f %.1f\n", i, aFirst ? "AB" : "BA", timeA, timeB);
    }

    for (i = 0; i < MEMORY_RUNS; ++i) {
        for (p = 0; p < 2; ++p) {
            memory[p][i] = peakWorkingSet(argv[3 + p]);
            if (memory[p][i] == RUN_NOT_STARTED && ++failedStarts <= MOST_FAILED_STARTS) {
                --p; /* the same program again */
                continue;
            }
            if (memory[p][i] < 0) {
                fprintf(stderr, "no peak working set from %s\n", argv[3 + p]);
                return 1;
            }
        }
    }

    printf("pairs %d\nwarm_up_pairs %d\nfailed_starts %d\n", pairs, warmUp, failedStarts);
    printf("a_median_us %.1f\n", median(a, pairs));
    printf("b_median_us %.1f\n", median(b, pairs));
    printf("ratio_median %.4f\n", median(ratios, pairs));
    printf("a_peak_working_set %.0f\n", median(memory[0], MEMORY_RUNS));
    printf("b_peak_working_set %.0f\n", median(memory[1], MEMORY_RUNS));
    return 0;
}
