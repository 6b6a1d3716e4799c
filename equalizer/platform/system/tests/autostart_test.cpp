// Autostart and the process housekeeping on a temporary machine: the schtasks.exe stand-in in the
// system folder (every argument list recorded on its way there), the Windows-state file's
// registry, a program folder under "Program Files". The process counts as elevated, as the
// desktop program always is.

#include "task_machine.h"

#include "Autostart.h"

#include "os/command_line.h"
#include "os/tests/elevated_scope.h"

#include <fstream>
#include <map>

namespace dravik::platform
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Arguments = std::vector<std::string>;

const std::string runKeyPath = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string policyKeyPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// Tests compare whole lists, so the order and spelling of the arguments count as much as their
// presence.
const Arguments queryList { "/Query", "/TN", "Mornell Autostart" };
const Arguments deleteList { "/Delete", "/F", "/TN", "Mornell Autostart" };

// The path carries its own double quotes inside the /TR argument. Without them the blank in
// "Program Files" would end the program's path early, and the rest would be read as its arguments.
Arguments createList (const fs::path& program)
{
    return { "/Create", "/F", "/TN", "Mornell Autostart", "/SC", "ONLOGON", "/RL", "HIGHEST", "/TR", "\"" + program.string() + "\"" };
}

// The machine shared by the tests below. Each schtasks call made through `system` is noted in
// `calls` and then really run, so a test can check both what was asked and what it did to the
// stored state.
class AutostartMachine : public testing::TaskMachine
{
public:
    fs::path program;
    std::vector<Arguments> calls;
    std::vector<std::string> logLines;
    // Read at each call and not copied in SetUp, so a test can shorten it later and the next
    // schtasks call uses the new value.
    std::chrono::milliseconds limit = autostart::schtasksLimit;
    AutostartSystem system;
    // Optional so that a test can switch elevation midway: emplace ends the old scope before it
    // begins the new one, so two scopes never overlap.
    std::optional<os::testing::ElevatedScope> elevated;

    void SetUp() override
    {
        TaskMachine::SetUp();
        // What the installer leaves: a folder and program only the owner (the administrators) may change.
        fs::create_directories (dir / "Program Files" / "Mornell");
        // Replaces the mode outright (rwxr-xr-x), so the outcome does not depend on the umask of
        // whoever runs the tests. One test below opens this folder again to get the opposite
        // answer.
        fs::permissions (dir / "Program Files" / "Mornell", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                                               | fs::perms::others_read | fs::perms::others_exec);
        program = dir / "Program Files" / "Mornell" / "Mornell.exe";
        std::ofstream (program) << "#!/bin/sh\nexit 0\n";
        fs::permissions (program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        elevated.emplace (true);

        // Notes the arguments before running the tool, so a call that fails, hangs or cannot start
        // still shows up in `calls`.
        system.schtasks = [this] (const Arguments& arguments) {
            calls.push_back (arguments);
            return runSchtasks (arguments, limit);
        };
        system.program = program;
        system.log = [this] (const std::string& line) { logLines.push_back (line); };
    }

    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the elevation goes first, while the base machine
        // is still in place.
        elevated.reset();
        TaskMachine::TearDown();
    }

    // A copy read from the store at the moment of the call; later changes do not reach it, so
    // tests call this again after each action. It uses EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    winstate::State state() const
    {
        winstate::State s;
        std::string error;
        EXPECT_TRUE (store().read (s, error)) << error;
        return s;
    }

    // Edits the stored state through one store update. A failed ASSERT here leaves only this
    // helper; the calling test goes on.
    template <typename Change>
    void change (Change fn) const
    {
        std::string error;
        ASSERT_TRUE (store().update ([&] (winstate::State& s, std::string&) { fn (s); return true; }, error)) << error;
    }

    // Any result but success becomes nullopt, so a missing key and a missing value look the same
    // to the caller.
    std::optional<winstate::RegistryValue> value (const std::string& key, const std::string& name) const
    {
        winstate::RegistryValue v;
        if (state().queryValue (key, name, v) != winstate::errorSuccess)
            return std::nullopt;
        return v;
    }

    std::optional<winstate::RegistryValue> runValue() const { return value (runKeyPath, "Mornell"); }

    void scriptTool (winstate::ToolScript script)
    {
        // The script is part of the stored state, so replacing the whole state drops it. Tests
        // that reset the state must script the tool afterwards.
        change ([&] (winstate::State& s) { s.faults.tools["schtasks.exe"] = script; });
    }
};

TEST_F (AutostartMachine, SwitchingOnMakesTheElevatedLogonTaskWithTheExactArgumentsAndOffRemovesItAgain)
{
    // A Run-key entry of an earlier fallback goes when the task takes over.
    change ([] (winstate::State& s) {
        s.createKey (runKeyPath, true);
        s.setValue (runKeyPath, { "Mornell", winstate::regSz, winstate::stringData ("\"C:\\old\\Mornell.exe\"") }, true);
    });

    // Starts with text in it to prove that success clears the message and does not merely leave it
    // alone.
    std::string message = "stale";
    EXPECT_TRUE (setAutostart (system, true, message));
    EXPECT_EQ (message, "");
    // Exactly one call: switching on neither asks for the task nor deletes it first.
    EXPECT_EQ (calls, std::vector<Arguments> { createList (program) });
    EXPECT_FALSE (runValue());

    // The stand-in split the quoted path with blanks back into one program, as Task Scheduler does.
    const auto machine = state();
    // The pointer leads into `machine`, which is why the state is kept in a local here. Taken from
    // a temporary state() it would dangle after the statement.
    const auto* task = machine.findTask ("Mornell Autostart");
    ASSERT_NE (task, nullptr);
    EXPECT_EQ (task->trigger, "ONLOGON");
    EXPECT_EQ (task->runLevel, winstate::RunLevel::highest);
    EXPECT_EQ (task->program, program.string());
    // Empty arguments show that the quotes held. Split at the first blank, the program would end
    // in "Program" and "Files/Mornell/Mornell.exe" would land here.
    EXPECT_EQ (task->arguments, "");

    calls.clear();
    EXPECT_TRUE (isAutostartEnabled (system));
    EXPECT_EQ (calls, std::vector<Arguments> { queryList });

    calls.clear();
    EXPECT_TRUE (setAutostart (system, false, message));
    EXPECT_EQ (message, "");
    EXPECT_EQ (calls, std::vector<Arguments> { deleteList });
    EXPECT_EQ (state().findTask ("Mornell Autostart"), nullptr);
    // False needs both places empty, since a Run-key entry alone also counts as enabled, as the
    // fallback tests show.
    EXPECT_FALSE (isAutostartEnabled (system));
    EXPECT_TRUE (logLines.empty());
}

// Switching off may be repeated: it sends the delete list without asking first whether the task
// exists, and still reports success when there was nothing to remove.
TEST_F (AutostartMachine, SwitchingOffRunsTheDeleteListAndRemovesTheRunValueWhenNeitherExists)
{
    std::string message;
    EXPECT_TRUE (setAutostart (system, false, message));
    EXPECT_EQ (calls, std::vector<Arguments> { deleteList });
    EXPECT_FALSE (runValue());
}

TEST (AutostartCommandLine, APathWithBlanksTravelsAsOneQuotedArgumentInsideEscapedQuotes)
{
    // The stray double quote inside the file name is dropped, not escaped. Kept, it would close
    // the quoted path early and turn the remainder into arguments.
    const auto quoted = quotedProgramPath ("C:\\Program Files\\Mornell\\Mor\"nell.exe");
    EXPECT_EQ (quoted, "\"C:\\Program Files\\Mornell\\Mornell.exe\"");

    // Two layers of quoting meet here: the outer quotes keep the path one argument for schtasks,
    // and the escaped inner ones reach the tool as plain characters that become part of the task's
    // action.
    const auto line = os::buildWindowsCommandLine ("C:\\Windows\\System32\\schtasks.exe", createTaskArguments (quoted));
    ASSERT_TRUE (line);
    EXPECT_EQ (*line, "\"C:\\Windows\\System32\\schtasks.exe\" /Create /F /TN \"Mornell Autostart\" /SC ONLOGON /RL HIGHEST"
                      " /TR \"\\\"C:\\Program Files\\Mornell\\Mornell.exe\\\"\"");
    // What the tool reads back: the task's action is the path in double quotes.
    const auto argv = os::parseWindowsCommandLine (*line);
    // The tool itself plus the ten list items, so the task name after /TN is at index 4 and the
    // path after /TR is last, at index 10.
    ASSERT_EQ (argv.size(), 11u);
    EXPECT_EQ (argv[4], "Mornell Autostart");
    EXPECT_EQ (argv[10], quoted);
}

// The tool fails in each way it can; the Run key takes the task's place and the message quotes
// the code the tool ended with.
TEST_F (AutostartMachine, AFailedTaskFallsBackToTheRunKeyAndQuotesTheExitCode)
{
    struct Case
    {
        const char* what;
        // Without a value the tool is left unscripted; the case then depends on `toolMissing`.
        std::optional<winstate::ToolScript> script;
        bool toolMissing;
        std::chrono::milliseconds limit;
        int code;
    };
    const Case cases[] = {
        { "exit code 1", winstate::ToolScript { 1, "ERROR: Access is denied.\n", 0 }, false, autostart::schtasksLimit, 1 },
        // Hangs far longer than the (injected) limit; left running, it ends on its own later.
        { "hangs", winstate::ToolScript { 0, "", 5000 }, false, 200ms, 259 },
        { "cannot start", std::nullopt, true, autostart::schtasksLimit, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Clears the Run value and the tool script of the previous case. It has to come before
        // scriptTool, which writes into this same state.
        change ([] (winstate::State& s) { s = winstate::State {}; });
        if (c.script)
            scriptTool (*c.script);
        // Without SystemRoot the tool cannot be started, giving -1. The variable stays unset
        // through all checks of the case, including the final isAutostartEnabled, and is set again
        // at the end of the loop body.
        if (c.toolMissing)
            ::unsetenv ("SystemRoot");
        limit = c.limit;

        // Calls the runner directly, past the recording in `system`, to pin the exit code on its
        // own before the message below is expected to quote it. In the hanging case a 5000 ms
        // script against a 200 ms limit gives 259.
        EXPECT_EQ (runSchtasks (queryList, limit), c.code);

        calls.clear();
        std::string message;
        EXPECT_TRUE (setAutostart (system, true, message));
        // A failed creation is not retried and not followed by a delete; the Run key is the next
        // step.
        EXPECT_EQ (calls, std::vector<Arguments> { createList (program) });
        EXPECT_EQ (message, "已改为通过登录启动项实现自启（登录时会弹出一次权限确认）。\n计划任务创建失败，schtasks 退出码 " + std::to_string (c.code));

        const auto v = runValue();
        ASSERT_TRUE (v);
        EXPECT_EQ (v->type, winstate::regSz);
        EXPECT_EQ (v->data, winstate::stringData ("\"" + program.string() + "\""));
        // The settings page shows it on: the query fails too, the Run key answers.
        EXPECT_TRUE (isAutostartEnabled (system));

        ::setenv ("SystemRoot", (dir / "Windows").c_str(), 1);
    }
}

TEST_F (AutostartMachine, NeitherTaskNorRunKeyIsAFailureThatChangesNothingElse)
{
    scriptTool ({ 1, "", 0 });
    // The user's Run key refuses writes in this process.
    change ([] (winstate::State& s) {
        // The key must exist before the loop below can mark it. The mark and the dropped elevation
        // further down together make the Run-key write fail.
        s.createKey (runKeyPath, true);
        for (auto& k : s.registry)
            if (k.path == runKeyPath)
                k.adminOnly = true;
    });
    elevated.emplace (false);
    // Taken after the script and the key are arranged, so the comparison at the end covers only
    // what setAutostart did.
    const auto before = state();

    std::string message;
    EXPECT_FALSE (setAutostart (system, true, message));
    EXPECT_EQ (message, "无法启用开机自启（schtasks 退出码 1）。");
    EXPECT_EQ (state(), before);
}

// A task of the highest run level runs whatever sits at its path with full rights at every
// logon: a program that non-administrators can change gets the Run key instead, an older task
// pointing there is removed, and the log says why.
TEST_F (AutostartMachine, ProgramThatNonAdministratorsCanChangeGetsNoElevatedTask)
{
    // Only the folder is opened; the program file keeps its own mode. That is enough, because
    // whoever may write to the folder can swap the file.
    fs::permissions (program.parent_path(), fs::perms::all);
    change ([&] (winstate::State& s) {
        s.putTask ({ "Mornell Autostart", "ONLOGON", winstate::RunLevel::highest, program.string(), "" });
    });

    std::string message;
    EXPECT_TRUE (setAutostart (system, true, message));
    // Only the delete ran. The check comes before any attempt to create, so no elevated task
    // exists even for a moment, and the message gives a reason where the other fallback quotes an
    // exit code.
    EXPECT_EQ (calls, std::vector<Arguments> { deleteList });
    EXPECT_EQ (state().findTask ("Mornell Autostart"), nullptr);
    const auto v = runValue();
    ASSERT_TRUE (v);
    EXPECT_EQ (v->data, winstate::stringData ("\"" + program.string() + "\""));
    EXPECT_EQ (message, "已改为通过登录启动项实现自启（登录时会弹出一次权限确认）。\n"
                        "程序所在的文件夹可被非管理员修改，因此没有创建以最高权限运行的计划任务。");
    ASSERT_EQ (logLines.size(), 1u);
    EXPECT_NE (logLines[0].find ("refusing to register the logon task \"Mornell Autostart\" for " + program.string()), std::string::npos)
        << logLines[0];
    EXPECT_NE (logLines[0].find ("can be changed by non-administrators"), std::string::npos) << logLines[0];
    EXPECT_TRUE (isAutostartEnabled (system));
}

// Adds the remembered setting to the machine, with a map in place of the program's settings, so
// that several starts of the program can be played one after another.
class FirstRun : public AutostartMachine
{
public:
    std::map<std::string, std::string> settings;

    void run()
    {
        // The first lookup inserts an empty string, which is how a never-configured program looks.
        // The callback writes the same key, so the next run() sees the mark.
        ensureAutostartOnFirstRun (system, settings["autoStartConfigured"],
                                   [this] (const std::string& v) { settings["autoStartConfigured"] = v; });
    }
};

TEST_F (FirstRun, TurnsAutostartOnOnceAndNeverAgainAfterTheUserTurnedItOff)
{
    run();
    EXPECT_EQ (settings["autoStartConfigured"], "1");
    EXPECT_EQ (calls, (std::vector<Arguments> { queryList, createList (program) }));
    EXPECT_NE (state().findTask ("Mornell Autostart"), nullptr);

    std::string message;
    setAutostart (system, false, message);
    calls.clear();
    run();
    run();
    // Not even a query: once the setting is "1" the function returns without touching the tool,
    // which is what keeps the user's choice to switch off.
    EXPECT_TRUE (calls.empty());
    EXPECT_EQ (state().findTask ("Mornell Autostart"), nullptr);
    EXPECT_FALSE (runValue());
}

TEST_F (FirstRun, WithTheTaskPresentOnlyMarksTheSetting)
{
    // The task points at another program on purpose. Its presence under the name is enough; the
    // path is not compared and the task is not created anew.
    change ([] (winstate::State& s) { s.putTask ({ "Mornell Autostart", "ONLOGON", winstate::RunLevel::highest, "C:\\x.exe", "" }); });
    run();
    EXPECT_EQ (settings["autoStartConfigured"], "1");
    EXPECT_EQ (calls, std::vector<Arguments> { queryList });
}

TEST_F (FirstRun, WhereTheToolRefusesTheRunKeyIsWrittenAndKept)
{
    scriptTool ({ 1, "", 0 });
    run();
    EXPECT_TRUE (runValue());
    calls.clear();
    // The first run counted as configured although it only got the Run key, so the second does not
    // try the task again.
    run();
    EXPECT_TRUE (calls.empty());
    EXPECT_TRUE (runValue());
    EXPECT_TRUE (isAutostartEnabled (system));
}

TEST_F (FirstRun, WithoutSettingsStillTurnsAutostartOn)
{
    // An empty setting means a first run, and a null callback has to be tolerated: autostart is
    // still turned on, only nothing is remembered.
    ensureAutostartOnFirstRun (system, "", nullptr);
    EXPECT_EQ (calls, (std::vector<Arguments> { queryList, createList (program) }));
}

TEST (ProcessPriority, HighElseAboveNormal)
{
    for (const bool highGranted : { true, false })
    {
        std::vector<os::PriorityClass> asked;
        // Grants every class but high, which depends on the round. The list of requests then shows
        // that asking stops at the first class granted: high alone, or high and then above normal.
        raiseProcessPriority ([&] (os::PriorityClass p) {
            asked.push_back (p);
            return p != os::PriorityClass::high || highGranted;
        });
        const std::vector<os::PriorityClass> expected = highGranted ? std::vector { os::PriorityClass::high }
                                                                    : std::vector { os::PriorityClass::high, os::PriorityClass::aboveNormal };
        EXPECT_EQ (asked, expected);
    }
}

TEST_F (AutostartMachine, LinkedConnectionsValueEndsAsDwordOneWhereverItStarted)
{
    struct Case
    {
        const char* what;
        std::optional<winstate::RegistryValue> stored; // nothing: the key does not exist
        bool protectedKeyNotElevated;
        int result;
    };
    const auto dword = [] (std::uint32_t v) { return winstate::RegistryValue { "EnableLinkedConnections", winstate::regDword, winstate::dwordData (v) }; };
    // Results are 1 for newly written, 0 for already right and -1 for failed. Type counts as well
    // as data: the binary case holds the same bytes as the DWORD 1 and is still rewritten.
    const Case cases[] = {
        { "key missing", std::nullopt, false, 1 },
        { "already 1", dword (1), false, 0 },
        { "0", dword (0), false, 1 },
        { "text \"1\"", winstate::RegistryValue { "EnableLinkedConnections", winstate::regSz, winstate::stringData ("1") }, false, 1 },
        { "binary 1", winstate::RegistryValue { "EnableLinkedConnections", winstate::regBinary, winstate::dwordData (1) }, false, 1 },
        { "key missing, not elevated", std::nullopt, true, -1 },
        { "0, not elevated", dword (0), true, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        change ([&] (winstate::State& s) {
            s = winstate::State {};
            // Only the parent exists at first, so the "key missing" cases also prove that the
            // policy key itself is created.
            s.createKey ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion", true);
            if (c.stored)
            {
                s.createKey (policyKeyPath, true);
                s.setValue (policyKeyPath, *c.stored, true);
            }
            // Runs last so that it also reaches a policy key created just above; marked earlier,
            // that key would be missed.
            for (auto& k : s.registry)
                k.adminOnly = c.protectedKeyNotElevated;
        });
        elevated.emplace (! c.protectedKeyNotElevated);
        const auto before = state();

        EXPECT_EQ (ensureLinkedConnections (*os::machineRegistry()), c.result);

        // A failure must leave the state exactly as it was, so a stored 0 stays 0. Success,
        // whether 1 or 0, must end with a DWORD 1.
        if (c.result < 0)
            EXPECT_EQ (state(), before);
        else
            EXPECT_EQ (value (policyKeyPath, "EnableLinkedConnections"), dword (1));
    }
}

TEST (LinkedConnectionsLog, OneLineForNewlySetAndForFailed)
{
    EXPECT_EQ (linkedConnectionsLogText (1), "已启用 EnableLinkedConnections（提权会话可见网络驱动器），重启后生效");
    EXPECT_EQ (linkedConnectionsLogText (-1), "未能写入 EnableLinkedConnections（需要管理员权限或受组策略限制）");
    // Nothing changed, nothing to report: the empty text tells the caller there is no line to log.
    EXPECT_EQ (linkedConnectionsLogText (0), "");
}

} // namespace
} // namespace dravik::platform
