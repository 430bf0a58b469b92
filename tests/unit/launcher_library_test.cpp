// Binding an entry point of corval.dll, and where the library may come from.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "entry_points.h"
#include "launcher_library.h"
#include "stand_in.h"

namespace {

int untouchedSentinel(int, char**) { return 0; }

class BindingTest : public testing::Test {
protected:
    void SetUp() override { resetStandIn(); }
};

TEST_F(BindingTest, EachWayOfBindingGivesItsResult) {
    const LauncherEntryPoint sentinel = untouchedSentinel;
    const struct {
        const char* name;
        bool libraryInstalled;
        std::map<std::string, FARPROC> exports;
        const char* entryName;
        LaunchResult result;
        LauncherEntryPoint entry;
    } cases[] = {
        {"both exported, service", true, bothEntryPoints(), SERVICE_ENTRY_POINT, LAUNCH_OK,
         recordingService},
        {"both exported, command line", true, bothEntryPoints(), COMMAND_LINE_ENTRY_POINT,
         LAUNCH_OK, recordingCommandLine},
        {"no library: entry left as it was", false, {}, SERVICE_ENTRY_POINT,
         LAUNCH_LIBRARY_NOT_LOADED, sentinel},
        {"service only, service", true, {{SERVICE_ENTRY_POINT, asExport(recordingService)}},
         SERVICE_ENTRY_POINT, LAUNCH_OK, recordingService},
        {"service only, command line: entry set to null", true,
         {{SERVICE_ENTRY_POINT, asExport(recordingService)}}, COMMAND_LINE_ENTRY_POINT,
         LAUNCH_ENTRYPOINT_NOT_FOUND, nullptr},
        {"name differs in case only", true,
         {{"runcorvservice", asExport(recordingService)},
          {"RUNCORVCOMMANDLINE", asExport(recordingCommandLine)}},
         SERVICE_ENTRY_POINT, LAUNCH_ENTRYPOINT_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetStandIn();
        standIn().libraryInstalled = c.libraryInstalled;
        standIn().exports = c.exports;
        LauncherEntryPoint entry = sentinel;

        EXPECT_EQ(bindLauncherEntryPoint(c.entryName, entry), c.result);
        EXPECT_EQ(entry, c.entry);
        EXPECT_TRUE(standIn().events.empty()) << "binding reports nothing itself";
    }
}

TEST_F(BindingTest, LoadsTheLibraryByItsBareNameAndNeverUnloadsIt) {
    standIn().exports = bothEntryPoints();
    LauncherEntryPoint entry = nullptr;
    ASSERT_EQ(bindLauncherEntryPoint(COMMAND_LINE_ENTRY_POINT, entry), LAUNCH_OK);
    ASSERT_EQ(bindLauncherEntryPoint("notExported", entry), LAUNCH_ENTRYPOINT_NOT_FOUND);
    ASSERT_EQ(bindLauncherEntryPoint(SERVICE_ENTRY_POINT, entry), LAUNCH_OK);

    // The stand-in has no unload function at all: calling one would not link.
    EXPECT_EQ(standIn().loadCount, 3);
    int loads = 0;
    for (const std::string& call : standIn().calls)
        if (call.rfind("LoadLibraryA(", 0) == 0) {
            EXPECT_EQ(call, "LoadLibraryA(\"corval.dll\")");
            ++loads;
        }
    EXPECT_EQ(loads, 3);
}

// The load searches the program's own folder in place of the current
// directory, and puts back whatever DLL-directory setting was there before.
TEST_F(BindingTest, CurrentDirectoryIsLeftOutOfTheLoadOnly) {
    const std::wstring tooLong = L"C:\\" + std::wstring(40000, L'x') + L"\\corvantis.exe";
    const struct {
        const char* name;
        std::optional<std::wstring> moduleFileName;
        std::optional<std::wstring> previousSetting;
        bool libraryInstalled;
        std::wstring settingDuringLoad;
    } cases[] = {
        {"installed folder", L"C:\\Program Files\\Corvantis\\corvantis.exe", std::nullopt, true,
         L"C:\\Program Files\\Corvantis\\"},
        {"earlier setting put back", L"C:\\Corvantis\\corvantis.exe", L"D:\\plugins", true,
         L"C:\\Corvantis\\"},
        {"put back after a failed load", L"C:\\Corvantis\\corvantis.exe", L"D:\\plugins", false,
         L"C:\\Corvantis\\"},
        {"root of a drive", L"C:\\corvantis.exe", std::nullopt, true, L"C:\\"},
        {"UNC path", L"\\\\server\\apps\\corvantis.exe", std::nullopt, true,
         L"\\\\server\\apps\\"},
        // Where the program's folder cannot be named, the empty setting, which
        // leaves out the current directory on Windows, is the fall-back.
        {"own path unavailable", std::nullopt, std::nullopt, true, L""},
        {"own path longer than any Windows path", tooLong, std::nullopt, true, L""},
        {"own path without a folder", L"corvantis.exe", std::nullopt, true, L""},
        {"folder the setting refuses", L"C:\\a;b\\corvantis.exe", std::nullopt, true, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetStandIn();
        standIn().exports = bothEntryPoints();
        standIn().libraryInstalled = c.libraryInstalled;
        standIn().moduleFileName = c.moduleFileName;
        standIn().dllDirectory = c.previousSetting;
        LauncherEntryPoint entry = nullptr;

        bindLauncherEntryPoint(SERVICE_ENTRY_POINT, entry);

        EXPECT_EQ(standIn().dllDirectoryAtLoad, c.settingDuringLoad);
        EXPECT_EQ(standIn().dllDirectory, c.previousSetting);
    }
}

// A file that is not a valid library must not make Windows wait for a click
// on an error box; the thread's own error mode is back after the load.
TEST_F(BindingTest, LoadFailsWithoutErrorBoxes) {
    const DWORD SEM_NOGPFAULTERRORBOX = 0x0002;
    standIn().threadErrorMode = SEM_NOGPFAULTERRORBOX;
    LauncherEntryPoint entry = nullptr;
    standIn().libraryInstalled = false;

    bindLauncherEntryPoint(SERVICE_ENTRY_POINT, entry);

    EXPECT_EQ(standIn().threadErrorModeAtLoad, SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
    EXPECT_EQ(standIn().threadErrorMode, SEM_NOGPFAULTERRORBOX);
}

}  // namespace
