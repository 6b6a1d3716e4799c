#pragma once

// The desktop program's start at logon and its process housekeeping: the logon task made with the
// system's task scheduler tool (schtasks.exe), the current user's Run-key entry as the fallback,
// the rule that turns autostart on once at the first run, the raised process priority and the
// machine policy value "EnableLinkedConnections". No framework: the settings page and the main
// view's start-up reach these through the shell's small wrappers. All of it runs on the message
// thread and waits for the tool there.

#include "os/priority.h"
#include "os/registry.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dravik::platform
{

namespace autostart
{
    inline constexpr const char* taskName = "Mornell Autostart";
    inline constexpr const char* runKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    inline constexpr const char* runValue = "Mornell";
    inline constexpr std::chrono::milliseconds schtasksLimit { 30000 };
} // namespace autostart

namespace linkedConnections
{
    inline constexpr const char* policyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
    inline constexpr const char* value = "EnableLinkedConnections";
} // namespace linkedConnections

// Starts the system folder's schtasks.exe without a window and without reading its output, and
// waits up to `limit`: its exit code; 259 when it still runs then (it is left running); -1 when it
// cannot be started.
int runSchtasks (const std::vector<std::string>& arguments, std::chrono::milliseconds limit = autostart::schtasksLimit);

// The argument lists, in the tool's order.
std::vector<std::string> createTaskArguments (const std::string& quotedProgram);
std::vector<std::string> queryTaskArguments();
std::vector<std::string> deleteTaskArguments();

// The program's path with every double quote removed, in double quotes: the task's action and
// the Run-key value.
std::string quotedProgramPath (const std::filesystem::path& program);

// What autostart works on; tests hand in their own.
struct AutostartSystem
{
    std::function<int (const std::vector<std::string>&)> schtasks; // empty: runSchtasks
    std::shared_ptr<os::Registry> userRegistry;                    // null: the current user's
    std::filesystem::path program;                                 // the program's own file
    std::function<void (const std::string&)> log;                  // lines for the channel log
};

// The running program's: its own executable, the real tool and registry.
AutostartSystem programAutostart (std::function<void (const std::string&)> log);

// True when the task exists (the query ends with 0) or else the Run-key value does.
bool isAutostartEnabled (AutostartSystem& system);

// Off removes the Run-key value and the task. On removes the Run-key value and creates the task
// of the highest run level; when the tool fails, the Run-key value takes its place. A task of the
// highest run level would run whatever sits at the program's path with full rights at every
// logon, so it is made only for a program that non-administrators cannot change (the gate the
// engine's starts pass); otherwise any old task is removed, the Run key is used and the log says
// why. `message` is a text for the user, empty when there is nothing to say. False only when
// autostart could not be turned on at all.
bool setAutostart (AutostartSystem& system, bool on, std::string& message);

// The first-run rule over the settings value "autoStartConfigured" (`configured`, "" when absent):
// once it is set nothing happens; otherwise `store` (null without settings) sets it to "1" and
// autostart is turned on unless it already is. Its message and result are not used.
void ensureAutostartOnFirstRun (AutostartSystem& system, const std::string& configured,
                                const std::function<void (const std::string&)>& store);

// The high priority class, else above normal; a refusal is not reported.
void raiseProcessPriority (const os::PrioritySetter& setPriority = os::setOwnProcessPriority);

// Sets the machine policy value to REG_DWORD 1, creating its key: 0 it already was, 1 newly set,
// -1 the key could not be opened or the value not written (no administrator rights, a group policy).
int ensureLinkedConnections (os::Registry& machine);

// The channel log's line for that result; "" for 0.
std::string linkedConnectionsLogText (int result);

} // namespace dravik::platform
