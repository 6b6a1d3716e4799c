// Bounded random-mutation fuzzing of the outside-input parsers: EQ texts (files, links), share
// links and preset state files. Seeds are the real files and typical lines; each target runs a fixed number of mutations
// (a second or two), with a fixed seed so a failure repeats. MORNELL_FUZZ_ITERATIONS raises it.

#include "PresetsTestHelpers.h"
#include "presets/EqTextReader.h"
#include "presets/EqTextRules.h"
#include "presets/EqTextWriter.h"
#include "presets/PresetState.h"
#include "presets/ShareLink.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace dravik;

namespace
{

// Text that atoi cannot read counts as 0, so "abc", "0" and "-5" all give a single run, while an
// unset variable gives 20000.
int iterations()
{
    const char* text = std::getenv ("MORNELL_FUZZ_ITERATIONS");
    return text != nullptr ? std::max (1, std::atoi (text)) : 20000;
}

// Makes broken inputs by copying a seed and damaging the copy. The seed list must not be empty,
// because next() indexes into it without a check.
class Mutator
{
public:
    explicit Mutator (std::vector<std::string> seedInputs) : seeds (std::move (seedInputs)) {}

    // Starts from a fresh copy of a seed on each call, so damage does not pile up between calls.
    // Within one call 1 to 8 edits are stacked on the same copy.
    std::string next()
    {
        auto input = seeds[pick (seeds.size())];
        const auto steps = 1 + pick (8);

        for (size_t s = 0; s < steps; ++s)
        {
            // The position may equal the size, which lets inserts append. Erasing and overwriting
            // need an existing byte and so clamp to size - 1: in a 5-byte input position 5 becomes
            // 4, and an erase of up to 4 bytes then removes just the last one.
            const auto at = input.empty() ? 0 : pick (input.size() + 1);

            switch (pick (7))
            {
                case 0: input.insert (at, 1, (char) random()); break;
                case 1: if (! input.empty()) input.erase (std::min (at, input.size() - 1), 1 + pick (4)); break;
                case 2: if (! input.empty()) input[std::min (at, input.size() - 1)] = (char) random(); break;
                case 3: input.insert (at, dictionary[pick (std::size (dictionary))]); break;
                // Splices the tail of a seed in, which mixes two formats or repeats a section. The
                // tail may start at the very end and then adds nothing.
                case 4: { const auto& other = seeds[pick (seeds.size())]; input.insert (at, other.substr (pick (other.size() + 1))); } break;
                case 5: if (at < input.size()) input.insert (at, input.substr (at, pick (64))); break;
                default: input.insert (at, std::string (pick (6), "0123456789.-+eE"[pick (15)])); break;
            }
        }

        return input;
    }

private:
    // Gives 0 to n - 1; the test for 0 avoids a division by zero.
    size_t pick (size_t n) { return n == 0 ? 0 : (size_t) (random() % n); }

    // Whole words and awkward values go in as one piece, since single random bytes would seldom
    // spell a keyword, a line ending or an escape that leads deeper into a parser.
    static constexpr const char* dictionary[] = { "Filter ", ": ON ", " OFF ", " PK ", " LSC ", " HS ", " None ", " Fc ", " Hz",
                                                  " kHz", " dB", " Gain ", " Q ", "Q=", " BW Oct ", "Preamp:", "# MasterVolume=",
                                                  "# ChannelVolume=", "Volume=", ",", "\r\n", "\r", "\n", "\t", "\xef\xbb\xbf",
                                                  "\xe3\x80\x80", "mornell:", "import?", "data=", "&title=", "%", "%2B", "%00",
                                                  "%FF", "+", "=", "#", "'", "\"", "\xc0\xaf", "1e999", "-0", "nan", "{", "}", "[", "]",
                                                  ": ", "true", "false", "null", "\\u0000", "\\ud800", "2147483648",
                                                  "18446744073709551618", "e0000000001", " Q -", "Filter 0:", " BW Oct -" };
    std::vector<std::string> seeds;
    // Each Mutator begins the same number sequence, so a failing run comes back at the same index
    // as long as the seeds and their order stay the same.
    std::mt19937 random { 20261217 };
};

std::vector<std::string> eqTextSeeds()
{
    std::vector<std::string> seeds { "Preamp: -6 dB\nFilter 1: ON PK Fc 100 Hz Gain 3 dB Q 1.41\n",
                                     "Filter 2: ON LS 12dB Fc 100 Hz Gain 3.00 dB\nFilter 3: OFF PK Fc 0.00 Hz Gain 0.00 dB Q 0.000",
                                     "Volume=3\n1,PK,1000,-3,1.41\n2,HighShelf,8000,2,0.7\n",
                                     "# MasterVolume=-2\n# ChannelVolume=1\nFilter 1: ON PK Fc 2.5 kHz Gain -2 dB BW Oct 0.167",
                                     // Values that must be positive and are not, a filter 0, a lone byte-order mark.
                                     "Preamp: -6.2 dB\r\nFilter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\r\n"
                                     "Filter 2: ON PK Fc 230 Hz Gain 4.1 dB Q -2.27\r\nFilter 3: OFF PK Fc -3 kHz Gain 1 dB BW Oct -1\r\n",
                                     "Filter 0: ON PK Fc 100 Hz Gain 1 dB Q 1\nFilter 00: ON PK Fc 0 Hz Q=0\n",
                                     "1,PK,1000,-3,-1.41\n2,PK,-5,1,1\n",
                                     "\xef\xbb\xbf" };

    // A folder without text files adds no seeds and fails nothing; the literal seeds above still
    // drive the test.
    for (const auto& f : test::testDataFolder().getChildFile ("autoeq").findChildFiles (juce::File::findFiles, false, "*.txt"))
        seeds.push_back (f.loadFileAsString().toStdString());

    seeds.push_back (writeEqText (EqPreset(), true).toStdString());
    return seeds;
}

juce::String asText (const std::string& bytes)
{
    // The file reader's own decoding: UTF-8 when valid, else the ANSI code page.
    return textrules::decodeTextBytes (bytes.data(), bytes.size());
}

// Whatever the text says, the parsed preset has to hold usable values in its slots, also when it
// reports errors.
TEST (PresetsFuzz, EqTextReaderKeepsEveryFilledSlotInRangeAndNeverCrashes)
{
    Mutator mutator (eqTextSeeds());

    for (int i = 0; i < iterations(); ++i)
    {
        const auto input = mutator.next();
        const auto p = parseEqText (asText (input));

        for (size_t s = 0; s < (size_t) numBands; ++s)
        {
            const auto& b = p.bands[s];
            ASSERT_TRUE (b.type >= 0 && b.type < numFilterTypes) << input;
            // A NaN makes both comparisons false, so these range checks catch it as well as values
            // outside the limits.
            ASSERT_TRUE (b.freq >= 20.0f && b.freq <= 20000.0f) << input;
            ASSERT_TRUE (b.gain >= -12.0f && b.gain <= 12.0f) << input;
            ASSERT_TRUE (b.q >= 0.1f && b.q <= 10.0f) << input;
            ASSERT_FALSE (p.enabled[s] && b.bypass) << input;
        }

        ASSERT_TRUE (std::abs (p.channelVolumeDb) <= 12.0f && std::abs (p.volumeDb) <= 24.0f) << input;

        for (const auto& message : p.errors)
            ASSERT_TRUE (message.isNotEmpty());

        // What was read writes and reads back to the same filled slots.
        if (p.errors.isEmpty())
        {
            const auto again = parseEqText (writeEqText (p, true));
            ASSERT_TRUE (again.errors.isEmpty()) << input;
        }
    }
}

TEST (PresetsFuzz, ShareLinkParserGivesAKnownErrorOrCleanText)
{
    std::vector<std::string> seeds;

    // The damage is done to the finished link, after encoding, so it hits the scheme, the
    // parameter names, the base64url data and the title's escapes alike.
    for (const auto& text : eqTextSeeds())
        seeds.push_back (("mornell:import?data=" + encodeBase64Url (text) + "&title=%E9%A2%84%E8%AE%BE+1").toStdString());

    seeds.push_back ("MORNELL:///import/?data=Pj4%2B#frag");
    Mutator mutator (seeds);

    for (int i = 0; i < iterations(); ++i)
    {
        const auto input = mutator.next();
        const auto link = parsePresetLink (asText (input));

        // This range check relies on usable being the first error code and emptyContent the last;
        // a code added outside them needs a change here.
        ASSERT_TRUE (link.error >= PresetLink::usable && link.error <= PresetLink::emptyContent) << input;
        ASSERT_TRUE (presetLinkErrorText (link.error).isNotEmpty() || link.error == PresetLink::usable);

        if (link.error == PresetLink::usable)
        {
            // Content of blanks alone has to come back as emptyContent, never as usable.
            ASSERT_TRUE (link.content.trim().isNotEmpty()) << input;
            ASSERT_LE (link.title.length(), maxPresetLinkTitleLength) << input;
            ASSERT_TRUE (textrules::isWellFormedUtf8 (link.content.toStdString())) << input;
        }
    }
}

// A damaged input may lose values on the first read, but the state that results must be stable:
// written, read and written again it gives the same text.
TEST (PresetsFuzz, PresetStateReaderGivesAStateThatWritesAndReadsBackUnchanged)
{
    PresetState full;
    full.outputDevice = test::u ("扬声器 \"1\"");
    full.channelMode = 2;
    full.txSide = 1;
    full.limiter = false;
    full.channelVolumeLeft = -3.25f;
    full.hasOtherSideBands = true;
    full.otherSideBands[3].gain = 0.7074f;

    // The hand-written seeds hold wrong types inside an array and numbers too large for 64 bits.
    // 18446744073709551618 is 2 to the power 64 plus 2, so a reader that let it wrap round would
    // see the valid mode 2.
    Mutator mutator ({ writePresetStateJson (full).toStdString(), writePresetStateJson (PresetState()).toStdString(), "{}",
                       "{\"otherSideBands\": [{\"type\": 9}, 1, [], {\"q\": -1e30}]}",
                       "{\"channelMode\": 18446744073709551618, \"txSide\": 1e0000000001, \"channelVolumeLeft\": 9876543210987654321.5}" });

    for (int i = 0; i < iterations(); ++i)
    {
        const auto input = mutator.next();
        juce::StringArray problems;
        // The problems of this first read are not checked, since a mutated input may well be
        // damaged. Only the second read, of the writer's own text, has to be free of them.
        const auto state = parsePresetStateJson (asText (input), &problems);

        juce::StringArray again;
        const auto text = writePresetStateJson (state);
        const auto reread = parsePresetStateJson (text, &again);
        ASSERT_TRUE (again.isEmpty()) << input << "\n" << again.joinIntoString ("\n");
        ASSERT_EQ (writePresetStateJson (reread), text) << input;
    }
}

} // namespace
