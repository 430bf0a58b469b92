/* Replaces the access list of a registry key under HKEY_LOCAL_MACHINE, so that
 * the registry itself refuses writes to it, as it refuses them to an operator
 * without administrator rights (under Wine everything runs as administrator).
 *
 *   set_key_access SUBKEY DACL
 *
 * DACL is in the string form of security descriptors, such as "D:P(A;;KR;;;WD)"
 * (everyone may read, nobody may write or delete). Exits 0 when the list was
 * set, 1 when the key does not exist, 2 on any other failure. */
#include <stdio.h>
#include <windows.h>
#include <sddl.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("usage: set_key_access SUBKEY DACL\n", stderr);
        return 2;
    }
    HKEY key;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, argv[1], 0, WRITE_DAC, &key);
    if (status == ERROR_FILE_NOT_FOUND) return 1;
    if (status != ERROR_SUCCESS) {
        printf("cannot open the key (system error %ld)\n", status);
        return 2;
    }
    PSECURITY_DESCRIPTOR descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(argv[2], SDDL_REVISION_1,
                                                              &descriptor, NULL)) {
        printf("cannot read the access list %s (system error %lu)\n", argv[2], GetLastError());
        return 2;
    }
    status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        printf("cannot set the access list (system error %ld)\n", status);
        return 2;
    }
    return 0;
}
