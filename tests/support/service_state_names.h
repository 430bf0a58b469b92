/* The names of the service states (SERVICE_STOPPED = 1 to SERVICE_PAUSED = 7)
 * as the Windows-side test programs print them; "?" for any other value. */
#ifndef CORVANTIS_TESTS_SERVICE_STATE_NAMES_H
#define CORVANTIS_TESTS_SERVICE_STATE_NAMES_H

#include <windows.h>

static inline const char *serviceStateName(DWORD state) {
    static const char *const names[] = {
        "?", "STOPPED", "START_PENDING", "STOP_PENDING",
        "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return names[state < sizeof names / sizeof names[0] ? state : 0];
}

#endif
