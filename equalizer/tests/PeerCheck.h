#pragma once

// Tests checked against an independent peer (sox, numpy, an X server, a typeface...) skip where
// the peer is missing, except under CI=true: there a missing peer means the machine is not set up
// as CI expects, and the test fails instead of passing unnoticed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace dravik::test
{

inline bool isContinuousIntegration()
{
    const char* ci = std::getenv ("CI");
    return ci != nullptr && std::string_view (ci) == "true";
}

} // namespace dravik::test

#define MORNELL_SKIP_WITHOUT_PEER(message)                                                     \
    do                                                                                         \
    {                                                                                          \
        if (::dravik::test::isContinuousIntegration())                                         \
            FAIL() << message << " (required under CI=true)";                                  \
        else                                                                                   \
            GTEST_SKIP() << message;                                                           \
    } while (false)
