/* Reads, in one process, what an installation left in the registry and the
 * service control manager: one Windows program start instead of one reg or
 * sc start per question, which counts where each start takes seconds.
 *
 *   installation_state [--service NAME]... KEY...
 *
 * For each KEY (under HKLM\ or HKEY_LOCAL_MACHINE\) it prints what
 * "reg query KEY /s" prints: the key's full name on a line of its own, then
 * "    NAME    TYPE    DATA" for each value ((Default) for the unnamed one),
 * then each subkey the same way; nothing for a key that does not exist. For
 * each service it prints "service NAME STATE WIN32_EXIT_CODE", STATE as
 * "sc query" names it, or "service NAME absent". Exits 0, or 2 when it could
 * not read something that exists. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "service_state_names.h"

enum { NAME_CAPACITY = 16384, DATA_CAPACITY = 65536 };

static char path[NAME_CAPACITY];
static char valueName[NAME_CAPACITY];
static BYTE data[DATA_CAPACITY + 2];

static const char *typeName(DWORD type) {
    switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_DWORD: return "REG_DWORD";
    case REG_QWORD: return "REG_QWORD";
    case REG_BINARY: return "REG_BINARY";
    default: return "REG_NONE";
    }
}

static void printData(DWORD type, DWORD size) {
    data[size] = data[size + 1] = 0;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        fputs((const char *)data, stdout);
    } else if (type == REG_MULTI_SZ) { /* as reg.exe shows it: the strings joined by \0 */
        for (const char *s = (const char *)data; *s != '\0'; s += strlen(s) + 1)
            printf("%s%s", s == (const char *)data ? "" : "\\0", s);
    } else if (type == REG_DWORD && size == 4) {
        printf("0x%lx", *(DWORD *)data);
    } else if (type == REG_QWORD && size == 8) {
        printf("0x%llx", *(unsigned long long *)data);
    } else {
        for (DWORD i = 0; i < size; ++i) printf("%02X", data[i]);
    }
}

/* Prints the key named by path (its first length characters) and its
 * subkeys; false when it could not read one. */
static int printKey(HKEY parent, size_t length) {
    HKEY key;
    const char *subkey = path + length;
    while (*subkey == '\\') ++subkey;
    LONG status = RegOpenKeyExA(parent, subkey, 0, KEY_READ, &key);
    if (status == ERROR_FILE_NOT_FOUND) return 1;
    if (status != ERROR_SUCCESS) return 0;
    printf("\n%s\n", path);
    int ok = 1;
    for (DWORD index = 0;; ++index) {
        DWORD nameSize = NAME_CAPACITY, dataSize = DATA_CAPACITY, type = 0;
        status = RegEnumValueA(key, index, valueName, &nameSize, NULL, &type, data, &dataSize);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) {
            ok = 0;
            break;
        }
        printf("    %s    %s    ", nameSize == 0 ? "(Default)" : valueName, typeName(type));
        printData(type, dataSize);
        fputs("\n", stdout);
    }
    size_t end = strlen(path);
    for (DWORD index = 0; ok; ++index) {
        DWORD nameSize = NAME_CAPACITY;
        status = RegEnumKeyExA(key, index, valueName, &nameSize, NULL, NULL, NULL, NULL);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || end + 1 + nameSize >= NAME_CAPACITY) {
            ok = 0;
            break;
        }
        path[end] = '\\';
        memcpy(path + end + 1, valueName, nameSize + 1);
        ok = printKey(key, end);
        path[end] = '\0';
    }
    RegCloseKey(key);
    return ok;
}

static int printService(SC_HANDLE manager, const char *name) {
    SC_HANDLE service = manager == NULL ? NULL : OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
    if (service == NULL) {
        if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return 0;
        printf("service %s absent\n", name);
        return 1;
    }
    SERVICE_STATUS status;
    int ok = QueryServiceStatus(service, &status);
    if (ok)
        printf("service %s %s %lu\n", name,
               serviceStateName(status.dwCurrentState),
               status.dwWin32ExitCode);
    CloseServiceHandle(service);
    return ok;
}

int main(int argc, char **argv) {
    int ok = 1;
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
            ok = printService(manager, argv[++i]) && ok;
            continue;
        }
        const char *subkey = strchr(argv[i], '\\');
        if (subkey == NULL || strlen(argv[i]) >= NAME_CAPACITY) {
            ok = 0;
            continue;
        }
        snprintf(path, sizeof path, "HKEY_LOCAL_MACHINE%s", subkey);
        ok = printKey(HKEY_LOCAL_MACHINE, strlen("HKEY_LOCAL_MACHINE")) && ok;
    }
    if (manager != NULL) CloseServiceHandle(manager);
    return ok ? 0 : 2;
}
