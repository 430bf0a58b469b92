#include "failure_report.h"

// Before windows.h: which printf family stdio.h binds is decided where it is
// first included, and windows.h brings in C++ library headers that switch
// MinGW to its own, larger C99 implementation instead of msvcrt's.
#include <stdio.h>
#if defined(__MINGW32__) && __USE_MINGW_ANSI_STDIO
#error "stdio.h must bind msvcrt's printf family"
#endif

#include <windows.h>

#include <stdarg.h>
#include <string.h>

#include "launcher_event_sentences.h"  // the event texts as printf formats

namespace {

// Cuts a longer text short rather than overrun; some C runtimes leave a cut
// text unterminated, so the last byte is set here.
void formatInto(char* buffer, size_t size, const char* format, va_list arguments) {
    vsnprintf(buffer, size, format, arguments);
    buffer[size - 1] = '\0';
}

__attribute__((format(printf, 2, 3))) void addInsertionString(FailureReport& report,
                                                               const char* format, ...) {
    char* slot = report.insertionSlots[report.insertionCount];
    va_list arguments;
    va_start(arguments, format);
    formatInto(slot, INSERTION_SLOT_SIZE, format, arguments);
    va_end(arguments);
    report.insertionStrings[report.insertionCount] = slot;
    ++report.insertionCount;
}

__attribute__((format(printf, 2, 3))) void setConsoleMessage(FailureReport& report,
                                                              const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    formatInto(report.consoleMessage, CONSOLE_MESSAGE_SIZE, format, arguments);
    va_end(arguments);
}

void deliverFailureReport(FailureReport& report) {
    HANDLE source = RegisterEventSourceA(nullptr, EVENT_SOURCE_NAME);
    if (source == nullptr) return;
    ReportEventA(source, EVENT_TYPE_ERROR, EVENT_CATEGORY_LAUNCH, eventIdentifier(report.eventCode),
                 nullptr, static_cast<WORD>(report.insertionCount), 0, report.insertionStrings,
                 nullptr);
    DeregisterEventSource(source);
    fprintf(stderr, "%s\n\n", report.consoleMessage);
}

}  // namespace

bool composeFailureReport(LaunchResult code, const char* entryName, FailureReport& report) {
    if (code == LAUNCH_OK) return false;
    memset(report.insertionSlots, 0, sizeof report.insertionSlots);
    memset(report.consoleMessage, 0, sizeof report.consoleMessage);
    report.insertionCount = 0;

    switch (code) {
        case LAUNCH_ENTRYPOINT_NOT_FOUND:
            report.eventCode = EVENT_ENTRYPOINT_NOT_FOUND;
            addInsertionString(report, "%s", entryName);
            addInsertionString(report, "%s", LAUNCHER_LIBRARY_FILE);
            setConsoleMessage(report, MSG_ENTRYPOINT_NOT_FOUND_FORMAT, entryName,
                              report.insertionSlots[1]);
            break;
        case LAUNCH_LIBRARY_NOT_LOADED:
            report.eventCode = EVENT_LIBRARY_NOT_LOADED;
            addInsertionString(report, "%s", LAUNCHER_LIBRARY_FILE);
            setConsoleMessage(report, MSG_LIBRARY_NOT_LOADED_FORMAT, report.insertionSlots[0]);
            break;
        default:
            report.eventCode = EVENT_UNEXPECTED_ERROR;
            addInsertionString(report, "%d", code);
            // Read after the code is formatted, before anything that could change it.
            addInsertionString(report, "%d", static_cast<int>(GetLastError()));
            setConsoleMessage(report, MSG_UNEXPECTED_ERROR_FORMAT, report.insertionSlots[0],
                              report.insertionSlots[1]);
            break;
    }
    return true;
}

void reportLaunchFailure(LaunchResult code, const char* entryName) {
    FailureReport report;
    if (composeFailureReport(code, entryName, report)) deliverFailureReport(report);
}
