// Share links: cleaning, parsing, the base64url codec, the error texts, and the hand-over files of
// the preset inbox.

#include "PresetsTestHelpers.h"
#include "presets/ShareLink.h"

#include <cstdlib>
#include <random>

using namespace dravik;
using dravik::test::u;

namespace
{

// The extra text is appended as it stands, so it must bring its own "&" or "#" and its own
// escapes.
juce::String linkFor (const std::string& content, const juce::String& extra = {})
{
    return "mornell:import?data=" + encodeBase64Url (content) + extra;
}

TEST (ShareLink, UsableLinksInTheirWrittenForms)
{
    const std::string text = "Preamp: -3.00 dB\r\nFilter 1: ON PK Fc 100.00 Hz Gain 2.00 dB Q 1.000\r\n";
    const auto data = encodeBase64Url (text);

    // The scheme and action are matched in either case, with or without slashes, inside blanks and
    // nested quotes. In the fifth form the last data before "#" wins over QUFB ("AAA"), and the
    // one in the fragment is ignored. In the last form surplus padding and parameters without a
    // name or a value do no harm.
    const juce::String forms[] = {
        "mornell:import?data=" + data,
        "MORNELL:///import/?data=" + data,
        "  \"mornell://import?data=" + data + "\"  ",
        " ' \"mornell:Import ?data=" + data + "\" ' ",
        "mornell:import?title=a&data=QUFB&data=" + data + "#fragment&data=QUFB",
        "mornell:import?data=" + data + "==" + "&=x&novalue&other=1",
    };

    for (const auto& form : forms)
    {
        const auto link = parsePresetLink (form);
        EXPECT_EQ (link.error, PresetLink::usable) << form;
        EXPECT_EQ (link.content.toStdString(), text) << form;
    }
}

TEST (ShareLink, TitleIsUnescapedTrimmedAndBounded)
{
    // A "+" and a "%20" both become blanks and the UTF-8 escapes become characters before the ends
    // are trimmed, so the blanks made from the outer "+" signs vanish too.
    EXPECT_EQ (parsePresetLink (linkFor ("x", "&title=+My+Preset%20%E4%BD%A0%E5%A5%BD+")).title, u ("My Preset 你好"));
    EXPECT_EQ (parsePresetLink (linkFor ("x")).title, "");
    EXPECT_EQ (parsePresetLink (linkFor ("x", "&TITLE=a&title=b#c")).title, "b");

    // A title that is too long is cut and the link stays usable. The character used takes three
    // bytes in UTF-8, so this also shows that the limit counts characters and not bytes.
    const auto longTitle = parsePresetLink (linkFor ("x", "&title=" + juce::String::repeatedString (u ("长"), 300)));
    EXPECT_EQ (longTitle.error, PresetLink::usable);
    EXPECT_EQ (longTitle.title, juce::String::repeatedString (u ("长"), maxPresetLinkTitleLength));
}

TEST (ShareLink, ErrorCases)
{
    // Pads an ignored parameter until the link has exactly the wanted length. The link for "x" is
    // 22 characters and "&pad=" adds 5, so length - 27 letters are appended and the length must be
    // at least 27.
    const auto exactly = [] (int length)
    {
        auto link = linkFor ("x") + "&pad=";
        return link + juce::String::repeatedString ("a", length - link.length());
    };

    // "QR" fails because its 12 bits are one byte, 01000001, and a rest of 0001 that should be
    // zero. Five characters fail because the fifth brings only 6 bits, too few for a byte. The
    // overlong text starting with "x" is no preset link either, yet gives tooLarge, so the length
    // is tested before the scheme.
    const std::pair<juce::String, int> cases[] = {
        { "http://example.com/?data=QQ", PresetLink::notPresetLink },
        { "", PresetLink::notPresetLink },
        { "mornell:export?data=QQ", PresetLink::unknownAction },
        { "mornell:import", PresetLink::noData },
        { "mornell:import?title=x", PresetLink::noData },
        { "mornell:import?data=", PresetLink::noData },
        { "mornell:import?data=QU JD", PresetLink::undecodable },           // blank inside
        { "mornell:import?data=Pj4+Pj4+", PresetLink::undecodable },        // '+' arrives as a blank
        { "mornell:import?data=Pj4+", PresetLink::undecodable },            // ... also at the end, where it would be trimmed
        { "mornell:import?data=Pj4%20", PresetLink::undecodable },
        { "mornell:import?data=QUJDR", PresetLink::undecodable },          // length 5: remainder 1
        { "mornell:import?data=QU*D", PresetLink::undecodable },           // outside the alphabet
        { "mornell:import?data=QR", PresetLink::undecodable },             // leftover bits not zero
        { "mornell:import?data=QQ=A", PresetLink::undecodable },           // '=' inside
        { linkFor ("\xff\xfe"), PresetLink::undecodable },                   // not UTF-8
        { linkFor ("\xc0\xaf"), PresetLink::undecodable },                   // overlong form
        { linkFor (std::string ("a\0b", 3)), PresetLink::undecodable },      // zero character
        { linkFor ("x", "&title=%FF"), PresetLink::undecodable },           // title not UTF-8
        { linkFor ("x", "&title=a%00b"), PresetLink::undecodable },         // title with a zero character
        { linkFor (" \r\n\t "), PresetLink::emptyContent },
        { exactly (maxPresetLinkLength + 1), PresetLink::tooLarge },
        { "x" + juce::String::repeatedString ("a", maxPresetLinkLength), PresetLink::tooLarge },
        { exactly (maxPresetLinkLength), PresetLink::usable },
        { linkFor ("x", "&data=Pj4%2B"), PresetLink::usable },              // '+' written as %2B: ">>>"
    };

    for (const auto& [text, error] : cases)
    {
        const auto link = parsePresetLink (text);
        // The message is cut to 80 characters because some of the cases are as long as the largest
        // link.
        EXPECT_EQ (link.error, error) << text.substring (0, 80);

        // A link with an error must carry no content, so a caller that overlooks the error has
        // nothing half-decoded to import.
        if (error != PresetLink::usable)
        {
            EXPECT_TRUE (link.content.isEmpty()) << text.substring (0, 80);
        }
    }
}

TEST (ShareLink, ErrorTexts)
{
    // The codes are plain numbers here, which pins each number to its text. The values just
    // outside 0 to 6 give the unknown-error text and not the empty text of 0.
    const std::pair<int, const char*> texts[] = {
        { 0, "" },
        { 1, "不是 Mornell 的预设链接" },
        { 2, "链接里的动作不认识（只支持 import）" },
        { 3, "链接里没有预设内容（缺 data 参数）" },
        { 4, "预设内容编码损坏，无法解码" },
        { 5, "预设内容过大，已拒绝导入" },
        { 6, "预设内容是空的" },
        { 7, "未知错误" },
        { -1, "未知错误" },
    };

    for (const auto& [code, text] : texts)
        EXPECT_EQ (presetLinkErrorText (code), u (text)) << code;
}

TEST (ShareLink, Base64UrlAgainstTheStandardVectors)
{
    // RFC 4648's test vectors, in the URL alphabet without padding.
    const std::pair<const char*, const char*> vectors[] = {
        { "f", "Zg" }, { "fo", "Zm8" }, { "foo", "Zm9v" }, { "foob", "Zm9vYg" }, { "fooba", "Zm9vYmE" }, { "foobar", "Zm9vYmFy" },
        { "\xfb\xff\xbf", "-_-_" },
    };

    for (const auto& [bytes, text] : vectors)
    {
        // The last vector reaches the two characters that differ from plain base64: fb ff bf
        // splits into the 6-bit values 62, 63, 62, 63, which are "-_-_".
        EXPECT_EQ (encodeBase64Url (bytes), text);
        EXPECT_EQ (decodeBase64Url (text), bytes);
    }

    // Decoding is more lenient than encoding: it takes the "+" and "/" of plain base64, outer
    // blanks and any amount of padding at the end. Input that holds no data gives no value instead
    // of an empty string.
    EXPECT_EQ (decodeBase64Url ("+/+/"), "\xfb\xff\xbf");
    EXPECT_EQ (decodeBase64Url (" Zm8= "), "fo");
    EXPECT_EQ (decodeBase64Url ("Zm8===="), "fo");
    EXPECT_FALSE (decodeBase64Url ("").has_value());
    EXPECT_FALSE (decodeBase64Url ("====").has_value());
    EXPECT_FALSE (decodeBase64Url ("Zm9").has_value()); // two bytes and the bits 01 left over

    std::mt19937 random (22);

    // The lengths run through all three remainders of a division by 3, and the random bytes need
    // not be valid text.
    for (int length = 0; length < 64; ++length)
    {
        std::string bytes ((size_t) length, '\0');

        for (auto& b : bytes)
            b = (char) (random() & 0xff);

        const auto encoded = encodeBase64Url (bytes);
        // One byte becomes 2 characters, two become 3 and three become 4, so a remainder of 1
        // cannot come from the encoder.
        EXPECT_EQ (encoded.length() % 4 == 1, false);

        // Length 0 is left out because empty text decodes to no value, so it does not come back as
        // the empty string.
        if (length > 0)
        {
            EXPECT_EQ (decodeBase64Url (encoded), bytes) << length;
        }
    }
}

// --- Hand-over files ---

class Inbox : public ::testing::Test
{
protected:
    // Supplies only a unique path; SetUp makes a folder there instead of a file.
    juce::TemporaryFile root;

    // Points both application data variables into the temporary folder, so the tests stay out of
    // the user's real inbox. The folders "local" and "roaming" are named but not created, which
    // the tests below rely on.
    void SetUp() override
    {
        ASSERT_TRUE (root.getFile().createDirectory());
        setenv ("LOCALAPPDATA", root.getFile().getChildFile ("local").getFullPathName().toRawUTF8(), 1);
        setenv ("APPDATA", root.getFile().getChildFile ("roaming").getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override
    {
        unsetenv ("LOCALAPPDATA");
        unsetenv ("APPDATA");
        // The folder has to go with its contents here, because the plain delete of a temporary
        // file does not remove a folder that still holds files.
        root.getFile().deleteRecursively();
    }

    juce::Array<juce::File> inboxFiles() const
    {
        return getPresetInboxFolder().findChildFiles (juce::File::findFiles, false, "*");
    }
};

TEST_F (Inbox, FolderIsUnderLocalApplicationDataElseRoaming)
{
    EXPECT_EQ (getPresetInboxFolder(), root.getFile().getChildFile ("local/Mornell/inbox"));

    // An empty variable counts as a missing one, so the roaming folder takes over.
    setenv ("LOCALAPPDATA", "", 1);
    EXPECT_EQ (getPresetInboxFolder(), root.getFile().getChildFile ("roaming/Mornell/inbox"));
}

TEST_F (Inbox, HandOverFileNameSortsByTime)
{
    EXPECT_EQ (makeHandOverFileName (0x1234, 0xab), "0000000000001234-000000ab.url");
    EXPECT_EQ (makeHandOverFileName (1765962000123, 0xffffffffu), "0000019b2b89a6fb-ffffffff.url");
    // Fixed widths with leading zeros make the text order the time order: 999 ends in 3e7 and 1000
    // in 3e8, so the earlier name stays first even with the largest second number.
    EXPECT_LT (makeHandOverFileName (999, 0xffffffffu), makeHandOverFileName (1000, 0));
}

TEST_F (Inbox, WriteLinkCreatesTheFolderAndWritesTheLinkWithCrLf)
{
    // Taken before the first write, so the time in both file names can be checked against it as a
    // lower bound.
    const auto before = juce::Time::currentTimeMillis();
    ASSERT_TRUE (writeLinkToInbox (u ("mornell:import?data=QQ\n第二行")));
    ASSERT_TRUE (writeLinkToInbox (""));

    auto files = inboxFiles();
    ASSERT_EQ (files.size(), 2);
    files.sort();

    for (const auto& file : files)
    {
        const auto name = file.getFileName();
        EXPECT_TRUE (name.matchesWildcard (juce::String::repeatedString ("?", 16) + "-" + juce::String::repeatedString ("?", 8) + ".url", false)) << name;
        EXPECT_GE (name.substring (0, 16).getHexValue64(), before);
        EXPECT_TRUE (name.substring (0, 16).containsOnly ("0123456789abcdef"));
    }

    juce::MemoryBlock bytes;
    // Both files may carry the same millisecond, so sorting does not tell which was written first.
    // The sizes are added up instead, the empty link giving 0 bytes, and the text is looked for in
    // the file that is not empty.
    const auto sizes = files[0].getSize() + files[1].getSize();
    EXPECT_EQ (sizes, (juce::int64) std::string ("mornell:import?data=QQ\r\n第二行").size());

    for (const auto& file : files)
        if (file.getSize() > 0)
        {
            EXPECT_EQ (file.loadFileAsString(), u ("mornell:import?data=QQ\r\n第二行"));
        }
}

TEST_F (Inbox, FolderThatCannotBeCreatedWritesNothing)
{
    // A plain file takes the name of the folder that would have to hold the inbox, so creating the
    // path fails and the write must report it.
    const auto blocker = root.getFile().getChildFile ("local");
    ASSERT_TRUE (blocker.replaceWithText ("a file where the folder should be"));
    EXPECT_FALSE (writeLinkToInbox ("mornell:import?data=QQ"));
}

} // namespace
