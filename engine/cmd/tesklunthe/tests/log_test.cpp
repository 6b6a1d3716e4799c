/*
 * Tests the logging path from a printed line to the file on disk, plus the folders and environment
 * variables that decide where that file goes. Lines pass a flood check, get a 27-character time
 * stamp and enter a bounded queue, which a writer task empties into a list of targets. Tests that
 * need a full queue or a failing target put a gate in place of a real one; the rest read back real
 * files in a temporary folder. Results are read after close(), because until then lines may still
 * be waiting in the queue.
 */
#include "async_writer.h"
#include "engine_log.h"
#include "flood_guard.h"
#include "log_file.h"
#include "options.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

// Owns a fresh directory and deletes it with its contents. Tests declare it before the log
// handles, so it is destroyed after them.
class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/lunthe-log-XXXXXX";
        path = ::mkdtemp (pattern);
    }
    ~TempFolder() { std::filesystem::remove_all (path); }
    std::filesystem::path path;
};

// Returns the bytes unchanged, so line ends can be checked; a file that cannot be opened reads as
// an empty string.
std::string readAll (const std::filesystem::path& p)
{
    std::ifstream in (p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final line end adds no empty entry. A \r before the \n would stay in the line, so exact
// comparisons also check for plain \n ends.
std::vector<std::string> linesOf (const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream s (text);
    for (std::string line; std::getline (s, line);)
        lines.push_back (line);
    return lines;
}

void writeBytes (const std::filesystem::path& p, std::size_t n, char c)
{
    // The stream is a temporary, closed at the end of this statement, so the full size is on disk
    // when the function returns. Existing content is replaced.
    std::ofstream (p, std::ios::binary) << std::string (n, c);
}

// A target that collects entries and can be held shut, so the queue fills behind it.
class GateTarget : public lunthe::LogTarget
{
public:
    // Runs on the writer task. It announces its arrival before it waits, and the wait gives up the
    // mutex, so the test can go on while this entry is held.
    bool write (std::string_view bytes) override
    {
        std::unique_lock<std::mutex> lock (mu);
        entered = true;
        changed.notify_all();
        changed.wait (lock, [this] { return open; });
        entries.emplace_back (bytes);
        return ok;
    }
    // The flag is not reset, so this waits for the first write; later calls return at once.
    void waitEntered()
    {
        std::unique_lock<std::mutex> lock (mu);
        changed.wait (lock, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock (mu);
        open = true;
        // Both kinds of waiter share this condition variable, so all of them are woken and check
        // their own flag.
        changed.notify_all();
    }

    std::mutex mu;
    std::condition_variable changed;
    bool entered = false;
    // Open by default, so targets that merely collect never block. Tests that shut the gate do so
    // before the first line is written.
    bool open = true;
    bool ok = true;
    std::vector<std::string> entries;
};

TEST (LogFile, RotatesAtStartOnlyAboveTheLimit)
{
    TempFolder t;
    const auto log = t.path / "lunthe.log";
    const auto previous = t.path / "lunthe.log.1";

    writeBytes (log, lunthe::LogFile::defaultLimit, 'a'); // exactly 8 MiB stays
    writeBytes (previous, 10, 'o');
    // Opening alone does the size check; the handle is dropped at once so that the next step
    // starts from a closed file.
    lunthe::LogFile::open (log).reset();
    EXPECT_EQ (std::filesystem::file_size (log), lunthe::LogFile::defaultLimit);
    EXPECT_EQ (readAll (previous), std::string (10, 'o'));

    writeBytes (log, lunthe::LogFile::defaultLimit + 1, 'b'); // one byte more moves, replacing the older one
    auto f = lunthe::LogFile::open (log);
    ASSERT_NE (f, nullptr);
    EXPECT_EQ (std::filesystem::file_size (previous), lunthe::LogFile::defaultLimit + 1);
    EXPECT_EQ (std::filesystem::file_size (log), 0u);
}

// Each write is 100 bytes. Ten lines make exactly 1000, which is not over the limit; the eleventh
// makes 1100, the size of the file moved aside. A hundred lines are nine such rounds with one line
// left in the current log.
TEST (LogFile, RotatesWhileRunningSoTheLogStaysBounded)
{
    TempFolder t;
    const auto log = t.path / "lunthe.log";
    auto f = lunthe::LogFile::open (log, 1000);
    ASSERT_NE (f, nullptr);
    const std::string line (99, 'x');
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE (f->write (line + "\n"));
    // 10000 bytes written through a 1000-byte limit: two generations, each barely over it.
    EXPECT_LE (std::filesystem::file_size (log), 1000u);
    EXPECT_GT (std::filesystem::file_size (t.path / "lunthe.log.1"), 1000u);
    EXPECT_LE (std::filesystem::file_size (t.path / "lunthe.log.1"), 1100u);
}

TEST (LogFile, AnotherProcessRotatingFirstIsFollowedNotRepeated)
{
    TempFolder t;
    const auto log = t.path / "lunthe.log";
    auto f = lunthe::LogFile::open (log, 1000);
    ASSERT_TRUE (f->write (std::string (900, 'a')));
    // Another engine sharing the folder moves the file away and starts a new one.
    std::filesystem::rename (log, t.path / "lunthe.log.1");
    writeBytes (log, 10, 'n');
    // The handle follows the renamed file, not the name, so these bytes land in lunthe.log.1: 900
    // + 200 = 1100, over the limit of 1000. Rotating by name now would overwrite that file with
    // the 10-byte newcomer.
    ASSERT_TRUE (f->write (std::string (200, 'b'))); // this handle's file is now over the limit
    // The other engine's fresh file is kept; this handle moves over to it.
    EXPECT_EQ (readAll (t.path / "lunthe.log.1"), std::string (900, 'a') + std::string (200, 'b'));
    ASSERT_TRUE (f->write ("c"));
    EXPECT_EQ (readAll (log), std::string (10, 'n') + "c");
}

TEST (AsyncWriter, FloodKeepsExactlyTheQueueBoundInOrder)
{
    GateTarget gate;
    lunthe::AsyncWriter w ({ &gate });
    gate.open = false;
    w.write ("first\n");
    // Without this wait "first" might still occupy a queue slot, and the drop count below would be
    // off by one.
    gate.waitEntered(); // the writer task holds "first"; the queue is empty
    for (int i = 0; i < 5000; ++i)
        w.write (std::to_string (i) + "\n");
    EXPECT_EQ (w.dropped(), 5000u - lunthe::AsyncWriter::capacity);
    // The gate has to open before close(), which waits for the queued entries to be written.
    gate.release();
    w.close();
    ASSERT_EQ (gate.entries.size(), 1 + lunthe::AsyncWriter::capacity);
    EXPECT_EQ (gate.entries.front(), "first\n");
    // The survivors are the oldest numbers, from 0 up to the capacity: a full queue turns away new
    // entries and does not push out old ones.
    for (std::size_t i = 0; i < lunthe::AsyncWriter::capacity; ++i)
        ASSERT_EQ (gate.entries[i + 1], std::to_string (i) + "\n");
}

TEST (AsyncWriter, FailedFileWriteSkipsStandardOutput)
{
    GateTarget file;
    GateTarget console;
    file.ok = false;
    lunthe::AsyncWriter w ({ &file, &console });
    w.write ("x");
    w.close();
    // The gate stores the entry before it reports failure, so one entry here means the write was
    // tried; the false result then keeps it from the next target.
    EXPECT_EQ (file.entries.size(), 1u);
    EXPECT_TRUE (console.entries.empty());
}

TEST (EngineLog, NewLoggerOpensTheLogInTheDataFolder)
{
    TempFolder t;
    // Neither subfolder exists yet, so this also checks that missing parents are created.
    auto opened = lunthe::newLogger (t.path / "Dravik" / "VirtualChannel");
    ASSERT_NE (opened.file, nullptr);
    EXPECT_EQ (opened.path, (t.path / "Dravik" / "VirtualChannel" / "lunthe.log").string());
    opened.log->print ("hello");
    opened.log->close();
    EXPECT_EQ (linesOf (readAll (opened.file->path())).size(), 1u);
}

TEST (EngineLog, CleanExitLosesNothingAndKeepsTheOrder)
{
    TempFolder t;
    auto file = lunthe::LogFile::open (t.path / "lunthe.log");
    ASSERT_NE (file, nullptr);
    lunthe::FloodGuard::Limits unlimited;
    // The 3000 lines differ only in their number and so count as one kind; the default burst of
    // 200 would suppress most of them.
    unlimited.burst = 1u << 30;
    lunthe::EngineLog log ({ file.get() }, file.get(), unlimited);
    std::vector<std::string> sent;
    for (int i = 0; i < 3000; ++i)
    {
        sent.push_back ("line " + std::to_string (i));
        log.print (sent.back());
    }
    log.print ("ends with a line end\n");
    log.close();
    const auto lines = linesOf (readAll (file->path()));
    ASSERT_EQ (lines.size(), sent.size() + 1);
    // The stamp is 10 characters of date, a space, 15 of time with microseconds and a space: 27 in
    // all, the offset used by the substr calls in these tests.
    const std::regex prefix (R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        ASSERT_TRUE (std::regex_search (lines[i], prefix)) << lines[i];
        ASSERT_EQ (lines[i].substr (27), sent[i]);
    }
    // A line that already ends in \n gets no second one; otherwise the line count above would be
    // one higher.
    EXPECT_EQ (lines.back().substr (27), "ends with a line end");
}

TEST (EngineLog, UnwritableFolderLogsToStandardOutputOnly)
{
    TempFolder t;
    // A regular file where a parent folder is needed makes creation fail even for root, which
    // permission bits would not.
    writeBytes (t.path / "file", 1, 'x');
    auto opened = lunthe::newLogger (t.path / "file" / "sub");
    EXPECT_EQ (opened.file, nullptr);
    EXPECT_EQ (opened.path, "<stdout>");
    opened.log->close();
}

TEST (EngineLog, FloodOfAlikeLinesIsSummarisedNotWritten)
{
    GateTarget target;
    lunthe::FloodGuard::Limits limits;
    limits.burst = 5;
    limits.window = 200ms;
    lunthe::EngineLog log ({ &target }, nullptr, limits);
    for (int seq = 0; seq < 1000; ++seq)
        log.print ("1-1 CTRL seq=" + std::to_string (seq) + " dir=in");
    log.print ("device attached");
    // Outlasts the 200 ms window, so the next line of this kind first brings out the summary of
    // the old one.
    std::this_thread::sleep_for (250ms);
    log.print ("1-1 CTRL seq=5000 dir=in"); // a new window: passes after the summary
    log.close();
    std::vector<std::string> texts;
    // Cuts the 27-character stamp and the final line end, 28 characters together.
    for (const auto& e : target.entries)
        texts.push_back (e.substr (27, e.size() - 28));
    // Five lines within the burst, the unrelated line, the summary and the line of the new window.
    // The summary counts 1000 - 5 = 995 and quotes the last line it held back.
    ASSERT_EQ (texts.size(), 8u);
    for (int seq = 0; seq < 5; ++seq)
        EXPECT_EQ (texts[static_cast<std::size_t> (seq)], "1-1 CTRL seq=" + std::to_string (seq) + " dir=in");
    EXPECT_EQ (texts[5], "device attached");
    EXPECT_EQ (texts[6], "suppressed 995 more line(s) like: 1-1 CTRL seq=999 dir=in");
    EXPECT_EQ (texts[7], "1-1 CTRL seq=5000 dir=in");
}

TEST (EngineLog, HostileControlTrafficStaysBounded)
{
    // One line per control transfer, as a client hammering the server makes them.
    GateTarget target;
    lunthe::EngineLog log ({ &target }, nullptr);
    for (int seq = 0; seq < 100000; ++seq)
        log.print ("1-1 CTRL seq=" + std::to_string (seq) + " dir=in bmRequestType=0x80 bRequest=6 wLength=18");
    log.close();
    // The extra entry is the summary that close() flushes. With a burst of 200 it counts 100000 -
    // 200 = 99800.
    EXPECT_EQ (target.entries.size(), lunthe::FloodGuard::Limits {}.burst + 1);
    EXPECT_NE (target.entries.back().find ("suppressed 99800 more line(s) like: 1-1 CTRL seq=99999"), std::string::npos)
        << target.entries.back();
}

TEST (FloodGuard, KindsAreBoundedAndTheLastCountIsFlushedAtExit)
{
    lunthe::FloodGuard::Limits limits;
    limits.burst = 2;
    limits.kinds = 3;
    lunthe::FloodGuard guard (limits);
    const auto now = lunthe::FloodGuard::Clock::now();
    std::vector<std::string> due;
    int passed = 0;
    // Lines made different in their words, not only their numbers: beyond three kinds they
    // share one window.
    for (int i = 0; i < 100; ++i)
        passed += guard.admit ("bus ID " + std::string (1, static_cast<char> ('a' + i % 26)) + std::to_string (i / 26), now, due) ? 1 : 0;
    // Letters a, b and c take the three kinds with two lines each; the other 23 letters share one
    // more window that passes two, so at most 8.
    EXPECT_LE (passed, 3 * 2 + 2);
    EXPECT_TRUE (due.empty());
    // The time has not moved, so no window has run out; the true flag makes the open ones report
    // anyway.
    guard.collect (now, true, due);
    ASSERT_FALSE (due.empty());
    // Each run of digits becomes one #, so 0x81 turns into #x#.
    EXPECT_EQ (lunthe::FloodGuard::kindOf ("seq=12 ep=0x81 bytes=4"), "seq=# ep=#x# bytes=#");
}

TEST (EngineLog, FatalLineReachesTheFileEvenWithAFullQueue)
{
    TempFolder t;
    const auto path = t.path / "lunthe.log";
    // The block runs in a child process, since fatalf ends it with code 1. The gate is never
    // released, so the message can reach the file only by going round the queue, and the exit must
    // not wait for the queue to drain.
    EXPECT_EXIT (
        {
            auto file = lunthe::LogFile::open (path);
            GateTarget gate;
            gate.open = false;
            lunthe::EngineLog log ({ &gate }, file.get());
            log.print ("held");
            gate.waitEntered();
            for (int i = 0; i < 5000; ++i)
                log.writer().write ("queued\n");
            lunthe::fatalf (&log, "invalid format: {}", "no usable rate");
        },
        ::testing::ExitedWithCode (1), "\\[ERROR\\] invalid format: no usable rate");
    const auto text = readAll (path);
    // The held and queued lines went to the gate, so the file starts with the fatal line, which
    // ends in \r\n, unlike printed lines.
    const std::regex fatal (R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} FATAL: invalid format: no usable rate\r\n$)");
    EXPECT_TRUE (std::regex_search (text, fatal)) << text;
}

// Lets a test change environment variables and puts them back afterwards, so that later tests in
// the same process see the original values.
class DataFolder : public ::testing::Test
{
protected:
    // A null value unsets the variable. The old value is copied before the change, because setenv
    // may invalidate the pointer from getenv.
    void set (const char* name, const char* value)
    {
        if (const char* old = std::getenv (name))
            saved.emplace_back (name, old);
        else
            saved.emplace_back (name, std::nullopt);
        if (value)
            ::setenv (name, value, 1);
        else
            ::unsetenv (name);
    }
    ~DataFolder() override
    {
        // Newest first, because a variable may be set twice: LOCALAPPDATA then goes back to the
        // first test value and after that to the original. Oldest first would leave the test value
        // behind.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            if (it->second)
                ::setenv (it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv (it->first.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    TempFolder temp;
};

TEST_F (DataFolder, LocalAppDataTrimmedThenTheUsersTemporaryFolder)
{
    set ("LOCALAPPDATA", " /x/local ");
    EXPECT_EQ (lunthe::applicationDataDir(), std::filesystem::path ("/x/local/Dravik/VirtualChannel"));
    set ("LOCALAPPDATA", nullptr);
    set ("TMPDIR", temp.path.c_str());
    const auto dir = lunthe::applicationDataDir();
    // Three steps up drop VirtualChannel, Dravik and one more folder, which lies directly in the
    // temporary folder.
    EXPECT_EQ (dir.parent_path().parent_path().parent_path(), temp.path);
    EXPECT_EQ (dir.filename(), "VirtualChannel");
    EXPECT_EQ (dir.parent_path().filename(), "Dravik");
}

TEST_F (DataFolder, UrbLogDefaultPathIsNeverRelativeWithoutLocalAppData)
{
    set ("LOCALAPPDATA", "");
    set ("TMPDIR", temp.path.c_str());
    const auto base = lunthe::urbLogBaseDir();
    ASSERT_FALSE (base.empty());
    EXPECT_TRUE (base.is_absolute());
    EXPECT_EQ (base.parent_path(), temp.path);
}

TEST_F (DataFolder, UrbLogStartsUnderTheTemporaryFolderWhenLocalAppDataIsEmpty)
{
    TempFolder elsewhere;
    set ("TESK_URBLOG", "1");
    set ("TESK_URBLOG_PATH", nullptr);
    set ("LOCALAPPDATA", "  ");
    set ("TMPDIR", temp.path.c_str());
    const auto cwd = std::filesystem::current_path();
    // A relative log path would now end up in this empty folder, where the check below would find
    // it. The old working directory is restored before the folder is deleted.
    std::filesystem::current_path (elsewhere.path);
    lunthe::startPlaybackUrbLogFromEnvironment();
    std::filesystem::current_path (cwd);
    EXPECT_FALSE (std::filesystem::exists (elsewhere.path / "TESK Audio"));
    EXPECT_TRUE (std::filesystem::exists (lunthe::urbLogBaseDir() / "TESK Audio" / "Vantrel" / "urb-playback.csv"));
}

TEST (ExecutablePath, AbsolutePathOfTheRunningProgram)
{
    const std::filesystem::path path (lunthe::executablePathText());
    EXPECT_TRUE (path.is_absolute());
    // This is the test program's own file name, so renaming the build target means changing it
    // here too.
    EXPECT_EQ (path.filename(), "tesklunthe_tests");
}

} // namespace
