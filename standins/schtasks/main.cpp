// schtasks.exe stand-in: the scheduled tasks of the Windows-state file.
//   schtasks /Create /TN NAME /TR LINE [/SC SCHEDULE] [/RL LIMITED|HIGHEST] [/F]
//   schtasks /Run /TN NAME
//   schtasks /Query [/TN NAME]
//   schtasks /Delete /TN NAME [/F]
// /Run splits the task's line by the Windows command-line rules and starts the program, elevated
// (MORNELL_WINSTATE_ELEVATED=1) when the run level is HIGHEST, and returns at once as the real one
// does; with MORNELL_SCHTASKS_WAIT=1 it waits for the program and passes its output on (tests).

#include "task_line.h"
#include "tool_script.h"

#include "os/command_line.h"
#include "os/process.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{

using namespace standins;

// Only ASCII a to z change, so the result does not depend on the locale. Options and the /SC and
// /RL values go through here, which is why "/tn" and "/TN" end up as the same map key.
std::string upper (std::string s)
{
    for (auto& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char> (c - 'a' + 'A');
    return s;
}

// Errors go to standard output, and the returned 1 is meant to be passed straight on as the exit
// code.
int fail (const std::string& message)
{
    std::printf ("ERROR: %s\n", message.c_str());
    return 1;
}

// A missing /TN arrives here as an empty name and finds no task, without a lookup. In query an
// empty name means all tasks, so it is tested before this is called.
const winstate::ScheduledTask* taskNamed (const winstate::State& s, const std::string& name)
{
    return name.empty() ? nullptr : s.findTask (name);
}

// The options are checked before the store is touched. The test for an existing task and the write
// then happen in one update, so both see the same state.
int create (const winstate::Store& store, std::map<std::string, std::string>& o, bool force)
{
    // operator[] gives an empty string for an absent option, so a missing and an empty value are
    // refused alike.
    if (o["/TN"].empty() || o["/TR"].empty())
        return fail ("Invalid syntax. Mandatory option '/TN' or '/TR' is missing.");
    // "/rl highest" becomes HIGHEST, no /RL gives LIMITED, and any other word is refused below.
    const auto level = o.count ("/RL") ? upper (o["/RL"]) : std::string ("LIMITED");
    if (level != "LIMITED" && level != "HIGHEST")
        return fail ("Invalid value for /RL option.");
    std::string error;
    bool exists = false;
    const bool ok = store.update (
        [&] (winstate::State& s, std::string&) {
            if (s.findTask (o["/TN"]) != nullptr && ! force)
            {
                // The false return alone could not be told from a storage failure, so this flag
                // carries the reason out of the callback.
                exists = true;
                return false;
            }
            // The line is stored in two parts and joined again by /Run and /Query: C:\L.exe -x is
            // kept as C:\L.exe and -x, and shown as "C:\L.exe" -x.
            const auto line = splitTaskLine (o["/TR"]);
            winstate::ScheduledTask t;
            t.name = o["/TN"];
            // The schedule word is stored in upper case without a check against a list; it is ONCE
            // when /SC is absent.
            t.trigger = o.count ("/SC") ? upper (o["/SC"]) : "ONCE";
            t.runLevel = level == "HIGHEST" ? winstate::RunLevel::highest : winstate::RunLevel::limited;
            t.program = line.program;
            t.arguments = line.arguments;
            s.putTask (std::move (t));
            return true;
        },
        error);
    // This comes before the test of ok, because a refused duplicate also makes the update fail and
    // needs its own message.
    if (exists)
        return fail ("Cannot create a file when that file already exists.");
    if (! ok)
        return fail (error);
    std::printf ("SUCCESS: The scheduled task \"%s\" has successfully been created.\n", o["/TN"].c_str());
    return 0;
}

// Works on a copy of the state that is read and not written back, so running a task changes
// nothing in the file. The run level is put in this process's environment before the start, for
// the program to inherit.
int run (const winstate::Store& store, const std::string& name)
{
    winstate::State s;
    std::string error;
    if (! store.read (s, error))
        return fail (error);
    const auto* task = taskNamed (s, name);
    if (task == nullptr)
        return fail ("The system cannot find the file specified.");
    // Joining puts the program in quotes, so a path with blanks stays one word when the line is
    // split: C:\a b\L.exe with -n "x y" gives the path, -n and x y.
    const auto argv = os::parseWindowsCommandLine (joinTaskLine ({ task->program, task->arguments }));
    // argv[0] and begin() + 1 below need at least one word.
    if (argv.empty())
        return fail ("The task has no program.");
    ::setenv (winstate::elevationVariable, task->runLevel == winstate::RunLevel::highest ? "1" : "0", 1);
    os::ProcessOptions o;
    o.program = argv[0];
    o.arguments.assign (argv.begin() + 1, argv.end());
    const char* wait = std::getenv ("MORNELL_SCHTASKS_WAIT");
    // Only the exact value "1" waits; unset or any other value takes the detached path.
    if (wait != nullptr && std::string_view (wait) == "1")
    {
        o.capture = os::OutputCapture::combined;
        const auto r = os::runProcess (o);
        // The program's output goes to standard error, which keeps standard output for this tool's
        // own messages.
        std::fputs (r.output.c_str(), stderr);
        if (! r.started)
            return fail (r.error);
        std::printf ("SUCCESS: Attempted to run the scheduled task \"%s\".\n", task->name.c_str());
        // The task's exit code is reported as text only. /Run returns 0 once the program has
        // started, even when the task itself fails.
        std::fprintf (stderr, "task exit code: %d\n", r.exitCode);
        return 0;
    }
    o.detached = true;
    os::ChildProcess child;
    if (! child.start (o, error))
        return fail (error);
    std::printf ("SUCCESS: Attempted to run the scheduled task \"%s\".\n", task->name.c_str());
    return 0;
}

int query (const winstate::Store& store, const std::string& name)
{
    winstate::State s;
    std::string error;
    if (! store.read (s, error))
        return fail (error);
    // A named task that does not exist is an error, while a query without a name on an empty task
    // list prints just the heading and returns 0.
    if (! name.empty() && taskNamed (s, name) == nullptr)
        return fail ("The system cannot find the file specified.");
    std::printf ("%-40s %-10s %-8s %s\n", "TaskName", "Schedule", "RunLevel", "Task To Run");
    for (const auto& t : s.tasks)
        if (name.empty() || winstate::namesEqualIgnoringCase (t.name, name))
            std::printf ("%-40s %-10s %-8s %s\n", t.name.c_str(), t.trigger.c_str(),
                         t.runLevel == winstate::RunLevel::highest ? "HIGHEST" : "LIMITED",
                         joinTaskLine ({ t.program, t.arguments }).c_str());
    return 0;
}

// The callback returns whether the task was there, so a missing name is not treated as a change to
// keep.
int remove (const winstate::Store& store, const std::string& name)
{
    std::string error;
    bool found = false;
    store.update (
        [&] (winstate::State& s, std::string&) {
            found = s.removeTask (name);
            return found;
        },
        error);
    if (! found)
        return fail ("The system cannot find the file specified.");
    std::printf ("SUCCESS: The scheduled task \"%s\" was successfully deleted.\n", name.c_str());
    return 0;
}

} // namespace

// The whole command line is parsed before the state file is opened, so a bad option fails even
// when a scripted outcome is set.
int main (int argc, char** argv)
{
    std::string command;
    std::map<std::string, std::string> o;
    bool force = false;
    for (int i = 1; i < argc; ++i)
    {
        // The upper-case copy serves the comparison; values are taken from argv unchanged, so
        // names and paths keep their case. An option that needs a value but comes last falls
        // through to the error. When two commands are given, the later one counts.
        const auto word = upper (argv[i]);
        if (word == "/CREATE" || word == "/RUN" || word == "/QUERY" || word == "/DELETE")
            command = word;
        else if (word == "/F")
            force = true;
        else if ((word == "/TN" || word == "/TR" || word == "/SC" || word == "/RL") && i + 1 < argc)
            o[word] = argv[++i];
        else
            return fail (std::string ("Invalid argument/option - '") + argv[i] + "'.");
    }
    if (command.empty())
        return fail ("Invalid syntax.");
    const auto store = stateStore ("schtasks.exe");
    if (! store)
        return 1;
    // This stands before the dispatch so that a scripted outcome replaces the command and no task
    // changes. The optional is tested, not the code, so a scripted 0 also ends here.
    if (const auto code = scriptedRun (*store, "schtasks.exe"))
        return *code;
    if (command == "/CREATE")
        return create (*store, o, force);
    if (command == "/RUN")
        return run (*store, o["/TN"]);
    if (command == "/QUERY")
        return query (*store, o["/TN"]);
    // Only /DELETE is left: the loop accepts four commands and an empty one was refused above.
    return remove (*store, o["/TN"]);
}
