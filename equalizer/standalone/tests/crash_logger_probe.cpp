// Installs the crash logger and crashes the way it is told: "segv" writes through a null
// pointer, "abort" aborts. Test-only; the product has no such switch.

#include "standalone/CrashLog.h"

#include <cstdlib>
#include <cstring>

namespace
{
int* volatile nowhere = nullptr;

[[gnu::noinline]] void crashByNullWrite() { *nowhere = 1; }
[[gnu::noinline]] void crashByAbort() { std::abort(); }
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

    return 3; // not crashed
}
