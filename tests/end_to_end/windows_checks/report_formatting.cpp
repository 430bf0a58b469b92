// Composes reports with the Windows build's own C runtime, whose formatting
// functions differ from the host's in what they do with a text that does not
// fit: every slot and the message must still end inside their buffers.
#include <stdio.h>
#include <string.h>

#include "failure_report.h"

namespace {

char longName[5000];
FailureReport report;

int check(bool ok, const char* what) {
    if (!ok) printf("FAIL %s\n", what);
    return ok ? 0 : 1;
}

}  // namespace

int main() {
    memset(longName, 'n', sizeof longName - 1);
    memset(&report, 0x5A, sizeof report);
    composeFailureReport(LAUNCH_ENTRYPOINT_NOT_FOUND, longName, report);

    int failures = 0;
    failures += check(report.insertionCount == 2, "two insertion strings");
    failures += check(strnlen(report.insertionSlots[0], INSERTION_SLOT_SIZE) == INSERTION_SLOT_SIZE - 1,
                      "the entry-point name is cut to 1023 characters and terminated");
    failures += check(strcmp(report.insertionSlots[1], "corval.dll") == 0,
                      "the next slot is untouched by the long one");
    failures += check(strnlen(report.consoleMessage, CONSOLE_MESSAGE_SIZE) == CONSOLE_MESSAGE_SIZE - 1,
                      "the message is cut to 1023 characters and terminated");
    failures += check(strncmp(report.consoleMessage, "The required entrypoint [nnn", 28) == 0,
                      "the message starts as the sentence does");
    if (failures == 0) printf("ok: long texts are cut short and terminated\n");
    return failures;
}
