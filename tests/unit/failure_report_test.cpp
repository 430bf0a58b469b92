// The failure report: what reaches the event log and standard error.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "failure_report.h"
#include "stand_in.h"

namespace {

const std::string ENTRYPOINT_SENTENCE =
    "The required entrypoint [runCorvCommandLine] could not be located in the Corvantis "
    "Application Launcher DLL [corval.dll].";
const std::string LIBRARY_SENTENCE =
    "The Corvantis Application Launcher DLL [corval.dll] could not be loaded. Ensure that this "
    "DLL is installed in a location that is included in the system PATH.";

const std::vector<std::string> DELIVERY = {
    "RegisterEventSourceA(null, \"Corvantis Application Launcher\")",
    "ReportEventA()",
    "DeregisterEventSource(the source)",
};

std::vector<std::string> readingLastErrorFirst(std::vector<std::string> calls) {
    calls.insert(calls.begin(), "GetLastError()");
    return calls;
}

class FailureReportTest : public testing::Test {
protected:
    void SetUp() override { resetStandIn(); }

    // Runs the report and returns what it wrote on standard error.
    static std::string report(LaunchResult code, const char* entryName) {
        testing::internal::CaptureStderr();
        reportLaunchFailure(code, entryName);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(FailureReportTest, EachCodeGetsItsRow) {
    const struct {
        LaunchResult code;
        const char* entryName;
        DWORD lastError;
        DWORD identifier;
        std::vector<std::string> strings;
        std::string sentence;
        std::vector<std::string> calls;
    } rows[] = {
        {LAUNCH_ENTRYPOINT_NOT_FOUND, "runCorvCommandLine", 127, 0xC00002A8,
         {"runCorvCommandLine", "corval.dll"}, ENTRYPOINT_SENTENCE, DELIVERY},
        {LAUNCH_LIBRARY_NOT_LOADED, "runCorvService", 126, 0xC00002A9, {"corval.dll"},
         LIBRARY_SENTENCE, DELIVERY},
        {-7, "runCorvService", 5, 0xC00002AA, {"-7", "5"},
         "An unexpected error condition [-7] has been detected. The last reported system error "
         "was [5].",
         readingLastErrorFirst(DELIVERY)},
        // Both numbers in signed decimal, whatever their size.
        {INT_MIN, nullptr, 0xC0000005, 0xC00002AA, {"-2147483648", "-1073741819"},
         "An unexpected error condition [-2147483648] has been detected. The last reported "
         "system error was [-1073741819].",
         readingLastErrorFirst(DELIVERY)},
        {1, nullptr, 0, 0xC00002AA, {"1", "0"},
         "An unexpected error condition [1] has been detected. The last reported system error "
         "was [0].",
         readingLastErrorFirst(DELIVERY)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "code " << row.code);
        resetStandIn();
        standIn().lastError = row.lastError;

        EXPECT_EQ(report(row.code, row.entryName), row.sentence + "\n\n");

        EXPECT_EQ(standIn().calls, row.calls);
        ASSERT_EQ(standIn().events.size(), 1u);
        const ReportedEvent& event = standIn().events[0];
        EXPECT_EQ(event.type, 1);
        EXPECT_EQ(event.category, 1);
        EXPECT_EQ(event.identifier, row.identifier);
        EXPECT_EQ(event.user, nullptr);
        EXPECT_EQ(event.dataSize, 0u);
        EXPECT_EQ(event.rawData, nullptr);
        EXPECT_EQ(event.strings, row.strings);
    }
}

TEST_F(FailureReportTest, SuccessReportsNothing) {
    EXPECT_EQ(report(LAUNCH_OK, "runCorvService"), "");
    EXPECT_TRUE(standIn().calls.empty());
}

TEST_F(FailureReportTest, RefusedEventSourceSilencesTheWholeReport) {
    standIn().refuseEventSource = true;
    EXPECT_EQ(report(LAUNCH_LIBRARY_NOT_LOADED, "runCorvService"), "");
    EXPECT_EQ(standIn().calls, std::vector<std::string>{DELIVERY[0]});
}

TEST_F(FailureReportTest, FailedEventWriteStillReachesTheConsole) {
    standIn().failEventWrite = true;
    EXPECT_EQ(report(LAUNCH_LIBRARY_NOT_LOADED, "runCorvService"), LIBRARY_SENTENCE + "\n\n");
    EXPECT_EQ(standIn().calls, DELIVERY);
}

TEST_F(FailureReportTest, OverlongTextIsCutShortInsideItsSlot) {
    const std::string longName(5000, 'n');
    FailureReport report;
    std::memset(&report, 0x5A, sizeof report);  // no help from zeroed memory

    ASSERT_TRUE(composeFailureReport(LAUNCH_ENTRYPOINT_NOT_FOUND, longName.c_str(), report));

    ASSERT_EQ(report.insertionCount, 2);
    EXPECT_EQ(report.insertionStrings[0], report.insertionSlots[0]);
    EXPECT_EQ(report.insertionStrings[1], report.insertionSlots[1]);
    EXPECT_EQ(std::string(report.insertionSlots[0]), longName.substr(0, INSERTION_SLOT_SIZE - 1));
    EXPECT_STREQ(report.insertionSlots[1], "corval.dll");
    const std::string message(report.consoleMessage);
    EXPECT_EQ(message.size(), static_cast<size_t>(CONSOLE_MESSAGE_SIZE - 1));
    EXPECT_EQ(message.rfind("The required entrypoint [nnn", 0), 0u);
    for (int slot = 2; slot < INSERTION_SLOT_COUNT; ++slot)
        EXPECT_EQ(report.insertionSlots[slot][0], '\0') << "slot " << slot << " not cleared";
}

}  // namespace
