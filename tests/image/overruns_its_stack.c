/* Overruns a buffer on its own stack, in a frame guarded as the launcher's
 * frames are (-fstack-protector-strong, with the launcher's guard and its
 * failure path), when given an argument; returns normally without one. */
#include <stdio.h>
#include <string.h>

__attribute__((noinline)) static void copyInto8Bytes(const char *text) {
    char buffer[8];
    strcpy(buffer, text);
    printf("copied %s\n", buffer);
    fflush(stdout);
}

int main(int argc, char **argv) {
    copyInto8Bytes(argc > 1 ? argv[1] : "short");
    printf("returned\n");
    return 0;
}
