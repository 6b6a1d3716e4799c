// The preset state file: its text (key order checked by jq, numbers, UTF-8), hostile and damaged
// files, and the round trip through the processor.

#include "PresetsTestHelpers.h"
#include "params/Parameters.h"
#include "presets/AtomicTextFile.h"
#include "presets/PresetLibrary.h"
#include "presets/PresetState.h"
#include "presets/PresetApply.h"
#include "processor/PluginProcessor.h"

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>

using namespace dravik;
using test::u;

namespace
{

// Every field except bypass differs from the defaults, so a key that the writer or reader drops
// shows up as a mismatch in the round trip. Bands 0, 4 and 9 cover both ends and the middle of the
// array; the others keep what the PresetState constructor gave them.
PresetState sampleState()
{
    PresetState state;
    // The quotes and the backslash must be escaped in JSON, while the Chinese characters must go
    // out as plain UTF-8. This one name exercises both rules.
    state.outputDevice = u ("扬声器 (Realtek \"HD\" \\ 音频)");
    state.channelMode = 2;
    state.uiLocked = true;
    state.firMode = true;
    state.bypass = false;
    state.limiter = false;
    state.channelVolumeLeft = -3.5f;
    // 0.7074 has no exact float, so this value comes back unchanged only if the text carries
    // enough digits: it is written as 0.707400023937225.
    state.channelVolumeRight = 0.7074f;
    state.txSide = 1;
    state.hasOtherSideBands = true;
    state.otherSideBands[0] = test::makeBand (FilterType::lowShelf, 45.0f, 4.5f, 0.7074f);
    state.otherSideBands[4] = test::makeBand (FilterType::peak, 1234.567f, -12.34f, 2.5f);
    state.otherSideBands[9] = test::makeBand (FilterType::highPass, 18000.0f, 0.0f, 0.1f);
    return state;
}

// Floats are compared with EXPECT_EQ on purpose: the text has to give back the identical float,
// not a near one. A band's own bypass flag is not compared, because the file stores just type,
// freq, gain and q. The bands are checked even when hasOtherSideBands is false, so both states
// must then hold the same default bands. The checks don't stop at the first mismatch, and `where`
// names the case in each message.
void expectSameState (const PresetState& a, const PresetState& b, const std::string& where)
{
    EXPECT_EQ (a.outputDevice, b.outputDevice) << where;
    EXPECT_EQ (a.channelMode, b.channelMode) << where;
    EXPECT_EQ (a.uiLocked, b.uiLocked) << where;
    EXPECT_EQ (a.firMode, b.firMode) << where;
    EXPECT_EQ (a.bypass, b.bypass) << where;
    EXPECT_EQ (a.limiter, b.limiter) << where;
    EXPECT_EQ (a.channelVolumeLeft, b.channelVolumeLeft) << where;
    EXPECT_EQ (a.channelVolumeRight, b.channelVolumeRight) << where;
    EXPECT_EQ (a.txSide, b.txSide) << where;
    EXPECT_EQ (a.hasOtherSideBands, b.hasOtherSideBands) << where;

    for (size_t i = 0; i < (size_t) numBands; ++i)
    {
        EXPECT_EQ (a.otherSideBands[i].type, b.otherSideBands[i].type) << where << " band " << i;
        EXPECT_EQ (a.otherSideBands[i].freq, b.otherSideBands[i].freq) << where << " band " << i;
        EXPECT_EQ (a.otherSideBands[i].gain, b.otherSideBands[i].gain) << where << " band " << i;
        EXPECT_EQ (a.otherSideBands[i].q, b.otherSideBands[i].q) << where << " band " << i;
    }
}

// Gives back what the command prints to standard output. The exit status is dropped, and a pipe
// that can't be opened gives an empty string, so callers have to judge by the text alone. The
// command goes through the shell, which is why file paths are put in single quotes.
std::string runTool (const std::string& command)
{
    std::string output;

    if (auto* pipe = popen (command.c_str(), "r"))
    {
        char buffer[4096];

        // fread returns 0 at the end of the output or on an error, which ends the loop. The last
        // block is usually shorter than the buffer and has no terminator, so exactly n bytes are
        // appended.
        for (size_t n; (n = fread (buffer, 1, sizeof (buffer), pipe)) > 0;)
            output.append (buffer, n);

        pclose (pipe);
    }

    return output;
}

} // namespace

TEST (PresetStateFile, NumbersHaveAtMostFifteenDecimalsWhateverTheLocale)
{
    // Floats are widened to double first, so the text shows the value the float really holds: 0.1f
    // becomes 0.100000001490116, rounded at the fifteenth decimal. Whole numbers keep a ".0",
    // negative zero loses its sign, and NaN becomes null because JSON has no way to write it. From
    // 1e15 on, the cases expect an exponent; nineteen plain digits would be refused by
    // checkStrictJson when the file is read back.
    const std::vector<std::pair<double, const char*>> cases {
        { 0.0, "0.0" },
        { -0.0, "0.0" },
        { 1000.0, "1000.0" },
        { -12.0, "-12.0" },
        { 31.5, "31.5" },
        { (double) 0.7074f, "0.707400023937225" },
        { (double) 0.1f, "0.100000001490116" },
        { (double) -12.34f, "-12.340000152587891" },
        { (double) 1234.567f, "1234.5670166015625" },
        { (double) 18000.0f, "18000.0" },
        { std::numeric_limits<double>::quiet_NaN(), "null" },
        { 9876543210987654321.0, "9.876543210987655e+18" }, // never nineteen digits without an exponent
        { 1.0e15, "1e+15" },
    };

    for (const auto& [value, expected] : cases)
        EXPECT_EQ (formatJsonNumber (value), expected) << value;
}

TEST (PresetStateFile, WrittenInKeyOrderOnOneLineAsUtf8AndCheckedByJq)
{
    const auto text = writePresetStateJson (sampleState());
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    EXPECT_TRUE (text.contains (u ("\"outputDevice\": \"扬声器 (Realtek \\\"HD\\\" \\\\ 音频)\", \"channelMode\": 2, ")));
    EXPECT_TRUE (text.contains ("{\"type\": 1, \"freq\": 45.0, \"gain\": 4.5, \"q\": 0.707400023937225}"));
    // The C++ literal is a backslash followed by u. The escaped backslash in the device name is
    // followed by a second backslash and a space, so it can't match here by accident.
    EXPECT_FALSE (text.contains ("\\u")); // non-ASCII as UTF-8, not escapes

    // With jq installed this prints "1" and a newline; without it the shell prints nothing to
    // standard output. The skip returns from the test, so everything below runs only where jq
    // exists, while the checks above have already run.
    if (runTool ("jq -n 1") != "1\n")
        GTEST_SKIP() << "jq is missing";

    // createTempFile only picks an unused name; the atomic write below is what creates the file.
    const auto file = juce::File::createTempFile (".kelvra.json");
    ASSERT_TRUE (writeTextFileAtomically (file, text).wasOk());

    // keys_unsorted lists the keys in file order, whereas jq's plain keys would sort them and hide
    // a wrong order.
    EXPECT_EQ (runTool ("jq -c keys_unsorted '" + file.getFullPathName().toStdString() + "'"),
               "[\"outputDevice\",\"channelMode\",\"uiLocked\",\"firMode\",\"bypass\",\"limiter\",\"channelVolumeLeft\","
               "\"channelVolumeRight\",\"txSide\",\"hasOtherSideBands\",\"otherSideBands\"]\n");
    EXPECT_EQ (runTool ("jq -c '.otherSideBands[0] | keys_unsorted' '" + file.getFullPathName().toStdString() + "'"),
               "[\"type\",\"freq\",\"gain\",\"q\"]\n");
    // jq reads the text as UTF-8 and unescapes it to the same name.
    EXPECT_EQ (u (runTool ("jq -j .outputDevice '" + file.getFullPathName().toStdString() + "'")), sampleState().outputDevice);

    // With hasOtherSideBands false the otherSideBands key is left out altogether, not written as
    // an empty array. The text also pins the defaults, among them the limiter being on.
    PresetState withoutBands;
    EXPECT_EQ (writePresetStateJson (withoutBands),
               "{\"outputDevice\": \"\", \"channelMode\": 0, \"uiLocked\": false, \"firMode\": false, \"bypass\": false, "
               "\"limiter\": true, \"channelVolumeLeft\": 0.0, \"channelVolumeRight\": 0.0, \"txSide\": 0, \"hasOtherSideBands\": false}");
    file.deleteFile();
}

TEST (PresetStateFile, WriteThenReadGivesEveryFieldBack)
{
    const auto state = sampleState();
    juce::StringArray problems;
    // An empty problem list matters as much as equal fields: a key the reader could not find would
    // fall back to its default and be reported.
    expectSameState (parsePresetStateJson (writePresetStateJson (state), &problems), state, "round trip");
    EXPECT_TRUE (problems.isEmpty()) << problems.joinIntoString ("\n");
}

TEST (PresetStateFile, DamagedOrHostileFilesGiveTheDefaultsWithAReason)
{
    const PresetState defaults;
    const auto good = writePresetStateJson (sampleState());

    // Each text fails for its own reason. The string case is valid JSON whose content looks like
    // an object, but the root itself must be one. The nests of 60 * 1024 brackets and of 5000
    // objects (about 30000 characters) have to be caught by their depth rather than their length.
    // The last text is well-formed and flat, so only its size can get it refused.
    const std::vector<std::pair<const char*, juce::String>> cases {
        { "empty", "" },
        { "truncated", good.substring (0, good.length() / 2) },
        { "not JSON", "channelMode=2" },
        { "array", "[1, 2, 3]" },
        { "string", "\"{}\"" },
        { "deep nest of [", juce::String::repeatedString ("[", 100 * 1024) },
        { "deep nest of [ within the size limit", juce::String::repeatedString ("[", 60 * 1024) },
        { "deep nest of { inside a member", "{\"a\": " + juce::String::repeatedString ("{\"a\": ", 5000) },
        { "too large", "{\"outputDevice\": \"" + juce::String::repeatedString ("x", 70 * 1024) + "\"}" },
    };

    for (const auto& [what, text] : cases)
    {
        juce::StringArray problems;
        expectSameState (parsePresetStateJson (text, &problems), defaults, what);
        EXPECT_FALSE (problems.isEmpty()) << what;
    }
}

// The default for the limiter is true, so a reader that fell back to zero or false for absent keys
// would silently switch it off. The missing key must also be named in the problems.
TEST (PresetStateFile, MissingKeyReadsAsDefaultNotAsZeroSoTheLimiterStaysOn)
{
    juce::StringArray problems;
    const auto state = parsePresetStateJson ("{}", &problems);
    expectSameState (state, PresetState(), "{}");
    EXPECT_TRUE (state.limiter);
    EXPECT_TRUE (problems.joinIntoString ("\n").contains ("\"limiter\""));
}

TEST (PresetStateFile, WrongTypesAndOutOfRangeNumbersKeepEachFieldsDefault)
{
    // One JSON text, a test on the state read from it, and whether the reader must report
    // anything.
    struct Case
    {
        const char* json;
        std::function<bool (const PresetState&)> check;
        bool reported;
    };

    const PresetState d;
    // Numbers are cut toward zero, then checked against the range of int: -1.9 gives -1 and
    // 2147483647.5 still fits as 2147483647, but -2147483649 and 1e300 fall back to 0. A
    // channelMode of 5 is kept as it stands, since clamping is left to applyPresetState. Booleans
    // accept numbers, with 0 as false and 2 as true, but not strings or null. 1e39 is beyond the
    // largest float, about 3.4e38, and so gives the default instead of infinity.
    const std::vector<Case> cases {
        { "{\"channelMode\": 5}", [] (auto& s) { return s.channelMode == 5; }, true },
        { "{\"channelMode\": -1.9}", [] (auto& s) { return s.channelMode == -1; }, true },
        { "{\"channelMode\": 1e300}", [] (auto& s) { return s.channelMode == 0; }, true },
        { "{\"channelMode\": -2147483649}", [] (auto& s) { return s.channelMode == 0; }, true },
        { "{\"txSide\": 2147483647.5}", [] (auto& s) { return s.txSide == 2147483647; }, true },
        { "{\"channelMode\": \"2\"}", [] (auto& s) { return s.channelMode == 0; }, true },
        { "{\"limiter\": \"yes\"}", [] (auto& s) { return s.limiter; }, true },
        { "{\"limiter\": 0}", [] (auto& s) { return ! s.limiter; }, true },
        { "{\"bypass\": 2}", [] (auto& s) { return s.bypass; }, true },
        { "{\"limiter\": null}", [] (auto& s) { return s.limiter; }, true },
        { "{\"channelVolumeLeft\": 1e39}", [] (auto& s) { return s.channelVolumeLeft == 0.0f; }, true },
        { "{\"channelVolumeLeft\": [1]}", [] (auto& s) { return s.channelVolumeLeft == 0.0f; }, true },
        { "{\"outputDevice\": 7}", [] (auto& s) { return s.outputDevice.isEmpty(); }, true },
        // The flag without its array promises bands that are not there.
        { "{\"hasOtherSideBands\": true}", [] (auto& s) { return ! s.hasOtherSideBands; }, true },
    };

    for (const auto& c : cases)
    {
        juce::StringArray problems;
        const auto state = parsePresetStateJson (c.json, &problems);
        EXPECT_TRUE (c.check (state)) << c.json;
        EXPECT_EQ (! problems.isEmpty(), c.reported) << c.json;
    }
}

TEST (PresetStateFile, OtherSideBandsTakeTheFirstTenObjects)
{
    // The default bands serve as the reference for every slot the file leaves unfilled.
    BandArray flat;
    fillDefaultBands (flat);
    const juce::String band = "{\"type\": 4, \"freq\": 50, \"gain\": 1, \"q\": 2}";

    // Each band text contains commas, so the copies are separated by semicolons, split there and
    // joined again with commas. The trailing semicolon is dropped first, because it would
    // otherwise add an empty element. Of the twelve objects the first ten fill the slots and the
    // last two have no place to go.
    const auto twelve = parsePresetStateJson ("{\"hasOtherSideBands\": true, \"otherSideBands\": ["
                                              + juce::StringArray::fromTokens (juce::String::repeatedString (band + ";", 12).dropLastCharacters (1), ";", "").joinIntoString (", ") + "]}");
    EXPECT_TRUE (twelve.hasOtherSideBands);
    EXPECT_EQ (twelve.otherSideBands[9].type, 4);

    // Elements keep their position: the number 7 uses up slot 1, so the object with only a gain
    // lands in slot 2 and not in slot 1. Slot 5 lies past the end of the array and keeps its
    // default.
    const auto mixed = parsePresetStateJson ("{\"hasOtherSideBands\": true, \"otherSideBands\": [" + band + ", 7, {\"gain\": 3}]}");
    EXPECT_EQ (mixed.otherSideBands[0].type, 4);
    EXPECT_EQ (mixed.otherSideBands[1].freq, flat[1].freq);                   // a number keeps the default
    EXPECT_EQ (mixed.otherSideBands[2].freq, flat[2].freq);                   // a missing key keeps the default
    EXPECT_EQ (mixed.otherSideBands[2].gain, 3.0f);
    EXPECT_EQ (mixed.otherSideBands[5].freq, flat[5].freq);
}

TEST (PresetStateFile, StrictCheckPassesOnlyPlainJsonToTheFramework)
{
    // checkStrictJson returns an empty string for text it accepts and a reason otherwise; the flag
    // says which is expected. The accepted string of brackets shows that brackets inside quotes
    // don't open arrays.
    const std::vector<std::pair<const char*, bool>> cases {
        { "{\"a\": [{}, [], 1, -0.5e+3, \"x\\\"[\\u00e9\", true, false, null]}", true },
        { " [1] ", true },
        { "\"[[[[\"", true },
        { "{\"\": 1}", false }, // the framework asserts on an empty key
        { "[-]", false },         // and on a sign without digits
        { "[-a]", false },
        { "[01]", false },
        { "[1.]", false },
        { "[1e]", false },
        { "[1,]", false },
        { "{\"a\" 1}", false },
        { "{\"a\": 1,}", false },
        { "[\"\\x\"]", false },
        { "[\"\\u12\"]", false },
        { "[\"a\nb\"]", false },
        { "[1] [2]", false },
        { "[", false },
        { "", false },
        { "tru", false },
        { "NaN", false },
    };

    for (const auto& [json, ok] : cases)
        EXPECT_EQ (checkStrictJson (json, 16).isEmpty(), ok) << json;

    // The second argument is the deepest nesting allowed: sixteen levels pass and seventeen fail,
    // although both texts are properly closed.
    EXPECT_TRUE (checkStrictJson (juce::String::repeatedString ("[", 16) + juce::String::repeatedString ("]", 16), 16).isEmpty());
    EXPECT_FALSE (checkStrictJson (juce::String::repeatedString ("[", 17) + juce::String::repeatedString ("]", 17), 16).isEmpty());
    EXPECT_FALSE (checkStrictJson (juce::String::repeatedString ("{\"a\": ", 100000), 16).isEmpty());
}

// The framework's reader adds up integer parts and exponents without an overflow check.
TEST (PresetStateFile, StrictCheckRefusesNumbersTheFrameworkMisreads)
{
    // The limit is on the count of digits, not on the value: eighteen digits before the decimal
    // point pass and nineteen don't, so 9223372036854775807 is refused even though it fits in 64
    // bits. 18446744073709551618 is 2^64 + 2, which wraps round to 2. Exponents pass with nine
    // digits and fail with ten, leading zeros included, so 1e0000000001 is refused though it is
    // just 10. Decimals after the point are not limited this way.
    const std::vector<std::pair<const char*, bool>> cases {
        { "[18446744073709551618]", false }, // reads as 2
        { "[9223372036854775807]", false },
        { "[-1234567890123456789]", false },
        { "[12345678901234567890.5]", false },
        { "[1e0000000001]", false },
        { "[1.5e-2147483649]", false },
        { "[2E+4294967296]", false },
        { "[123456789012345678]", true },
        { "[-123456789012345678.25]", true },
        { "[1e999999999]", true },
        { "[0.000000000000000000001]", true },
        { "[9.876543210987654e+18]", true },
        { "[0, -0.5, 18000.0, 0.707400023937225]", true },
    };

    for (const auto& [json, ok] : cases)
        EXPECT_EQ (checkStrictJson (json, 16).isEmpty(), ok) << json;

    // One refused number rejects the whole text: the valid txSide of 1 is not taken over either.
    // There is a single problem for the file rather than one for each key.
    juce::StringArray problems;
    const auto state = parsePresetStateJson ("{\"channelMode\": 18446744073709551618, \"txSide\": 1}", &problems);
    EXPECT_EQ (state.channelMode, PresetState().channelMode);
    EXPECT_EQ (state.txSide, PresetState().txSide);
    EXPECT_EQ (problems.size(), 1) << problems.joinIntoString ("\n");
}

// --- Through the processor -------------------------------------------------------------------

namespace
{

// Gives each test a fresh processor, with parameters set and read in their plain units, so no test
// sees values left by another.
class ProcessorState : public ::testing::Test
{
protected:
    // The host-facing setter takes 0 to 1, hence the conversion from plain units. A failed ASSERT
    // leaves only this helper, not the calling test, which then goes on with the parameter unset.
    void set (const juce::String& id, float plain)
    {
        auto* p = processor->getParameterTree().getParameter (id);
        ASSERT_NE (p, nullptr) << id;
        p->setValueNotifyingHost (p->convertTo0to1 (plain));
    }

    // The id must belong to an existing parameter; there is no null check as in set.
    float get (const juce::String& id) const
    {
        auto* p = processor->getParameterTree().getParameter (id);
        return p->convertFrom0to1 (p->getValue());
    }

    // Declared before the processor so that JUCE is initialised before the processor is built and
    // shut down only after it is destroyed. Swapping the two members would break that order.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::unique_ptr<DravikAudioProcessor> processor = std::make_unique<DravikAudioProcessor>();
};

} // namespace

TEST_F (ProcessorState, CaptureWriteReadApplyGivesTheSameEqualizerBack)
{
    set ("channelMode", 2.0f); // "R": the text holds the right side, the file the left one
    set ("firMode", 1.0f);
    set ("limiter", 0.0f);
    set ("channelVolume_l", -3.5f);
    set ("channelVolume_r", 4.0f);
    set (params::makeBandParameterId (0, "gain", 1), 6.0f);
    set (params::makeBandParameterId (3, "freq", 1), 321.0f);
    set (params::makeBandParameterId (3, "type", 1), 4.0f);
    set (params::makeBandParameterId (3, "bypass", 1), 1.0f);

    const auto captured = capturePresetState (*processor, u ("扬声器"), true);
    // The side in the text is derived from the channel mode: mode 2 edits the right, so txSide is
    // 1 and the other side, stored in otherSideBands, is the left.
    EXPECT_EQ (captured.txSide, 1);
    EXPECT_EQ (captured.channelMode, 2);
    EXPECT_TRUE (captured.firMode && ! captured.limiter && ! captured.bypass && captured.uiLocked);
    EXPECT_EQ (captured.otherSideBands[3].type, 4);
    EXPECT_TRUE (captured.otherSideBands[3].bypass);

    auto read = parsePresetStateJson (writePresetStateJson (captured));
    auto expected = captured;
    expected.otherSideBands[3].bypass = false; // the bypass flags do not travel
    expectSameState (read, expected, "file");

    // Taken before the reset, which wipes the left bands; whatever matches this snapshot later
    // must have come from the file. Setting the mode to 0 likewise makes applyPresetState bring
    // back mode 2 itself.
    const auto leftBandsBefore = snapshotPreset (*processor, 1);
    processor->resetAllParameters();
    set ("channelMode", 0.0f);

    // All three callbacks write to one list, so the comparison below checks their order too: the
    // device is opened first, then the line is logged, and the lock comes last.
    juce::StringArray calls;
    PresetStateTarget target;
    target.openOutputDevice = [&] (const juce::String& name) { calls.add ("open " + name); };
    target.log = [&] (const juce::String& line) { calls.add (line); };
    target.setLocked = [&] (bool locked) { calls.add (locked ? "locked" : "unlocked"); };
    applyPresetState (*processor, read, target);

    EXPECT_EQ (calls, juce::StringArray (u ("open 扬声器"), u ("载入预设状态：channelMode=2，另一侧频段有，txSide=1"), "locked"));
    EXPECT_EQ (DravikAudioProcessor::readChannelMode (processor->getParameterTree()), 2);
    EXPECT_EQ (get ("firMode"), 1.0f);
    EXPECT_EQ (get ("limiter"), 0.0f);
    EXPECT_EQ (get ("channelVolume_l"), -3.5f);
    EXPECT_EQ (get ("channelVolume_r"), 4.0f);

    const auto left = snapshotPreset (*processor, 1);

    for (size_t i = 0; i < (size_t) numBands; ++i)
    {
        auto band = leftBandsBefore.bands[i];
        band.bypass = false; // reset, and not carried by the file
        test::expectBand (left.bands[i], band, "left band " + std::to_string (i));
    }

    // The device name and the lock are passed in by the caller, so they are given again here; the
    // rest is read back from the processor and must equal what the file held.
    expectSameState (capturePresetState (*processor, u ("扬声器"), true), expected, "captured again");
}

TEST_F (ProcessorState, TxSideFollowsTheEditedSide)
{
    // Modes 0 and 1 both give txSide 0, and only mode 2 gives 1. The other side's bands are
    // captured in all three modes.
    for (const auto& [mode, txSide] : { std::pair { 0, 0 }, { 1, 0 }, { 2, 1 } })
    {
        set ("channelMode", (float) mode);
        const auto state = capturePresetState (*processor, {}, false);
        EXPECT_EQ (state.channelMode, mode);
        EXPECT_EQ (state.txSide, txSide) << mode;
        EXPECT_TRUE (state.hasOtherSideBands);
    }
}

TEST_F (ProcessorState, PresetWithoutStateFileLoadsWithTheLimiterOnAndTheLogLine)
{
    // These values are the opposite of the defaults, so the checks below pass only if applying the
    // state really writes them.
    set ("limiter", 0.0f);
    set ("bypass", 1.0f);
    set ("channelMode", 1.0f);
    set (params::makeBandParameterId (2, "gain", 2), 5.0f);

    // Only a name is chosen and no folder is created, so the library has no state file to find and
    // readPresetState returns the defaults.
    const auto root = juce::File::createTempFile ("presets");
    PresetLibrary library (root);
    const auto state = library.readPresetState ("none");
    juce::String logged;
    // Just the log callback is set. applyPresetState has to cope with the device and lock
    // callbacks being empty.
    PresetStateTarget target;
    target.log = [&] (const juce::String& line) { logged = line; };
    applyPresetState (*processor, state, target);

    EXPECT_EQ (logged, u ("载入预设状态：channelMode=0，另一侧频段无，txSide=0"));
    EXPECT_EQ (get ("limiter"), 1.0f);
    EXPECT_EQ (get ("bypass"), 0.0f);
    EXPECT_EQ (DravikAudioProcessor::readChannelMode (processor->getParameterTree()), 0);
    // hasOtherSideBands is false in the default state, so the bands are left alone instead of
    // being overwritten with default ones.
    EXPECT_EQ (get (params::makeBandParameterId (2, "gain", 2)), 5.0f); // the other side stays
}

TEST_F (ProcessorState, ChannelModeIsLoggedAsStoredAndClamped)
{
    // The log must show the number from the file while the parameter gets the nearest valid mode:
    // 5 becomes 2 and -1 becomes 0. Only the first pair spells out its type; the second takes it
    // from there.
    for (const auto& [stored, mode] : { std::pair { 5, 2 }, { -1, 0 } })
    {
        PresetState state;
        state.channelMode = stored;
        juce::String logged;
        PresetStateTarget target;
        target.log = [&] (const juce::String& line) { logged = line; };
        applyPresetState (*processor, state, target);
        // The comma after the number is part of the expected prefix, so a longer number starting
        // with the same digits would not match.
        EXPECT_TRUE (logged.startsWith (u ("载入预设状态：channelMode=") + juce::String (stored) + u ("，"))) << logged;
        EXPECT_EQ (DravikAudioProcessor::readChannelMode (processor->getParameterTree()), mode);
    }
}

TEST (PresetStateLibrary, DamagedFileIsLoggedWithItsPath)
{
    const auto folder = juce::File::createTempFile ("presets");
    ASSERT_TRUE (folder.createDirectory());
    PresetLibrary library (folder);
    ASSERT_TRUE (library.createPreset ("A", EqPreset()).wasOk());
    library.rescan();

    juce::StringArray lines;
    // Attached after the preset has been created and rescanned, so the counts below cover only
    // what the reads and writes that follow log.
    library.logMessage = [&] (const juce::String& line) { lines.add (line); };

    const auto stateFile = folder.getChildFile ("A.kelvra.json");
    // The file is changed behind the library's back and no rescan follows, so readPresetState has
    // to go to the disk on each call.
    ASSERT_TRUE (stateFile.replaceWithText (juce::String::repeatedString ("[", 100 * 1024)));
    EXPECT_TRUE (library.readPresetState ("A").limiter);
    ASSERT_EQ (lines.size(), 1);
    EXPECT_TRUE (lines[0].contains (stateFile.getFullPathName()));

    // The bytes C0 AF are an overlong form that is never valid UTF-8. They are written as raw data
    // because a juce::String holds decoded text, and the size is reduced by one to leave out the
    // literal's terminator.
    const char badUtf8[] = "{\"outputDevice\": \"\xc0\xaf\"}";
    ASSERT_TRUE (stateFile.replaceWithData (badUtf8, sizeof (badUtf8) - 1));
    EXPECT_TRUE (library.readPresetState ("A").outputDevice.isEmpty());
    // One more line for the second damaged file: each failed read logs exactly once.
    EXPECT_EQ (lines.size(), 2);

    // Writing replaces the damaged file, and reading the good one logs nothing, so the count stays
    // at two.
    ASSERT_TRUE (library.writePresetState ("A", sampleState()).wasOk());
    expectSameState (library.readPresetState ("A"), sampleState(), "library");
    EXPECT_EQ (lines.size(), 2);

    // The folder is gone: the replacement fails with the state file's path.
    folder.deleteRecursively();
    EXPECT_EQ (library.writePresetState ("A", sampleState()).getErrorMessage(), u ("无法保存预设状态：") + stateFile.getFullPathName());
}
