/* A launcher library that only shows what it is given. A real corval.dll
 * runs the application here and returns when the application is done. */
#include <stdio.h>

#include "corval.h"

int CORVAL_CALL runCorvService(int argc, char **argv) {
    printf("corval.dll: service started by %s (argc %d), stopping again.\n", argv[0], argc);
    return 0;
}

int CORVAL_CALL runCorvCommandLine(int argc, char **argv) {
    printf("corval.dll: command line with %d argument(s):\n", argc - 1);
    for (int i = 1; i < argc; ++i) printf("  argv[%d] = [%s]\n", i, argv[i]);
    return 0;
}
