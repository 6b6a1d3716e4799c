// Installs the crash logger and crashes the way it is told: "segv" writes through a null
// pointer, "abort" aborts; "abort-while-writing" writes through a null pointer and aborts on the
// reporting thread while the report is written (the file size limit stops the first write part
// way); "damaged-tls" points the thread's thread-local storage at memory that cannot be touched
// (as a stack overrun into the thread's control block leaves it) and then writes through a null
// pointer. Test-only; the product has no such switch.

#include "standalone/CrashLog.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#if ! defined(_WIN32)
 #include <sys/mman.h>
 #include <sys/resource.h>
#endif
#if defined(__linux__) && defined(__x86_64__)
 #include <asm/prctl.h>
 #include <sys/syscall.h>
 #include <unistd.h>
#endif

namespace
{
int* volatile nowhere = nullptr;

[[gnu::noinline]] void crashByNullWrite() { *nowhere = 1; }
[[gnu::noinline]] void crashByAbort() { std::abort(); }

#if ! defined(_WIN32)
void liftLimitAndAbort (int)
{
    const rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
    setrlimit (RLIMIT_FSIZE, &unlimited);
    std::abort();
}

void abortWhileWriting()
{
    struct sigaction onLimit {};
    onLimit.sa_handler = liftLimitAndAbort;
    sigemptyset (&onLimit.sa_mask);
    sigaction (SIGXFSZ, &onLimit, nullptr);
    const rlimit small { 512, RLIM_INFINITY };
    setrlimit (RLIMIT_FSIZE, &small);
    crashByNullWrite();
}

void damageThreadLocalStorageThenCrash()
{
#if defined(__linux__) && defined(__x86_64__)
    constexpr std::size_t size = 1 << 20;
    auto* untouchable = static_cast<char*> (mmap (nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    syscall (SYS_arch_prctl, ARCH_SET_FS, untouchable + size / 2);
    crashByNullWrite();
#endif
}
#endif
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
        return 2;

    dravik::installCrashLogger();

    if (std::strcmp (argv[1], "segv") == 0)
        crashByNullWrite();
    else if (std::strcmp (argv[1], "abort") == 0)
        crashByAbort();
#if ! defined(_WIN32)
    else if (std::strcmp (argv[1], "abort-while-writing") == 0)
        abortWhileWriting();
    else if (std::strcmp (argv[1], "damaged-tls") == 0)
        damageThreadLocalStorageThenCrash();
#endif

    return 3; // not crashed
}
