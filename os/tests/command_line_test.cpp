/*
 * Checks Windows command-line quoting in both directions. Fixed tables first pin down the quoting
 * of single arguments and the parser's reading of whole lines; the random test then relies on that
 * parser to read back what the builder wrote. The last test covers input for which the builder
 * must give no line at all.
 */
#include "os/command_line.h"

#include <gtest/gtest.h>

#include <random>

namespace
{

// Quotes are added for a blank, a tab, a quote or an empty argument, which would otherwise vanish
// from the line.
TEST (WindowsCommandLine, QuotesOnlyWhatNeedsIt)
{
    struct Case
    {
        std::string argument;
        std::string quoted;
    };
    const Case cases[] = {
        { "plain", "plain" },
        { "", "\"\"" },
        { "two words", "\"two words\"" },
        { "tab\there", "\"tab\there\"" },
        { "a\"b", "\"a\\\"b\"" },
        { "C:\\dir\\", "C:\\dir\\" },                   // no blank: backslashes stay as they are
        { "C:\\my dir\\", "\"C:\\my dir\\\\\"" },        // trailing backslash doubled before the quote
        { "a\\\"b", "\"a\\\\\\\"b\"" },                  // backslash before a quote: doubled, plus the escape
        { "\\\\server\\share", "\\\\server\\share" },
        { "校准 通道", "\"校准 通道\"" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (os::quoteWindowsArgument (c.argument), c.quoted) << c.argument;
}

TEST (WindowsCommandLine, ReferenceParserReadsKnownLines)
{
    // Lines and their readings as documented for CommandLineToArgvW.
    struct Case
    {
        std::string line;
        std::vector<std::string> argv;
    };
    // Backslashes count only before a quote. Three and a quote give one backslash and a literal
    // quote; four and a quote give two backslashes, and the quote opens a quoted part.
    const Case cases[] = {
        { "p \"abc\" d e", { "p", "abc", "d", "e" } },
        { "p a\\\\\\b d\"e f\"g h", { "p", "a\\\\\\b", "de fg", "h" } },
        { "p a\\\\\\\"b c d", { "p", "a\\\"b", "c", "d" } },
        { "p a\\\\\\\\\"b c\" d e", { "p", "a\\\\b c", "d", "e" } },
        { "\"C:\\Program Files\\x.exe\" -a", { "C:\\Program Files\\x.exe", "-a" } },
        { "p \"\"", { "p", "" } },
        { "p  \t x  ", { "p", "x" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (os::parseWindowsCommandLine (c.line), c.argv) << c.line;
}

TEST (WindowsCommandLine, RandomArgumentVectorsRoundTrip)
{
    // Pieces that stress the rules: blanks, tabs, quotes, backslash runs (also at the end),
    // CJK text and empty arguments.
    const std::vector<std::string> pieces = { " ", "\t", "\"", "\\", "\\\\", "\\\\\\", "a", "Z", "-x", "=", "校准", "通道",
                                              "\\\"", "\"\"", "'", "\n", "\v", "é", "C:\\Program Files\\" };
    // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 rng (20261217);
    for (int round = 0; round < 10000; ++round)
    {
        std::vector<std::string> argv;
        const int count = static_cast<int> (rng() % 6);
        for (int i = 0; i < count; ++i)
        {
            std::string arg;
            const int n = static_cast<int> (rng() % 7); // 0 gives an empty argument
            for (int k = 0; k < n; ++k)
                arg += pieces[rng() % pieces.size()];
            argv.push_back (arg);
        }
        // Even rounds use a program path with a blank, odd rounds a bare name, so the program is
        // tested both quoted and plain.
        const std::string program = round % 2 == 0 ? "C:\\Program Files\\Lunthe\\Lunthe.exe" : "usbip.exe";
        const auto line = os::buildWindowsCommandLine (program, argv);
        ASSERT_TRUE (line.has_value());
        auto parsed = os::parseWindowsCommandLine (*line);
        // Has to stop the test here, because front() on an empty vector is undefined.
        ASSERT_FALSE (parsed.empty());
        EXPECT_EQ (parsed.front(), program);
        // With the program dropped, what is left must equal argv exactly, including empty
        // arguments and their order.
        parsed.erase (parsed.begin());
        ASSERT_EQ (parsed, argv) << *line;
    }
}

// The program name is read without backslash escapes, so a quote in it cannot be expressed, and a
// NUL would end the line. The explicit length 3 keeps the NUL in the string; the bare literal
// would stop at "a".
TEST (WindowsCommandLine, RefusesWhatNoLineCanCarry)
{
    EXPECT_FALSE (os::buildWindowsCommandLine ("bad\"name.exe", {}).has_value());
    EXPECT_FALSE (os::buildWindowsCommandLine ("p.exe", { std::string ("a\0b", 3) }).has_value());
}

} // namespace
