/* Starts programs the way an operator's machine would, one case after the
 * other, and reports what a Windows parent sees of each.
 *
 *   launch_harness CASES_FILE [CASE_TIMEOUT_MS]
 *
 * CASES_FILE has a line per case, its fields separated by tabs:
 *   PROGRAM WORKING_DIR COMMAND_LINE_FILE STDOUT_FILE STDERR_FILE [NAME=VALUE|NAME+=VALUE]...
 * PROGRAM and WORKING_DIR are in UTF-8, so that they can name any folder;
 * COMMAND_LINE_FILE holds the exact command line, byte for byte, in the ANSI
 * code page (an empty file for an entirely empty one; a file, because the
 * longest command line to test would not fit on the harness's own). The program's standard output and error
 * go to the two files; STDERR_FILE "none" starts it without a standard-error
 * handle. NAME=VALUE sets a variable of its environment, NAME+=VALUE appends
 * ";VALUE" to one (a folder to PATH); each case starts from the harness's own
 * environment. The error mode is left as the harness's parent gave it: what
 * the program does about error boxes is its own business.
 *
 * Before each case the harness writes "launch_harness: case N" on its standard
 * error, where Wine also writes its trace of the programs it runs, so that
 * each case's part of the trace can be told apart. After it, it prints
 * "case N exit status 0x%08lX" with the full 32-bit status, or "case N harness
 * error: ..."; a case still running after CASE_TIMEOUT_MS (60000 unless
 * given) is ended and said so. Each started case also gets "case N wow64 1"
 * when the program runs under WOW64 (a 32-bit program on 64-bit Windows), "0"
 * when not, "-1" when IsWow64Process failed. A start that Wine refused with
 * ERROR_INTERNAL_ERROR is tried once more, after the line "case N retried:
 * ...". Exits 0 when every case was started and waited for, 2 when one could
 * not be, 3 when one did not end in time. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

enum {
    CASES_CAPACITY = 1 << 20,
    COMMAND_LINE_CAPACITY = 32768,
    VALUE_CAPACITY = 32767,
    MAX_FIELDS = 16,
    DEFAULT_TIMEOUT_MS = 60000
};

static DWORD timeoutMs = DEFAULT_TIMEOUT_MS;

static char cases[CASES_CAPACITY];
static char commandLine[COMMAND_LINE_CAPACITY];
static wchar_t wideCommandLine[COMMAND_LINE_CAPACITY];
static wchar_t wideProgram[MAX_PATH * 4], wideWorkingDir[MAX_PATH * 4];
static char savedValues[MAX_FIELDS][VALUE_CAPACITY];
static char newValue[VALUE_CAPACITY];

/* Reads a whole file into buffer and ends it with a null; false when it does not fit. */
static int readFile(const char *path, char *buffer, size_t capacity) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) return 0;
    size_t length = fread(buffer, 1, capacity - 1, file);
    int complete = feof(file) && !ferror(file);
    fclose(file);
    buffer[length] = '\0';
    return complete;
}

static HANDLE openInheritable(const char *path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

static void closeHandle(HANDLE handle) {
    if (handle != NULL && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

static int caseError(int number, const char *what) {
    printf("case %d harness error: %s (system error %lu)\n", number, what, GetLastError());
    return 2;
}

/* Applies the case's environment settings, fields[5] onwards; returns how
 * many it applied. The values they replace are kept in savedValues, "" for
 * an unset variable. */
static int setEnvironment(char **fields, int count) {
    int i = 5;
    for (; i < count; ++i) {
        char *equals = strchr(fields[i], '=');
        if (equals == NULL || equals == fields[i]) break;
        int append = equals[-1] == '+';
        equals[append ? -1 : 0] = '\0';
        const char *name = fields[i], *value = equals + 1;
        DWORD length = GetEnvironmentVariableA(name, savedValues[i], VALUE_CAPACITY);
        if (length >= VALUE_CAPACITY) break;
        if (length == 0) savedValues[i][0] = '\0';
        if (append && savedValues[i][0] != '\0') {
            if (snprintf(newValue, sizeof newValue, "%s;%s", savedValues[i], value) >=
                (int)sizeof newValue)
                break;
            value = newValue;
        }
        if (!SetEnvironmentVariableA(name, value)) break;
    }
    return i;
}

/* Puts back what setEnvironment replaced up to field end, last setting first. */
static void restoreEnvironment(char **fields, int end) {
    for (int i = end - 1; i >= 5; --i)
        SetEnvironmentVariableA(fields[i], savedValues[i][0] == '\0' ? NULL : savedValues[i]);
}

/* Runs one case; returns 0, 2 or 3 as the harness's exit status would be. */
static int runCase(int number, char **fields, int count) {
    const char *program = fields[0], *workingDir = fields[1], *stdoutFile = fields[3],
               *stderrFile = fields[4];
    if (!readFile(fields[2], commandLine, sizeof commandLine))
        return caseError(number, "cannot read the command line");
    /* As CreateProcessA would take them, but for the program's folders. */
    if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, program, -1, wideProgram,
                             sizeof wideProgram / sizeof *wideProgram) ||
        !MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, workingDir, -1, wideWorkingDir,
                             sizeof wideWorkingDir / sizeof *wideWorkingDir) ||
        !MultiByteToWideChar(CP_ACP, 0, commandLine, -1, wideCommandLine, COMMAND_LINE_CAPACITY))
        return caseError(number, "cannot convert the program, its folder or its command line");

    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = openInheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    startup.hStdOutput = openInheritable(stdoutFile, GENERIC_WRITE, CREATE_ALWAYS);
    startup.hStdError = strcmp(stderrFile, "none") == 0
                            ? NULL
                            : openInheritable(stderrFile, GENERIC_WRITE, CREATE_ALWAYS);
    int result = 0, applied = 5;
    PROCESS_INFORMATION process;
    if (startup.hStdInput == INVALID_HANDLE_VALUE || startup.hStdOutput == INVALID_HANDLE_VALUE ||
        startup.hStdError == INVALID_HANDLE_VALUE) {
        result = caseError(number, "cannot open the standard handles");
    } else if ((applied = setEnvironment(fields, count)) < count) {
        result = caseError(number, "cannot set the environment");
    } else {
        fprintf(stderr, "launch_harness: case %d\n", number);
        fflush(stderr);
        BOOL started = CreateProcessW(wideProgram, wideCommandLine, NULL, NULL, TRUE, 0, NULL,
                                      wideWorkingDir, &startup, &process);
        /* Now and then Wine cannot start a process at all on a busy machine
         * ("failed to map the shared user data", ERROR_INTERNAL_ERROR): that
         * error alone earns one more try, said on standard output. */
        if (!started && GetLastError() == ERROR_INTERNAL_ERROR) {
            printf("case %d retried: CreateProcessW failed with ERROR_INTERNAL_ERROR (%ld)\n",
                   number, ERROR_INTERNAL_ERROR);
            fflush(stdout);
            Sleep(200);
            started = CreateProcessW(wideProgram, wideCommandLine, NULL, NULL, TRUE, 0, NULL,
                                     wideWorkingDir, &startup, &process);
        }
        if (!started) result = caseError(number, "cannot start the program");
    }
    restoreEnvironment(fields, applied);
    closeHandle(startup.hStdInput);
    closeHandle(startup.hStdOutput);
    closeHandle(startup.hStdError);
    if (result != 0) return result;

    BOOL wow64 = FALSE;
    printf("case %d wow64 %d\n", number,
           IsWow64Process(process.hProcess, &wow64) ? (wow64 ? 1 : 0) : -1);
    DWORD status = 0;
    if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        printf("case %d harness error: the program did not end within %lu ms\n", number,
               timeoutMs);
        result = 3;
    } else if (!GetExitCodeProcess(process.hProcess, &status)) {
        result = caseError(number, "no exit status");
    } else {
        printf("case %d exit status 0x%08lX\n", number, status);
    }
    fflush(stdout);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fputs("usage: launch_harness CASES_FILE [CASE_TIMEOUT_MS]\n", stderr);
        return 2;
    }
    if (argc == 3) timeoutMs = strtoul(argv[2], NULL, 10);
    if (!readFile(argv[1], cases, sizeof cases)) {
        printf("harness error: cannot read %s\n", argv[1]);
        return 2;
    }
    int worst = 0, number = 0;
    for (char *line = strtok(cases, "\r\n"); line != NULL; line = strtok(NULL, "\r\n")) {
        char *fields[MAX_FIELDS];
        int count = 0;
        for (char *field = line; field != NULL && count < MAX_FIELDS; ++count) {
            fields[count] = field;
            field = strchr(field, '\t');
            if (field != NULL) *field++ = '\0';
        }
        ++number;
        int result = count < 5 ? caseError(number, "fewer than five fields")
                               : runCase(number, fields, count);
        if (result > worst) worst = result;
    }
    return worst;
}
