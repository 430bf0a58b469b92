// The report of a launch that could not hand over to the launcher library:
// one error event in the event log and the same sentence on standard error.
#pragma once

#include "launcher_library.h"

// Event identifiers and the category, from the message file that also holds
// the texts Event Viewer shows (launcher_events.mc).
#include "launcher_events.h"

constexpr char EVENT_SOURCE_NAME[] = "Corvantis Application Launcher";

// The full event identifier: severity error in the top two bits, no customer
// bit, facility 0, the event code in the low 16 bits.
constexpr unsigned long eventIdentifier(unsigned short eventCode) {
    return (eventCode & 0xFFFFul) | 0xC0000000ul;
}

// Event codes, as an event viewer shows them.
constexpr unsigned short EVENT_ENTRYPOINT_NOT_FOUND = MSG_ENTRYPOINT_NOT_FOUND & 0xFFFF;
constexpr unsigned short EVENT_LIBRARY_NOT_LOADED = MSG_LIBRARY_NOT_LOADED & 0xFFFF;
constexpr unsigned short EVENT_UNEXPECTED_ERROR = MSG_UNEXPECTED_ERROR & 0xFFFF;
static_assert(eventIdentifier(EVENT_ENTRYPOINT_NOT_FOUND) == MSG_ENTRYPOINT_NOT_FOUND &&
                  eventIdentifier(EVENT_LIBRARY_NOT_LOADED) == MSG_LIBRARY_NOT_LOADED &&
                  eventIdentifier(EVENT_UNEXPECTED_ERROR) == MSG_UNEXPECTED_ERROR,
              "the message file's identifiers must be error events of facility 0");

constexpr unsigned short EVENT_TYPE_ERROR = 1;
constexpr unsigned short EVENT_CATEGORY_LAUNCH = CATEGORY_LAUNCH;

constexpr int INSERTION_SLOT_COUNT = 10;
constexpr int INSERTION_SLOT_SIZE = 1024;
constexpr int CONSOLE_MESSAGE_SIZE = 1024;

// Everything one report says, in fixed storage. Each slot and the message
// hold at most SIZE - 1 characters and always end in a null.
struct FailureReport {
    unsigned short eventCode;
    char insertionSlots[INSERTION_SLOT_COUNT][INSERTION_SLOT_SIZE];
    int insertionCount;
    const char* insertionStrings[INSERTION_SLOT_COUNT];  // the first insertionCount slots
    char consoleMessage[CONSOLE_MESSAGE_SIZE];
};

// Fills report for a failed launch; returns false, leaving report alone, for
// LAUNCH_OK. entryName is read only for LAUNCH_ENTRYPOINT_NOT_FOUND; any code
// other than the binding failures reads the thread's last system error.
bool composeFailureReport(LaunchResult code, const char* entryName, FailureReport& report);

// Writes the event and then the sentence on standard error. Writes nothing at
// all when the event source cannot be registered; a failed event write does
// not hold back the sentence. Reports nothing for LAUNCH_OK.
void reportLaunchFailure(LaunchResult code, const char* entryName);
