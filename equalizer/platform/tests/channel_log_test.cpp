// The channel and capture logs: entry format, line ends, rotation at 4 MiB, and writers on
// several threads that never lose or interleave an entry across a rotation.

#include "ChannelLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace dravik::platform;

struct LogFixture : testing::Test
{
    juce::TemporaryFile folderName;
    juce::File folder;
    void SetUp() override
    {
        folder = folderName.getFile();
        ASSERT_TRUE (folder.createDirectory());
    }
    void TearDown() override { folder.deleteRecursively(); }
};

TEST (ChannelLogEntry, TimeStampIsTheTwelveHourClockWithSeconds)
{
    struct Case
    {
        int hours, minutes, seconds;
        const char* text;
    };
    const Case cases[] = { { 0, 30, 5, "14 Dec 2026 12:30:05am  x" }, { 12, 0, 0, "14 Dec 2026 12:00:00pm  x" },
                           { 19, 5, 9, "14 Dec 2026 7:05:09pm  x" } };
    for (const auto& c : cases)
        EXPECT_EQ (formatLogEntry (juce::Time (2026, 11, 14, c.hours, c.minutes, c.seconds, 0, true), "x"), c.text);
}

TEST_F (LogFixture, NewlinesBecomeCrLfAndExistingCrLfStays)
{
    const auto file = folder.getChildFile ("Mornell-channel.log");
    appendLogLine (file, "a\nb");
    appendLogLine (file, juce::String::fromUTF8 ("c\r\n校准"));
    EXPECT_EQ (file.loadFileAsString(), juce::String::fromUTF8 ("a\r\nb\r\nc\r\n校准\r\n"));
}

TEST_F (LogFixture, RotatesOnlyAboveFourMebibytesReplacingTheOldFile)
{
    const auto file = folder.getChildFile ("Mornell-channel.log");
    const auto old = folder.getChildFile ("Mornell-channel.1.log");
    ASSERT_TRUE (old.replaceWithText ("older"));
    juce::MemoryBlock exact (static_cast<std::size_t> (logSizeLimit), true);
    ASSERT_TRUE (file.replaceWithData (exact.getData(), exact.getSize()));
    appendLogLine (file, "in place");
    EXPECT_EQ (file.getSize(), logSizeLimit + 10);
    EXPECT_EQ (old.loadFileAsString(), "older");

    appendLogLine (file, "moved");
    EXPECT_EQ (old.getSize(), logSizeLimit + 10) << "the big file took the .1.log name";
    EXPECT_EQ (file.loadFileAsString(), "moved\r\n");

    appendLogLineUnlimited (old, "no rotation");
    EXPECT_EQ (old.getSize(), logSizeLimit + 10 + 13);
}

// The writers used to take no lock: entries written at the same moment could interleave and a
// rotation racing an append could lose one. Every entry now arrives whole, exactly once.
TEST_F (LogFixture, ConcurrentWritersAcrossRotationsLoseAndInterleaveNothing)
{
    const auto file = folder.getChildFile ("Mornell-capture.log");
    juce::MemoryBlock nearly (static_cast<std::size_t> (logSizeLimit - 2000), true);
    nearly.fillWith ('.'); // text, so the whole file reads back as a string
    nearly[nearly.getSize() - 1] = '\n';
    ASSERT_TRUE (file.replaceWithData (nearly.getData(), nearly.getSize()));
    constexpr int threads = 4, each = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back ([&, t]
                              {
                                  for (int i = 0; i < each; ++i)
                                  {
                                      const auto line = "writer " + juce::String (t) + " entry " + juce::String (i) + " "
                                                      + juce::String::repeatedString ("x", 40);
                                      if (i % 2 == 0)
                                          appendLogLine (file, line);
                                      else
                                          appendLogLineUnlimited (file, line);
                                  }
                              });
    for (auto& w : writers)
        w.join();
    juce::StringArray lines;
    for (const auto& f : { folder.getChildFile ("Mornell-capture.1.log"), file })
    {
        juce::StringArray part;
        part.addLines (f.loadFileAsString());
        for (const auto& l : part)
            if (l.startsWith ("writer"))
                lines.add (l);
    }
    EXPECT_EQ (lines.size(), threads * each);
    for (const auto& l : lines)
        ASSERT_TRUE (l.endsWith (juce::String::repeatedString ("x", 40))) << l;
    lines.removeDuplicates (false);
    EXPECT_EQ (lines.size(), threads * each);
}

// Whoever can write the log folder plants a link, a second name or a FIFO named like the log:
// the log must neither append to the file behind it nor hang on the FIFO.
TEST_F (LogFixture, LogFileFollowsLinks)
{
    const auto victim = folder.getChildFile ("victim.txt");
    ASSERT_TRUE (victim.replaceWithText ("victim"));

    const auto symbolic = folder.getChildFile ("Mornell-channel.log");
    ASSERT_TRUE (victim.createSymbolicLink (symbolic, true));
    appendLogLine (symbolic, "through the link");
    appendLogLineUnlimited (symbolic, "through the link");

    const auto hard = folder.getChildFile ("Mornell-capture.log");
    ASSERT_EQ (::link (victim.getFullPathName().toRawUTF8(), hard.getFullPathName().toRawUTF8()), 0);
    appendLogLine (hard, "through the second name");
    EXPECT_EQ (victim.loadFileAsString(), "victim");

    const auto fifo = folder.getChildFile ("fifo.log");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    auto writing = std::async (std::launch::async, [&] { appendLogLine (fifo, "into the fifo"); });
    const bool done = writing.wait_for (std::chrono::seconds (30)) == std::future_status::ready;
    EXPECT_TRUE (done) << "opening a FIFO named like the log blocked";
    if (! done) // let the writer go, so the test ends
        ::close (::open (fifo.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK));

    // A plain file is still written.
    const auto plain = folder.getChildFile ("plain.log");
    appendLogLine (plain, "x");
    EXPECT_EQ (plain.loadFileAsString(), "x\r\n");
}

TEST (ChannelBufferSetting, ClampedToTwentyAndTwoHundredDefaultFifty)
{
    EXPECT_EQ (clampChannelBufferMs (5), 20);
    EXPECT_EQ (clampChannelBufferMs (1000), 200);
    EXPECT_EQ (clampChannelBufferMs (50), 50);
    EXPECT_EQ (getChannelBufferMs (nullptr), 50) << "no shell: the default";
}

} // namespace
