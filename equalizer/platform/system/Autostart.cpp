/*
 * Switches start at logon between two routes, a scheduled task with the highest run level and a
 * value under the user's Run key, and sets the process priority and one machine policy value.
 * setAutostart clears the Run value first, then tries the task, and writes the Run value only when
 * the task is refused or fails. The tool and registry are reached through AutostartSystem, where
 * an empty function or null pointer selects the real one. The first-run rule is built on the same
 * query and switch.
 */
#include "Autostart.h"

#include "EngineProcess.h"

#include "os/executable.h"
#include "os/system_paths.h"
#include "os/trusted_program.h"


namespace dravik::platform
{

namespace
{

std::string utf8 (const std::filesystem::path& p)
{
    const auto s = p.u8string();
    return std::string (reinterpret_cast<const char*> (s.data()), s.size());
}

int schtasks (AutostartSystem& system, const std::vector<std::string>& arguments)
{
    return system.schtasks ? system.schtasks (arguments) : runSchtasks (arguments);
}

// The real registry is looked up at first use and stored in `system`, so later calls with that
// object share it.
os::Registry& userRegistry (AutostartSystem& system)
{
    if (system.userRegistry == nullptr)
        system.userRegistry = os::userRegistry();
    return *system.userRegistry;
}

void log (const AutostartSystem& system, const std::string& line)
{
    if (system.log)
        system.log (line);
}

bool runValueExists (AutostartSystem& system)
{
    std::string error;
    const auto key = userRegistry (system).regOpen (autostart::runKey, os::RegAccess::query, error);
    // Only presence counts: a value of another type, or one that names another path, still reads
    // as enabled.
    return key != nullptr && key->regValueType (autostart::runValue).has_value();
}

// A missing key or value is no error here, and a failed delete is not reported.
void deleteRunValue (AutostartSystem& system)
{
    std::string error;
    if (auto key = userRegistry (system).regOpen (autostart::runKey, os::RegAccess::querySet, error))
        key->regDeleteValue (autostart::runValue, error);
}

// Writes the value (creating the key) and reports whether it is there now.
bool writeRunValue (AutostartSystem& system, const std::string& quotedProgram)
{
    std::string error;
    if (auto key = userRegistry (system).regOpen (autostart::runKey, os::RegAccess::createQuerySet, error))
        key->regWriteString (autostart::runValue, quotedProgram, error);
    // The fresh look decides, not the write's own result, so an unopened key or a refused write
    // gives false unless an older value is still there.
    return runValueExists (system);
}

const char* const fallbackLead = "已改为通过登录启动项实现自启（登录时会弹出一次权限确认）。\n";

} // namespace

int runSchtasks (const std::vector<std::string>& arguments, std::chrono::milliseconds limit)
{
    const auto program = os::systemTool ("schtasks.exe");
    // Callers treat -1 like any other nonzero exit code, so a missing tool leads setAutostart to
    // the Run key.
    return program.empty() ? -1 : runProcessAndWait (program, arguments, limit);
}

std::vector<std::string> createTaskArguments (const std::string& quotedProgram)
{
    // /F replaces an existing task without asking; the tool runs without a window, so nobody could
    // answer a prompt.
    return { "/Create", "/F", "/TN", autostart::taskName, "/SC", "ONLOGON", "/RL", "HIGHEST", "/TR", quotedProgram };
}

std::vector<std::string> queryTaskArguments() { return { "/Query", "/TN", autostart::taskName }; }

std::vector<std::string> deleteTaskArguments() { return { "/Delete", "/F", "/TN", autostart::taskName }; }

std::string quotedProgramPath (const std::filesystem::path& program)
{
    auto text = utf8 (program);
    // A quote inside the path would end the quoting early. The outer quotes keep a path with
    // spaces from being split into program and arguments. An empty path gives just two quotes.
    std::erase (text, '"');
    return "\"" + text + "\"";
}

AutostartSystem programAutostart (std::function<void (const std::string&)> log)
{
    AutostartSystem system;
    system.program = os::executablePath().value_or (std::filesystem::path());
    system.log = std::move (log);
    return system;
}

bool isAutostartEnabled (AutostartSystem& system)
{
    // The registry is read only when the query does not end with 0.
    return schtasks (system, queryTaskArguments()) == 0 || runValueExists (system);
}

bool setAutostart (AutostartSystem& system, bool on, std::string& message)
{
    message.clear();
    // Done for both directions: a Run value left beside a new task would start the program twice
    // at logon.
    deleteRunValue (system);

    if (! on)
    {
        // The exit code is not used: deleting a task that does not exist also ends nonzero, and
        // off reports success either way.
        schtasks (system, deleteTaskArguments());
        return true;
    }

    const auto quoted = quotedProgramPath (system.program);

    if (const auto reason = os::untrustedReason (system.program); ! reason.empty())
    {
        log (system, std::string ("refusing to register the logon task \"") + autostart::taskName + "\" for "
                         + utf8 (system.program) + ": " + reason + "; the Run key starts the program instead");
        // An older task may still point here with the highest rights.
        schtasks (system, deleteTaskArguments());

        if (! system.program.empty() && writeRunValue (system, quoted))
        {
            message = std::string (fallbackLead) + "程序所在的文件夹可被非管理员修改，因此没有创建以最高权限运行的计划任务。";
            return true;
        }

        message = "无法启用开机自启（程序所在的文件夹可被非管理员修改，登录启动项也无法写入）。";
        return false;
    }

    // Any code but 0 goes on to the Run key, and the code is shown to the user in both texts
    // below.
    const auto code = schtasks (system, createTaskArguments (quoted));

    if (code == 0)
        return true;

    if (writeRunValue (system, quoted))
    {
        message = std::string (fallbackLead) + "计划任务创建失败，schtasks 退出码 " + std::to_string (code);
        return true;
    }

    message = "无法启用开机自启（schtasks 退出码 " + std::to_string (code) + "）。";
    return false;
}

void ensureAutostartOnFirstRun (AutostartSystem& system, const std::string& configured,
                                const std::function<void (const std::string&)>& store)
{
    if (! configured.empty())
        return;

    // Stored before the attempt, so a failure is not retried at the next start and a user who
    // later turns autostart off is not overruled.
    if (store)
        store ("1");

    if (! isAutostartEnabled (system))
    {
        std::string ignored;
        setAutostart (system, true, ignored);
    }
}

void raiseProcessPriority (const os::PrioritySetter& setPriority)
{
    if (! setPriority (os::PriorityClass::high))
        setPriority (os::PriorityClass::aboveNormal);
}

int ensureLinkedConnections (os::Registry& machine)
{
    std::string error;
    auto key = machine.regOpen (linkedConnections::policyKey, os::RegAccess::createQuerySet, error);

    if (key == nullptr)
        return -1;

    // Type and data must both match: a string value "1" is rewritten as a DWORD and reported as
    // newly set.
    if (key->regValueType (linkedConnections::value) == os::regDword && key->regReadDword (linkedConnections::value) == 1u)
        return 0;

    return key->regWriteDword (linkedConnections::value, 1, error) ? 1 : -1;
}

std::string linkedConnectionsLogText (int result)
{
    if (result == 1)
        return "已启用 EnableLinkedConnections（提权会话可见网络驱动器），重启后生效";
    if (result < 0)
        return "未能写入 EnableLinkedConnections（需要管理员权限或受组策略限制）";
    return {};
}

} // namespace dravik::platform
