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

        for (int i = 0; i < 100; ++i)
        {
            const auto item = reader.takeNext();
            if (! item)
                break;
            texts.add (item->oversized ? juce::String ("<oversized>") : item->text);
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
