// The crash log: the report's text and line ends, and real crashes of a program that installs the
// logger, whose raw addresses addr2line must turn back into that program's function names.

#include "standalone/CrashLog.h"
#include "standalone/CrashReport.h"

#include "os/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace dravik;
using namespace dravik::crash;

namespace
{
// Lets fill write into a CrashText over a fresh buffer and returns a copy of what it holds. The
// copy goes by data and size, so the text needs no terminating zero, and it is made before the
// buffer goes out of scope. A small capacity shows how a report is cut off.
template <typename Fill>
std::string textOf (Fill&& fill, std::size_t capacity = reportCapacity)
{
    std::vector<char> storage (capacity);
    CrashText text (storage.data(), storage.size());
    fill (text);
    return { text.data(), text.size() };
}

// Reads the file as raw bytes, because decoding it as text could hide a byte-order mark from the
// checks. The result of the load is not looked at: a file that cannot be read comes back as an
// empty string, and the checks on its content then fail.
std::string readBytes (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return { static_cast<const char*> (bytes.getData()), bytes.getSize() };
}

// True for "a\r\nb", false for "a\nb". Text without any LF is false too, so an empty report cannot
// pass. A CR that stands alone is not objected to.
bool everyLfFollowsCr (const std::string& text)
{
    // An LF at index 0 has nothing before it, so that case is tested before text[i - 1] is read.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            return false;
    return text.find ('\n') != std::string::npos;
}

// The search goes on one byte after each hit, so overlapping hits count: "aa" is found twice in
// "aaa".
int count (const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find (part); at != std::string::npos; at = text.find (part, at + 1))
        ++n;
    return n;
}

// The sections every report has, in their order.
const char* const sections[] = { "Mornell 崩溃\r\n时间：", "回调栈（JUCE，仅供参考：它只给最近的导出符号，名字不可信）：\r\n",
                                 "\r\n模块基址：\r\n  exe        = 0x", "原始返回地址（" };

// Each search starts where the previous section was found, so a section that is present but too
// early counts as missing. The ASSERT leaves only this helper; the calling test runs on after it.
void expectEverySectionInOrder (const std::string& report)
{
    std::size_t at = 0;
    for (const auto* section : sections)
    {
        const auto found = report.find (section, at);
        ASSERT_NE (found, std::string::npos) << section << "\n" << report;
        at = found;
    }
    // With position 0, rfind can match only at the very start. A UTF-8 byte-order mark would move
    // the name to byte 3 and give npos.
    EXPECT_EQ (report.rfind ("Mornell", 0), 0u) << "no byte-order mark";
    EXPECT_TRUE (everyLfFollowsCr (report));
}

// A folder for one test, deleted with its content when the test is left, also by a failed ASSERT.
// The member is initialised before the constructor's body runs, although it is declared below it,
// so createDirectory already has the path.
struct TempFolder
{
    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
    // The process ID in the name: CTest runs this file's cases as parallel processes, and two of
    // them could otherwise pick the same free name at once.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("crash-log-test-" + juce::String (::getpid()), "", false);
};
} // namespace

TEST (CrashReportText, NumbersAreDecimalOrBareLowerCaseHex)
{
    struct Case
    {
        std::uint64_t value;
        const char* decimal;
        const char* hex;
    };
    // Zero must still give one digit, and ~0ull is the longest value: 20 decimal or 16 hexadecimal
    // digits. The hexadecimal text carries no "0x"; whoever appends it writes the prefix.
    const Case cases[] = {
        { 0, "0", "0" },
        { 10, "10", "a" },
        { 0xc0000005, "3221225477", "c0000005" },
        { 0x7ff6a1b2c3d4, "140697251529684", "7ff6a1b2c3d4" },
        { ~0ull, "18446744073709551615", "ffffffffffffffff" },
    };
    for (const auto& k : cases)
    {
        EXPECT_EQ (textOf ([&] (CrashText& t) { t.appendDecimal (k.value); }), k.decimal);
        EXPECT_EQ (textOf ([&] (CrashText& t) { t.appendHex (k.value); }), k.hex);
    }
}

TEST (CrashReportText, TimeStampIsTheFrameworksTwelveHourText)
{
    // Midnight and noon are among the cases because a twelve-hour clock shows both as 12: hour 0
    // becomes 12:00:00am and hour 12 becomes 12:00:00pm.
    const CrashTime times[] = {
        { 2025, 3, 5, 15, 4, 9 }, { 2025, 1, 1, 0, 0, 0 }, { 2024, 12, 31, 12, 0, 0 },
        { 2026, 2, 28, 23, 59, 59 }, { 2026, 7, 10, 11, 59, 59 }, { 2026, 10, 20, 1, 30, 5 },
    };
    for (const auto& t : times)
    {
        // juce::Time counts months from 0 and CrashTime from 1, hence the minus one: March is 3
        // here and 2 there.
        const auto framework = juce::Time (t.year, t.month - 1, t.day, t.hour, t.minute, t.second, 0, true).toString (true, true, true, false);
        EXPECT_EQ (textOf ([&] (CrashText& text) { appendLogTimeStamp (text, t); }), framework.toStdString());
    }
}

TEST (CrashReportText, WholeReportWithAndWithoutAnExceptionRecord)
{
    const CrashTime time { 2025, 3, 5, 15, 4, 9 };
    const CrashException exception { 0xc0000005, 0x7ff6a1b2c3d4 };
    const std::uint64_t raw[] = { 0x7ff6a1b2c3d4, 0x10 };
    // Builds a report in the order of the real one: head, symbol frames, tail. A null exception
    // leaves out the two lines for code and address and changes nothing else.
    const auto report = [&] (const CrashException* e)
    {
        return textOf ([&] (CrashText& t)
                       {
                           appendReportHead (t, time, "1.0.9，构建：Release", e);
                           appendSymbolFrame (t, 0, "Mornell", "juce::SystemStats::getStackBacktrace", 0x2a);
                           // A null module name drops the "name: " part of the line. The frame
                           // number is printed as passed, so 3 may follow 0.
                           appendSymbolFrame (t, 3, nullptr, "RtlUserThreadStart", 0);
                           appendReportTail (t, 0x7ff6a1b20000, raw, 2);
                       });
    };

    // The assembled text still mixes line ends: symbol frames end in CR LF, the other lines in LF.
    // writeWithCrLf has to accept both and bring them to one form.
    const std::string frames = "回调栈（JUCE，仅供参考：它只给最近的导出符号，名字不可信）：\n"
                               "0: Mornell: juce::SystemStats::getStackBacktrace + 0x2a\r\n"
                               "3: RtlUserThreadStart + 0x0\r\n"
                               "\n模块基址：\n"
                               "  exe        = 0x7ff6a1b20000\n"
                               "原始返回地址（2 帧，自内向外）：\n"
                               "  [0] 0x7ff6a1b2c3d4\n"
                               "  [1] 0x10\n";
    EXPECT_EQ (report (&exception), "Mornell 崩溃\n时间：5 Mar 2025 3:04:09pm\n版本：1.0.9，构建：Release\n异常码：0xc0000005\n地址：0x7ff6a1b2c3d4\n" + frames);
    EXPECT_EQ (report (nullptr), "Mornell 崩溃\n时间：5 Mar 2025 3:04:09pm\n版本：1.0.9，构建：Release\n" + frames);

    // Storage that is too small cuts the report short instead of writing past it.
    const auto cut = textOf ([&] (CrashText& t) { appendReportHead (t, time, nullptr, &exception); }, 20);
    // The limit counts bytes, not characters. "Mornell 崩溃\n" takes 15 bytes and 时 three more, so a
    // cut at 20 falls inside 间, after two of its three bytes.
    EXPECT_EQ (cut, std::string ("Mornell 崩溃\n时间：5 Mar 2025 3:04:09pm").substr (0, 20));
}

TEST (CrashReportText, LfBecomesCrLfOnceWhateverTheBufferSize)
{
    struct Case
    {
        const char* in;
        const char* out;
    };
    // A CR LF pair stays as it is, and a CR without an LF is neither removed nor completed. In
    // "\r\r\n\r" the only LF already has its CR, so the text comes out unchanged.
    const Case cases[] = {
        { "", "" }, { "a\nb", "a\r\nb" }, { "a\r\nb", "a\r\nb" }, { "\n\n", "\r\n\r\n" }, { "\r\r\n\r", "\r\r\n\r" }, { "x\n", "x\r\n" },
    };
    struct Sink
    {
        std::string written;
        int writes = 0, failAtWrite = 0;
        static bool write (void* context, const char* bytes, std::size_t size)
        {
            auto& sink = *static_cast<Sink*> (context);
            // The counter goes up before the comparison, so failAtWrite = 0 refuses nothing and 2
            // refuses the second call. A refused call appends nothing.
            if (++sink.writes == sink.failAtWrite)
                return false;
            sink.written.append (bytes, size);
            return true;
        }
    };

    // Tiny buffers put a CR and its LF into different writes. With size 1, "\r\n" is split every
    // time, so the previous byte has to be remembered across writes or a second CR would appear.
    for (const std::size_t bufferSize : { std::size_t (1), std::size_t (2), std::size_t (3), writeBufferSize })
    {
        std::vector<char> buffer (bufferSize);
        for (const auto& k : cases)
        {
            Sink sink;
            EXPECT_TRUE (writeWithCrLf (k.in, std::strlen (k.in), buffer.data(), bufferSize, Sink::write, &sink));
            EXPECT_EQ (sink.written, k.out) << bufferSize << " " << k.in;
            // Empty input must not reach the sink at all, and any other input must reach it at
            // least once.
            EXPECT_EQ (sink.writes == 0, *k.in == '\0');
        }
    }

    // The first failed write ends the writing.
    std::vector<char> buffer (2);
    // With a two-byte buffer the text goes out as "ab", then "cd". The second write is refused, so
    // "ab" is all that arrives, and a count of exactly 2 shows that nothing is retried or sent
    // afterwards.
    Sink sink;
    sink.failAtWrite = 2;
    EXPECT_FALSE (writeWithCrLf ("abcdefgh", 8, buffer.data(), buffer.size(), Sink::write, &sink));
    EXPECT_EQ (sink.writes, 2);
    EXPECT_EQ (sink.written, "ab");
}

TEST (CrashLog, WithoutAnExceptionRecordEverySectionButTheExceptionLines)
{
    // The report is written in the test's own process, without a crash. prepareCrashLog comes
    // first because it is what tells the logger the folder.
    TempFolder temp;
    ASSERT_TRUE (prepareCrashLog (temp.folder));
    writeCrashLog (nullptr);

    const auto report = readBytes (temp.folder.getChildFile ("Mornell-crash.log"));
    expectEverySectionInOrder (report);
    // The program line must be followed directly by the call stack's heading, which leaves no room
    // for exception lines between them.
    EXPECT_NE (report.find ("\r\n版本：" + crashReportProgramLine().toStdString() + "\r\n回调栈"), std::string::npos) << report;
    EXPECT_EQ (report.find ("异常码"), std::string::npos);
    // The "：0x" is part of the search because 地址 alone also occurs in the heading of the raw
    // return addresses, which every report has.
    EXPECT_EQ (report.find ("地址：0x"), std::string::npos);
    // The temporary file has replaced the report.
    EXPECT_EQ (temp.folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(), 1);
}

namespace
{
// How one run of the probe ended. The report is empty when the run left none.
struct Crash
{
    int exitCode = -1;
    std::string report;
};

// Runs a copy of the probe from `folder` and reads the report from where `logFolder` says.
Crash crashProbe (const juce::File& probe, const char* how, const juce::File& logFolder)
{
    os::ProcessOptions options;
    options.program = probe.getFullPathName().toStdString();
    options.arguments = { how };
    // The crash has to happen in a process of its own, as it ends that process. The report is read
    // only after the run is over, and the time limit keeps a hanging handler from blocking the
    // tests.
    const auto result = os::runProcess (options, std::chrono::seconds (30));
    // EXPECT and not ASSERT, because gtest's ASSERT needs a function that returns void.
    EXPECT_TRUE (result.started) << result.error;
    return { result.exitCode, readBytes (logFolder.getChildFile ("Mornell-crash.log")) };
}

// Reads hexadecimal digits from `at` up to the first character that is not one, so `at` must lie
// just behind the "0x" or on it. Without any digit there, stoull throws.
std::uint64_t hexAfter (const std::string& text, std::size_t at) { return std::stoull (text.substr (at), nullptr, 16); }

// addr2line's function names for the report's raw return addresses and its exception address,
// taken relative to the executable's load address.
std::vector<std::string> functionsOf (const std::string& report, const juce::File& executable)
{
    const std::string baseLabel = "exe        = 0x";
    const auto base = hexAfter (report, report.find (baseLabel) + baseLabel.size());

    os::ProcessOptions options;
    options.program = "addr2line";
    // With -f each address gives two output lines, the function's name and then file and line; -C
    // turns mangled names into readable ones. These four arguments stay in front of the addresses,
    // which the index in the loop below relies on.
    options.arguments = { "-f", "-C", "-e", executable.getFullPathName().toStdString() };
    options.capture = os::OutputCapture::stdOut;

    // A return address may be the first byte after a function that ends in a call that never
    // returns, so the byte before it is looked up, as debuggers do.
    std::vector<std::uint64_t> addresses;
    for (auto at = report.find ("] 0x"); at != std::string::npos; at = report.find ("] 0x", at + 1))
        addresses.push_back (hexAfter (report, at + 4) - 1);
    // The exception address is not a return address, so it is looked up as it stands, without the
    // step back of one byte.
    if (const auto at = report.find ("地址：0x"); at != std::string::npos)
        addresses.push_back (hexAfter (report, at + std::string ("地址：0x").size()));
    for (const auto address : addresses)
        options.arguments.push_back ("0x" + juce::String::toHexString (static_cast<juce::int64> (address - base)).toStdString());

    const auto result = os::runProcess (options, std::chrono::seconds (30));
    EXPECT_TRUE (result.succeeded()) << result.error << result.output;

    std::vector<std::string> functions;
    juce::StringArray lines;
    lines.addLines (juce::String (result.output));
    // Takes the lines in pairs; a last line without a partner is ignored.
    for (int i = 0; i + 1 < lines.size(); i += 2)
    {
        functions.push_back (lines[i].toStdString());
        // Pair i / 2 belongs to the argument that many places after the four fixed ones: i = 6 is
        // the fourth address, argument 7.
        std::cout << "addr2line " << options.arguments[static_cast<std::size_t> (4 + i / 2)] << ": " << lines[i] << " at " << lines[i + 1] << "\n";
    }
    return functions;
}

// A part of the name is enough, because the readable names also carry the namespace and the
// parameter list.
bool named (const std::vector<std::string>& functions, const std::string& name)
{
    for (const auto& f : functions)
        if (f.find (name) != std::string::npos)
            return true;
    return false;
}
} // namespace

TEST (CrashLog, RealCrashesLeaveOnlyTheLastReportAndAddr2lineNamesTheirFunctions)
{
    TempFolder temp;
    // The probe is copied so that the "logs" folder beside it lies in this test's own folder.
    const auto probe = temp.folder.getChildFile ("crash-logger-probe");
    ASSERT_TRUE (juce::File (CRASH_LOGGER_PROBE).copyFileTo (probe));
    ASSERT_TRUE (probe.setExecutePermission (true));
    // Not created here: the logger has to make the folder itself.
    const auto logs = temp.folder.getChildFile ("logs");

    // The framework's handler ends the process by SIGKILL once the report is written.
    const auto segv = crashProbe (probe, "segv", logs);
    // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
    EXPECT_EQ (segv.exitCode, 128 + SIGKILL);
    std::cout << "--- Mornell-crash.log after the null write ---\n" << segv.report << "---\n";
    expectEverySectionInOrder (segv.report);
    // The exception code is the signal's number in hexadecimal: 0xb is 11, SIGSEGV. The abort
    // below gives 0x6, SIGABRT.
    EXPECT_NE (segv.report.find ("异常码：0xb\r\n地址：0x"), std::string::npos);
    const auto segvFunctions = functionsOf (segv.report, probe);
    EXPECT_TRUE (named (segvFunctions, "crashByNullWrite")) << segv.report;
    EXPECT_TRUE (named (segvFunctions, "main"));

    // Uses the same log folder as the run before, so its report meets the earlier one there.
    const auto abort = crashProbe (probe, "abort", logs);
    EXPECT_EQ (abort.exitCode, 128 + SIGKILL);
    expectEverySectionInOrder (abort.report);
    EXPECT_NE (abort.report.find ("异常码：0x6\r\n"), std::string::npos);
    EXPECT_EQ (count (abort.report, "Mornell 崩溃"), 1) << "the second report replaces the first";
    EXPECT_EQ (abort.report.find ("异常码：0xb"), std::string::npos);
    const auto abortFunctions = functionsOf (abort.report, probe);
    EXPECT_TRUE (named (abortFunctions, "crashByAbort")) << abort.report;
    EXPECT_TRUE (named (abortFunctions, "main"));

    // Only the report is left: no (hidden) temporary file, no write probe.
    EXPECT_EQ (logs.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST (CrashLog, CrashReportCarriesNoProgramVersion)
{
    // The version from the one version file, and the build's configuration.
    const auto line = crashReportProgramLine().toStdString();
    // Anchored at the start only: a three-part number, the configuration in letters and a comma,
    // after which more text may follow.
    EXPECT_TRUE (std::regex_search (line, std::regex ("^[0-9]+\\.[0-9]+\\.[0-9]+，构建：[A-Za-z]+，"))) << line;

    TempFolder temp;
    const auto probe = temp.folder.getChildFile ("crash-logger-probe");
    ASSERT_TRUE (juce::File (CRASH_LOGGER_PROBE).copyFileTo (probe));
    ASSERT_TRUE (probe.setExecutePermission (true));
    const auto crash = crashProbe (probe, "segv", temp.folder.getChildFile ("logs"));
    // The expected line is computed in this process and the report comes from the probe, so both
    // must be built with the same version and configuration. It stands directly before the
    // exception code.
    EXPECT_NE (crash.report.find ("\r\n版本：" + line + "\r\n异常码：0xb\r\n"), std::string::npos) << crash.report;
}

// A SIGABRT on the reporting thread while it writes the report: the report is written as far as
// it was assembled, and no hidden temporary stays (nor one an earlier run left).
TEST (CrashLog, ReportLostOnASecondFaultWhileWriting)
{
    TempFolder temp;
    const auto probe = temp.folder.getChildFile ("crash-logger-probe");
    ASSERT_TRUE (juce::File (CRASH_LOGGER_PROBE).copyFileTo (probe));
    ASSERT_TRUE (probe.setExecutePermission (true));
    const auto logs = temp.folder.getChildFile ("logs");
    ASSERT_TRUE (logs.createDirectory().wasOk());
    // Stands for the temporary file of an earlier run that was cut off. Its name starts with a
    // dot, so it is hidden on Linux.
    ASSERT_TRUE (logs.getChildFile (".Mornell-crash_temp5a5a5a5a.log").replaceWithText ("cut short"));

    // The probe limits file sizes to 512 bytes. The write that reaches this limit raises SIGXFSZ,
    // and its handler lifts the limit and aborts, so the second signal arrives in the middle of
    // the writing.
    const auto crash = crashProbe (probe, "abort-while-writing", logs);
    EXPECT_EQ (crash.exitCode, 128 + SIGKILL);
    std::cout << "--- Mornell-crash.log after a second fault ---\n" << crash.report << "---\n";
    expectEverySectionInOrder (crash.report);
    EXPECT_NE (crash.report.find ("异常码：0xb\r\n"), std::string::npos) << "the first fault is reported";
    EXPECT_NE (crash.report.find ("（写这份报告时又出错了：信号 6，报告到此为止）\r\n"), std::string::npos);
    // Hidden files are counted as well, so one entry means that both the planted temporary and
    // this run's own are gone.
    EXPECT_EQ (logs.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

// A crash that overwrote the thread's thread-local storage: the handler must not touch it.
TEST (CrashLog, ThreadLocalStorageDamagedByTheCrashLosesTheReport)
{
#if ! defined(__x86_64__)
    GTEST_SKIP() << "the probe damages the thread pointer on x86-64 only";
#endif
    TempFolder temp;
    const auto probe = temp.folder.getChildFile ("crash-logger-probe");
    ASSERT_TRUE (juce::File (CRASH_LOGGER_PROBE).copyFileTo (probe));
    ASSERT_TRUE (probe.setExecutePermission (true));
    const auto logs = temp.folder.getChildFile ("logs");

    // The two times enclose the crash, whose exact second the test cannot know.
    const auto before = juce::Time::getCurrentTime();
    const auto crash = crashProbe (probe, "damaged-tls", logs);
    const auto after = juce::Time::getCurrentTime();
    std::cout << "--- Mornell-crash.log after a crash that damaged the thread's storage ---\n" << crash.report << "---\n";
    // Only the head, the exception lines and the line ends are checked here, not every section as
    // in the other crashes.
    EXPECT_EQ (crash.report.rfind ("Mornell 崩溃\r\n时间：", 0), 0u) << crash.report;
    // The time, taken without the C library, is the local time of the crash.
    bool timeFound = false;
    // Tries each second from one before to one after, because the report shows whole seconds while
    // these times have fractions. From 12:00:00.9 to 12:00:01.2 it tries 11:59:59, 12:00:00 and
    // 12:00:01.
    for (auto t = before - juce::RelativeTime::seconds (1); t <= after + juce::RelativeTime::seconds (1); t += juce::RelativeTime::seconds (1))
        timeFound = timeFound || crash.report.find ("时间：" + t.toString (true, true, true, false).toStdString() + "\r\n") != std::string::npos;
    EXPECT_TRUE (timeFound) << crash.report;
    EXPECT_NE (crash.report.find ("异常码：0xb\r\n地址：0x"), std::string::npos);
    EXPECT_TRUE (everyLfFollowsCr (crash.report));
    EXPECT_EQ (logs.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST (CrashLog, NoLogFolderBesideTheProgramMeansTheApplicationDataFolder)
{
    TempFolder temp;
    const auto programFolder = temp.folder.getChildFile ("program");
    // Only named, not created: the logger has to make this folder and the two levels below it.
    const auto appData = temp.folder.getChildFile ("appdata");
    ASSERT_TRUE (programFolder.createDirectory().wasOk());
    const auto probe = programFolder.getChildFile ("crash-logger-probe");
    ASSERT_TRUE (juce::File (CRASH_LOGGER_PROBE).copyFileTo (probe));
    ASSERT_TRUE (probe.setExecutePermission (true));
    // A plain file where the folder would be: "logs" cannot be created beside the program.
    ASSERT_TRUE (programFolder.getChildFile ("logs").replaceWithText ("not a folder"));

    ::setenv ("APPDATA", appData.getFullPathName().toRawUTF8(), 1);
    // The probe inherits the environment, so APPDATA is set before it starts and removed
    // afterwards, so that later tests in this process do not see it.
    const auto crash = crashProbe (probe, "segv", appData.getChildFile ("Mornell").getChildFile ("logs"));
    ::unsetenv ("APPDATA");

    EXPECT_EQ (crash.exitCode, 128 + SIGKILL);
    expectEverySectionInOrder (crash.report);
}
