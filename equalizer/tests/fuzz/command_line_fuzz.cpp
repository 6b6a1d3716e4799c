// libFuzzer target: the program's command line at start-up. The link found is empty or a
// "mornell:" text (any case) taken from the first occurrence, without blanks, tabs or quotes; the lock's
// wait is 8 s exactly when the relaunch flag is present.

#include "os/utf8.h"
#include "standalone/StartupLink.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace dravik;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The framework hands the command line over as text converted from UTF-16, so always
    // well-formed. Its own UTF-8 check lets overlong forms through, which its strings then
    // copy past their end: the strict check stands in for the conversion.
    const auto* bytes = reinterpret_cast<const char*> (data);
    if (! os::isWellFormedUtf8 ({ bytes, size }) || std::memchr (bytes, 0, size) != nullptr)
        return 0;
    const auto commandLine = juce::String::fromUTF8 (bytes, static_cast<int> (size));
    const auto link = extractUrlFromCommandLine (commandLine);
    const auto first = commandLine.indexOfIgnoreCase ("mornell:");

    if ((first < 0) != link.isEmpty())
        std::abort();
    if (link.isNotEmpty()
        && (! commandLine.substring (first).startsWith (link) || ! link.startsWithIgnoreCase ("mornell:") || link.containsAnyOf (" \t\"'")))
        std::abort();

    const auto timeout = getInstanceLockTimeoutMs (commandLine);
    if (timeout != (commandLine.contains ("--elevated-relaunch") ? 8000 : 0))
        std::abort();
    return 0;
}
