// The processor's saved state: the framework's XML state block, read back by an independent parser,
// round trips, hand-written and legacy states, and damaged or hostile blocks.

#include "tests/PeerCheck.h"
#include "tests/LifecycleFixture.h"
#include "tests/SignalTestHelpers.h"

#include <cmath>
#include <random>

using namespace dravik;

namespace
{

juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

class SavedState : public test::LifecycleFixture
{
protected:
    // Values away from every default, on both sides and in every global parameter.
    void changeEverything()
    {
        set ("channelMode", 1.0f);
        set ("band3_gain_l", 4.5f);
        set ("band3_gain_r", -2.0f);
        set ("band7_freq_r", 777.0f);
        set ("band1_type_l", 3.0f);
        set ("band5_bypass_r", 1.0f);
        set ("band10_q_l", 3.25f);
        set ("channelVolume_l", -3.0f);
        set ("channelVolume_r", 2.0f);
        set ("volume", -7.5f);
        set ("limiter", 0.0f);
        set ("firMode", 1.0f);
        set ("bypass", 1.0f);
        processor.setActivePreset (utf8 ("我的预设"));
    }

    // A restore that must not take: the processor's state stays byte for byte.
    void expectIgnored (const juce::MemoryBlock& block, const char* what)
    {
        const auto before = save (processor);
        processor.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (save (processor), before) << what;
    }

    static void expectAllValuesSafe (const DravikAudioProcessor& p)
    {
        for (auto* parameter : p.getParameters())
        {
            const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (parameter);
            const auto normalised = ranged->getValue();
            const auto plain = p.getParameterTree().getRawParameterValue (ranged->paramID)->load();
            const auto& range = ranged->getNormalisableRange();
            ASSERT_TRUE (normalised >= 0.0f && normalised <= 1.0f) << ranged->paramID << " " << normalised;
            ASSERT_TRUE (plain >= range.start && plain <= range.end) << ranged->paramID << " " << plain;
        }
    }
};

TEST_F (SavedState, RoundTripRestoresTheSavedValues)
{
    changeEverything();
    const auto saved = save (processor);
    const auto expected = allValues (processor);

    processor.resetAllParameters();
    set ("channelMode", 0.0f);
    set ("limiter", 1.0f);
    set ("band3_gain_l", -9.0f); // mirrored to the right side in "L+R"
    processor.setActivePreset ("other");
    ASSERT_NE (allValues (processor), expected);

    restore (processor, saved);
    EXPECT_EQ (allValues (processor), expected);
    EXPECT_EQ (processor.getActivePreset(), utf8 ("我的预设"));

    DravikAudioProcessor fresh;
    restore (fresh, saved);
    EXPECT_EQ (allValues (fresh), expected);
    EXPECT_EQ (fresh.getActivePreset(), utf8 ("我的预设"));
    EXPECT_EQ (save (fresh), saved);
}

// Read with Python's XML parser, not the framework's: the layout hosts and the settings file keep.
TEST_F (SavedState, BlockIsTheFrameworkXmlLayoutWithOneParamPerParameter)
{
    const auto python = juce::File ("/usr/bin/python3");

    if (! python.existsAsFile())
        MORNELL_SKIP_WITHOUT_PEER ("/usr/bin/python3 is not available");

    changeEverything();
    const auto block = save (processor);

    juce::TemporaryFile file (".bin");
    ASSERT_TRUE (file.getFile().replaceWithData (block.getData(), block.getSize()));
    const auto script = juce::File (MORNELL_TEST_SOURCE_DIR).getChildFile ("state_block_reference.py");
    const auto output = test::runTool ({ python.getFullPathName(), script.getFullPathName(), file.getFile().getFullPathName() });
    ASSERT_TRUE (output.has_value());

    const auto report = juce::JSON::parse (*output);
    EXPECT_EQ (report["magic"].toString(), "VC2!");
    EXPECT_TRUE ((bool) report["lengthIsSizeMinus9"]);
    EXPECT_TRUE ((bool) report["endsWithZero"]);
    EXPECT_TRUE ((bool) report["oneLine"]);
    EXPECT_EQ (report["declaration"].toString(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_EQ (report["root"].toString(), "PARAMETERS");
    EXPECT_EQ (report["activePreset"].toString(), utf8 ("我的预设"));
    EXPECT_EQ (juce::JSON::toString (report["childTags"], true), "[\"PARAM\"]");
    EXPECT_EQ ((int) report["paramsWithoutIdOrValue"], 0);

    auto* values = report["params"].getDynamicObject();
    ASSERT_NE (values, nullptr);
    EXPECT_EQ (values->getProperties().size(), processor.getParameters().size());

    for (auto* parameter : processor.getParameters())
    {
        const auto& id = dynamic_cast<juce::RangedAudioParameter*> (parameter)->paramID;
        ASSERT_TRUE (values->hasProperty (id)) << id;
        EXPECT_FLOAT_EQ ((float) (double) values->getProperty (id), get (id)) << id;
    }
}

TEST_F (SavedState, FreshProcessorHasNoActivePresetInItsState)
{
    EXPECT_EQ (processor.getActivePreset(), "");
    const auto block = save (processor);
    EXPECT_FALSE (juce::String::fromUTF8 ((const char*) block.getData() + 8, (int) block.getSize() - 9).contains ("activePreset"));
}

// States written here by hand from the state block layout and the parameter IDs, not by the processor.
TEST_F (SavedState, HandWrittenStatesRestore)
{
    struct Case
    {
        const char* name;
        std::string xml;
        std::vector<std::pair<const char*, float>> expected;
        juce::String activePreset;
    };

    const Case cases[] = {
        { "as written by the framework",
          R"(<?xml version="1.0" encoding="UTF-8"?><PARAMETERS activePreset="Rock"><PARAM id="band2_gain_l" value="6.5"/>)"
          R"(<PARAM id="band2_gain_r" value="-1.5"/><PARAM id="channelMode" value="1"/><PARAM id="volume" value="-3.0"/></PARAMETERS>)",
          { { "band2_gain_l", 6.5f }, { "band2_gain_r", -1.5f }, { "channelMode", 1.0f }, { "volume", -3.0f } },
          "Rock" },
        { "no declaration, several lines, attributes swapped",
          "<PARAMETERS>\n  <PARAM value=\"250\" id=\"band4_freq_r\"/>\n  <PARAM value=\"0\" id=\"limiter\"/>\n</PARAMETERS>\n",
          { { "band4_freq_r", 250.0f }, { "limiter", 0.0f } },
          "" },
        { "earlier single-side parameter set",
          R"(<PARAMETERS><PARAM id="band1_type" value="4"/><PARAM id="band1_freq" value="440"/>)"
          R"(<PARAM id="band1_gain" value="-6"/><PARAM id="band1_q" value="2.5"/><PARAM id="volume" value="1.5"/></PARAMETERS>)",
          { { "band1_type_l", 4.0f }, { "band1_type_r", 4.0f }, { "band1_freq_l", 440.0f }, { "band1_freq_r", 440.0f },
            { "band1_gain_l", -6.0f }, { "band1_gain_r", -6.0f }, { "band1_q_l", 2.5f }, { "band1_q_r", 2.5f },
            { "volume", 1.5f }, { "band2_gain_r", 0.0f } },
          "" },
        { "root with another tag",
          R"(<SETTINGS activePreset="x"><PARAM id="volume" value="5"/></SETTINGS>)",
          { { "volume", 5.0f } },
          "x" },
        { "children the processor does not know",
          R"(<PARAMETERS><PARAM id="retired" value="1"/><EXTRA note="kept"/><PARAM id="volume" value="2"/></PARAMETERS>)",
          { { "volume", 2.0f } },
          "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DravikAudioProcessor p;
        restore (p, stateBlock (c.xml));

        for (const auto& [id, value] : c.expected)
            EXPECT_FLOAT_EQ (get (p, id), value) << id;

        EXPECT_EQ (p.getActivePreset(), c.activePreset);

        // The next save is the processor's own layout, whatever the restored one looked like.
        const auto xml = juce::AudioProcessor::getXmlFromBinary (save (p).getData(), (int) save (p).getSize());
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getTagName(), "PARAMETERS");
    }

    DravikAudioProcessor p;
    restore (p, stateBlock (cases[4].xml));
    EXPECT_TRUE (p.getParameterTree().state.getChildWithProperty ("id", "retired").isValid());
}

TEST_F (SavedState, LegacyStateKeepsItsOtherChildrenAndMigratesEachLegacyIdOnce)
{
    restore (processor, stateBlock (R"(<PARAMETERS><PARAM id="band3_gain" value="3"/><PARAM id="band3_bypass" value="1"/>)"
                                    R"(<PARAM id="band12_q" value="2"/></PARAMETERS>)"));
    const auto& tree = processor.getParameterTree().state;

    EXPECT_FLOAT_EQ (get ("band3_gain_l"), 3.0f);
    EXPECT_FLOAT_EQ (get ("band3_gain_r"), 3.0f);
    EXPECT_FALSE (tree.getChildWithProperty ("id", "band3_gain").isValid());
    // "band3_bypass" was never a legacy band ID; "band12_q" was, though no band 12 exists.
    EXPECT_TRUE (tree.getChildWithProperty ("id", "band3_bypass").isValid());
    EXPECT_TRUE (tree.getChildWithProperty ("id", "band12_q_l").isValid());
    EXPECT_TRUE (tree.getChildWithProperty ("id", "band12_q_r").isValid());
}

// Fault: the framework applies a restored tree child by child in document order and the "L+R"
// link mirrored each left value as it arrived, overwriting a right value listed before it.
TEST_F (SavedState, RightValuesListedBeforeTheirLeftTwinsAreNotOverwrittenByTheLink)
{
    for (const auto* savedMode : { "0", "1" })
    {
        SCOPED_TRACE (savedMode);
        DravikAudioProcessor p;
        ASSERT_EQ (p.getRightChainSource(), 1); // "L+R" while the state is applied

        restore (p, stateBlock (std::string ("<PARAMETERS>") + R"(<PARAM id="band3_gain_r" value="5"/>)"
                                + R"(<PARAM id="channelVolume_r" value="3"/><PARAM id="band3_gain_l" value="-2"/>)"
                                + R"(<PARAM id="channelVolume_l" value="-1"/><PARAM id="channelMode" value=")" + savedMode
                                + R"("/></PARAMETERS>)"));

        EXPECT_FLOAT_EQ (get (p, "band3_gain_l"), -2.0f);
        EXPECT_FLOAT_EQ (get (p, "band3_gain_r"), 5.0f);
        EXPECT_FLOAT_EQ (get (p, "channelVolume_l"), -1.0f);
        EXPECT_FLOAT_EQ (get (p, "channelVolume_r"), 3.0f);

        // Linked again once the restore is over.
        if (p.getRightChainSource() == 1)
        {
            set (p, "band3_gain_l", 1.0f);
            EXPECT_FLOAT_EQ (get (p, "band3_gain_r"), 1.0f);
        }
    }
}

// Fault: a value that is not finite reached the parameters as NaN (the framework reads "nan" and
// "inf" as numbers), and one beyond float's range was narrowed with undefined behaviour.
TEST_F (SavedState, NonFiniteAndOutOfRangeValuesRestoreToSafeValues)
{
    struct Case
    {
        const char* id;
        const char* text;
        float expected;
    };

    const Case cases[] = {
        { "band1_gain_l", "nan", 0.0f },      { "band2_gain_l", "inf", 0.0f },   { "band3_gain_l", "-inf", 0.0f },
        { "band4_gain_l", "1e999", 0.0f },    { "band5_gain_l", "99999", 12.0f }, { "band6_gain_l", "-99999", -12.0f },
        { "volume", "1e39", 24.0f },          { "band1_type_r", "7", 4.0f },      { "band2_type_r", "-3", 0.0f },
        { "channelMode", "2.6", 2.0f },       { "band3_freq_r", "abc", 20.0f },   { "band4_freq_r", "NaN", 250.0f },
        { "band5_bypass_r", "0.7", 1.0f },    { "band6_q_r", "0", 0.1f },         { "channelVolume_r", "-nan", 0.0f },
    };

    std::string xml = "<PARAMETERS>";

    for (const auto& c : cases)
    {
        set (c.id, c.expected == 0.0f ? 5.0f : 1.0f); // away from the default, so "default" shows
        xml += std::string ("<PARAM id=\"") + c.id + "\" value=\"" + c.text + "\"/>";
    }

    restore (processor, stateBlock (xml + "</PARAMETERS>"));

    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (get (c.id), c.expected) << c.id << " = " << c.text;

    expectAllValuesSafe (processor);
    const auto again = save (processor).toString();
    EXPECT_FALSE (again.containsIgnoreCase ("nan") || again.containsIgnoreCase ("inf"));
}

TEST_F (SavedState, MalformedBlocksChangeNothing)
{
    changeEverything();
    const auto good = save (processor);
    const std::string validXml = R"(<PARAMETERS><PARAM id="volume" value="9"/></PARAMETERS>)";

    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";

    std::string justTooDeep = "<PARAMETERS>";
    for (int i = 1; i < 33; ++i)
        justTooDeep += "<a>";
    justTooDeep += R"(<PARAM id="volume" value="9"/>)";
    for (int i = 1; i < 33; ++i)
        justTooDeep += "</a>";
    justTooDeep += "</PARAMETERS>";

    auto wrongMagic = stateBlock (validXml);
    static_cast<char*> (wrongMagic.getData())[3] = '?';

    std::string garbage = "VC2!";
    std::mt19937 random (7);
    for (int i = 0; i < 400; ++i)
        garbage.push_back ((char) random());

    const std::pair<const char*, juce::MemoryBlock> blocks[] = {
        { "empty", juce::MemoryBlock() },
        { "8 bytes", juce::MemoryBlock (good.getData(), 8) },
        { "wrong magic", wrongMagic },
        { "zero length", stateBlock (validXml, 0) },
        { "length 2^31", stateBlock (validXml, 0x80000000u) },
        { "length 2^32 - 1", stateBlock (validXml, 0xffffffffu) },
        { "garbage after the magic", juce::MemoryBlock (garbage.data(), garbage.size()) },
        { "text that is not XML", stateBlock ("hello, world") },
        { "XML cut short", juce::MemoryBlock (good.getData(), good.getSize() / 2) },
        { "nested 200000 deep", stateBlock (deep) },
        { "nested one level too deep", stateBlock (justTooDeep) },
        { "empty root element", stateBlock ("<>") },
        // The framework's XML reader never returns on the first and reads past the end of the second.
        { "processing instruction inside an element, then a stray character", stateBlock (R"(<A>b<??>/)") },
        { "character reference without its ';'", stateBlock ("<A>&#x1") },
        { "character reference to zero", stateBlock (R"(<PARAMETERS a="&#0;"><PARAM id="volume" value="9"/></PARAMETERS>)") },
        { "unknown entity", stateBlock (R"(<PARAMETERS a="&nbsp;"><PARAM id="volume" value="9"/></PARAMETERS>)") },
        { "processing instruction after the declaration", stateBlock (R"(<?xml version="1.0"?><?x y?><PARAMETERS><PARAM id="volume" value="9"/></PARAMETERS>)") },
        { "comment", stateBlock (R"(<PARAMETERS><!-- c --><PARAM id="volume" value="9"/></PARAMETERS>)") },
        { "end tag that does not match", stateBlock (R"(<PARAMETERS><PARAM id="volume" value="9"></PARAMS></PARAMETERS>)") },
        { "second root element", stateBlock (R"(<PARAMETERS><PARAM id="volume" value="9"/></PARAMETERS><X/>)") },
        { "unquoted attribute value", stateBlock (R"(<PARAMETERS><PARAM id=volume value="9"/></PARAMETERS>)") },
        { "unfinished element", stateBlock (R"(<PARAMETERS><PARAM id="volume" value="9"/>)") },
    };

    for (const auto& [what, block] : blocks)
        expectIgnored (block, what);

    processor.setStateInformation (nullptr, 100);
    EXPECT_EQ (save (processor), good);
}

// Fault: with a repeated attribute the parameter took the first value while the tree kept the
// last, unsanitised one and saved it, so a save and reload changed the parameter (0.5 -> 3.0).
// Such a state is refused whole, like any other that is not the form a state takes.
TEST_F (SavedState, RepeatedAttributeIsRefusedSoNoReloadChangesAValue)
{
    restore (processor, stateBlock (R"(<PARAMETERS><PARAM id="volume" value="2"/></PARAMETERS>)"));
    const auto before = save (processor);

    for (const auto* xml : { R"(<PARAMETERS><PARAM id="volume" value="0.5" value="3.0"/></PARAMETERS>)",
                             R"(<PARAMETERS><PARAM id="volume" id="limiter" value="0"/></PARAMETERS>)",
                             R"(<PARAMETERS activePreset="a" activePreset="b"/>)" })
    {
        SCOPED_TRACE (xml);
        restore (processor, stateBlock (xml));
        EXPECT_EQ (save (processor), before);
    }
}

// The gate in front of the XML reader lets through whatever the framework writes: preset names
// with markup characters, quotes, control characters and text from every script come back.
TEST_F (SavedState, ActivePresetNamesOfAnyTextPassTheGate)
{
    for (const auto* name : { "Rock & Roll <live>", "引号\"'和>", "tab\tline\nfeed\r", "\x01\x1f control", "🎧 耳机 ß" })
    {
        SCOPED_TRACE (name);
        processor.setActivePreset (juce::String::fromUTF8 (name));
        set ("volume", 7.0f);
        const auto block = save (processor);

        DravikAudioProcessor restored;
        restore (restored, block);
        EXPECT_EQ (restored.getActivePreset(), juce::String::fromUTF8 (name));
        EXPECT_FLOAT_EQ (get (restored, "volume"), 7.0f);
    }
}

// The length field only bounds the text: one larger than the block reads what the block has.
TEST_F (SavedState, HugeLengthFieldReadsOnlyTheBlock)
{
    restore (processor, stateBlock (R"(<PARAMETERS><PARAM id="volume" value="9"/></PARAMETERS>)", 0x7fffffffu));
    EXPECT_FLOAT_EQ (get ("volume"), 9.0f);

    std::string deepButAllowed = "<PARAMETERS>";
    for (int i = 1; i < 32; ++i)
        deepButAllowed += "<a>";
    for (int i = 1; i < 32; ++i)
        deepButAllowed += "</a>";
    deepButAllowed += R"(<PARAM id="volume" value="-4"/></PARAMETERS>)";
    restore (processor, stateBlock (deepButAllowed));
    EXPECT_FLOAT_EQ (get ("volume"), -4.0f);
}

// Fault: the framework's XML reader steps over a multi-byte character by its lead byte, so text
// that is not well-formed UTF-8 (seen under valgrind with damaged states) made it read past the
// end of the text. Such text is rejected before it is parsed, wherever it stands.
TEST_F (SavedState, TextThatIsNotWellFormedUtf8IsRejected)
{
    const auto withPreset = [] (const std::string& name)
    { return stateBlock (R"(<PARAMETERS activePreset=")" + name + R"("><PARAM id="volume" value="9"/></PARAMETERS>)"); };

    const std::pair<const char*, std::string> malformed[] = {
        { "overlong zero", "\xc0\x80" },
        { "overlong slash", "\xe0\x80\xaf" },
        { "lone continuation byte", "\x80" },
        { "lead byte without its continuation", "\xe9\xa2" },
        { "surrogate", "\xed\xa0\x80" },
        { "above U+10FFFF", "\xf4\x90\x80\x80" },
        { "five-byte form", "\xf8\x88\x80\x80\x80" },
    };

    for (const auto& [what, bytes] : malformed)
        expectIgnored (withPreset (bytes), what);

    expectIgnored (stateBlock ("<PARAMETERS\xe9"), "lead byte at the very end");

    restore (processor, withPreset ("\xe9\xa2\x84\xf0\x9f\x8e\xb5")); // 预 and a four-byte character
    EXPECT_EQ (processor.getActivePreset(), utf8 ("预\xf0\x9f\x8e\xb5"));
    EXPECT_FLOAT_EQ (get ("volume"), 9.0f);
}

// A state without some parameters gives them their defaults (the framework's rule), and the next
// save still writes every parameter with its value: the framework leaves those children without
// one until the parameter next changes.
TEST_F (SavedState, PartialStateDefaultsTheRestAndSavesEveryValue)
{
    set ("limiter", 0.0f);
    set ("band2_gain_r", 5.0f);
    restore (processor, stateBlock (R"(<PARAMETERS><PARAM id="volume" value="3"/></PARAMETERS>)"));

    EXPECT_FLOAT_EQ (get ("volume"), 3.0f);
    EXPECT_FLOAT_EQ (get ("limiter"), 1.0f);
    EXPECT_FLOAT_EQ (get ("band2_gain_r"), 0.0f);

    const auto block = save (processor);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (xml, nullptr);

    auto withValue = 0;
    for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
        withValue += child->hasAttribute ("id") && child->hasAttribute ("value") ? 1 : 0;

    EXPECT_EQ (withValue, processor.getParameters().size());

    DravikAudioProcessor other;
    restore (other, block);
    EXPECT_EQ (allValues (other), allValues (processor));
}

// Damaged copies of a real state: flipped bytes, cuts, random length fields, junk values. Each
// restore either takes or is ignored, and every parameter stays inside its range.
TEST_F (SavedState, RandomlyDamagedBlocksRestoreSafely)
{
    changeEverything();
    const auto good = save (processor);
    const char* junk[] = { "nan", "-inf", "1e400", "0x10", "", "--", "1e-400", "\xe9", "&amp;", "999999999999" };
    std::mt19937 random (20240601);

    for (int round = 0; round < 1500; ++round)
    {
        auto block = good;
        auto* bytes = static_cast<char*> (block.getData());

        switch (round % 5)
        {
            case 0:
                for (int flips = 1 + (int) (random() % 8); --flips >= 0;)
                    bytes[random() % block.getSize()] = (char) random();
                break;

            case 1:
                block.setSize (random() % block.getSize());
                break;

            case 2:
            {
                const auto length = (juce::uint32) random();
                std::memcpy (bytes + 4, &length, 4);
                break;
            }

            case 3:
            {
                auto text = std::string (bytes + 8, block.getSize() - 9);
                const auto at = text.find ("value=\"", random() % text.size());

                if (at != std::string::npos)
                    text.replace (at + 7, text.find ('"', at + 7) - (at + 7), junk[random() % std::size (junk)]);

                block = stateBlock (text);
                break;
            }

            default:
                block.insert ("<a><b>", 6, 8 + random() % (block.getSize() - 8));
                break;
        }

        processor.setStateInformation (block.getData(), (int) block.getSize());
        expectAllValuesSafe (processor);

        if (HasFatalFailure())
            FAIL() << "round " << round;
    }
}

} // namespace
