// The diagnostics archive read back by independent readers (Python's zipfile, Info-ZIP's unzip):
// which files go in and in what order, deflate, the entries' times, the system description's
// bytes, and failures that are reported as failures naming what failed.

#include "CpuBrand.h"
#include "DiagnosticsExport.h"

#include "platform/LogFolder.h"
#include "presets/tests/MessagePump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iostream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
  #include <cpuid.h>
#endif

namespace
{

using namespace dravik::platform;

// Builds a private tree of logs, engine files and settings for a test, has the diagnostics export
// write a zip from it, and reads that zip back through outside programs. The Machine fixture owns
// the tree: its put helper writes sources with one fixed time, and the tests then remove, link or
// block some of them before exporting. Expected names, bytes and times are compared with what
// python3 and unzip report, so those programs must be installed. Processor brand tests stand apart
// from the tree and use a table in place of the processor, or the CPUID instruction itself.
struct Run
{
    // Stays -1 when the program could not be started, so a missing tool is not mistaken for a run
    // that ended with 0.
    int exitCode = -1;
    juce::String output;
};

// Runs a command to its end and keeps its standard output only; error output is not captured, so a
// tool's complaints do not show up in the compared text.
Run run (const juce::StringArray& command)
{
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return {};
    // The output is read to its end before the wait. The other way round, a program that fills the
    // pipe would block on writing while this side waits for it to exit.
    auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (30000);
    return { static_cast<int> (process.getExitCode()), output };
}

// Unpacks one entry through a pipe, without a file on disk. A missing entry or an unzip that does
// not start gives an empty block, not a failure, so a caller that must know whether an entry
// exists has to check the listing as well.
juce::MemoryBlock entryBytes (const juce::File& archive, const juce::String& name)
{
    juce::ChildProcess unzip;
    juce::MemoryBlock bytes;
    if (unzip.start (juce::StringArray { "unzip", "-p", archive.getFullPathName(), name }, juce::ChildProcess::wantStdOut))
    {
        char buffer[4096];
        // Reads in pieces until the pipe gives nothing more; the raw bytes are appended unchanged,
        // so line ends and a byte-order mark would survive for the tests to see.
        for (int n; (n = unzip.readProcessOutput (buffer, sizeof buffer)) > 0;)
            bytes.append (buffer, static_cast<size_t> (n));
    }
    return bytes;
}

// Each entry as Python's zipfile reads it: name, method, date and time fields.
juce::StringArray pythonEntries (const juce::File& archive)
{
    const auto script = "import sys, zipfile\n"
                        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                        "    print(i.filename, i.compress_type, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time)\n";
    // The trim takes off the last newline, which fromLines would turn into an extra empty entry
    // and so spoil the size comparisons. A line looks like "system.txt 8 2026-03-05 15:04:58".
    return juce::StringArray::fromLines (run ({ "/usr/bin/python3", "-c", script, archive.getFullPathName() }).output.trim());
}

// The brand from the identification instruction's own bytes, read and cut here apart from the
// program's reader. Not the kernel's "model name": a hypervisor may give the kernel another name
// than the instruction reports.
std::string instructionBrand()
{
#if defined(__x86_64__) || defined(__i386__)
    // The brand takes three leaves, 0x80000002 to 0x80000004. A processor whose highest extended
    // leaf is lower has no complete brand, and the expected text is then empty.
    if (__get_cpuid_max (0x80000000u, nullptr) < 0x80000004u)
        return {};
    char bytes[49] {}; // the 49th stays zero: 48 bytes without a zero end there
    for (unsigned i = 0; i < 3; ++i)
    {
        // Four registers of 4 bytes make 16 bytes per leaf, so the three rounds fill bytes 0 to
        // 15, 16 to 31 and 32 to 47.
        unsigned leaf[4] {};
        __cpuid (0x80000002u + i, leaf[0], leaf[1], leaf[2], leaf[3]);
        std::memcpy (bytes + 16 * i, leaf, sizeof leaf); // this processor's own byte order
    }
    // Building the string from a plain pointer cuts it at the first zero byte. The blanks are
    // trimmed after that, so blanks just before the zero go too.
    std::string text (bytes);
    while (! text.empty() && std::isspace (static_cast<unsigned char> (text.back())))
        text.pop_back();
    while (! text.empty() && std::isspace (static_cast<unsigned char> (text.front())))
        text.erase (0, 1);
    return text;
#else
    return {};
#endif
}

// A private tree that imitates the program's folders. The log folder lies outside both application
// data folders, so a test can remove or link either of those without touching the logs.
struct Machine : testing::Test
{
    juce::TemporaryFile folderName;
    juce::File root, logs, engine, settingsFolder, target;
    DiagnosticsSources sources;
    // Months count from 0 here, so 2 is March. The 59 seconds are read back from the archive as
    // 58.
    const juce::Time modified { 2026, 2, 5, 15, 4, 59, 0, true }; // odd seconds: the format keeps two-second steps

    void SetUp() override
    {
        root = folderName.getFile();
        logs = root.getChildFile ("Mornell/logs");
        engine = root.getChildFile ("local/Dravik/VirtualChannel");
        settingsFolder = root.getChildFile ("roaming/Mornell");
        target = root.getChildFile ("out/Mornell.zip");
        for (const auto& folder : { logs, engine, settingsFolder, target.getParentDirectory() })
            ASSERT_TRUE (folder.createDirectory());
        // The two application data paths are the parents, not the folders that hold the files: the
        // export itself goes down to Dravik/VirtualChannel under the local one and to Mornell
        // under the roaming one.
        sources = { logs, root.getChildFile ("local").getFullPathName(), root.getChildFile ("roaming").getFullPathName() };
    }
    void TearDown() override { root.deleteRecursively(); }

    // Creates missing parent folders and writes the text as UTF-8 without a byte-order mark and
    // with its line ends as given. The time is set last because writing the file would change it
    // again.
    juce::File put (const juce::File& file, const juce::String& text)
    {
        EXPECT_TRUE (file.getParentDirectory().createDirectory());
        EXPECT_TRUE (file.replaceWithText (text, false, false, nullptr));
        EXPECT_TRUE (file.setLastModificationTime (modified));
        return file;
    }

    // Lays down four sources; the capture and crash logs are not among them, so tests that want
    // those add them. Calling it again restores files that a test has removed.
    void putAllSources()
    {
        put (logs.getChildFile ("Mornell-channel.log"), juce::String::fromUTF8 ("5 Mar 2026 3:04:09pm  通道启动\r\n"));
        put (engine.getChildFile ("lunthe.log"), "engine started\n");
        put (engine.getChildFile ("bridge.json"), "{\"sections\":[]}");
        put (settingsFolder.getChildFile ("Mornell.settings"), "<?xml version=\"1.0\"?>\n<PROPERTIES/>\n");
    }

    juce::String systemInfo() const { return formatSystemInfo (describeThisSystem()); }
};

// Compares names by position, so a change of the order in which the export adds its files fails
// here as well as a missing or extra entry.
TEST_F (Machine, ArchiveHoldsTheListedFilesInOrderDeflatedWithTheirTimes)
{
    putAllSources();
    put (logs.getChildFile ("Mornell-capture.log"), "capture");
    put (logs.getChildFile ("Mornell-crash.log"), juce::String::fromUTF8 ("Mornell 崩溃\r\n"));
    // Neighbours of the sources that are not listed stay out.
    put (logs.getChildFile ("Mornell-channel.1.log"), "older channel log");
    put (engine.getChildFile ("lunthe.log.1"), "older engine log");
    put (settingsFolder.getChildFile ("Presets/x.txt"), "Preamp: 0 dB");

    const auto result = writeDiagnosticsArchive (target, sources, systemInfo());
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();

    const auto listing = run ({ "/usr/bin/python3", "-m", "zipfile", "-l", target.getFullPathName() });
    const auto info = run ({ "unzip", "-Z", target.getFullPathName() });
    std::cout << "python3 -m zipfile -l:\n" << listing.output << "unzip -Z:\n" << info.output;
    ASSERT_EQ (listing.exitCode, 0);
    ASSERT_EQ (info.exitCode, 0);
    EXPECT_TRUE (run ({ "/usr/bin/python3", "-m", "zipfile", "-t", target.getFullPathName() }).output.contains ("Done testing"));

    const juce::StringArray names { "Mornell-channel.log", "Mornell-capture.log", "Mornell-crash.log", "engine/lunthe.log",
                                    "engine/bridge.json", "Mornell.settings", "system.txt" };
    juce::StringArray infoEntries;
    // The listing has a heading and a totals line around the entries; only the lines of regular
    // files begin with "-", the file type in the permissions column.
    for (const auto& line : juce::StringArray::fromLines (info.output))
        if (line.startsWith ("-"))
            infoEntries.add (line);
    ASSERT_EQ (infoEntries.size(), names.size());
    const auto entries = pythonEntries (target);
    ASSERT_EQ (entries.size(), names.size());
    for (int i = 0; i < names.size(); ++i)
    {
        EXPECT_TRUE (infoEntries[i].endsWith (" " + names[i])) << infoEntries[i];
        EXPECT_TRUE (infoEntries[i].contains (" def")) << "deflated: " << infoEntries[i];
        EXPECT_TRUE (entries[i].startsWith (names[i] + " 8 ")) << entries[i]; // 8: deflate
        // The system description is not one of the files put on disk with the fixed time, so its
        // time is left unchecked.
        if (names[i] != "system.txt")
        {
            EXPECT_TRUE (entries[i].endsWith ("2026-03-05 15:04:58")) << entries[i];
        }
    }

    // Copied as bytes.
    const auto channel = entryBytes (target, "Mornell-channel.log");
    // The log holds Chinese text and CR LF line ends, so a re-encoding or a change of line ends on
    // the way into the archive would show here.
    EXPECT_EQ (channel.toString(), logs.getChildFile ("Mornell-channel.log").loadFileAsString());
    EXPECT_EQ (entryBytes (target, "engine/bridge.json").toString(), "{\"sections\":[]}");
}

// What the user hands over after a crash: the crash report and the capture log go in too.
TEST_F (Machine, CrashLogAndCaptureLogNotInTheArchive)
{
    put (logs.getChildFile ("Mornell-crash.log"), juce::String::fromUTF8 ("Mornell 崩溃\r\n版本：1.0.9\r\n"));
    put (logs.getChildFile ("Mornell-capture.log"), "capture started\r\n");
    ASSERT_TRUE (writeDiagnosticsArchive (target, sources, "x\n").wasOk());
    EXPECT_EQ (entryBytes (target, "Mornell-crash.log").toString(), logs.getChildFile ("Mornell-crash.log").loadFileAsString());
    EXPECT_EQ (entryBytes (target, "Mornell-capture.log").toString(), "capture started\r\n");
}

// The description used to pass through "mornell-system-info.txt" in the shared temporary folder:
// whoever made that name first (here a folder that cannot be replaced) made every export fail.
TEST_F (Machine, SystemDescriptionThroughAFixedNameInTheSharedTemporaryFolder)
{
    const auto shared = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("mornell-system-info.txt");
    // A folder with a file in it cannot be replaced by a plain file. It is planted only when the
    // name is free, and the flag makes sure that the test later deletes nothing it did not make
    // itself.
    const bool planted = ! shared.exists() && shared.getChildFile ("held").create().wasOk();
    auto now = currentDiagnosticsSources();
    now.logFolder = sources.logFolder;
    now.localAppData = sources.localAppData;
    now.roamingAppData = sources.roamingAppData;
    const auto result = writeDiagnosticsArchive (target, now, "Mornell logs\nOS: x\n");
    // Removed before the first assertion, because a failing ASSERT leaves the test at once and
    // would leave the folder in the shared place.
    if (planted)
        shared.deleteRecursively();
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    // The text is handed over with LF ends and stored with CR LF ends; the conversion happens
    // while the archive is written, not in the caller.
    EXPECT_EQ (entryBytes (target, "system.txt").toString(), "Mornell logs\r\nOS: x\r\n");
}

// A FIFO named like a log held the export (on the message thread) until someone wrote into it.
TEST_F (Machine, FifoNamedLikeALogBlocksTheExport)
{
    putAllSources();
    const auto fifo = logs.getChildFile ("Mornell-channel.log");
    ASSERT_TRUE (fifo.deleteFile());
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    // The export runs on its own thread so that the test can give up on it: opening a FIFO for
    // reading waits until some process opens it for writing.
    auto exporting = std::async (std::launch::async, [&] { return writeDiagnosticsArchive (target, sources, "x\n"); });
    const bool done = exporting.wait_for (std::chrono::seconds (30)) == std::future_status::ready;
    EXPECT_TRUE (done) << "the export blocked on the FIFO";
    // Opening the write end releases a reader stuck in open, and closing it at once gives that
    // reader an end of file. Without this the get below would wait for ever. O_NONBLOCK keeps the
    // test itself from blocking if no reader is there.
    if (! done) // let the reader go, so the test ends
        ::close (::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK));
    ASSERT_TRUE (exporting.get().wasOk());
    juce::StringArray names;
    for (const auto& entry : pythonEntries (target))
        names.add (entry.upToFirstOccurrenceOf (" ", false, false));
    // The FIFO costs only its own entry; the export still succeeds with the other sources.
    EXPECT_EQ (names, (juce::StringArray { "engine/lunthe.log", "engine/bridge.json", "Mornell.settings", "system.txt" }));
}

// Links are left out, also where the link is a folder on the way: "Dravik" or "VirtualChannel"
// leading elsewhere.
TEST_F (Machine, LinkInAParentFolderIsFollowed)
{
    putAllSources();
    const auto elsewhere = root.getChildFile ("elsewhere");
    // The link targets hold files with exactly the names the export looks for, so following a link
    // would find them and put the marker text into the archive.
    put (elsewhere.getChildFile ("Dravik/VirtualChannel/lunthe.log"), "token=8b1f0c2e");
    put (elsewhere.getChildFile ("Dravik/VirtualChannel/bridge.json"), "token=8b1f0c2e");
    put (elsewhere.getChildFile ("Mornell/Mornell.settings"), "token=8b1f0c2e");

    struct Case
    {
        const char* name;
        juce::File linked, target;
        juce::StringArray names;
    };
    const juce::StringArray withoutEngine { "Mornell-channel.log", "Mornell.settings", "system.txt" };
    const Case cases[] = {
        { "Dravik", root.getChildFile ("local/Dravik"), elsewhere.getChildFile ("Dravik"), withoutEngine },
        { "VirtualChannel", engine, elsewhere.getChildFile ("Dravik/VirtualChannel"), withoutEngine },
        { "Mornell", settingsFolder, elsewhere.getChildFile ("Mornell"),
          { "Mornell-channel.log", "engine/lunthe.log", "engine/bridge.json", "system.txt" } },
    };
    // Each round swaps one real folder for a link: the sources are put back, the folder is
    // deleted, and the link takes its place.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        putAllSources();
        ASSERT_TRUE (c.linked.deleteRecursively());
        ASSERT_TRUE (c.target.createSymbolicLink (c.linked, true));
        ASSERT_TRUE (writeDiagnosticsArchive (target, sources, "x\n").wasOk());
        juce::StringArray names;
        for (const auto& entry : pythonEntries (target))
            names.add (entry.upToFirstOccurrenceOf (" ", false, false));
        // Linking either engine folder costs both engine files but leaves the settings; linking
        // the settings folder costs only the settings file.
        EXPECT_EQ (names, c.names) << names.joinIntoString (", ");
        for (const auto* name : { "engine/lunthe.log", "engine/bridge.json", "Mornell.settings" })
            EXPECT_FALSE (entryBytes (target, name).toString().contains ("token")) << name;
        // The link must go before the next round. Otherwise putAllSources would write through it
        // into the folder elsewhere, and overwrite the marker files.
        ASSERT_TRUE (c.linked.deleteFile());
    }
}

// Compressing the logs at level 9 held the message thread: the export now returns at once and
// the result comes back on the message thread.
TEST_F (Machine, ExportHoldsTheMessageThread)
{
    // Makes the test's thread the message thread, which the result has to come back on.
    juce::ScopedJuceInitialiser_GUI gui;
    putAllSources();
    // 25 bytes a line times 200000 lines gives 5,000,000 bytes, enough to make the compression
    // real work.
    put (logs.getChildFile ("Mornell-capture.log"), juce::String::repeatedString ("capture line 0123456789\r\n", 200000));
    struct Outcome
    {
        bool arrived = false, onMessageThread = false, ok = false;
    };
    // Shared with the callback, since an export that outlasts the wait below could still report
    // after the test has returned.
    auto outcome = std::make_shared<Outcome>();
    writeDiagnosticsArchiveInBackground (target, sources, "x\n", [outcome] (const juce::Result& result) {
        *outcome = { true, juce::MessageManager::existsAndIsCurrentThread(), result.wasOk() };
    });
    // No messages have been delivered yet at this point, so a result already here would mean that
    // the callback ran inside the call or on another thread.
    EXPECT_FALSE (outcome->arrived) << "the result never arrives before the export returns";
    ASSERT_TRUE (dravik::test::pumpUntil ([&] { return outcome->arrived; }, 60000));
    EXPECT_TRUE (outcome->onMessageThread);
    EXPECT_TRUE (outcome->ok);
    EXPECT_EQ (entryBytes (target, "Mornell-capture.log").getSize(), logs.getChildFile ("Mornell-capture.log").getSize());
}

// Checks the bytes first and the lines after, because splitting into lines would hide a byte-order
// mark or a wrong line end.
TEST_F (Machine, SystemTextIsFiveCrLfLinesWithThisProcessorsBrand)
{
    const auto result = writeDiagnosticsArchive (target, sources, systemInfo());
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    const auto bytes = entryBytes (target, "system.txt");
    const std::string text (static_cast<const char*> (bytes.getData()), bytes.getSize());
    std::cout << "system.txt:\n" << text;

    ASSERT_GE (text.size(), 3u);
    EXPECT_NE (text.substr (0, 3), "\xef\xbb\xbf") << "no byte-order mark";
    EXPECT_EQ (std::count (text.begin(), text.end(), '\n'), 5);
    // The first LF must directly follow the first CR: after the 12 characters of "Mornell logs"
    // the CR is at 12 and the LF at 13. With no CR LF at all the right side wraps to 0 and the
    // check fails.
    EXPECT_EQ (text.find ("\n"), text.find ("\r\n") + 1) << "CR LF line ends";
    // Trimmed at the end, since the last CR LF would otherwise give a sixth, empty line.
    const auto lines = juce::StringArray::fromLines (juce::String (text).trimEnd());
    ASSERT_EQ (lines.size(), 5);
    EXPECT_EQ (lines[0], "Mornell logs");
    EXPECT_EQ (lines[1], "OS: Unknown OS"); // the framework's detection knows only Windows names
    EXPECT_EQ (lines[2], "CPU: " + juce::String (instructionBrand()));
    // The framework's count, as the line is defined: the system's own count of online processors
    // can differ from it (processors taken off line, a container's view of /proc/cpuinfo).
    EXPECT_EQ (lines[3], "Logical CPUs: " + juce::String (juce::SystemStats::getNumCpus()));
    EXPECT_TRUE (lines[4].startsWith ("Exported: ")) << lines[4];
    for (const auto& line : juce::StringArray::fromLines (juce::String (text)))
        EXPECT_FALSE (line.endsWithChar ('\r')) << "no CR without its LF";
}

TEST (SystemText, LinesAndNames)
{
    // Month 0 is January, and seven minutes past midnight is written as 12:07:09am, not 0:07:09.
    // The formatter ends its lines with LF only.
    EXPECT_EQ (formatSystemInfo ({ "Windows 11", "AMD Ryzen 7 7840U w/ Radeon 780M Graphics", 16, juce::Time (2026, 0, 5, 0, 7, 9, 0, true) }),
               "Mornell logs\nOS: Windows 11\nCPU: AMD Ryzen 7 7840U w/ Radeon 780M Graphics\nLogical CPUs: 16\nExported: 5 Jan 2026 12:07:09am\n");
    // An unknown brand keeps its line with nothing after "CPU: ", so the description has five
    // lines either way. Month 11 is December.
    EXPECT_EQ (formatSystemInfo ({ "Windows 10", "", 4, juce::Time (2026, 11, 31, 15, 0, 0, 0, true) }),
               "Mornell logs\nOS: Windows 10\nCPU: \nLogical CPUs: 4\nExported: 31 Dec 2026 3:00:00pm\n");

    using S = juce::SystemStats;
    // Systems other than Windows all map to the same fallback text, which is why the archive tests
    // expect "Unknown OS" on the machine they run on.
    const std::pair<S::OperatingSystemType, const char*> names[] = {
        { S::Win2000, "Windows 2000" },   { S::WinXP, "Windows XP" },        { S::WinVista, "Windows Vista" },
        { S::Windows7, "Windows 7" },     { S::Windows8_0, "Windows 8.0" }, { S::Windows8_1, "Windows 8.1" },
        { S::Windows10, "Windows 10" },   { S::Windows11, "Windows 11" },    { S::Linux, "Unknown OS" },
        { S::MacOSX_10_15, "Unknown OS" }, { S::UnknownOS, "Unknown OS" },
    };
    for (const auto& [type, name] : names)
        EXPECT_EQ (operatingSystemName (type), name);

    // The name has zero-padded date and time fields and stops at the minute: 5 January 2026,
    // 15:07:09 becomes 20260105-1507.
    EXPECT_EQ (suggestedDiagnosticsFileName (juce::Time (2026, 0, 5, 15, 7, 9, 0, true)), juce::String::fromUTF8 ("Mornell-日志-20260105-1507.zip"));
}

// Registers as the processor hands them over: 4 bytes each, little-endian text.
std::array<std::uint32_t, 12> brandRegisters (const std::string& text)
{
    std::array<std::uint32_t, 12> registers {};
    // Character 5 goes to register 1, shifted by 8 bits. The cast to unsigned char keeps a byte of
    // 0x80 or more from spreading its sign into the higher bytes. Anything past 48 characters is
    // dropped, and unused bytes stay zero.
    for (std::size_t i = 0; i < text.size() && i < 48; ++i)
        registers[i / 4] |= static_cast<std::uint32_t> (static_cast<unsigned char> (text[i])) << (8 * (i % 4));
    return registers;
}

// A processor as a table: its highest extended leaf and its 48 brand bytes (shorter texts end in
// zeros). Which leaves were asked is kept.
struct FakeProcessor
{
    std::uint32_t highestExtendedLeaf;
    std::string brand;
    std::vector<std::uint32_t> asked;

    // Answers like the instruction for one leaf. Leaf 0x80000000 gives the highest extended leaf;
    // a leaf outside the brand range or above that highest one gives zeros.
    CpuLeaf operator() (std::uint32_t leaf)
    {
        asked.push_back (leaf);
        if (leaf == 0x80000000u)
            return { highestExtendedLeaf, 0, 0, 0 };
        if (leaf < 0x80000002u || leaf > 0x80000004u || leaf > highestExtendedLeaf)
            return {};
        const auto registers = brandRegisters (brand);
        // Leaf 0x80000003 gives first = 4, so registers 4 to 7, which hold characters 16 to 31 of
        // the brand.
        const auto first = 4 * (leaf - 0x80000002u);
        return { registers[first], registers[first + 1], registers[first + 2], registers[first + 3] };
    }
};

TEST (CpuBrand, CutAtTheFirstZeroAndTrimmed)
{
    using namespace std::string_literals;
    // The s suffix matters for the texts with a zero inside: as plain literals they would end at
    // that zero, and the part that has to be ignored would never reach the reader.
    const struct
    {
        const char* what;
        std::uint32_t highest;
        std::string brand, expected;
    } cases[] = {
        { "blanks before", 0x80000008u, "       Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz" },
        { "cut at the zero", 0x80000004u, "AMD EPYC  \0ignored after the zero"s, "AMD EPYC" },
        { "blanks and tabs after", 0x80000004u, "  Virtual CPU \t \t"s, "Virtual CPU" },
        { "blanks inside stay", 0x80000004u, "Two  Blanks", "Two  Blanks" },
        { "all blank", 0x80000004u, std::string (48, ' '), "" },
        { "48 bytes without a zero", 0x80000004u, std::string (48, 'x'), std::string (48, 'x') },
        { "48 bytes, blanks at the end", 0x80000004u, "Padded Brand" + std::string (36, ' '), "Padded Brand" },
        { "zero first", 0x80000004u, "\0Hidden"s, "" },
        { "empty", 0x80000004u, "", "" },
        { "no brand leaves", 0x80000003u, "Some CPU", "" },
        { "no extended leaves", 0x00000001u, "Some CPU", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        FakeProcessor processor { c.highest, c.brand, {} };
        // Passed by reference because the processor records the leaves it is asked for; a copy
        // would keep that list to itself and leave the one checked below empty.
        EXPECT_EQ (readCpuBrand (std::ref (processor)), c.expected);
        // The highest leaf must be asked first, then the brand leaves in rising order. With
        // 0x80000003 as the highest, one leaf is missing and none of the three is asked, rather
        // than a partial brand being read.
        const auto expectedLeaves = c.highest >= 0x80000004u ? std::vector<std::uint32_t> { 0x80000000u, 0x80000002u, 0x80000003u, 0x80000004u }
                                                              : std::vector<std::uint32_t> { 0x80000000u };
        EXPECT_EQ (processor.asked, expectedLeaves) << "the brand leaves are asked only when the processor has them";
        // The same case through the function that takes ready registers: it has to apply the limit
        // on the highest leaf itself, since the registers hold the brand even in the cases that
        // expect none.
        EXPECT_EQ (cpuBrandFromLeaves (c.highest, brandRegisters (c.brand)), c.expected);
    }
}

TEST (CpuBrand, ThisProcessorsBrandIsTheInstructionsOwnBytes)
{
    EXPECT_EQ (readCpuBrand(), instructionBrand());
}

// A source that is absent is no error: the export succeeds with what is there, down to the system
// description alone.
TEST_F (Machine, MissingSourcesAndEmptyEnvironmentLeaveEntriesOut)
{
    struct Case
    {
        // The last two flags decide whether the folder's path is handed over at all. In the second
        // case the engine files exist on disk, yet they stay out because the local path is empty.
        bool channelLog, engineFiles, settingsFile, localSet, roamingSet;
        juce::StringArray names;
    };
    const Case cases[] = {
        { true, false, true, true, true, { "Mornell-channel.log", "Mornell.settings", "system.txt" } }, // no engine folder
        { true, true, true, false, true, { "Mornell-channel.log", "Mornell.settings", "system.txt" } },
        { true, true, true, true, false, { "Mornell-channel.log", "engine/lunthe.log", "engine/bridge.json", "system.txt" } },
        { false, true, false, true, true, { "engine/lunthe.log", "engine/bridge.json", "system.txt" } },
        { false, false, false, false, false, { "system.txt" } },
    };
    for (const auto& c : cases)
    {
        // Clears what the previous case left, so that a case has only the files it asks for.
        root.getChildFile ("local").deleteRecursively();
        settingsFolder.deleteRecursively();
        logs.getChildFile ("Mornell-channel.log").deleteFile();
        if (c.channelLog)
            put (logs.getChildFile ("Mornell-channel.log"), "channel");
        if (c.engineFiles)
        {
            put (engine.getChildFile ("lunthe.log"), "engine");
            put (engine.getChildFile ("bridge.json"), "{}");
        }
        if (c.settingsFile)
            put (settingsFolder.getChildFile ("Mornell.settings"), "<PROPERTIES/>");
        auto given = sources;
        given.localAppData = c.localSet ? sources.localAppData : "";
        given.roamingAppData = c.roamingSet ? sources.roamingAppData : "";

        ASSERT_TRUE (writeDiagnosticsArchive (target, given, "x\n").wasOk());
        juce::StringArray names;
        for (const auto& entry : pythonEntries (target))
            names.add (entry.upToFirstOccurrenceOf (" ", false, false));
        EXPECT_EQ (names, c.names) << names.joinIntoString (", ");
    }

    // A relative path in the environment names no folder, and a folder in a file's place is no file.
    put (engine.getChildFile ("lunthe.log"), "engine");
    // The name is free for a folder because the last case above deleted the log and did not write
    // it again.
    ASSERT_TRUE (logs.getChildFile ("Mornell-channel.log").createDirectory());
    auto relative = sources;
    relative.localAppData = "local";
    ASSERT_TRUE (writeDiagnosticsArchive (target, relative, "x\n").wasOk());
    // Only system.txt remains: the log's name is a folder, the local path is relative, and the
    // last case left no settings file.
    EXPECT_EQ (pythonEntries (target).size(), 1);
}

// The log folder fell back to the application data: the channel log is taken from there.
TEST_F (Machine, ChannelLogFromTheFallbackLogFolder)
{
    const auto unwritable = put (root.getChildFile ("program"), "a file where the program's folder would be");
    // No folder can be made below a regular file, so the first choice fails and the logs go to
    // Mornell/logs under the roaming folder.
    const auto folder = dravik::chooseLogFolder (unwritable, root.getChildFile ("roaming"));
    ASSERT_EQ (folder, settingsFolder.getChildFile ("logs"));
    put (folder.getChildFile ("Mornell-channel.log"), "after the fallback");

    auto given = sources;
    given.logFolder = folder;
    ASSERT_TRUE (writeDiagnosticsArchive (target, given, "x\n").wasOk());
    EXPECT_EQ (entryBytes (target, "Mornell-channel.log").toString(), "after the fallback");
}

TEST_F (Machine, LinkedSourceIsLeftOutAndNothingOfItsTargetGoesIn)
{
    putAllSources();
    // Lies outside the source folders, so the link is the only way by which the export could reach
    // it.
    const auto secret = put (root.getChildFile ("private/secret.txt"), "token=8b1f0c2e");
    engine.getChildFile ("lunthe.log").deleteFile();
    ASSERT_TRUE (secret.createSymbolicLink (engine.getChildFile ("lunthe.log"), true));

    ASSERT_TRUE (writeDiagnosticsArchive (target, sources, "x\n").wasOk());
    juce::MemoryBlock archive;
    ASSERT_TRUE (target.loadFileAsData (archive));
    const juce::String raw (static_cast<const char*> (archive.getData()), archive.getSize());
    EXPECT_FALSE (raw.contains ("lunthe.log"));
    EXPECT_FALSE (raw.contains ("private")) << "no path of a link's target";
    // The channel log, bridge.json, the settings and system.txt: the link costs only its own
    // entry, not the other file in the engine folder.
    EXPECT_EQ (pythonEntries (target).size(), 4);
}

TEST_F (Machine, ExistingTargetIsReplacedWhole)
{
    // The old content is 120,000 bytes and the new archive holds system.txt alone. Writing over
    // the start without cutting off the rest would leave the old size and fail the check below
    // 1000 bytes.
    put (target, juce::String::repeatedString ("old archive ", 10000));
    ASSERT_TRUE (writeDiagnosticsArchive (target, sources, "x\n").wasOk());
    EXPECT_TRUE (run ({ "/usr/bin/python3", "-m", "zipfile", "-t", target.getFullPathName() }).output.contains ("Done testing"));
    EXPECT_LT (target.getSize(), 1000);
    EXPECT_EQ (target.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "*"), 1) << "no temporary file left";
}

TEST_F (Machine, TargetThatCannotBeCreatedIsAFailureNamingIt)
{
    putAllSources();
    // Under a regular file no folder can exist, whoever runs the test.
    const auto blocker = put (root.getChildFile ("blocker"), "a file");
    const auto unreachable = blocker.getChildFile ("Mornell.zip");

    const auto result = writeDiagnosticsArchive (unreachable, sources, "x\n");
    ASSERT_TRUE (result.failed());
    EXPECT_EQ (result.getErrorMessage(), juce::String::fromUTF8 ("无法创建文件：") + unreachable.getFullPathName());

    const auto box = describeDiagnosticsExport (unreachable, result);
    std::cout << "box: " << box.title << " / " << box.message << "\n";
    EXPECT_EQ (box.icon, MessageBoxRequest::Icon::warning);
    EXPECT_EQ (box.title, juce::String::fromUTF8 ("导出日志"));
    EXPECT_FALSE (box.message.contains (juce::String::fromUTF8 ("已导出到")));
    EXPECT_TRUE (box.message.contains (unreachable.getFullPathName()));

    // The success text depends only on the path and the result passed in; no archive has been
    // written to this target.
    const auto done = describeDiagnosticsExport (target, juce::Result::ok());
    EXPECT_EQ (done.icon, MessageBoxRequest::Icon::info);
    EXPECT_EQ (done.message, juce::String::fromUTF8 ("已导出到：\n") + target.getFullPathName());
    EXPECT_TRUE (done.buttons.empty());
}

// A target the user may not write: a folder without write permission (which binds every user but
// root) and a folder no file can be created in by anyone (/proc).
TEST_F (Machine, ReadOnlyTargetGivesTheFailureBox)
{
    putAllSources();
    const auto readOnly = root.getChildFile ("read-only");
    ASSERT_TRUE (readOnly.createDirectory());
    ASSERT_EQ (chmod (readOnly.getFullPathName().toRawUTF8(), 0555), 0);

    struct Case
    {
        const char* name;
        juce::File target;
    };
    // The entry under /proc works for root too, so the test has at least one case whoever runs it;
    // the other is added only where permissions bind.
    std::vector<Case> cases { { "folder of the proc file system", juce::File ("/proc/Mornell-logs.zip") } };
    if (geteuid() != 0)
        cases.push_back ({ "read-only folder", readOnly.getChildFile ("Mornell-logs.zip") });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = writeDiagnosticsArchive (c.target, sources, "x\n");
        ASSERT_TRUE (result.failed());
        const auto box = describeDiagnosticsExport (c.target, result);
        std::cout << c.name << ": " << box.title << " / " << box.message << "\n";
        EXPECT_EQ (box.icon, MessageBoxRequest::Icon::warning);
        EXPECT_EQ (box.title, juce::String::fromUTF8 ("导出日志"));
        EXPECT_TRUE (box.message.contains (juce::String::fromUTF8 ("无法创建文件：") + c.target.getFullPathName()));
        EXPECT_FALSE (box.message.contains (juce::String::fromUTF8 ("已导出到")));
        // A failed export must leave nothing under the target's name that could be taken for an
        // archive.
        EXPECT_FALSE (c.target.exists());
    }
    chmod (readOnly.getFullPathName().toRawUTF8(), 0755);
}

// A source that exists but cannot be read stops the export, unlike a missing or linked one, which
// is skipped.
TEST_F (Machine, UnreadableSourceIsAFailureNamingIt)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    putAllSources();
    const auto log = engine.getChildFile ("lunthe.log");
    ASSERT_TRUE (log.setReadOnly (true));
    ASSERT_EQ (chmod (log.getFullPathName().toRawUTF8(), 0), 0);
    const auto result = writeDiagnosticsArchive (target, sources, "x\n");
    // Readable again before the checks, so the file is back to normal whatever they find.
    chmod (log.getFullPathName().toRawUTF8(), 0644);
    EXPECT_EQ (result.getErrorMessage(), juce::String::fromUTF8 ("无法读取文件：") + log.getFullPathName());
    // The channel log comes before this file in the archive's order and could already have been
    // packed; even so no partial archive may stay behind.
    EXPECT_FALSE (target.exists());
}

TEST (DiagnosticsSourcesNow, TheLogFolderInUseAndTheEnvironmentReadAfresh)
{
    const auto* before = std::getenv ("LOCALAPPDATA");
    // Copied because setenv may change or free the text getenv pointed to. The pointer itself is
    // used later only to tell whether the variable was set.
    const std::string saved = before != nullptr ? before : "";
    setenv ("LOCALAPPDATA", "/first", 1);
    const auto first = currentDiagnosticsSources();
    // Set a second time within the same process: a value remembered from the first call would come
    // back as "/first" again.
    setenv ("LOCALAPPDATA", "/second", 1);
    const auto second = currentDiagnosticsSources();
    // Restored before the checks. A variable that was not set is removed again, since an empty
    // value is not the same as none for later tests.
    if (before != nullptr)
        setenv ("LOCALAPPDATA", saved.c_str(), 1);
    else
        unsetenv ("LOCALAPPDATA");

    EXPECT_EQ (first.localAppData, "/first");
    EXPECT_EQ (second.localAppData, "/second");
    // Wherever the log folder ended up (beside the executable or its fallback), that is where the
    // channel log is taken from.
    EXPECT_EQ (first.logFolder, dravik::getLogFolder());
}

} // namespace
