/* Prints what Windows itself reads from a built corvantis.exe, loaded as a
 * data file (so that either architecture's build can be read): the event
 * texts rendered with sample insertion strings, the version resource, and
 * the manifest.
 *
 *   describe_resources PROGRAM */
#include <stdio.h>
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

int main(int argc, char **argv) {
    if (argc != 2) {
        fputs("usage: describe_resources PROGRAM\n", stderr);
        return 2;
    }
    HMODULE program = LoadLibraryExA(argv[1], NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (program == NULL) {
        printf("cannot open %s (system error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    printMessage(program, 0x00000001, NULL, NULL);
    printMessage(program, 0xC00002A8, "runCorvCommandLine", "corval.dll");
    printMessage(program, 0xC00002A9, "corval.dll", NULL);
    printMessage(program, 0xC00002AA, "-7", "5");
    printVersion(argv[1]);
    printManifest(program);
    return 0;
}
