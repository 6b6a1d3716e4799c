// The preset inbox as the running program reads it: oldest name first, one file at a time, never a
// writer's temporary file, never the same undeletable file twice, nothing from an inbox that is or
// holds a link, no pipe read, no oversized file read.
#include "presets/PresetInbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace dravik;

namespace
{

class InboxFolder : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (inbox.createDirectory()); }
    void TearDown() override { root.deleteRecursively(); }

    juce::File put (const juce::String& name, const juce::String& text) const
    {
        const auto file = inbox.getChildFile (name);
        EXPECT_TRUE (file.replaceWithText (text, false, false, nullptr)) << name;
        return file;
    }

    static juce::StringArray takeAll (PresetInbox& reader)
    {
        juce::StringArray texts;

        for (int i = 0; i < 1000; ++i)
        {
            const auto item = reader.takeNext();
            if (item)
                texts.add (item->oversized ? juce::String ("<oversized>") : item->text);
            else if (! reader.mayHaveMore())
                break;
        }

        return texts;
    }

    const juce::File root = juce::File::createTempFile ("inbox-test");
    const juce::File inbox = root.getChildFile ("inbox");
};

} // namespace

TEST_F (InboxFolder, OldestNameFirstOnePerTakeAndOnlyHandOverFiles)
{
    put ("0000019a00000002-00000001.url", "second");
    put ("0000019A00000001-ffffffff.URL", "first");
    put (".0000019a00000000-00000000.url_temp1a2b.url", "a writer's temporary file");
    put ("notes.txt", "not a link");
    PresetInbox reader (inbox);

    EXPECT_EQ (takeAll (reader), juce::StringArray ("first", "second"));
    EXPECT_FALSE (inbox.getChildFile ("0000019a00000002-00000001.url").exists());
    EXPECT_TRUE (inbox.getChildFile (".0000019a00000000-00000000.url_temp1a2b.url").existsAsFile());
    EXPECT_TRUE (inbox.getChildFile ("notes.txt").existsAsFile());
}

TEST_F (InboxFolder, AnUndeletableFileIsHandedOnOnceUntilItChanges)
{
    const auto stuck = put ("0000019a00000001-00000001.url", "stuck");
    put ("0000019a00000002-00000001.url", "next");
    PresetInbox reader (inbox, [] (const juce::File& file) { return file.getFileName().contains ("0002") && file.deleteFile(); });

    EXPECT_EQ (takeAll (reader), juce::StringArray ("stuck", "next"));
    EXPECT_TRUE (stuck.existsAsFile());

    // The same name written again by a later second instance is a new hand-over.
    ASSERT_TRUE (stuck.replaceWithText ("written again, longer"));
    ASSERT_TRUE (stuck.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (5)));
    EXPECT_EQ (takeAll (reader), juce::StringArray ("written again, longer"));
}

TEST_F (InboxFolder, LinksPipesAndOversizedFiles)
{
    const auto outside = root.getChildFile ("outside");
    ASSERT_TRUE (outside.createDirectory());
    const auto keep = outside.getChildFile ("keep.url");
    ASSERT_TRUE (keep.replaceWithText ("mornell:import?data=outside"));

    // An inbox that holds a link to a file outside: nothing is read or deleted, on either side.
    put ("0000019a00000001-00000001.url", "inside");
    ASSERT_TRUE (keep.createSymbolicLink (inbox.getChildFile ("0000019a00000000-00000000.url"), false));
    PresetInbox holding (inbox);
    EXPECT_EQ (takeAll (holding), juce::StringArray());
    EXPECT_TRUE (keep.existsAsFile());
    EXPECT_TRUE (inbox.getChildFile ("0000019a00000001-00000001.url").existsAsFile());

    // An inbox that is itself a link to a folder holding keep.url.
    const auto linked = root.getChildFile ("linked-inbox");
    ASSERT_TRUE (outside.createSymbolicLink (linked, false));
    PresetInbox isLink (linked);
    EXPECT_EQ (takeAll (isLink), juce::StringArray());
    EXPECT_TRUE (keep.existsAsFile());

    // A pipe of a hand-over name is passed over (reading it would wait forever); a file too large
    // for a link is not read but taken away.
    ASSERT_TRUE (inbox.getChildFile ("0000019a00000000-00000000.url").deleteFile());
    ASSERT_EQ (::mkfifo (inbox.getChildFile ("0000019a00000000-00000001.url").getFullPathName().toRawUTF8(), 0600), 0);
    put ("0000019a00000002-00000001.url", juce::String::repeatedString ("x", (int) PresetInbox::maxFileBytes + 1));
    PresetInbox reader (inbox);
    EXPECT_EQ (takeAll (reader), juce::StringArray ("inside", "<oversized>"));
    EXPECT_TRUE (inbox.getChildFile ("0000019a00000000-00000001.url").exists());
}

TEST_F (InboxFolder, AMissingInboxIsNotCreated)
{
    PresetInbox reader (root.getChildFile ("missing"));
    EXPECT_FALSE (reader.takeNext().has_value());
    EXPECT_FALSE (root.getChildFile ("missing").exists());
}

// The fault: every tick listed and looked at the whole folder, so thousands of files that are not
// hand-overs kept the message thread busy for as long as they were there; writers' temporaries
// stayed for ever; a refused inbox said nothing.
TEST_F (InboxFolder, TheInboxRescansWithoutBound)
{
    const int junk = 3 * PresetInbox::entriesPerTake + 10;
    for (int i = 0; i < junk; ++i)
        put ("junk-" + juce::String (i) + ".txt", "x");
    put ("0000019a00000001-00000001.url", "link");

    const auto stale = put (".0000019a00000000-00000000_temp1a2b.url", "left by a second start that died");
    const auto fresh = put (".0000019a00000003-00000000_temp3c4d.url", "being written");
    ASSERT_TRUE (stale.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1)));

    PresetInbox reader (inbox);
    int calls = 0;
    std::optional<InboxItem> item;

    while (! item && calls < 100)
    {
        item = reader.takeNext();
        ++calls;
    }

    ASSERT_TRUE (item.has_value());
    EXPECT_EQ (item->text, "link");
    // A bounded share of the folder per call: the whole pass needs several.
    EXPECT_GE (calls, junk / PresetInbox::entriesPerTake);
    EXPECT_LE (calls, junk / PresetInbox::entriesPerTake + 2);
    EXPECT_FALSE (stale.exists());
    EXPECT_TRUE (fresh.existsAsFile());
    EXPECT_TRUE (inbox.getChildFile ("junk-0.txt").existsAsFile());

    // A refused inbox says so once, and again only after it was accepted in between.
    const auto outside = root.getChildFile ("outside.url");
    ASSERT_TRUE (outside.replaceWithText ("x"));
    ASSERT_TRUE (outside.createSymbolicLink (inbox.getChildFile ("link.url"), false));
    juce::StringArray lines;
    reader.log = [&lines] (const juce::String& line) { lines.add (line); };

    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE (reader.takeNext().has_value());

    EXPECT_EQ (lines.size(), 1) << lines.joinIntoString ("\n");
    EXPECT_TRUE (outside.existsAsFile());
}
