// The program's main: mode selection, the hand-over and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry_points.h"
#include "launch.h"
#include "stand_in.h"

int launcherMain(int argc, char** argv);  // main.cpp, renamed for the tests

namespace {

// A command line as the runtime hands it over: argc strings, then a null.
struct CommandLine {
    std::vector<std::string> strings;
    std::vector<char*> vector;

    explicit CommandLine(std::vector<std::string> args) : strings(std::move(args)) {
        for (std::string& s : strings) vector.push_back(s.data());
        vector.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings.size()); }
    char** argv() { return vector.data(); }
};

class LaunchTest : public testing::Test {
protected:
    void SetUp() override {
        resetStandIn();
        standIn().exports = bothEntryPoints();
        entryCalls.clear();
    }
};

TEST_F(LaunchTest, ArgumentCountSelectsModeAndEverythingIsHandedOverUnchanged) {
    const std::string longArgument(40000, 'a');
    const struct {
        std::vector<std::string> args;
        const char* entryName;
    } cases[] = {
        {{"C:\\Corvantis\\corvantis.exe"}, SERVICE_ENTRY_POINT},
        {{"corvantis.exe", ""}, COMMAND_LINE_ENTRY_POINT},
        {{"corvantis.exe", "import", "--from", "C:\\data files\\in.csv", "*.txt"},
         COMMAND_LINE_ENTRY_POINT},
        {{"corvantis.exe", longArgument}, COMMAND_LINE_ENTRY_POINT},
        // The runtime never delivers argc 0; if it did, it is not service mode.
        {{}, COMMAND_LINE_ENTRY_POINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "argc " << c.args.size());
        entryCalls.clear();
        CommandLine commandLine(c.args);

        EXPECT_EQ(launcherMain(commandLine.argc(), commandLine.argv()), LAUNCH_OK);

        ASSERT_EQ(entryCalls.size(), 1u);
        EXPECT_EQ(entryCalls[0].entryName, c.entryName);
        EXPECT_EQ(entryCalls[0].argc, commandLine.argc());
        EXPECT_EQ(entryCalls[0].argv, commandLine.argv()) << "not the runtime's own vector";
        EXPECT_EQ(entryCalls[0].args, c.args);
        EXPECT_TRUE(entryCalls[0].nullTerminated);
        EXPECT_TRUE(standIn().events.empty()) << "a successful start reports nothing";
    }
}

TEST_F(LaunchTest, BindingFailureIsReportedOnceAndBecomesTheExitStatus) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool libraryInstalled;
        std::map<std::string, FARPROC> exports;
        int exitStatus;
        DWORD eventIdentifier;
        std::vector<std::string> insertionStrings;
    } cases[] = {
        {"library missing, service mode", {"corvantis.exe"}, false, {}, -1, 0xC00002A9,
         {"corval.dll"}},
        {"library missing, command-line mode", {"corvantis.exe", "x"}, false, {}, -1, 0xC00002A9,
         {"corval.dll"}},
        {"command-line entry point missing",
         {"corvantis.exe", "x"},
         true,
         {{SERVICE_ENTRY_POINT, asExport(recordingService)}},
         -2,
         0xC00002A8,
         {"runCorvCommandLine", "corval.dll"}},
        {"service entry point missing",
         {"corvantis.exe"},
         true,
         {{COMMAND_LINE_ENTRY_POINT, asExport(recordingCommandLine)}},
         -2,
         0xC00002A8,
         {"runCorvService", "corval.dll"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetStandIn();
        entryCalls.clear();
        standIn().libraryInstalled = c.libraryInstalled;
        standIn().exports = c.exports;
        CommandLine commandLine(c.args);

        testing::internal::CaptureStderr();
        EXPECT_EQ(launcherMain(commandLine.argc(), commandLine.argv()), c.exitStatus);
        const std::string console = testing::internal::GetCapturedStderr();

        EXPECT_TRUE(entryCalls.empty());
        ASSERT_EQ(standIn().events.size(), 1u);
        EXPECT_EQ(standIn().events[0].identifier, c.eventIdentifier);
        EXPECT_EQ(standIn().events[0].strings, c.insertionStrings);
        EXPECT_NE(console.find(c.insertionStrings[0]), std::string::npos) << console;
    }
}

TEST_F(LaunchTest, LaunchFunctionsBindTheirOwnEntryPoint) {
    CommandLine commandLine({"corvantis.exe"});
    EXPECT_EQ(launchService(commandLine.argc(), commandLine.argv()), LAUNCH_OK);
    EXPECT_EQ(launchCommandLine(commandLine.argc(), commandLine.argv()), LAUNCH_OK);
    ASSERT_EQ(entryCalls.size(), 2u);
    EXPECT_EQ(entryCalls[0].entryName, SERVICE_ENTRY_POINT);
    EXPECT_EQ(entryCalls[1].entryName, COMMAND_LINE_ENTRY_POINT);
    EXPECT_EQ(entryCalls[1].argc, 1) << "the count is passed as given, not re-derived";
}

}  // namespace
