/* Prints what Windows itself reads from a built corvantis.exe, loaded as a
 * data file (so that either architecture's build can be read): the event
 * texts rendered with sample insertion strings, the version resource, and
 * the manifest. Given a message identifier, it prints only that message,
 * rendered with the insertion strings that follow, as Event Viewer renders
 * an event from the program's message table (the demo shows a failed start
 * so).
 *
 *   describe_resources PROGRAM
 *   describe_resources PROGRAM IDENTIFIER [INSERTION]... */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static void printMessage(HMODULE program, DWORD identifier, const char *first, const char *second) {
    const char *insertions[] = {first, second};
    char text[2048] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  program, identifier, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                  text, sizeof text, (va_list *)insertions);
    if (length == 0)
        printf("message 0x%08lX missing (system error %lu)\n", identifier, GetLastError());
    else
        printf("message 0x%08lX [%s]\n", identifier, text);
}

static void printVersion(const char *path) {
    static char data[16384];
    DWORD size = GetFileVersionInfoSizeA(path, NULL);
    if (size == 0 || size > sizeof data || !GetFileVersionInfoA(path, 0, sizeof data, data)) {
        printf("version missing\n");
        return;
    }
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    if (VerQueryValueA(data, "\\", (void **)&fixed, &length))
        printf("version numbers %lu.%lu.%lu.%lu %lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16,
               fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16,
               fixed->dwFileVersionLS & 0xFFFF, fixed->dwProductVersionMS >> 16,
               fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
               fixed->dwProductVersionLS & 0xFFFF);
    const char *names[] = {"FileDescription", "FileVersion", "InternalName", "OriginalFilename",
                           "ProductName", "ProductVersion"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        char query[128];
        char *value = NULL;
        snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", names[i]);
        if (VerQueryValueA(data, query, (void **)&value, &length))
            printf("version %s [%s]\n", names[i], value);
    }
}

static void printManifest(HMODULE program) {
    HRSRC found = FindResourceA(program, MAKEINTRESOURCEA(1), (LPCSTR)RT_MANIFEST);
    HGLOBAL loaded = found ? LoadResource(program, found) : NULL;
    const char *text = loaded ? (const char *)LockResource(loaded) : NULL;
    if (text == NULL) {
        printf("manifest missing\n");
        return;
    }
    printf("manifest [%.*s]\n", (int)SizeofResource(program, found), text);
}

/* The message alone, with up to eight insertion strings. */
static int renderMessage(HMODULE program, const char *identifier, int count, char **insertions) {
    const char *arguments[8] = {0};
    for (int i = 0; i < count && i < 8; ++i) arguments[i] = insertions[i];
    char text[2048] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  program, (DWORD)strtoul(identifier, NULL, 0),
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text,
                                  (va_list *)arguments);
    if (length == 0) {
        printf("(no message %s in the program: system error %lu)\n", identifier, GetLastError());
        return 1;
    }
    printf("%s\n", text);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs("usage: describe_resources PROGRAM [IDENTIFIER [INSERTION]...]\n", stderr);
        return 2;
    }
    HMODULE program = LoadLibraryExA(argv[1], NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (program == NULL) {
        printf("cannot open %s (system error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    if (argc > 2) return renderMessage(program, argv[2], argc - 3, argv + 3);
    printMessage(program, 0x00000001, NULL, NULL);
    printMessage(program, 0xC00002A8, "runCorvCommandLine", "corval.dll");
    printMessage(program, 0xC00002A9, "corval.dll", NULL);
    printMessage(program, 0xC00002AA, "-7", "5");
    printVersion(argv[1]);
    printManifest(program);
    return 0;
}
