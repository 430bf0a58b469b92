/* The program's load configuration and the stack guard of its own code.
 *
 * The load configuration names the security cookie: a word that the loader
 * replaces with a random value at every start, before any of the program's
 * code runs, when it finds the default value below in it. The same word is
 * the guard that -fstack-protector-strong writes into each protected frame
 * and checks on return, so the guard is random without a call at start-up
 * (libssp would seed its own from ADVAPI32.dll, which a successful start
 * never loads). The linker points the image's load-configuration directory at
 * _load_config_used. */
#include <windows.h>

#include <stdint.h>

/* The value that Windows' loader expects in the file and replaces. */
#ifdef _WIN64
#define DEFAULT_SECURITY_COOKIE 0x00002B992DDFA232ull
#else
#define DEFAULT_SECURITY_COOKIE 0xBB40E64Eul
#endif

/* The names are the compiler's: GCC's protected frames read
 * __stack_chk_guard and call __stack_chk_fail when it was overwritten. */
uintptr_t __stack_chk_guard = DEFAULT_SECURITY_COOKIE;

/* Ends the process as Windows ends one whose cookie check failed: at once,
 * with STATUS_STACK_BUFFER_OVERRUN, running no handler of the program's own
 * (the stack can no longer be trusted). Where the system offers it, through
 * __fastfail, which also leaves the administrator a crash report. */
__attribute__((noreturn)) void __stack_chk_fail(void) {
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
        /* __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE) */
        __asm__ volatile("int $0x29" : : "c"(2) : "memory");
    }
    TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
    for (;;) {
    }
}

/* Only the size and the cookie are set; every other field stays zero. The
 * 32-bit program has no structured-exception handlers at all (its image says
 * NO_SEH), so its handler table stays empty, and there is no Control Flow
 * Guard table. */
#ifdef _WIN64
typedef IMAGE_LOAD_CONFIG_DIRECTORY64 LoadConfigDirectory;
#else
typedef IMAGE_LOAD_CONFIG_DIRECTORY32 LoadConfigDirectory;
#endif

const LoadConfigDirectory _load_config_used = {
    .Size = sizeof(LoadConfigDirectory),
    .SecurityCookie = (uintptr_t)&__stack_chk_guard,
};
