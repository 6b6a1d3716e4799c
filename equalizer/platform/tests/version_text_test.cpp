// The version file's first line and the comparison of versions.

#include "VersionText.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace
{

using namespace dravik::platform;

TEST (VersionText, ParseVersionReadsEachPieceOrZero)
{
    struct Case
    {
        const char* text;
        std::vector<int> numbers;
    };
    const Case cases[] = {
        { "1.0.9", { 1, 0, 9 } },
        { "  V1.0.10 ", { 1, 0, 10 } },
        { "vv1.2", { 1, 2 } },           // one "v" dropped, the other is no digit
        { "1..2.", { 1, 0, 2, 0 } },     // empty pieces count
        { ".", { 0, 0 } },
        { "", {} },
        { "   ", {} },
        { "2", { 2 } },
        { "1a2.b", { 12, 0 } },          // digits of a piece are read together
        { "99999999999.1", { INT_MAX, 1 } },
        { "2147483647.2147483648", { INT_MAX, INT_MAX } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (parseVersion (c.text), c.numbers) << c.text;
}

TEST (VersionText, NewerOnlyAtTheFirstDifferentNumber)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        { "1.0.10", "1.0.9", true }, { "1.0.9", "1.0.10", false }, { "v1.1", "1.0.9", true },
        { "1.0.9.0", "1.0.9", false }, { "1.0.9", "1.0.9.0", false }, { "1.0.9.1", "1.0.9", true },
        { "1.0.9", "1.0.9", false }, { "", "", false }, { "", "0.0", false }, { "0.0.1", "", true },
        { "2", "1.9.9", true }, { "1.0.8", "1.0.9", false }, { ".", "1.0.9", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isNewerVersion (c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST (VersionText, FirstNonBlankLineFilteredToVersionCharacters)
{
    struct Case
    {
        std::string body;
        const char* version;
        bool formatError;
    };
    const Case cases[] = {
        { "1.1.0\n", "1.1.0", false },
        { "\r\n\n  \t1.2.0  \r\nnotes 9.9\n", "1.2.0", false },
        { "v1.1\r", "v1.1", false },
        { "version: 1.3.0 (stable)", "v1.3.0", false }, // only "v", digits and dots survive
        { "2\n1.0.0", "2", true },
        { "", "", true },
        { " \n \n", "", true },
        { "<html><body>Not here</body></html>", "", true },
        { "hello.world", ".", false },
        { std::string ("1.\0" "5.0", 6), "1.5.0", false }, // a zero byte is filtered away, not an end
        { "\xff\xfe" "1.4\xc3", "1.4", false },             // bytes that are no UTF-8 at all
        { "1.0.11\r2.0.0", "1.0.11", false },
    };
    for (const auto& c : cases)
    {
        const auto answer = readVersionFile (c.body.data(), c.body.size());
        EXPECT_EQ (answer.version, c.version) << c.body;
        EXPECT_EQ (answer.error, c.formatError ? badVersionFileError : "") << c.body;
    }
}

} // namespace
