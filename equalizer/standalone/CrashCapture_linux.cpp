// Linux stand-in of the crash capture. The framework's crash hook is a plain signal handler here,
// so everything below runs in signal context: reserved storage only, and system calls or C library
// calls made once at install, so they no longer allocate (backtrace() loads its unwinder on first
// use, localtime_r reads the time zone). backtrace(), dladdr() and localtime_r still take the C
// library's own locks: a crash inside the loader or the time-zone code itself can hang here
// instead of leaving a report.
// Nothing here reads thread-local storage (errno included): a crash may have overwritten it (a
// stack overrun runs up into the thread's control block), and then the first access would fault
// again before anything is written. The fault's details go to a plain global slot, the file is
// written by raw system calls, and a second fault on the reporting thread writes what has been
// assembled so far instead of losing the report.

#include "CrashCapture.h"
#include "CrashReport.h"

#include <algorithm>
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
#include <sys/syscall.h>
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
// The offset of local time from UTC when the capture was prepared: the report's time when the C
// library's time functions cannot be trusted (see captureAndWriteReport).
std::atomic<long> preparedUtcOffset { 0 };

ReservedStorage& storage = reservedStorage();
CrashText report (storage.report, sizeof (storage.report));

constexpr std::size_t programLineCapacity = 512;
char programLine[programLineCapacity];

// The thread writing the report; 0: none yet. Kernel thread IDs: pthread_self() reads the
// thread's control block.
std::atomic<long> reportingThread { 0 };
// Faults on the reporting thread after the first: the first writes what is assembled, any further
// one gives up at once.
std::atomic<int> nestedFaults { 0 };

// The signals the framework's hook catches, and its handlers, called after the details are noted.
constexpr int faultSignals[] = { SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGSYS };
struct sigaction frameworkActions[std::size (faultSignals)];

// The first fault of the process, noted before the framework's handler runs: taken by the first
// faulting thread, kept when it faults again.
std::atomic<long> faultThread { 0 };
std::atomic<int> faultSignal { 0 };
std::atomic<std::uint64_t> faultInstruction { 0 };

// System calls without the C library's wrappers, which keep their error in errno and check the
// thread's cancellation state, both in thread-local storage. The result is -errno on failure.
long rawSyscall (long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
#if defined(__x86_64__)
    long result;
    register long r10 asm ("r10") = d;
    asm volatile ("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 asm ("x8") = number;
    register long x0 asm ("x0") = a;
    register long x1 asm ("x1") = b;
    register long x2 asm ("x2") = c;
    register long x3 asm ("x3") = d;
    asm volatile ("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#else
    const long result = ::syscall (number, a, b, c, d);
    return result == -1 ? -errno : result;
#endif
}

long currentThreadId() { return rawSyscall (SYS_gettid); }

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
    auto none = 0L;
    if (faultThread.compare_exchange_strong (none, currentThreadId()))
    {
        faultInstruction = instructionAddress (context);
        faultSignal = signal;
    }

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

// The same from the kernel's clock and the offset noted at preparation, by arithmetic alone (the
// civil calendar from a day count): nothing of the C library, which reads the thread's storage
// (its stack canary, errno) that the crash may have damaged. Wrong by the hour of a daylight
// saving change since then, so only a stand-in until localTimeNow() has answered.
CrashTime localTimeFromKernelClock()
{
    timespec now {};
    rawSyscall (SYS_clock_gettime, CLOCK_REALTIME, reinterpret_cast<long> (&now));
    const long long seconds = static_cast<long long> (now.tv_sec) + preparedUtcOffset;
    long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const long long inDay = seconds - days * 86400;
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int> (dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = static_cast<int> (monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    const int year = static_cast<int> (yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    return { year, month, day, static_cast<int> (inDay / 3600), static_cast<int> (inDay % 3600 / 60), static_cast<int> (inDay % 60) };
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
    const long file = *static_cast<long*> (context);
    while (size > 0)
    {
        const auto written = rawSyscall (SYS_write, file, reinterpret_cast<long> (bytes), static_cast<long> (size));
        if (written == -EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<std::size_t> (written);
    }
    return true;
}

// Into the temporary file (made afresh, so a write cut short by a fault is overwritten whole),
// which then replaces the report.
void writeReport (const CrashText& text)
{
    long file = rawSyscall (SYS_openat, AT_FDCWD, reinterpret_cast<long> (temporaryFile),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (file < 0)
        return;

    writeWithCrLf (text.data(), text.size(), storage.writeBuffer, sizeof (storage.writeBuffer), writeAll, &file);
    rawSyscall (SYS_close, file);

    if (rawSyscall (SYS_renameat, AT_FDCWD, reinterpret_cast<long> (temporaryFile), AT_FDCWD, reinterpret_cast<long> (targetFile)) != 0)
        rawSyscall (SYS_unlinkat, AT_FDCWD, reinterpret_cast<long> (temporaryFile), 0);
}

// A fault on the reporting thread while it assembles or writes: the report so far, marked as cut
// short, replaces the file; the framework's handler then ends the process.
void finishAfterNestedFault (int signal)
{
    if (nestedFaults.fetch_add (1) != 0)
        return;
    report.append ("\n（写这份报告时又出错了：信号 ");
    report.appendDecimal (static_cast<std::uint64_t> (signal));
    report.append ("，报告到此为止）\n");
    writeReport (report);
}
} // namespace

bool prepareCrashCapture (const char* targetPath, const char* temporaryPath, const char* programText)
{
    prepared = false;
    if (! copyPath (targetFile, targetPath) || ! copyPath (temporaryFile, temporaryPath))
        return false;
    const auto programLength = std::min (std::strlen (programText), programLineCapacity - 1);
    std::memcpy (programLine, programText, programLength);
    programLine[programLength] = '\0';

    executableBase = findExecutableBase();
    backtrace (storage.rawFrames, 1);
    localTimeNow();
    {
        const auto now = std::time (nullptr);
        tm local {};
        localtime_r (&now, &local);
        preparedUtcOffset = local.tm_gmtoff;
    }

    reportingThread = 0;
    nestedFaults = 0;
    faultThread = 0;
    prepared = true;
    return true;
}

void recordFaultDetails()
{
    for (std::size_t i = 0; i < std::size (faultSignals); ++i)
    {
        struct sigaction noting {};
        noting.sa_sigaction = noteFaultThenRunFrameworkHandler;
        // SA_NODEFER: a second fault of the same kind while the report is made reaches the
        // handler again (and so finishAfterNestedFault) instead of ending the process at once.
        noting.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset (&noting.sa_mask);
        sigaction (faultSignals[i], &noting, &frameworkActions[i]);
    }
}

void captureAndWriteReport (void* frameworkInfo)
{
    if (! prepared)
        return;

    const auto self = currentThreadId();
    auto writer = 0L;
    if (! reportingThread.compare_exchange_strong (writer, self))
    {
        if (writer == self)
            return finishAfterNestedFault (static_cast<int> (reinterpret_cast<std::intptr_t> (frameworkInfo)));
        for (;;)
            pause(); // another thread is writing; the process ends when it is done
    }

    report.clear();

    // The framework passes the signal number; the details come from the first fault, when it was
    // this thread's.
    CrashException fault;
    const auto signal = static_cast<int> (reinterpret_cast<std::intptr_t> (frameworkInfo));
    const bool known = frameworkInfo != nullptr && faultThread == self && faultSignal == signal;
    if (known)
        fault = { static_cast<std::uint32_t> (signal), faultInstruction };

    // The head first with the kernel's clock, so a second fault inside the C library's time code
    // still leaves it; then again with the local time as the C library gives it.
    appendReportHead (report, localTimeFromKernelClock(), programLine, known ? &fault : nullptr);
    const auto local = localTimeNow();
    report.clear();
    appendReportHead (report, local, programLine, known ? &fault : nullptr);
    appendSymbolisedBacktrace (report);

    const auto count = backtrace (storage.rawFrames, maxRawFrames);
    for (int i = 0; i < count; ++i)
        storage.rawAddresses[i] = reinterpret_cast<std::uintptr_t> (storage.rawFrames[i]);
    appendReportTail (report, executableBase, storage.rawAddresses, count);

    writeReport (report);
}

} // namespace dravik::crash
