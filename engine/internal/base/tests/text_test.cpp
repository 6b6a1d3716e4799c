/*
 * Pins the exact text of durations and quoted strings, at unit changes, for escapes and for broken
 * UTF-8.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace lunthe
{
namespace
{

using namespace std::chrono_literals;

TEST (Text, DurationText)
{
    struct Case
    {
        std::chrono::nanoseconds d;
        std::string text;
    };
    // Lower units stay once a higher one is written, so 3600s gives 1h0m0s, while 63s has no hours
    // to show.
    for (const auto& c : std::vector<Case> { { 0ns, "0s" },
                                             { 1ns, "1ns" },
                                             { 1500ns, "1.5µs" },
                                             { 125us, "125µs" },
                                             { 1ms, "1ms" },
                                             { 2500us, "2.5ms" },
                                             { 4096ms, "4.096s" },
                                             { 25s, "25s" },
                                             { 2501ms, "2.501s" },
                                             { 63s, "1m3s" },
                                             { 3600s, "1h0m0s" },
                                             { -3ms, "-3ms" } })
        EXPECT_EQ (durationText (c.d), c.text);
}

TEST (Text, QuoteText)
{
    EXPECT_EQ (quoteText ("mic"), "\"mic\"");
    EXPECT_EQ (quoteText ("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ (quoteText ("\t\r\n\x01\x7f"), "\"\\t\\r\\n\\x01\\x7f\"");
    EXPECT_EQ (quoteText ("KELVRA校准通道"), "\"KELVRA校准通道\"");
    // 0xFF starts no UTF-8 sequence, so it is escaped as a single byte and decoding resumes at y.
    EXPECT_EQ (quoteText ("x\xff" "y"), "\"x\\xffy\"");
    // These two bytes are valid UTF-8 for one character, so one code point escape is expected, not
    // two byte escapes.
    EXPECT_EQ (quoteText ("\xc2\x85"), "\"\\u0085\""); // a C1 control
}

} // namespace
} // namespace lunthe
