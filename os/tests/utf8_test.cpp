// Well-formed UTF-8 against Unicode's table of byte sequences (Table 3-7), edge by edge.

#include "os/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST (Utf8, WellFormedSequencesAreThoseOfUnicodesTable)
{
    struct Case
    {
        std::string bytes;
        bool wellFormed;
        char32_t first; // the first character when well formed
    };
    const std::vector<Case> cases {
        { "", true, 0 },
        { "A", true, U'A' },
        { "\x7F", true, 0x7F },
        { "\xC2\x80", true, 0x80 },
        { "\xDF\xBF", true, 0x7FF },
        { "\xE0\xA0\x80", true, 0x800 },
        { "\xED\x9F\xBF", true, 0xD7FF },
        { "\xEE\x80\x80", true, 0xE000 },
        { "\xEF\xBF\xBF", true, 0xFFFF },
        { "\xF0\x90\x80\x80", true, 0x10000 },
        { "\xF4\x8F\xBF\xBF", true, 0x10FFFF },
        { "\xE6\xA0\xA1\xE5\x87\x86", true, U'校' },
        { "\x80", false, 0 },             // a continuation byte alone
        { "\xC0\x80", false, 0 },         // overlong zero
        { "\xC1\xBF", false, 0 },         // overlong
        { "\xE0\x9F\xBF", false, 0 },     // overlong three-byte form
        { "\xED\xA0\x80", false, 0 },     // a surrogate
        { "\xF0\x8F\xBF\xBF", false, 0 }, // overlong four-byte form
        { "\xF4\x90\x80\x80", false, 0 }, // above U+10FFFF
        { "\xF5\x80\x80\x80", false, 0 },
        { "\xFF", false, 0 },
        { "\xE6\xA0", false, 0 },         // cut short
        { "A\xC3", false, 0 },            // cut short after a good character
        { "\xC3\x28", false, 0 },         // a continuation that is not one
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (os::isWellFormedUtf8 (c.bytes), c.wellFormed) << testing::PrintToString (c.bytes);
        const auto d = os::decodeUtf8 (c.bytes);
        if (c.wellFormed && ! c.bytes.empty())
        {
            ASSERT_TRUE (d) << testing::PrintToString (c.bytes);
            EXPECT_EQ (d->codePoint, c.first);
        }
    }
    EXPECT_FALSE (os::decodeUtf8 ("\xC3\x28"));
    EXPECT_EQ (os::decodeUtf8 ("\xE6\xA0\xA1z")->length, 3u);
}

// Expected units from Python's decoder with an error handler that replaces one byte and goes
// on: every ill-formed byte is one U+FFFD, and the bytes after it are read afresh.
TEST (Utf8, IllFormedBytesReadAsOneReplacementEachInUtf16)
{
    struct Case
    {
        std::string bytes;
        std::u16string units;
    };
    const std::vector<Case> cases {
        { "", u"" },
        { "A", u"A" },
        { "\xE6\xA0\xA1", { 0x6821 } },
        { "\xF0\x9F\x8E\xA7", { 0xD83C, 0xDFA7 } },
        { "\xED\x9F\xBF", { 0xD7FF } },
        { "\xF4\x8F\xBF\xBF", { 0xDBFF, 0xDFFF } },
        { "\xEF\xBF\xBD", { 0xFFFD } },
        { "\x80", { 0xFFFD } },
        { "\xC0\x80", { 0xFFFD, 0xFFFD } },
        { "\xC1\xBF", { 0xFFFD, 0xFFFD } },
        { "\xE0\x9F\xBF", { 0xFFFD, 0xFFFD, 0xFFFD } },
        { "\xED\xA0\x80", { 0xFFFD, 0xFFFD, 0xFFFD } },
        { "\xF0\x8F\xBF\xBF", { 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD } },
        { "\xF4\x90\x80\x80", { 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD } },
        { "\xF5\x80\x80\x80", { 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD } },
        { "\xFF", { 0xFFFD } },
        { "\xE6\xA0", { 0xFFFD, 0xFFFD } },
        { "A\xC3", { 0x0041, 0xFFFD } },
        { "\xC3(", { 0xFFFD, 0x0028 } },
        { "\xE1\x80" "A", { 0xFFFD, 0xFFFD, 0x0041 } },
        { "\xF0\x9F\x8E", { 0xFFFD, 0xFFFD, 0xFFFD } },
        { "a\xFE" "b\xC2\x80" "c", { 0x0061, 0xFFFD, 0x0062, 0x0080, 0x0063 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (os::utf16FromUtf8 (c.bytes), c.units) << testing::PrintToString (c.bytes);
}

} // namespace
