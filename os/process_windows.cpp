// Child processes on Windows: CreateProcessW with a command line built by the quoting rules
// the child's CommandLineToArgvW reverses. Only the pipe ends made for the child are
// inherited (an explicit handle list), so the engine's sockets and files never leak into
// usbip.exe or PowerShell. A non-detached child runs in a job object, so a timeout ends
// whatever it started too.

#include "process.h"

#include "command_line.h"
#include "win_text.h"

#include <thread>
#include <vector>

namespace os
{

// Null marks a handle not held. The job is created without limits, so closing its handle does not
// end the processes in it.
struct ChildProcess::State
{
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    HANDLE outputRead = nullptr;
    DWORD pid = 0;

    ~State()
    {
        for (HANDLE h : { process, job, outputRead })
            if (h != nullptr)
                ::CloseHandle (h);
    }
};

ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess (ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator= (ChildProcess&&) noexcept = default;

bool ChildProcess::start (const ProcessOptions& options, std::string& error)
{
    // Cleared first, so a failed start leaves started() false; an earlier child runs on.
    state.reset();
    const auto resolved = resolveProgram (options.program, error);
    if (! resolved)
        return false;
    const std::filesystem::path program = *resolved;
    const auto line = buildWindowsCommandLine (win::narrow (program.native()), options.arguments);
    if (! line)
    {
        error = "an argument holds a character no command line can carry";
        return false;
    }
    // CreateProcessW may write into this buffer, so it has to be a modifiable string.
    std::wstring commandLine = win::wide (*line);
    // The Windows limit of 32767 characters includes the terminating zero, so 32766 is the longest
    // line accepted.
    if (commandLine.size() >= 32767)
    {
        error = "the command line is too long";
        return false;
    }

    // Handles named in the inheritance list must themselves be inheritable, hence TRUE here.
    SECURITY_ATTRIBUTES inheritable { sizeof (SECURITY_ATTRIBUTES), nullptr, TRUE };
    HANDLE nul = ::CreateFileW (L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE)
    {
        error = "cannot open NUL: " + win::errorText (::GetLastError());
        return false;
    }
    const bool capture = options.capture != OutputCapture::none && ! options.detached;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (capture)
    {
        // Both ends start out not inheritable and only the write end is switched, which keeps the
        // read end with the parent.
        SECURITY_ATTRIBUTES plain { sizeof (SECURITY_ATTRIBUTES), nullptr, FALSE };
        if (! ::CreatePipe (&readEnd, &writeEnd, &plain, 0)
            || ! ::SetHandleInformation (writeEnd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        {
            error = "cannot make a pipe: " + win::errorText (::GetLastError());
            for (HANDLE h : { nul, readEnd, writeEnd })
                if (h != nullptr)
                    ::CloseHandle (h);
            return false;
        }
    }

    STARTUPINFOEXW info {};
    // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT demands.
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    if (options.hidden)
    {
        info.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        info.StartupInfo.wShowWindow = SW_HIDE;
    }
    info.StartupInfo.hStdInput = nul;
    info.StartupInfo.hStdOutput = capture ? writeEnd : nul;
    info.StartupInfo.hStdError = capture && options.capture == OutputCapture::combined ? writeEnd : nul;

    // The attribute list keeps a pointer to this array, so it must outlive the create calls.
    // Without a capture writeEnd is null and the count of 1 leaves it out.
    HANDLE inherited[2] = { nul, writeEnd };
    const DWORD inheritedCount = capture ? 2 : 1;
    // The first call is expected to fail; it only reports the buffer size needed.
    SIZE_T attributeSize = 0;
    ::InitializeProcThreadAttributeList (nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeBuffer (attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST> (attributeBuffer.data());
    bool attributesReady = ::InitializeProcThreadAttributeList (attributes, 1, 0, &attributeSize)
                           && ::UpdateProcThreadAttribute (attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                           inheritedCount * sizeof (HANDLE), nullptr, nullptr);
    info.lpAttributeList = attributes;

    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (options.hidden)
        flags |= CREATE_NO_WINDOW;
    // A normal child starts suspended so that it can join its job before it runs any code;
    // whatever it started earlier would be outside the job. A detached child gets no job here and
    // asks to leave the parent's, whose end could otherwise take it along.
    if (options.detached)
        flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
    else
        flags |= CREATE_SUSPENDED;

    const std::wstring folder = options.workingFolder.native();
    PROCESS_INFORMATION pi {};
    // Inheritance must be TRUE for the handle list to work; the list then narrows it to the
    // handles named. A failed attribute setup counts as a failed create.
    const auto create = [&] (DWORD creationFlags) {
        return attributesReady
               && ::CreateProcessW (program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, creationFlags, nullptr,
                                    folder.empty() ? nullptr : folder.c_str(), &info.StartupInfo, &pi);
    };
    BOOL ok = create (flags);
    // Read at once, because the cleanup calls below may overwrite the last error.
    DWORD code = ::GetLastError();
    // A parent inside a job that forbids breaking away still gets its detached child, only
    // inside that job.
    if (! ok && options.detached && code == ERROR_ACCESS_DENIED)
    {
        ok = create (flags & ~static_cast<DWORD> (CREATE_BREAKAWAY_FROM_JOB));
        code = ::GetLastError();
    }
    if (attributesReady)
        ::DeleteProcThreadAttributeList (attributes);
    ::CloseHandle (nul);
    // The child has its own copy. If the parent kept this one, the pipe would never report that
    // its writers are gone.
    if (writeEnd != nullptr)
        ::CloseHandle (writeEnd);
    if (! ok)
    {
        if (readEnd != nullptr)
            ::CloseHandle (readEnd);
        error = win::narrow (program.native()) + ": " + win::errorText (code);
        return false;
    }

    auto s = std::make_unique<State>();
    s->process = pi.hProcess;
    s->pid = pi.dwProcessId;
    s->outputRead = readEnd;
    if (! options.detached)
    {
        s->job = ::CreateJobObjectW (nullptr, nullptr);
        // When the job cannot be used, the child still runs and kill() falls back to ending that
        // process alone. It is resumed in both cases.
        if (s->job != nullptr && ! ::AssignProcessToJobObject (s->job, pi.hProcess))
        {
            ::CloseHandle (s->job);
            s->job = nullptr;
        }
        ::ResumeThread (pi.hThread);
    }
    ::CloseHandle (pi.hThread);
    state = std::move (s);
    return true;
}

bool ChildProcess::started() const { return state != nullptr; }
std::uint32_t ChildProcess::id() const { return state ? state->pid : 0; }

int ChildProcess::exitCode()
{
    if (state == nullptr)
        return -1;
    DWORD code = 0;
    if (! ::GetExitCodeProcess (state->process, &code))
        return -1;
    // Large codes turn negative: 0xC0000005 becomes -1073741819. A running child gives 259
    // straight from Windows.
    return static_cast<int> (code);
}

bool ChildProcess::wait (std::chrono::milliseconds timeout)
{
    if (state == nullptr)
        return true;
    // INFINITE is 4294967295, so a timeout that long or longer is cut to 4294967294 to stay
    // finite; zero or less tests once without waiting.
    const auto ms = timeout.count() <= 0 ? 0 : timeout.count() >= INFINITE ? INFINITE - 1 : timeout.count();
    return ::WaitForSingleObject (state->process, static_cast<DWORD> (ms)) == WAIT_OBJECT_0;
}

void ChildProcess::waitForever()
{
    if (state != nullptr)
        ::WaitForSingleObject (state->process, INFINITE);
}

void ChildProcess::kill()
{
    if (state == nullptr)
        return;
    // Ending the job ends every process in it with exit code 1. Termination may finish after the
    // call returns, so runProcess waits afterwards.
    if (state->job != nullptr)
        ::TerminateJobObject (state->job, 1);
    else
        ::TerminateProcess (state->process, 1);
}

// Appends to out and returns false only when the deadline passes; the pipe then stays open and the
// text read so far is kept.
bool ChildProcess::readOutput (std::string& out, std::chrono::steady_clock::time_point deadline)
{
    if (state == nullptr || state->outputRead == nullptr)
        return true;
    // A blocking pipe read cannot time out, so the pipe is polled. Once the child has ended,
    // what it started may still hold the pipe; its output is taken for a short while only.
    std::chrono::steady_clock::time_point afterExit {};
    while (true)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // The epoch value means the end has not been seen yet, so the 250 ms are counted from the
        // first time it is noticed.
        if (afterExit == std::chrono::steady_clock::time_point {} && ::WaitForSingleObject (state->process, 0) == WAIT_OBJECT_0)
            afterExit = now + std::chrono::milliseconds (250);
        if (afterExit != std::chrono::steady_clock::time_point {} && now >= afterExit)
            break;
        DWORD available = 0;
        if (! ::PeekNamedPipe (state->outputRead, nullptr, 0, nullptr, &available, nullptr))
            break; // every writer has closed its end
        if (available == 0)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            continue;
        }
        char buffer[4096];
        DWORD got = 0;
        // Asks for no more than the peek reported, so the read does not block: 10000 waiting bytes
        // are taken as 4096, 4096 and 1808.
        if (! ::ReadFile (state->outputRead, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr))
            break;
        out.append (buffer, got);
    }
    ::CloseHandle (state->outputRead);
    // A later call then returns true at once, and the destructor does not close the handle again.
    state->outputRead = nullptr;
    return true;
}

} // namespace os
