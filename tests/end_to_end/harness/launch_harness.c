/* Starts one program the way an operator's machine would, and reports what a
 * Windows parent sees of it.
 *
 *   launch_harness PROGRAM WORKING_DIR COMMAND_LINE_FILE STDOUT_FILE STDERR_FILE
 *
 * COMMAND_LINE_FILE holds the exact command line, byte for byte (an empty file
 * for an entirely empty one; a file, because the longest command line to test
 * would not fit on the harness's own). The child's standard output and error go to the two
 * files; STDERR_FILE "none" starts it without a standard-error handle. Prints
 * "exit status 0x%08lX" with the full 32-bit status. Exits 0 once the child
 * has been started and waited for, 2 when it could not be, 3 on a timeout. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

enum { COMMAND_LINE_CAPACITY = 32768, TIMEOUT_MS = 60000 };

static char commandLine[COMMAND_LINE_CAPACITY];

static int readCommandLine(const char *path) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) return 0;
    size_t length = fread(commandLine, 1, sizeof commandLine - 1, file);
    int complete = feof(file) && !ferror(file);
    fclose(file);
    commandLine[length] = '\0';
    return complete;
}

static HANDLE openInheritable(const char *path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

static int fail(const char *what) {
    printf("harness error: %s (system error %lu)\n", what, GetLastError());
    return 2;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fputs("usage: launch_harness PROGRAM WORKING_DIR COMMAND_LINE_FILE STDOUT_FILE "
              "STDERR_FILE|none\n",
              stderr);
        return 2;
    }
    const char *program = argv[1], *workingDir = argv[2], *stdoutFile = argv[4],
               *stderrFile = argv[5];
    if (!readCommandLine(argv[3])) return fail("cannot read the command line");

    /* No error boxes for the child (the mode is inherited): a test must not
     * wait for a click. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);

    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = openInheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    startup.hStdOutput = openInheritable(stdoutFile, GENERIC_WRITE, CREATE_ALWAYS);
    startup.hStdError = strcmp(stderrFile, "none") == 0
                            ? NULL
                            : openInheritable(stderrFile, GENERIC_WRITE, CREATE_ALWAYS);
    if (startup.hStdInput == INVALID_HANDLE_VALUE || startup.hStdOutput == INVALID_HANDLE_VALUE ||
        startup.hStdError == INVALID_HANDLE_VALUE)
        return fail("cannot open the standard handles");

    PROCESS_INFORMATION process;
    if (!CreateProcessA(program, commandLine, NULL, NULL, TRUE, 0, NULL, workingDir, &startup,
                        &process))
        return fail("cannot start the program");

    if (WaitForSingleObject(process.hProcess, TIMEOUT_MS) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        printf("harness error: the program did not end within %d ms\n", TIMEOUT_MS);
        return 3;
    }
    DWORD status = 0;
    if (!GetExitCodeProcess(process.hProcess, &status)) return fail("no exit status");
    printf("exit status 0x%08lX\n", status);
    return 0;
}
