// A reader written in Python from the section's byte table alone (no code shared with the
// engine) opens a section while bridge-demo streams a 48 kHz tone into it.

#include "test_support.h"
#include "tests/missing_peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

namespace
{

TEST (BridgeReaderScript, IndependentReaderFollowsTheDemoWriter)
{
    const char* python = "/usr/bin/python3";
    if (! std::filesystem::exists (python))
        LUNTHE_PEER_MISSING ("python3 is not installed");
    const auto r = bridge_test::run ({ python, BRIDGE_READER_SCRIPT, "--demo", BRIDGE_DEMO, "--prefix",
                                       bridge_test::uniquePrefix ("Py") });
    std::cout << r.output;
    EXPECT_EQ (r.exitCode, 0) << r.output;
}

} // namespace
