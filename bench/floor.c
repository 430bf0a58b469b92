/* The least program that does the launcher's successful job: load corval.dll
 * and call the entry point of the mode with the program's own arguments. It
 * is the floor the benchmark compares corvantis.exe against, so it does
 * nothing else: no search-path care, no report of a failure. */
#include <windows.h>

#include "corval.h"

int main(int argc, char **argv) {
    HMODULE library = LoadLibraryA("corval.dll");
    if (library == NULL) return -1;
    /* FARPROC is a placeholder type; going through void (*)(void) says so. */
    CorvalEntryPoint entry = (CorvalEntryPoint)(void (*)(void))GetProcAddress(
        library, argc == 1 ? "runCorvService" : "runCorvCommandLine");
    if (entry == NULL) return -2;
    entry(argc, argv);
    return 0;
}
