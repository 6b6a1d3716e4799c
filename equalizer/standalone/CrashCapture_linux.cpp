// Linux stand-in of the crash capture. The framework's crash hook is a plain signal handler here,
// so everything below runs in signal context: reserved storage only, and system calls or C library
// calls made once at install, so they no longer allocate (backtrace() loads its unwinder on first
// use, localtime_r reads the time zone). backtrace(), dladdr() and localtime_r still take the C
// library's own locks: a crash inside the loader or the time-zone code itself can hang here
// instead of leaving a report.

#include "CrashCapture.h"
#include "CrashReport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <iterator>
#include <link.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

namespace dravik::crash
{

namespace
{
constexpr std::size_t pathCapacity = 4096;

char targetFile[pathCapacity];
char temporaryFile[pathCapacity];
std::atomic<bool> prepared { false };
std::uint64_t executableBase = 0;

ReservedStorage& storage = reservedStorage();

// The thread writing the report; 0: none yet.
std::atomic<unsigned long> reportingThread { 0 };

// The signals the framework's hook catches, and its handlers, called after the details are noted.
constexpr int faultSignals[] = { SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGSYS };
struct sigaction frameworkActions[std::size (faultSignals)];

// The last fault of each thread, noted before the framework's handler runs.
struct FaultDetails
{
    int signal = 0;
    std::uint64_t instruction = 0;
};
thread_local FaultDetails lastFault;

bool copyPath (char (&into)[pathCapacity], const char* path)
{
    const auto length = std::strlen (path);
    if (length == 0 || length >= pathCapacity)
        return false;
    std::memcpy (into, path, length + 1);
    return true;
}

// The main program's load bias: what addr2line's addresses are relative to (the load address of a
// position-independent executable, 0 for a fixed one). The first object the loader lists is the
// program itself.
std::uint64_t findExecutableBase()
{
    std::uint64_t base = 0;
    dl_iterate_phdr ([] (dl_phdr_info* info, std::size_t, void* result)
                     {
                         *static_cast<std::uint64_t*> (result) = info->dlpi_addr;
                         return 1;
                     },
                     &base);
    return base;
}

std::uint64_t instructionAddress (void* context)
{
    const auto* machine = &static_cast<const ucontext_t*> (context)->uc_mcontext;
#if defined(__x86_64__)
    return static_cast<std::uint64_t> (machine->gregs[REG_RIP]);
#elif defined(__aarch64__)
    return machine->pc;
#else
    (void) machine;
    return 0;
#endif
}

void noteFaultThenRunFrameworkHandler (int signal, siginfo_t* info, void* context)
{
    lastFault.signal = signal;
    lastFault.instruction = instructionAddress (context);

    for (std::size_t i = 0; i < std::size (faultSignals); ++i)
    {
        if (faultSignals[i] != signal)
            continue;

        const auto& framework = frameworkActions[i];
        if ((framework.sa_flags & SA_SIGINFO) != 0)
            return framework.sa_sigaction (signal, info, context);
        if (framework.sa_handler != SIG_DFL && framework.sa_handler != SIG_IGN)
            return framework.sa_handler (signal);

        // Nobody else wants it: the default action ends the process.
        sigaction (signal, &framework, nullptr);
        raise (signal);
    }
}

CrashTime localTimeNow()
{
    timespec now {};
    clock_gettime (CLOCK_REALTIME, &now);
    tm local {};
    localtime_r (&now.tv_sec, &local);
    return { local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec };
}

void appendSymbolisedBacktrace (CrashText& text)
{
    const auto frames = backtrace (storage.symbolFrames, maxSymbolFrames);
    for (int i = 0; i < frames; ++i)
    {
        Dl_info symbol {};
        if (dladdr (storage.symbolFrames[i], &symbol) == 0 || symbol.dli_sname == nullptr)
            continue;

        const char* module = nullptr;
        if (symbol.dli_fname != nullptr && *symbol.dli_fname != '\0')
        {
            const auto* slash = std::strrchr (symbol.dli_fname, '/');
            module = slash != nullptr ? slash + 1 : symbol.dli_fname;
        }

        appendSymbolFrame (text, i, module, symbol.dli_sname,
                           reinterpret_cast<std::uintptr_t> (storage.symbolFrames[i]) - reinterpret_cast<std::uintptr_t> (symbol.dli_saddr));
    }
}

bool writeAll (void* context, const char* bytes, std::size_t size)
{
    const int file = *static_cast<int*> (context);
    while (size > 0)
    {
        const auto written = ::write (file, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<std::size_t> (written);
    }
    return true;
}

void writeReport (const CrashText& text)
{
    int file = ::open (temporaryFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (file < 0)
        return;

    writeWithCrLf (text.data(), text.size(), storage.writeBuffer, sizeof (storage.writeBuffer), writeAll, &file);
    ::close (file);

    if (::rename (temporaryFile, targetFile) != 0)
        ::unlink (temporaryFile);
}
} // namespace

bool prepareCrashCapture (const char* targetPath, const char* temporaryPath)
{
    prepared = false;
    if (! copyPath (targetFile, targetPath) || ! copyPath (temporaryFile, temporaryPath))
        return false;

    executableBase = findExecutableBase();
    backtrace (storage.rawFrames, 1);
    localTimeNow();

    reportingThread = 0;
    prepared = true;
    return true;
}

void recordFaultDetails()
{
    for (std::size_t i = 0; i < std::size (faultSignals); ++i)
    {
        struct sigaction noting {};
        noting.sa_sigaction = noteFaultThenRunFrameworkHandler;
        noting.sa_flags = SA_SIGINFO;
        sigemptyset (&noting.sa_mask);
        sigaction (faultSignals[i], &noting, &frameworkActions[i]);
    }
}

void captureAndWriteReport (void* frameworkInfo)
{
    if (! prepared)
        return;

    const auto self = static_cast<unsigned long> (pthread_self());
    auto writer = 0UL;
    if (! reportingThread.compare_exchange_strong (writer, self))
    {
        if (writer == self)
            return; // a fault inside the report itself: give up on it
        for (;;)
            pause(); // another thread is writing; the process ends when it is done
    }

    const auto savedErrno = errno;
    CrashText text (storage.report, sizeof (storage.report));

    // The framework passes the signal number; the details come from this thread's last fault.
    CrashException fault;
    const auto signal = static_cast<int> (reinterpret_cast<std::intptr_t> (frameworkInfo));
    const bool known = frameworkInfo != nullptr && lastFault.signal == signal;
    if (known)
        fault = { static_cast<std::uint32_t> (signal), lastFault.instruction };

    appendReportHead (text, localTimeNow(), known ? &fault : nullptr);
    appendSymbolisedBacktrace (text);

    const auto count = backtrace (storage.rawFrames, maxRawFrames);
    for (int i = 0; i < count; ++i)
        storage.rawAddresses[i] = reinterpret_cast<std::uintptr_t> (storage.rawFrames[i]);
    appendReportTail (text, executableBase, storage.rawAddresses, count);

    writeReport (text);
    errno = savedErrno;
}

} // namespace dravik::crash
