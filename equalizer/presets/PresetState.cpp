/*
 * Turns a processor's device, mode, switches, channel volumes and other side's bands into JSON and
 * back. capturePresetState reads the processor and writePresetStateJson prints the result. On the
 * way back, parsePresetStateJson sends the text through StrictJsonCheck, then the framework's
 * parser, then MemberReader, which overwrites a default state field by field; applyPresetState
 * writes that state to the processor. txSide is 1 when the right side was the edited one, and
 * otherSideBands belongs to the opposite side, so capture and apply have to agree on that.
 */
#include "presets/PresetState.h"

#include "params/Parameters.h"
#include "presets/EqTextRules.h"
#include "presets/PresetApply.h"
#include "processor/PluginProcessor.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace dravik
{

using textrules::utf8;

PresetState::PresetState()
{
    // Gives the bands a usable layout from the start, so a file with a short or partly unreadable
    // array leaves defaults in the gaps.
    fillDefaultBands (otherSideBands);
}

// --- Writing ---------------------------------------------------------------------------------

juce::String formatJsonNumber (double value)
{
    // JSON has no form for infinity or NaN. The reader takes null as not a number, reports it and
    // keeps the default.
    if (! std::isfinite (value))
        return "null";

    if (value == 0.0)
        return "0.0"; // no "-0.0"

    // Room enough: below 1e15 the fixed form has a sign, at most fifteen digits, the point and at
    // most fifteen decimals.
    char buffer[64] {};
    const auto magnitude = std::abs (value);

    // Always with an exponent: the shortest form may be nineteen digits without one, which the
    // reader refuses.
    if (magnitude >= 1.0e15)
    {
        // The shortest form that reads back to the same value: 1e15 is written as "1e+15".
        const auto end = std::to_chars (buffer, buffer + sizeof (buffer) - 1, value, std::chars_format::scientific).ptr;
        return juce::String (buffer, (size_t) (end - buffer));
    }

    // Whole values keep one decimal, so 3 is written as "3.0" and still looks like a
    // floating-point number.
    if (value == std::trunc (value))
    {
        const auto end = std::to_chars (buffer, buffer + sizeof (buffer) - 1, value, std::chars_format::fixed, 1).ptr;
        return juce::String (buffer, (size_t) (end - buffer));
    }

    // Seventeen significant digits hold every double exactly; never more than fifteen decimals.
    const auto digitsBeforePoint = (int) std::floor (std::log10 (magnitude));
    // 12345.678 has its first digit at 10^4, so it gets 16 - 4 = 12 decimals, seventeen digits in
    // all; 0.25 would get 17 and is held at 15. Zero was dealt with above, so the logarithm is
    // finite.
    const auto decimals = juce::jlimit (1, 15, 16 - digitsBeforePoint);
    auto end = std::to_chars (buffer, buffer + sizeof (buffer) - 1, value, std::chars_format::fixed, decimals).ptr;

    // Stops at the digit right after the point, so -6.500000000000000 becomes "-6.5" and 1e-20,
    // which prints as zeros, becomes "0.0".
    while (end[-1] == '0' && end[-2] != '.')
        --end;

    return juce::String (buffer, (size_t) (end - buffer));
}

namespace
{

void writeJsonString (juce::String& out, const juce::String& text)
{
    out << '"';

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        switch (c)
        {
            case '"': out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\b': out << "\\b"; break;
            case '\f': out << "\\f"; break;
            case '\n': out << "\\n"; break;
            case '\r': out << "\\r"; break;
            case '\t': out << "\\t"; break;
            default:
                if (c < 0x20)
                    out << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
                else
                    out << juce::String::charToString (c);
        }
    }

    out << '"';
}

const char* jsonBool (bool value) { return value ? "true" : "false"; }

} // namespace

// Floats are widened to double before printing, so 0.1f appears as 0.100000001490116 and still
// reads back to the same float. The band array is written only along with its flag;
// parsePresetStateJson switches the flag off when the array is missing.
juce::String writePresetStateJson (const PresetState& state)
{
    juce::String out;
    out << "{\"outputDevice\": ";
    writeJsonString (out, state.outputDevice);
    out << ", \"channelMode\": " << (int) state.channelMode
        << ", \"uiLocked\": " << jsonBool (state.uiLocked)
        << ", \"firMode\": " << jsonBool (state.firMode)
        << ", \"bypass\": " << jsonBool (state.bypass)
        << ", \"limiter\": " << jsonBool (state.limiter)
        << ", \"channelVolumeLeft\": " << formatJsonNumber (state.channelVolumeLeft)
        << ", \"channelVolumeRight\": " << formatJsonNumber (state.channelVolumeRight)
        << ", \"txSide\": " << (int) state.txSide
        << ", \"hasOtherSideBands\": " << jsonBool (state.hasOtherSideBands);

    if (state.hasOtherSideBands)
    {
        out << ", \"otherSideBands\": [";

        for (size_t i = 0; i < state.otherSideBands.size(); ++i)
        {
            const auto& band = state.otherSideBands[i];
            out << (i == 0 ? "" : ", ")
                << "{\"type\": " << (int) band.type
                << ", \"freq\": " << formatJsonNumber (band.freq)
                << ", \"gain\": " << formatJsonNumber (band.gain)
                << ", \"q\": " << formatJsonNumber (band.q) << "}";
        }

        out << "]";
    }

    out << "}";
    return out;
}

// --- Reading ---------------------------------------------------------------------------------

namespace
{

// RFC 8259 without recursion: the framework's parser recurses per level and asserts on some
// malformed numbers and on empty keys, so only text that passes here reaches it.
class StrictJsonCheck
{
public:
    // The text is held as code points, so the positions in error messages count characters from 0,
    // not bytes.
    StrictJsonCheck (const juce::String& textToCheck, int maxDepth) : text (textrules::toU32 (textToCheck)), limit (maxDepth) {}

    // Returns an empty string for valid text, else the first error. The outer loop expects a
    // value, the inner one handles what follows it, and `open` holds the brackets not closed yet.
    // In {"a":[1]} the brace and the square bracket are pushed, 1 is read as a scalar, then both
    // closing brackets pop the stack and the end of the text is checked.
    juce::String run()
    {
        std::vector<char32_t> open;
        skipBlanks();

        for (;;)
        {
            // A value is expected here.
            if (at (U'{') || at (U'['))
            {
                open.push_back (text[pos++]);

                // Tested after the push, so a limit of 2 accepts [[1]] and refuses the third
                // opening bracket.
                if ((int) open.size() > limit)
                    return "nested deeper than " + juce::String (limit);

                skipBlanks();

                // An empty container is accepted here alone, directly after its opening bracket.
                // After a comma a value or key is required, so [1,] fails at the closing bracket.
                if (open.back() == U'{' ? at (U'}') : at (U']'))
                {
                    ++pos;
                    open.pop_back();
                }
                else if (open.back() == U'{')
                {
                    if (const auto error = member(); error.isNotEmpty())
                        return error;

                    // member has consumed the key and the colon, so the next round of the outer
                    // loop stands at the value.
                    continue;
                }
                else
                {
                    continue;
                }
            }
            else if (const auto error = scalar(); error.isNotEmpty())
            {
                return error;
            }

            // After a value: close containers, or go on to the next element or member.
            for (;;)
            {
                skipBlanks();

                // Has to come before the uses of open.back() below, which need a non-empty stack.
                // A lone scalar such as 5 passes this check; parsePresetStateJson is where an
                // object is demanded.
                if (open.empty())
                    return pos == text.size() ? juce::String() : "text after the end at " + juce::String ((int) pos);

                if (at (open.back() == U'{' ? U'}' : U']'))
                {
                    ++pos;
                    open.pop_back();
                    continue;
                }

                if (! at (U','))
                    return "expected ',' or a closing bracket at " + juce::String ((int) pos);

                ++pos;
                skipBlanks();

                // A comma inside an object promises another key, so {"a":1,} is refused here.
                if (open.back() == U'{')
                    if (const auto error = member(); error.isNotEmpty())
                        return error;

                break;
            }
        }
    }

private:
    // Includes the bounds test, so callers may ask at the very end of the text and get false.
    bool at (char32_t c) const { return pos < text.size() && text[pos] == c; }

    void skipBlanks()
    {
        // These four are the blanks JSON allows; another one, such as a no-break space, ends up as
        // an error.
        while (pos < text.size() && (text[pos] == U' ' || text[pos] == U'\t' || text[pos] == U'\n' || text[pos] == U'\r'))
            ++pos;
    }

    // A key, its colon and the blanks before the value.
    juce::String member()
    {
        const auto keyStart = pos;

        if (! at (U'"'))
            return "expected a key at " + juce::String ((int) pos);

        if (const auto error = string(); error.isNotEmpty())
            return error;

        // string() consumed both quotes, so two characters mean there was nothing between them.
        if (pos - keyStart == 2)
            return "empty key at " + juce::String ((int) keyStart);

        skipBlanks();

        if (! at (U':'))
            return "expected ':' at " + juce::String ((int) pos);

        ++pos;
        skipBlanks();
        return {};
    }

    juce::String scalar()
    {
        if (at (U'"'))
            return string();

        for (const auto* word : { U"true", U"false", U"null" })
        {
            const std::u32string_view literal (word);

            // pos may equal the text's length here; substr then gives an empty view and does not
            // throw. In "trueish" the literal matches, and run() stops at the letters left over.
            if (std::u32string_view (text).substr (pos, literal.size()) == literal)
            {
                pos += literal.size();
                return {};
            }
        }

        return number();
    }

    juce::String string()
    {
        // Entered with pos on the opening quote, which is stepped over here.
        const auto start = pos++;

        while (pos < text.size())
        {
            const auto c = text[pos++];

            if (c == U'"')
                return {};

            if (c < 0x20)
                return "control character in a string at " + juce::String ((int) pos - 1);

            if (c == U'\\')
            {
                // A backslash as the last character has nothing to escape; leaving the loop
                // reports the string as unterminated.
                if (pos >= text.size())
                    break;

                const auto e = text[pos++];

                if (e == U'u')
                {
                    // pos moves along with the count, so the error names the first character that
                    // is not a hex digit.
                    for (int i = 0; i < 4; ++i, ++pos)
                        if (pos >= text.size() || juce::CharacterFunctions::getHexDigitValue (text[pos]) < 0)
                            return "bad \\u escape at " + juce::String ((int) pos);
                }
                else if (std::u32string_view (U"\"\\/bfnrt").find (e) == std::u32string_view::npos)
                {
                    return "bad escape at " + juce::String ((int) pos - 1);
                }
            }
        }

        return "unterminated string at " + juce::String ((int) start);
    }

    juce::String number()
    {
        const auto start = pos;
        const auto digits = [this] {
            const auto from = pos;

            while (pos < text.size() && textrules::isAsciiDigit (text[pos]))
                ++pos;

            return pos - from;
        };

        if (at (U'-'))
            ++pos;

        // Nothing is read after a leading zero, so 012 leaves "12" behind and run() refuses it.
        // Eighteen digits reach 999999999999999999 at most, which fits a signed 64-bit integer.
        if (at (U'0'))
            ++pos;
        else if (const auto integerDigits = digits(); integerDigits == 0)
            return "expected a value at " + juce::String ((int) start);
        else if (integerDigits > maxIntegerDigits)
            return "number too long at " + juce::String ((int) start);

        if (at (U'.'))
        {
            ++pos;

            if (digits() == 0)
                return "bad number at " + juce::String ((int) start);
        }

        // Nine exponent digits fit 32 bits, but the value may still be beyond a double: 1e999 is
        // valid grammar, and it is left to the field readers to test that a number is finite.
        if (at (U'e') || at (U'E'))
        {
            ++pos;

            if (at (U'+') || at (U'-'))
                ++pos;

            if (const auto exponentDigits = digits(); exponentDigits == 0)
                return "bad number at " + juce::String ((int) start);
            else if (exponentDigits > maxExponentDigits)
                return "exponent too long at " + juce::String ((int) start);
        }

        return {};
    }

    // The framework's reader adds up an integer part in 64 bits and an exponent in 32 bits with
    // no overflow check (18446744073709551618 reads as 2): longer ones are refused here. The
    // writer needs neither.
    static constexpr size_t maxIntegerDigits = 18, maxExponentDigits = 9;

    const std::u32string text;
    const int limit;
    size_t pos = 0;
};

} // namespace

juce::String checkStrictJson (const juce::String& text, int maxDepth)
{
    return StrictJsonCheck (text, maxDepth).run();
}

namespace
{

// Reads the members of one object; every field that cannot be read keeps the value it had.
class MemberReader
{
public:
    // Keeps a reference to the object, so whatever owns it must outlive the reader; in
    // parsePresetStateJson that is the root value.
    MemberReader (juce::DynamicObject& objectToRead, juce::String whereToReport, juce::StringArray* problemList)
        : object (objectToRead), where (std::move (whereToReport)), problems (problemList)
    {
    }

    void readText (const char* key, juce::String& field) const
    {
        if (const auto* value = find (key))
        {
            if (value->isString())
                field = value->toString();
            else
                report (key, "不是文本");
        }
    }

    // Numbers are taken as switches too, where anything but zero means on: 2 gives true and 0.0
    // gives false. Text, null and infinite values are reported and the field stays.
    void readFlag (const char* key, bool& field) const
    {
        if (const auto* value = find (key))
        {
            if (value->isBool())
                field = (bool) *value;
            else if (value->isInt() || value->isInt64())
                field = (juce::int64) *value != 0;
            else if (value->isDouble() && std::isfinite ((double) *value))
                field = (double) *value != 0.0;
            else
                report (key, "不是开关值");
        }
    }

    // Fractions are cut towards zero, so 1.9 reads as 1. The range is tested on the double,
    // because converting one that does not fit an int32_t is undefined.
    void readInteger (const char* key, int32_t& field) const
    {
        if (const auto* value = find (key))
        {
            if (const auto number = numberOf (*value); ! number)
                report (key, "不是数字");
            else if (const auto whole = std::trunc (*number);
                     whole < (double) std::numeric_limits<int32_t>::min() || whole > (double) std::numeric_limits<int32_t>::max())
                report (key, "超出整数范围");
            else
                field = (int32_t) whole;
        }
    }

    // Compared as double before narrowing: 1e39 lies above the largest float, about 3.4e38, and is
    // reported instead of stored.
    void readFloat (const char* key, float& field) const
    {
        if (const auto* value = find (key))
        {
            if (const auto number = numberOf (*value); ! number)
                report (key, "不是数字");
            else if (std::abs (*number) > (double) std::numeric_limits<float>::max())
                report (key, "超出数值范围");
            else
                field = (float) *number;
        }
    }

    // Also notes the key as missing when it is not there, which is why the list is mutable.
    // Looking a key up twice would list it twice.
    const juce::var* find (const char* key) const
    {
        const auto* value = object.getProperties().getVarPointer (juce::Identifier (key));

        if (value == nullptr)
            missing.add ("\"" + juce::String (key) + "\"");

        return value;
    }

    // One line for all missing keys: an older or hand-made file may lack many.
    void reportMissing() const
    {
        // Has to run after the last read, as the list is filled while the fields are looked up.
        if (problems != nullptr && ! missing.isEmpty())
            problems->add (where + utf8 ("缺少 ") + missing.joinIntoString (", ") + utf8 ("，取默认值"));
    }

private:
    // Booleans and text are not numbers here, so "channelMode": true is reported and the default
    // stays.
    static std::optional<double> numberOf (const juce::var& value)
    {
        if (value.isInt() || value.isInt64() || value.isDouble())
            if (const auto number = (double) value; std::isfinite (number))
                return number;

        return std::nullopt;
    }

    void report (const char* key, const char* what) const
    {
        if (problems != nullptr)
            problems->add (where + "\"" + key + "\" " + utf8 (what) + utf8 ("，取默认值"));
    }

    juce::DynamicObject& object;
    juce::String where;
    juce::StringArray* problems;
    mutable juce::StringArray missing;
};

void addProblem (juce::StringArray* problems, const char* text)
{
    if (problems != nullptr)
        problems->add (utf8 (text));
}

} // namespace

// Returns a usable state whatever the text holds: the early returns give the plain defaults, and a
// bad field costs that field alone. `problems` may be null, in which case nothing is reported.
PresetState parsePresetStateJson (const juce::String& text, juce::StringArray* problems)
{
    PresetState state;

    if (text.getNumBytesAsUTF8() > (size_t) maxPresetStateFileBytes)
    {
        addProblem (problems, "预设状态过大，取默认值");
        return state;
    }

    // Must come before the framework's parser, which is to see nothing that this check refuses.
    if (const auto error = checkStrictJson (text, maxPresetStateNesting); error.isNotEmpty())
    {
        if (problems != nullptr)
            problems->add (utf8 ("预设状态不是有效的 JSON（") + error + utf8 ("），取默认值"));

        return state;
    }

    juce::var root;

    if (const auto parsed = juce::JSON::parse (text, root); parsed.failed())
    {
        if (problems != nullptr)
            problems->add (utf8 ("预设状态不是有效的 JSON（") + parsed.getErrorMessage() + utf8 ("），取默认值"));

        return state;
    }

    // Null for arrays, numbers and other values that are not objects.
    auto* object = root.getDynamicObject();

    if (object == nullptr)
    {
        addProblem (problems, "预设状态不是 JSON 对象，取默认值");
        return state;
    }

    const MemberReader reader (*object, {}, problems);
    reader.readText ("outputDevice", state.outputDevice);
    reader.readInteger ("channelMode", state.channelMode);
    reader.readFlag ("uiLocked", state.uiLocked);
    reader.readFlag ("firMode", state.firMode);
    reader.readFlag ("bypass", state.bypass);
    reader.readFlag ("limiter", state.limiter);
    reader.readFloat ("channelVolumeLeft", state.channelVolumeLeft);
    reader.readFloat ("channelVolumeRight", state.channelVolumeRight);
    reader.readInteger ("txSide", state.txSide);
    reader.readFlag ("hasOtherSideBands", state.hasOtherSideBands);
    reader.reportMissing();

    // Without its array the flag promises bands that are not there: the other side stays as it is.
    const auto* bands = object->getProperties().getVarPointer ("otherSideBands");

    if (bands == nullptr || ! bands->isArray())
    {
        if (state.hasOtherSideBands)
            addProblem (problems, "预设状态缺少 \"otherSideBands\" 数组，另一侧频段不载入");

        state.hasOtherSideBands = false;
        return state;
    }

    const auto& elements = *bands->getArray();

    // Elements beyond the last band are ignored, and with fewer the remaining bands keep the
    // default layout. The array is read even when the flag is false; applyPresetState then leaves
    // it unused.
    for (int i = 0; i < std::min (numBands, elements.size()); ++i)
    {
        auto& band = state.otherSideBands[(size_t) i];

        if (auto* bandObject = elements.getReference (i).getDynamicObject())
        {
            // The prefix tells which band a message is about, as in otherSideBands[3]."freq".
            const MemberReader bandReader (*bandObject, "otherSideBands[" + juce::String (i) + "].", problems);
            bandReader.readInteger ("type", band.type);
            bandReader.readFloat ("freq", band.freq);
            bandReader.readFloat ("gain", band.gain);
            bandReader.readFloat ("q", band.q);
            bandReader.reportMissing();
        }
        else if (problems != nullptr)
        {
            problems->add ("otherSideBands[" + juce::String (i) + utf8 ("] 不是对象，取默认值"));
        }
    }

    return state;
}

// --- Capture and apply -----------------------------------------------------------------------

namespace
{

juce::RangedAudioParameter* findParameter (const DravikAudioProcessor& processor, const juce::String& id)
{
    // Null when the processor has no parameter of that id; the helpers below each handle that
    // case.
    return processor.getParameterTree().getParameter (id);
}

bool isSwitchOn (const DravikAudioProcessor& processor, const char* id, bool whenMissing)
{
    // getValue is normalized to 0..1, so a switch counts as on above the middle.
    if (const auto* parameter = findParameter (processor, id))
        return parameter->getValue() > 0.5f;

    return whenMissing;
}

float readDecibels (const DravikAudioProcessor& processor, const juce::String& id)
{
    if (const auto* parameter = findParameter (processor, id))
        return parameter->convertFrom0to1 (juce::jlimit (0.0f, 1.0f, parameter->getValue()));

    return 0.0f;
}

// Takes the value in the parameter's own unit and converts it, as setValueNotifyingHost expects
// 0..1. An id the processor does not have is passed over.
void writePlainValue (DravikAudioProcessor& processor, const juce::String& id, float plainValue)
{
    if (auto* parameter = findParameter (processor, id))
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
}

} // namespace

PresetState capturePresetState (const DravikAudioProcessor& processor, const juce::String& outputDevice, bool uiLocked)
{
    PresetState state;
    state.outputDevice = outputDevice;
    state.uiLocked = uiLocked;
    state.channelMode = DravikAudioProcessor::readChannelMode (processor.getParameterTree());
    state.firMode = isSwitchOn (processor, params::ids::firMode, false);
    state.bypass = isSwitchOn (processor, params::ids::bypass, false);
    // Without its parameter the limiter counts as on, while the two switches above count as off.
    state.limiter = isSwitchOn (processor, params::ids::limiter, true);
    state.channelVolumeLeft = readDecibels (processor, params::makeChannelVolumeParameterId (1));
    state.channelVolumeRight = readDecibels (processor, params::makeChannelVolumeParameterId (2));

    // While side 2 is edited, txSide is 1 and the stored bands are those of side 1. The edited
    // side's own bands are not part of the state.
    const auto rightEdited = processor.getEditedChannel() == 2;
    state.txSide = rightEdited ? 1 : 0;
    state.otherSideBands = snapshotPreset (processor, rightEdited ? 1 : 2).bands;
    state.hasOtherSideBands = true;
    return state;
}

juce::String describePresetStateLoad (const PresetState& state)
{
    return utf8 ("载入预设状态：channelMode=") + juce::String (state.channelMode)
         + utf8 (state.hasOtherSideBands ? "，另一侧频段有" : "，另一侧频段无")
         + utf8 ("，txSide=") + juce::String (state.txSide);
}

void applyPresetState (DravikAudioProcessor& processor, const PresetState& state, const PresetStateTarget& target)
{
    // An empty name, or a target without this callback, leaves the current output as it is.
    if (state.outputDevice.isNotEmpty() && target.openOutputDevice)
        target.openOutputDevice (state.outputDevice);

    if (target.log)
        target.log (describePresetStateLoad (state));

    // The file may hold any 32-bit number, so a stored 7 ends up as mode 2 and -1 as mode 0.
    const auto mode = juce::jlimit (0, 2, (int) state.channelMode);

    // With a callback the parameter is not written here, so passing the mode on is up to that
    // callback.
    if (target.setChannelMode)
        target.setChannelMode (mode);
    else
        writePlainValue (processor, params::ids::channelMode, (float) mode);

    if (state.hasOtherSideBands)
    {
        EqPreset other;
        other.bands = state.otherSideBands;
        // Keeps applyPreset away from the master volume, which the edited side shares.
        other.includesVolume = false;
        // applyPreset writes the channel volume in any case, so it needs the other side's value:
        // with txSide 1 that is the left volume, written to side 1. Any other txSide means the
        // right side.
        other.channelVolumeDb = state.txSide == 1 ? state.channelVolumeLeft : state.channelVolumeRight;
        applyPreset (processor, state.txSide == 1 ? 1 : 2, other);
    }

    writePlainValue (processor, params::ids::firMode, state.firMode ? 1.0f : 0.0f);
    writePlainValue (processor, params::ids::bypass, state.bypass ? 1.0f : 0.0f);
    writePlainValue (processor, params::ids::limiter, state.limiter ? 1.0f : 0.0f);
    // Both volumes are written even without other-side bands. Applied after a preset's text, the
    // state therefore decides the edited side's channel volume as well.
    writePlainValue (processor, params::makeChannelVolumeParameterId (1), state.channelVolumeLeft);
    writePlainValue (processor, params::makeChannelVolumeParameterId (2), state.channelVolumeRight);

    if (target.setLocked)
        target.setLocked (state.uiLocked);
}

} // namespace dravik
