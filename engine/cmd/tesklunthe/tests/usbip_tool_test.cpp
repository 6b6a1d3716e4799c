// The engine's use of the USB/IP client tool: lookup order, the command lines, the port list's
// parsing on fixtures of two layouts, detaching only this engine's ports, run limits. A scripted
// tool stands in for usbip.exe here; the stand-in that really attaches is tested with the server.

#include "usbip_tool.h"

#include "os/tests/elevated_scope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lunthe
{
namespace
{

namespace fs = std::filesystem;

// The layout of the Linux tool's "port" command, and a compact one.
const char* const linuxLayout = R"(Imported USB devices
====================
Port 00: <Port in Use> at Full Speed(12Mbps)
       unknown vendor : unknown product (1209:ca01)
       3-1 -> usbip://127.0.0.1:32400/1-1
           -> remote bus/dev 001/001
Port 01: <Port in Use> at Full Speed(12Mbps)
       unknown vendor : unknown product (1209:ca02)
       3-2 -> usbip://127.0.0.1:3240/1-2
           -> remote bus/dev 001/002
Port 02: <Port in Use> at Full Speed(12Mbps)
       3-3 -> usbip://10.127.0.0.1:3240/1-3
)";

// Unlike the Linux layout it has CRLF line ends, mixed case in "port" and numbers of one or three
// digits.
const char* const compactLayout = "port 7: 1209:ca01\r\n  127.0.0.1:3251/1-1\r\nPORT 012: other\r\n  127.0.0.1:3251/1-2\r\n"
                                  "Port 3: x\r\n  127.0.0.1:3252/1-1\r\n";

TEST (OwnPorts, MatchTheListenTextAsAWholeAddress)
{
    struct Case
    {
        const char* output;
        const char* listen;
        std::vector<std::string> ports;
    };
    const Case cases[] = {
        { linuxLayout, "127.0.0.1:3240", { "01" } }, // not :32400, not 10.127.0.0.1
        { linuxLayout, "127.0.0.1:32400", { "00" } },
        { linuxLayout, "127.0.0.1:3251", {} },
        { compactLayout, "127.0.0.1:3251", { "7", "012" } }, // leading zeros kept as printed
        { compactLayout, "127.0.0.1:3252", { "3" } },
        { "", "127.0.0.1:3240", {} },
        { "127.0.0.1:3240/1-1\n", "127.0.0.1:3240", {} }, // an address before any port line
    };
    for (const auto& c : cases)
        EXPECT_EQ (ownPorts (c.output, c.listen), c.ports) << c.listen << "\n" << c.output;
}

TEST (AttachArguments, PortOptionOnlyForNonDefaultPorts)
{
    using V = std::vector<std::string>;
    // 3240 is the tool's default port, so it is left out, and an empty port is treated alike. For
    // another port, -t stands before the subcommand, which moves all later arguments by two
    // places.
    EXPECT_EQ (attachArguments ("127.0.0.1", "3240", "1-1"), (V { "attach", "-r", "127.0.0.1", "-b", "1-1" }));
    EXPECT_EQ (attachArguments ("127.0.0.1", "3251", "1-2"), (V { "-t", "3251", "attach", "-r", "127.0.0.1", "-b", "1-2" }));
    EXPECT_EQ (attachArguments ("127.0.0.1", "", "1-1"), (V { "attach", "-r", "127.0.0.1", "-b", "1-1" }));
}

// A scratch folder with a scripted usbip.exe that records its arguments.
class ScriptedTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test's name is part of the folder, so tests of one process do not share a record of
        // calls.
        dir = fs::temp_directory_path() / ("usbip-tool-" + std::to_string (::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all (dir);
        fs::create_directories (dir / "bin");
        fs::create_directories (dir / "pf");
        // The old search path stays behind the scratch folder, because the scripts still need cat
        // and sleep. A PATH that was not set is put back as an empty one.
        savedPath = std::getenv ("PATH") ? std::getenv ("PATH") : "";
        ::setenv ("PATH", ((dir / "bin").string() + ":" + savedPath).c_str(), 1);
        ::setenv ("ProgramFiles", (dir / "pf").c_str(), 1);
        ::unsetenv ("ProgramFiles(x86)");
    }

    void TearDown() override
    {
        ::setenv ("PATH", savedPath.c_str(), 1);
        ::unsetenv ("ProgramFiles");
        fs::remove_all (dir);
    }

    // Writes a shell script that first appends its arguments to `calls` and then runs `body`, so a
    // call is on record even if the body fails or hangs. All scripts share that one file, which
    // keeps the order across calls. Mode 0700 leaves no write access for others, which the
    // elevated test relies on.
    fs::path script (const fs::path& where, const std::string& body)
    {
        fs::create_directories (where.parent_path());
        std::ofstream (where) << "#!/bin/sh\necho \"$@\" >> '" << (dir / "calls").string() << "'\n" << body << "\n";
        fs::permissions (where, fs::perms::owner_all);
        return where;
    }

    // If no script ran, the file does not exist and the result is an empty string. Tests compare
    // with "" to prove that nothing was started.
    std::string calls() const
    {
        std::ifstream in (dir / "calls");
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    // The logger keeps a pointer to the fixture, so it must not be used after the test.
    usbip::Logger collect()
    {
        return [this] (const std::string& line) { lines.push_back (line); };
    }

    // Matches a whole line, not a part of it, so the prefixes are checked too.
    bool logged (const std::string& text) const
    {
        for (const auto& l : lines)
            if (l == text)
                return true;
        return false;
    }

    fs::path dir;
    std::string savedPath;
    std::vector<std::string> lines;
};

TEST_F (ScriptedTool, ProgramFilesComesBeforePath)
{
    // Each step adds a tool at a place that ranks higher than the ones before, while the lower
    // ones stay. The result must move to the new one every time.
    EXPECT_FALSE (findUSBIPExecutable());
    const auto onPath = script (dir / "bin" / "usbip.exe", "exit 0");
    EXPECT_EQ (findUSBIPExecutable(), onPath);
    const auto installed = script (dir / "pf" / "usbip-win2" / "usbip.exe", "exit 0");
    EXPECT_EQ (findUSBIPExecutable(), installed);
    const auto first = script (dir / "pf" / "USBip" / "usbip.exe", "exit 0");
    EXPECT_EQ (findUSBIPExecutable(), first);
    // A folder of that name is no program.
    fs::remove (first);
    // The search has to pass over this folder and fall back to usbip-win2, the next candidate.
    fs::create_directories (first);
    EXPECT_EQ (findUSBIPExecutable(), installed);
    ::setenv ("ProgramFiles(x86)", (dir / "pf86").c_str(), 1);
    // The tool on PATH still exists here, so finding the x86 copy shows that this folder also
    // ranks before PATH.
    fs::remove_all (dir / "pf");
    const auto x86 = script (dir / "pf86" / "USBip" / "usbip.exe", "exit 0");
    EXPECT_EQ (findUSBIPExecutable(), x86);
}

// The engine usually runs elevated, and what it starts runs elevated too.
TEST_F (ScriptedTool, ElevatedEngineRefusesAToolOthersCanChangeAndNeverSearchesPath)
{
    // From here to the end of the test the lookup behaves as in an elevated process, and the
    // reasons for refusals are collected.
    os::testing::ElevatedScope elevated;
    for (const auto* folder : { "USBip", "usbip-win2" })
        fs::create_directories (dir / "pf" / folder);
    // All folders on the way get mode 0755, so the group-writable file below is the only thing to
    // object to.
    for (const auto& f : { dir, dir / "pf", dir / "pf" / "USBip", dir / "pf" / "usbip-win2" })
        fs::permissions (f, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                                | fs::perms::others_exec);
    const auto planted = script (dir / "pf" / "USBip" / "usbip.exe", "exit 0");
    // Adding the group's write bit to 0700 gives 0720, enough for someone other than the owner to
    // replace the content.
    fs::permissions (planted, fs::perms::group_write, fs::perm_options::add);
    const auto trusted = script (dir / "pf" / "usbip-win2" / "usbip.exe", "exit 0");
    // The path appears twice: first the program that was to start, then the item that others can
    // change. Here both are the same file.
    const std::string refusal = "refusing to start " + planted.string() + ": " + planted.string() + " can be changed by non-administrators";

    EXPECT_EQ (findUSBIPExecutable(), trusted);
    EXPECT_EQ (elevated.refusals, std::vector<std::string> { refusal });

    // Only the planted copy and one on PATH: neither is taken.
    fs::remove (trusted);
    const auto onPath = script (dir / "bin" / "usbip.exe", "exit 0");
    // The first search has already left a refusal, and the next comparison expects only those of
    // the second.
    elevated.refusals.clear();
    EXPECT_FALSE (findUSBIPExecutable());
    EXPECT_EQ (elevated.refusals, (std::vector<std::string> { refusal, "refusing to start " + onPath.string()
                                                                            + ": found on the search path, which an elevated process does not use" }));

    // Handed the planted path anyway, the run does not start it.
    const auto r = runUSBIP (planted, collect(), { "port" });
    // runUSBIP checks again at the start itself, so a path that did not come from the lookup is
    // held to the same rule.
    EXPECT_EQ (r.status.error().message(), "usbip port: " + refusal);
    EXPECT_EQ (calls(), "");
}

TEST_F (ScriptedTool, DetachesOnlyThisEnginesPortsAndGoesOnAfterAFailure)
{
    // The added port 05 gives this engine two ports, 01 and 05. Without a second one the test
    // could not show that work goes on after the first failure.
    std::ofstream (dir / "ports.txt") << linuxLayout << "Port 05: x\n  usbip://127.0.0.1:3240/1-5\n";
    // For `detach -p 01` the third argument is 01, so that call prints "busy" and ends with 3.
    // Every other detach succeeds.
    const auto tool = script (dir / "bin" / "usbip.exe",
                              "case \"$1\" in port) cat '" + (dir / "ports.txt").string()
                                  + "';; detach) [ \"$3\" = 01 ] && { echo busy; exit 3; }; exit 0;; esac");
    detachOwnPorts (tool, "127.0.0.1:3240", collect());
    EXPECT_EQ (calls(), "port\ndetach -p 01\ndetach -p 05\n");
    EXPECT_TRUE (logged ("usbip: busy"));
    EXPECT_TRUE (logged ("could not detach previous port 01: usbip detach -p 01: exit status 3"));
}

TEST_F (ScriptedTool, AFailingPortListDetachesNothing)
{
    // Two lines of output before the failure show how they are joined into one log line.
    const auto tool = script (dir / "bin" / "usbip.exe", "echo 'no driver'\necho line2\nexit 1");
    detachOwnPorts (tool, "127.0.0.1:3240", collect());
    // A list from a failed run is not used, so no detach follows.
    EXPECT_EQ (calls(), "port\n");
    EXPECT_TRUE (logged ("usbip: no driver | line2"));
    EXPECT_TRUE (logged ("could not inspect existing USB/IP ports: usbip port: exit status 1"));
}

TEST_F (ScriptedTool, AttachRunsEachDeviceAndStopsAtTheFirstFailure)
{
    script (dir / "bin" / "usbip.exe", "[ \"$1\" = port ] && exit 0; [ \"$7\" = 1-3 ] && exit 1; exit 0");
    int pauses = 0;
    AttachOptions o;
    // Takes the place of the real sleep, so the test can count the pauses without spending the
    // time.
    o.pause = [&] (std::chrono::milliseconds d) {
        EXPECT_EQ (d.count(), 150);
        ++pauses;
    };
    const auto s = attachDevices ({ "1-1", "1-2", "1-3", "1-4" }, "127.0.0.1:3251", collect(), o);
    ASSERT_FALSE (s);
    EXPECT_EQ (s.error().message(), "attach 1-3 failed: usbip -t 3251 attach -r 127.0.0.1 -b 1-3: exit status 1");
    // The `port` call comes first, to look for old ports; it prints nothing, so there is no
    // detach. Bus 1-4 is missing because 1-3 failed before it.
    EXPECT_EQ (calls(), "port\n-t 3251 attach -r 127.0.0.1 -b 1-1\n-t 3251 attach -r 127.0.0.1 -b 1-2\n"
                        "-t 3251 attach -r 127.0.0.1 -b 1-3\n");
    // A pause follows a successful attach, here 1-1 and 1-2, and not the failed 1-3.
    EXPECT_EQ (pauses, 2);

    lines.clear();
    EXPECT_TRUE (attachDevices ({ "1-1", "1-2" }, "127.0.0.1:3240", collect(), o));
    EXPECT_TRUE (logged ("attached 2 device(s) to the Windows USB/IP host controller"));
}

TEST_F (ScriptedTool, AttachErrorsBeforeAnyRun)
{
    // The address is valid, so the missing tool is the only reason for this error.
    EXPECT_EQ (attachDevices ({ "1-1" }, "127.0.0.1:3240", collect()).error().message(),
               "usbip.exe was not found; install the USB/IP driver first");
    script (dir / "bin" / "usbip.exe", "exit 0");
    // The first has no host, the second no port.
    for (const char* bad : { ":3240", "localhost" })
        EXPECT_EQ (attachDevices ({ "1-1" }, bad, collect()).error().message(),
                   std::string ("invalid listen address \"") + bad + "\"");
    // The address is checked before the port list is asked for, so the tool is not started even
    // once.
    EXPECT_EQ (calls(), "");
}

// A hung tool is ended at the run limit and counts as a failure, so it cannot hold the bring-up.
TEST_F (ScriptedTool, AHungRunIsEndedAtItsLimit)
{
    const auto tool = script (dir / "bin" / "usbip.exe", "sleep 30");
    const auto start = std::chrono::steady_clock::now();
    const auto r = runUSBIP (tool, collect(), { "port" }, std::chrono::milliseconds (300));
    // Far above the 300 ms limit for slow machines, yet far below the script's 30 s, so passing
    // means the run was cut off.
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (10));
    ASSERT_FALSE (r.status);
    EXPECT_NE (r.status.error().message().find ("no answer"), std::string::npos);
}

} // namespace
} // namespace lunthe
