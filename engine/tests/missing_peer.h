#pragma once

// Tests checked against an independent peer (usbip, tshark, python3, ...) skip where the peer
// is not installed, except under CI=true: there a lost install step must not switch the
// independent checks off silently, so the test fails instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace lunthe::peers
{

inline bool peersRequired()
{
    const char* ci = std::getenv ("CI");
    return ci != nullptr && std::strcmp (ci, "true") == 0;
}

} // namespace lunthe::peers

// Ends the test: skipped, or failed under CI=true. `why` names the missing peer.
#define LUNTHE_PEER_MISSING(why)                                                                      \
    do                                                                                                \
    {                                                                                                 \
        if (::lunthe::peers::peersRequired())                                                       \
            GTEST_FAIL() << "an independent peer is missing under CI=true: " << why;                 \
        else                                                                                          \
            GTEST_SKIP() << why;                                                                      \
    } while (false)
