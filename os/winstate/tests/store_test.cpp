/*
 * Exercises a state store kept in a JSON file, first through single calls, then with several
 * processes writing at once, and last through the command line tool. The fixture gives every test
 * its own temporary directory and the path of a state file in it that does not exist yet, so a
 * test starts from nothing unless it writes the file itself. Store calls return false and fill an
 * error string on failure, and the tests check both that text and the bytes left on disk. The
 * multi-process tests fork, so their children must leave through _exit and never return into the
 * test runner.
 */
#include "os/winstate/store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace winstate;
namespace fs = std::filesystem;

// Gives (3, 17) the name "p3-17". The dash keeps the pairs distinct: without it (1, 11) and (11,
// 1) would both be "p111", and a lost value could hide behind another.
std::string valueName (int p, int i)
{
    std::string s = "p";
    s += std::to_string (p);
    s += '-';
    s += std::to_string (i);
    return s;
}

class StoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name together keep test runs that overlap out of each
        // other's directory.
        std::string name = "winstate-test-";
        name += std::to_string (::getpid());
        name += ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = fs::temp_directory_path() / name;
        // Process ids are reused, so a run that died before TearDown may have left a directory of
        // this name. Its old state file would break the tests that expect none.
        fs::remove_all (dir);
        fs::create_directories (dir);
        file = dir / "state.json";
    }
    void TearDown() override { fs::remove_all (dir); }

    std::string contents() const
    {
        // A missing file fails to open and copies nothing, so the result is an empty string and
        // not an error.
        std::ifstream in (file);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir, file;
};

TEST_F (StoreTest, MissingFileIsTheEmptyMachineAndAnUpdateCreatesIt)
{
    Store store (file);
    State s;
    // Set before the read so that the comparison with State {} proves read resets what the caller
    // passed in. An untouched State would pass even if read did nothing.
    s.faults.notElevated = true;
    std::string error;
    ASSERT_TRUE (store.read (s, error)) << error;
    EXPECT_EQ (s, State {});
    ASSERT_TRUE (store.update ([] (State& st, std::string&) {
        st.putTask ({ "t", "ONLOGON", RunLevel::highest, "p", "a" });
        return true;
    }, error)) << error;
    ASSERT_TRUE (store.read (s, error)) << error;
    EXPECT_NE (s.findTask ("t"), nullptr);
    // Nothing left beside it but the lock file.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator (dir))
        names.insert (e.path().filename().string());
    EXPECT_EQ (names, (std::set<std::string> { "state.json", "state.json.lock" }));
}

TEST_F (StoreTest, DamagedFileIsReportedByNameAndNeverOverwritten)
{
    { std::ofstream (file) << "{\"endpoints\": [ {\"id\": "; }
    // The JSON stops in the middle of an endpoint object. These bytes are kept to show that a
    // failed update writes nothing over them.
    const auto before = contents();
    Store store (file);
    State s;
    std::string error;
    EXPECT_FALSE (store.read (s, error));
    EXPECT_NE (error.find (file.string()), std::string::npos) << error;
    EXPECT_NE (error.find ("not valid JSON"), std::string::npos) << error;
    bool changed = false;
    // The callback would set the flag and return true, so a false result can only come from the
    // store itself, before the callback had any say.
    EXPECT_FALSE (store.update ([&] (State&, std::string&) { return changed = true; }, error));
    EXPECT_FALSE (changed);
    EXPECT_EQ (contents(), before);
}

TEST_F (StoreTest, RefusedChangeLeavesTheFileAsItWas)
{
    Store store (file);
    std::string error;
    // Writes a real file first, so that the comparison below is between file contents and not
    // between two missing files.
    ASSERT_TRUE (store.replace (State {}, error)) << error;
    const auto before = contents();
    // The callback edits the state before refusing. Its false return must discard that edit, and
    // the text it put in why must come back to the caller as the error.
    EXPECT_FALSE (store.update ([] (State& s, std::string& why) {
        s.faults.notElevated = true;
        why = "no such endpoint";
        return false;
    }, error));
    EXPECT_EQ (error, "no such endpoint");
    EXPECT_EQ (contents(), before);
}

TEST_F (StoreTest, EnvironmentNamesTheFile)
{
    std::string error;
    ::unsetenv (stateFileVariable);
    // With the variable unset there is no fallback path: the result is empty and the error names
    // the variable the user has to set. The variable belongs to the whole process, so the test
    // unsets it again at the end.
    EXPECT_FALSE (Store::fromEnvironment (error).has_value());
    EXPECT_NE (error.find (stateFileVariable), std::string::npos);
    ::setenv (stateFileVariable, file.c_str(), 1);
    const auto store = Store::fromEnvironment (error);
    ASSERT_TRUE (store.has_value());
    EXPECT_EQ (store->file(), file);
    ::unsetenv (stateFileVariable);
}

// Eight processes update the file at once, each adding its own values and bumping a shared
// counter, while every read-back must parse whole. A lost update shows as a missing value or a
// short counter.
TEST_F (StoreTest, EightProcessesUpdatingAtOnceLoseNoUpdate)
{
    constexpr int processes = 8;
    constexpr int updatesEach = 60;
    const std::string key = "HKCU\\Software\\Counter";
    Store store (file);
    std::string error;
    // The key and a zero counter must exist before the first fork, because each child treats a
    // missing counter as a failed update.
    ASSERT_TRUE (store.update ([&] (State& s, std::string&) {
        s.createKey (key, false);
        return s.setValue (key, { "count", regDword, dwordData (0) }, false) == errorSuccess;
    }, error)) << error;

    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p)
    {
        const pid_t pid = ::fork();
        ASSERT_GE (pid, 0);
        if (pid == 0)
        {
            // Only the child runs this block. It reports through its exit status, since gtest
            // failures recorded in a child never reach the parent, and _exit keeps it from running
            // TearDown, which would delete the directory the others are using.
            int bad = 0;
            for (int i = 0; i < updatesEach; ++i)
            {
                std::string why;
                // Reading the counter and writing it back plus one happen inside one update, so
                // the store has to keep other writers out for the whole callback. If two processes
                // both read 7 and both wrote 8, the final count would be 479 and not 480.
                const bool ok = store.update ([&] (State& s, std::string&) {
                    RegistryValue count;
                    if (s.queryValue (key, "count", count) != errorSuccess)
                        return false;
                    s.setValue (key, { "count", regDword, dwordData (*dwordFrom (count.data) + 1) }, false);
                    s.setValue (key, { valueName (p, i), regSz, stringData ("x") }, false);
                    return true;
                }, why);
                // Reads while the other processes are still writing. A half-written file would
                // fail to parse or lack the key, and either counts as bad.
                State snapshot;
                if (! ok || ! store.read (snapshot, why) || snapshot.findKey (key) == nullptr)
                    ++bad;
            }
            ::_exit (bad == 0 ? 0 : 1);
        }
        children.push_back (pid);
    }
    for (const pid_t pid : children)
    {
        int status = 0;
        // Waits for each child by its pid, so all the writing is over before the totals are
        // checked.
        ASSERT_EQ (::waitpid (pid, &status, 0), pid);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "a process saw a failed update or a bad read";
    }

    State s;
    ASSERT_TRUE (store.read (s, error)) << error;
    RegistryValue count;
    ASSERT_EQ (s.queryValue (key, "count", count), errorSuccess);
    // 8 processes with 60 updates each make 480. The key holds 481 values, as "count" sits beside
    // the 480 named ones.
    EXPECT_EQ (dwordFrom (count.data), static_cast<std::uint32_t> (processes * updatesEach));
    EXPECT_EQ (s.findKey (key)->values.size(), static_cast<std::size_t> (processes * updatesEach + 1));
    for (int p = 0; p < processes; ++p)
        for (int i = 0; i < updatesEach; ++i)
        {
            RegistryValue v;
            EXPECT_EQ (s.queryValue (key, valueName (p, i), v), errorSuccess);
        }
}

// A writer killed between writing its temporary file and the rename leaves "<file>.tmp<pid>"
// behind. The next write removes those of processes that are gone and nothing else.
TEST_F (StoreTest, WriteRemovesTemporariesOfWritersThatAreGone)
{
    const pid_t gone = ::fork();
    ASSERT_GE (gone, 0);
    if (gone == 0)
        ::_exit (0);
    // An exited child keeps its pid as a zombie until it is waited for. Only after this call does
    // the pid belong to no process.
    ASSERT_EQ (::waitpid (gone, nullptr, 0), gone);

    // This child sleeps in pause until the SIGKILL at the end, so its pid stays in use throughout
    // the update.
    const pid_t alive = ::fork();
    ASSERT_GE (alive, 0);
    if (alive == 0)
    {
        ::pause();
        ::_exit (0);
    }

    const auto temporary = [&] (const std::string& suffix) { return dir / ("state.json.tmp" + suffix); };
    // True marks a file the update must remove. Only the first qualifies; the others have a living
    // owner, a letter before the pid, text after it, a number too large for a 32-bit pid, or
    // another file's name in front.
    const std::vector<std::pair<fs::path, bool>> files {
        { temporary (std::to_string (gone)), true },
        { temporary (std::to_string (alive)), false },
        { temporary ("x" + std::to_string (gone)), false },
        { temporary (std::to_string (gone) + ".bak"), false },
        { temporary ("99999999999"), false },
        { dir / ("other.json.tmp" + std::to_string (gone)), false },
    };
    for (const auto& [path, removed] : files)
        std::ofstream (path) << "{\"half";

    Store store (file);
    std::string error;
    EXPECT_TRUE (store.update ([] (State& s, std::string&) { s.faults.notElevated = true; return true; }, error)) << error;
    for (const auto& [path, removed] : files)
        EXPECT_EQ (fs::exists (path), ! removed) << path;

    ::kill (alive, SIGKILL);
    ::waitpid (alive, nullptr, 0);
}

// The tool as a user runs it: a fixture loaded, a format set by hand, seen by the next reader.
TEST_F (StoreTest, ToolLoadsAFixtureAndSetsAFormatByHand)
{
    const auto fixture = dir / "fixture.json";
    { std::ofstream (fixture) << R"({"endpoints":[{"id":"r1","flow":"render","friendlyName":"Speakers"}]})"; }
    // Runs the built tool through the shell, with paths in single quotes and output discarded. A
    // tool that ends by a signal gives -1, which matches neither of the expected statuses.
    const auto tool = [&] (const std::string& args) {
        const auto command = std::string (WINSTATE_TOOL) + " --file '" + file.string() + "' " + args + " >/dev/null 2>&1";
        const int status = std::system (command.c_str());
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    };
    EXPECT_EQ (tool (std::string ("load '") + fixture.string() + "'"), 0);
    EXPECT_EQ (tool ("set-format r1 44100/16/2/wave-pcm"), 0);
    EXPECT_EQ (tool ("set-default all r1"), 0);
    EXPECT_EQ (tool ("set-format nobody 44100/16"), 1);
    EXPECT_EQ (tool ("set-format r1 44100/17"), 1);
    EXPECT_EQ (tool ("init"), 1); // exists already
    EXPECT_EQ (tool ("show"), 0);

    State s;
    std::string error;
    ASSERT_TRUE (Store (file).read (s, error)) << error;
    // The spec orders its parts rate, bits, channels, while makePlainFormat takes rate, channels,
    // bits.
    EXPECT_EQ (*s.findEndpoint ("r1")->deviceFormat, makePlainFormat (44100, 2, 16, waveFormatPcm));
    EXPECT_EQ (s.defaultRenderEndpoint (Role::multimedia), "r1");

    { std::ofstream (fixture) << R"({"endpoints":[{"id":"r1","flow":"sideways"}]})"; }
    // The flow "sideways" makes the fixture invalid, so load must fail before it replaces
    // anything.
    EXPECT_EQ (tool (std::string ("load '") + fixture.string() + "'"), 1);
    ASSERT_TRUE (Store (file).read (s, error)) << error; // the old state stays
    EXPECT_EQ (s.endpoints.size(), 1u);
}

} // namespace
