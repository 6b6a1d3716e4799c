// Trimming against the C library's own list of blanks (isspace in the "C" locale).

#include "os/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace
{

TEST (TrimBlank, TrimsExactlyTheCLocalesSpaceCharactersAtBothEnds)
{
    for (int c = 0; c < 256; ++c)
    {
        const std::string blank (1, static_cast<char> (c));
        const bool space = std::isspace (c) != 0;
        EXPECT_EQ (os::trimBlank (blank + blank + "a" + blank + "b" + blank), space ? "a" + blank + "b" : blank + blank + "a" + blank + "b" + blank) << c;
        EXPECT_EQ (os::trimBlank (blank), space ? "" : blank) << c;
    }
    EXPECT_EQ (os::trimBlank (""), "");
}

} // namespace
