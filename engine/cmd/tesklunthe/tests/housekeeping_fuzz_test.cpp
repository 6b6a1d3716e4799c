// Bounded random mutation of the outside texts the housekeeping reads (Capscope's and usbip.exe's
// output, PowerShell's counts, registry bytes) and of the texts it writes into scripts and command
// lines: no crash, results in range, and every literal and argument reads back whole.

#include "endpointwatch.h"
#include "forcerate.h"
#include "host_ops.h"
#include "host_scripts.h"

#include "os/command_line.h"
#include "os/registry.h"

#include <gtest/gtest.h>

#include "mutation.h"

#include <random>

namespace lunthe
{
namespace
{

constexpr std::string_view pieces[] = { "'", "\u2018", "\u2019", "\u201A", "\u201B", "\"", "\\", " ", "\n", "校", "\xF0\x9F\x98\x80",
                                        "\xE2\x80", "\xFF", "[", "*", "?", "$(", "`", "Hz", "/1-1", ":3240", "Port 1:" };

std::string mutate (std::string s, std::mt19937& rng, int maxEdits) { return test_support::mutate (std::move (s), rng, maxEdits, pieces); }

// PowerShell's reading of a verbatim literal: any of the five single quotes doubled stands for
// one; a single one ends the literal. Returns the text and where the literal ended.
std::pair<std::string, std::size_t> readPsLiteral (std::string_view s)
{
    auto quoteAt = [&] (std::size_t i) -> std::size_t {
        if (i < s.size() && s[i] == '\'')
            return 1;
        for (const std::string_view q : { "\u2018", "\u2019", "\u201A", "\u201B" })
            if (s.substr (i, q.size()) == q)
                return q.size();
        return 0;
    };
    std::string out;
    std::size_t i = quoteAt (0);
    while (i < s.size())
    {
        if (const auto q = quoteAt (i))
        {
            if (const auto q2 = quoteAt (i + q))
            {
                out += s.substr (i + q, q2);
                i += q + q2;
                continue;
            }
            return { out, i + q };
        }
        out += s[i++];
    }
    return { out, std::string_view::npos };
}

TEST (HousekeepingFuzz, LiteralsAlwaysReadBackWholeAndEndAtTheirLastQuote)
{
    std::mt19937 rng (7);
    for (int round = 0; round < 20000; ++round)
    {
        const auto text = mutate ("KELVRA校准通道 O'Neil", rng, 6);
        const auto literal = psLiteral (text);
        const auto [read, end] = readPsLiteral (literal);
        ASSERT_EQ (end, literal.size()) << text;
        // Invalid UTF-8 bytes pass through; what reads back is the text itself.
        ASSERT_EQ (read, text);
    }
}

TEST (HousekeepingFuzz, ArgumentLinesAlwaysReadBackAsTheArguments)
{
    std::mt19937 rng (11);
    for (int round = 0; round < 20000; ++round)
    {
        std::vector<std::string> args;
        const int n = static_cast<int> (rng() % 5);
        for (int i = 0; i < n; ++i)
        {
            auto a = mutate ("-name", rng, 4);
            a.erase (std::remove (a.begin(), a.end(), '\0'), a.end());
            if (! a.empty())
                args.push_back (a);
        }
        const auto parsed = os::parseWindowsCommandLine ("\"C:\\e.exe\" " + logonArgumentLine (args));
        ASSERT_EQ (std::vector<std::string> (parsed.begin() + 1, parsed.end()), args);
    }
}

TEST (HousekeepingFuzz, OutsideOutputNeverCrashesTheReaders)
{
    const std::string capscope = "RENDER  | Speakers (X)\n         device format: 48000 Hz / 2 ch / 24 bit (valid 24) / pcm\n"
                                 "CAPTURE | Microphone (X)\n         device format: 44100 Hz / 2 ch / 16 bit / tag 1\n";
    const std::string ports = "Port 01: <Port in Use>\n  127.0.0.1:3240/1-1\nPort 02: x\n  127.0.0.1:3240/1-2\n";
    std::mt19937 rng (3);
    for (int round = 0; round < 20000; ++round)
    {
        const auto rate = rateFromCapscopeOutput (mutate (capscope, rng, 8), mutate ("X", rng, 2));
        ASSERT_TRUE (rate == 0 || (rate >= 8000 && rate <= 400000));
        const auto port = portForBus (mutate (ports, rng, 8), "127.0.0.1:3240", "1-1");
        ASSERT_TRUE (port.find_first_not_of ("0123456789") == std::string::npos);
        ASSERT_GE (countFromOutput (mutate (" 12\r\n", rng, 3)), -1);
        const auto bytes = mutate ("A\0B\0", rng, 5);
        const auto text = os::registryText (std::vector<std::uint8_t> (bytes.begin(), bytes.end()));
        ASSERT_EQ (text.find ('\0'), std::string::npos);
    }
}

} // namespace
} // namespace lunthe
