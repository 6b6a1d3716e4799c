/*
 * Turns the text of an equalizer preset into an ImportedPreset, from either of two styles: filter
 * lines such as "Filter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1.4", or rows of five comma-separated
 * columns. A file is bounded, read and decoded, then parseEqText picks the style from the first
 * line that looks like a filter and hands all lines to one reader. Both readers share the comment
 * parser, the ranges and the clamping. What is merely adjusted or left out becomes a note; an
 * error makes summarizeImport call the whole import failed. Lines and words are views into one
 * decoded string, which must outlive them.
 */
#include "presets/EqTextReader.h"

#include "presets/EqTextRules.h"

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace dravik
{

using namespace textrules;

namespace
{

// Used when a filter line gives neither a Q nor a bandwidth, or a bandwidth that cannot be turned
// into a Q.
constexpr float defaultQ = 0.7074f;

// Both bounds belong to the range. The name goes into the user's notes.
struct Range
{
    double lower, upper;
    const char* name;
};

const Range frequencyRange { 20.0, 20000.0, "频率" };
const Range gainRange { -12.0, 12.0, "增益" };
const Range qRange { 0.1, 10.0, "Q 值" };
const Range preampRange { -12.0, 12.0, "Preamp" };
const Range channelVolumeRange { -12.0, 12.0, "ChannelVolume" };
const Range masterVolumeRange { -24.0, 24.0, "MasterVolume" };
// For the "Volume=" key of the column style. It fills the same volumeDb as a MasterVolume comment,
// so whichever comes later in the file wins.
const Range columnVolumeRange { -24.0, 24.0, "Volume" };

juce::String quoted (std::u32string_view text)
{
    return "\"" + fromU32 (text) + "\"";
}

juce::String formatLineMessage (int line, const juce::String& message)
{
    return utf8 ("第 ") + juce::String (line) + utf8 (" 行：") + message;
}

// A value outside its range is moved to the nearer bound and the user is told: 25000 Hz becomes
// 20000 with a note naming both.
float clampWithNote (double value, const Range& range, int line, juce::StringArray& notes)
{
    if (value >= range.lower && value <= range.upper)
        return (float) value;

    const auto result = value < range.lower ? range.lower : range.upper;
    notes.add (formatLineMessage (line, utf8 (range.name) + " " + formatFixed (value, 6) + utf8 (" 超出范围 [")
                                            + formatFixed (range.lower, 6) + ", " + formatFixed (range.upper, 6)
                                            + utf8 ("]，已钳位为 ") + formatFixed (result, 6)));
    return (float) result;
}

// The record before the first line: no slot filled, no master volume.
ImportedPreset emptyImport()
{
    ImportedPreset result;
    result.includesVolume = false;
    return result;
}

// For bands that are switched off: an import does not use them, so a note about them would only
// distract.
float clampSilently (double value, const Range& range)
{
    return (float) juce::jlimit (range.lower, range.upper, value);
}

// Lines end at LF, CR LF or a lone CR.
std::vector<std::u32string_view> splitLines (std::u32string_view text)
{
    std::vector<std::u32string_view> lines;
    size_t start = 0;

    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != U'\n' && text[i] != U'\r')
            continue;

        lines.push_back (text.substr (start, i - start));

        // CR LF is one line end. Counted as two, it would add an empty line each time and put
        // every line number in the messages out.
        if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n')
            ++i;

        start = i + 1;
    }

    // The rest is added even when it is empty, so there is at least one line: "a\r\nb\r" gives
    // "a", "b" and "".
    lines.push_back (text.substr (start));
    return lines;
}

// A piece of a line together with its offset there, so that a search in the line can go on right
// behind a given word.
struct Word
{
    std::u32string_view text;
    size_t start = 0;
    size_t end() const { return start + text.size(); }
};

// Runs of separators count as one and no word is ever empty, which is why callers can look at a
// word's first or last character without a check.
std::vector<Word> splitWords (std::u32string_view line, std::u32string_view separators)
{
    std::vector<Word> words;
    size_t i = 0;

    while (i < line.size())
    {
        while (i < line.size() && separators.find (line[i]) != std::u32string_view::npos)
            ++i;

        const auto start = i;

        while (i < line.size() && separators.find (line[i]) == std::u32string_view::npos)
            ++i;

        if (i > start)
            words.push_back ({ line.substr (start, i - start), start });
    }

    return words;
}

bool isCommentLine (std::u32string_view line) { return ! line.empty() && line.front() == U'#'; }
bool isPreampLine (std::u32string_view line) { return startsWithIgnoringCase (line, U"Preamp"); }

// The first word equal to the key decides. If no number follows it, the result is empty and later
// matches are not tried.
std::optional<double> numberAfterWord (const std::vector<Word>& words, std::u32string_view key)
{
    for (size_t i = 0; i < words.size(); ++i)
        if (equalsIgnoringCase (words[i].text, key))
            return i + 1 < words.size() ? parseEqNumber (words[i + 1].text) : std::nullopt;

    return std::nullopt;
}

// Finds the unit, then walks backwards over blanks and over the number. For "Fc 1000 Hz" and "hz"
// the unit is at 8, the number ends at 7 and begins at 3. Nothing before "from" is taken as part
// of the number. Positions found in the lower-case copy are used on the original line, so both
// must have the same length.
std::optional<double> findNumberBeforeUnitFrom (std::u32string_view line, std::u32string_view unit, size_t from)
{
    const auto lower = toLowerAscii (line);
    const auto lowerUnit = toLowerAscii (unit);

    for (auto at = lower.find (lowerUnit, from); at != std::u32string::npos; at = lower.find (lowerUnit, at + 1))
    {
        if (at == 0)
            return std::nullopt;

        auto begin = at;

        while (begin > from && (lower[begin - 1] == U' ' || lower[begin - 1] == U'\t'))
            --begin;

        const auto numberEnd = begin;

        while (begin > from && isNumberCharacter (lower[begin - 1]))
            --begin;

        // A unit with no readable number before it is passed over and the next one is tried.
        if (begin < numberEnd)
            if (auto value = parseEqNumber (line.substr (begin, numberEnd - begin)))
                return value;
    }

    return std::nullopt;
}

// The comment reader of both styles: "# ChannelVolume=..." and "# MasterVolume=...".
struct CommentValue
{
    enum Key { none, channelVolume, masterVolume } key = none;
    // A view into the line; it stays empty when the comment has no equals sign.
    std::u32string_view value;
};

// Expects a line that begins with the comment sign. Only the start of the comment is compared with
// the two keys, and the value is whatever follows the first equals sign.
CommentValue readComment (std::u32string_view line)
{
    const auto comment = trim (line.substr (line.find (U'#') + 1));
    CommentValue result;

    if (startsWithIgnoringCase (comment, U"ChannelVolume"))
        result.key = CommentValue::channelVolume;
    else if (startsWithIgnoringCase (comment, U"MasterVolume"))
        result.key = CommentValue::masterVolume;
    else
        return result;

    if (const auto equals = comment.find (U'='); equals != std::u32string_view::npos)
        result.value = trim (comment.substr (equals + 1));

    return result;
}

// Called by both readers. A value that is no number costs a note, not an error, so a damaged
// comment does not stop the import. When a key is repeated the last readable value stays.
void parseEqTextComment (std::u32string_view line, ImportedPreset& result, int lineNumber)
{
    const auto comment = readComment (line);

    if (comment.key == CommentValue::none)
        return;

    const auto isChannel = comment.key == CommentValue::channelVolume;
    const auto value = parseEqNumber (comment.value);

    if (! value)
    {
        result.notes.add (formatLineMessage (lineNumber, juce::String (isChannel ? "ChannelVolume" : "MasterVolume")
                                                             + utf8 (" 的值不是数字，已忽略")));
        return;
    }

    if (isChannel)
    {
        result.channelVolumeDb = clampWithNote (*value, channelVolumeRange, lineNumber, result.notes);
    }
    else
    {
        result.volumeDb = clampWithNote (*value, masterVolumeRange, lineNumber, result.notes);
        // Set only once a master volume was really read; a comment with a broken value leaves it
        // as it was.
        result.includesVolume = true;
    }
}

// The program's own files carry the channel volume as a comment beside a Preamp that holds channel
// and master volume together, for other programs; then the comment alone is the channel volume.
bool hasChannelVolumeComment (const std::vector<std::u32string_view>& lines)
{
    // The whole file is searched beforehand because the comment may come after the Preamp line it
    // overrules. A comment whose value is no number does not count, so the Preamp is then still
    // used.
    for (auto raw : lines)
    {
        const auto line = trim (raw);

        if (isCommentLine (line))
            if (const auto comment = readComment (line); comment.key == CommentValue::channelVolume && parseEqNumber (comment.value))
                return true;
    }

    return false;
}

// Picks between two wordings. Ten filter lines, two of them switched off, with 8 bands loaded: 10
// - 2 is not more than 8, so the file "only contains" 8. With one switched off, 9 is more than 8,
// so a line was left out and both counts are named. isMissingBandsNote knows these notes by their
// beginning and end, so the texts must change together.
void noteMissingBands (const ImportedPreset& result, juce::StringArray& notes)
{
    int missing = 0;

    for (auto e : result.enabled)
        missing += e ? 0 : 1;

    if (missing == 0)
        return;

    const auto filled = numBands - missing;

    // "Only contains" is true only when no line of the file was left out.
    if (result.tally.lines - result.tally.switchedOff > filled)
        notes.add (utf8 ("文件中有 ") + juce::String (result.tally.lines) + utf8 (" 条滤波器，载入了 ") + juce::String (filled)
                   + utf8 (" 段，其余 ") + juce::String (missing) + utf8 (" 段已置为平坦"));
    else
        notes.add (utf8 ("文件中只包含 ") + juce::String (filled) + utf8 (" 段，其余 ") + juce::String (missing)
                   + utf8 (" 段已置为平坦"));
}

// Words that can stand where a type is expected without naming one. In "Filter 1: ON Fc 1000 Hz"
// the word after ON is Fc, which must count as no type given, not as an unsupported one.
bool isKeyword (std::u32string_view word)
{
    for (auto keyword : { U"fc", U"gain", U"q", U"bw", U"oct", U"none", U"on", U"off", U"hz", U"khz", U"db", U"filter" })
        if (equalsIgnoringCase (word, keyword))
            return true;

    return false;
}

// The word where a filter line names its type ("ON <type>", else the word after "Filter n:"),
// when it looks like a type name: a filter of a kind the equalizer does not have (band pass,
// notch, all pass...) must not pass for one without a type.
std::optional<std::u32string_view> typeWordCandidate (const std::vector<Word>& words)
{
    // A word after ON goes before a word after a colon. "Filter 3: ON Notch Fc 100 Hz" gives
    // Notch; the colon alone would have pointed at ON.
    std::optional<size_t> index;

    for (size_t i = 0; i < words.size() && ! index; ++i)
        if (equalsIgnoringCase (words[i].text, U"ON"))
            index = i + 1;

    for (size_t i = 0; i < words.size() && ! index; ++i)
        if (words[i].text.back() == U':')
            index = i + 1;

    if (! index || *index >= words.size())
        return std::nullopt;

    const auto word = words[*index].text;

    if (! isAsciiLetter (word.front()) || isKeyword (word))
        return std::nullopt;

    for (auto c : word)
        if (! isAsciiLetter (c) && ! isAsciiDigit (c) && c != U'-' && c != U'_')
            return std::nullopt;

    return word;
}

// A shelf may name its slope right after its type ("LS 12dB", "LSC 20 dB"); that number is no gain.
size_t endOfShelfSlope (const std::vector<Word>& words, std::optional<size_t> typeIndex, FilterType type)
{
    // Returns the offset behind the slope, or 0 for none, so the caller can use it directly as the
    // start of its search. In "LS 12dB 100 Hz 5 dB" the slope ends at 7 and the gain found from
    // there is 5, not 12.
    if (! typeIndex || (type != FilterType::lowShelf && type != FilterType::highShelf) || *typeIndex + 1 >= words.size())
        return 0;

    const auto& next = words[*typeIndex + 1];

    if (next.text.size() > 2 && equalsIgnoringCase (next.text.substr (next.text.size() - 2), U"dB")
        && parseEqNumber (next.text.substr (0, next.text.size() - 2)))
        return next.end();

    // The same slope with a blank before its unit takes up two words.
    if (parseEqNumber (next.text) && *typeIndex + 2 < words.size() && equalsIgnoringCase (words[*typeIndex + 2].text, U"dB"))
        return words[*typeIndex + 2].end();

    return 0;
}

// "Gain <n>" or "Gain <n>dB", the first "Gain" word only.
std::optional<double> gainAfterGainWord (const std::vector<Word>& words)
{
    for (size_t i = 0; i < words.size(); ++i)
    {
        if (! equalsIgnoringCase (words[i].text, U"Gain"))
            continue;

        if (i + 1 >= words.size())
            return std::nullopt;

        auto word = words[i + 1].text;

        // Takes off an attached unit, so "3dB" is parsed as "3". The length test leaves a bare
        // "dB" as it is.
        if (word.size() > 2 && equalsIgnoringCase (word.substr (word.size() - 2), U"dB"))
            word.remove_suffix (2);

        return parseEqNumber (word);
    }

    return std::nullopt;
}

// "BW Oct <n>": a bandwidth in octaves, as written.
std::optional<double> bandwidthOctaves (const std::vector<Word>& words)
{
    // The three words must stand side by side. If the third is no number the search goes on.
    for (size_t i = 0; i + 2 < words.size(); ++i)
        if (equalsIgnoringCase (words[i].text, U"BW") && equalsIgnoringCase (words[i + 1].text, U"Oct"))
            if (auto octaves = parseEqNumber (words[i + 2].text))
                return octaves;

    return std::nullopt;
}

// Kilohertz comes first and is scaled, so "2.5 kHz" gives 2500. The plain Hz search does not match
// there, since a k and not a number stands before its unit. A number after Fc without any unit is
// taken as hertz.
std::optional<double> readFrequency (std::u32string_view line, const std::vector<Word>& words)
{
    if (auto kHz = eqtext::findNumberBeforeUnit (line, U"khz"))
        return *kHz * 1000.0;

    if (auto hz = eqtext::findNumberBeforeUnit (line, U"hz"))
        return hz;

    return numberAfterWord (words, U"Fc");
}

// The Gain word is the clearest sign and wins. Otherwise the first number before dB behind a
// shelf's slope is used, and a line with no gain at all, as for a low pass, gets 0.
double readGain (std::u32string_view line, const std::vector<Word>& words, size_t slopeEnd)
{
    if (auto gain = gainAfterGainWord (words))
        return *gain;

    return findNumberBeforeUnitFrom (line, U"db", slopeEnd).value_or (0.0);
}

// A line's Q, and what it was written as: a Q, or a bandwidth in octaves.
struct QReading
{
    double q = defaultQ;
    const char* writtenAs = "Q 值";
    // The number as it stands in the file, which is what the user is shown when the line is
    // refused.
    double written = defaultQ;

    // Tests the written number, not q: for "BW Oct -1" the conversion fails and q falls back to
    // the positive default, which would hide the bad value.
    bool isPositive() const { return written > 0.0; }
};

// A Q that is written out goes before a bandwidth, even if the line has both. With neither, the
// defaults of QReading apply.
QReading readQ (std::u32string_view line, const std::vector<Word>& words)
{
    if (auto q = eqtext::findQValue (line))
        return { *q, "Q 值", *q };

    if (auto q = numberAfterWord (words, U"Q"))
        return { *q, "Q 值", *q };

    if (auto octaves = bandwidthOctaves (words))
        return { eqtext::qFromBandwidthOctaves (*octaves).value_or ((double) defaultQ), "带宽", *octaves };

    return {};
}

// A Q, bandwidth or frequency that is not positive has no filter behind it: clamped up to the
// range it would become a broad boost or cut of its own, so the line is left out instead.
juce::String notPositiveNote (const char* name, double value)
{
    return utf8 (name) + " " + formatFixed (value, 6) + utf8 (" 不是正数，该滤波器未载入");
}

// Reads one file of filter lines from top to bottom. It keeps a reference to the lines and gives
// its result away at the end, so an object is good for one call of read on lines that are still
// alive.
class ApoReader
{
public:
    explicit ApoReader (const std::vector<std::u32string_view>& linesToRead)
        : lines (linesToRead), channelVolumeFromComment (hasChannelVolumeComment (linesToRead))
    {
    }

    ImportedPreset read()
    {
        for (size_t i = 0; i < lines.size(); ++i)
            readLine (trim (lines[i]), (int) i + 1);

        // Filters with a number outside the bands are counted on the way and reported in one note,
        // where the column style writes one for each row.
        if (outOfRange > 0)
            result.notes.add (utf8 ("文件里有 ") + juce::String (outOfRange) + utf8 (" 个滤波器的编号不在 1 – ")
                              + juce::String (numBands) + utf8 (" 之内，已忽略"));

        if (switchedOff > 0)
            result.notes.add (utf8 ("文件中有 ") + juce::String (switchedOff) + utf8 (" 个已关闭（OFF）的滤波器，未载入"));

        // Comes last because it needs the final tally and the final set of filled slots.
        noteMissingBands (result, result.notes);
        // A member is not moved on return by itself; without this the whole preset would be
        // copied.
        return std::move (result);
    }

private:
    // Preamp has to be tested before filters: "Preamp: -6 dB" has a number before dB and would
    // otherwise pass for a filter line. Lines that fit none of the kinds are skipped without a
    // message.
    void readLine (std::u32string_view line, int L)
    {
        if (line.empty())
            return;

        if (isCommentLine (line))
            parseEqTextComment (line, result, L);
        else if (isPreampLine (line))
            readPreamp (line, L);
        else if (eqtext::isOnOffFilterLine (line) || eqtext::hasUnitNumber (line))
            readFilter (line, L);
    }

    void readPreamp (std::u32string_view line, int L)
    {
        if (channelVolumeFromComment)
            return;

        std::optional<double> value;

        // The colon is a separator here, so "Preamp:-6 dB" splits as well as "Preamp: -6 dB". The
        // first word that parses as a number is the value.
        for (const auto& word : splitWords (line, U" \t:"))
            if ((value = parseEqNumber (word.text)))
                break;

        if (! value)
        {
            result.notes.add (formatLineMessage (L, utf8 ("无法解析 Preamp 的数值，已忽略")));
            return;
        }

        result.channelVolumeDb = clampWithNote (*value, preampRange, L, result.notes);

        // A Preamp of 0 changes nothing the user would have to know about, so it gets no note.
        if (*value != 0.0)
            result.notes.add (formatLineMessage (L, "Preamp " + formatFixed (*value, 2) + utf8 (" dB 已映射为当前声道音量")));
    }

    // The order of the checks decides what the user hears: switched off, no frequency, unknown
    // type, impossible value, then the slot. The band is touched only after the last of them, so a
    // refused line cannot leave half of its settings behind.
    void readFilter (std::u32string_view line, int L)
    {
        const auto words = splitWords (line, U" \t");

        if (words.empty())
        {
            result.errors.add (formatLineMessage (L, utf8 ("滤波器行缺少内容")));
            return;
        }

        bool off = false, typeless = false;
        std::optional<FilterType> type;
        std::optional<size_t> typeIndex;

        // Looks at every word, wherever it stands. The first one that names a type wins, and its
        // place is kept because a shelf's slope may follow it.
        for (size_t i = 0; i < words.size(); ++i)
        {
            if (equalsIgnoringCase (words[i].text, U"OFF"))
                off = true;
            else if (equalsIgnoringCase (words[i].text, U"None"))
                typeless = true;
            else if (! type && (type = parseFilterType (fromU32 (words[i].text))))
                typeIndex = i;
        }

        const auto frequency = readFrequency (line, words);

        // Handled before the checks for missing parts, so an OFF line without a frequency is no
        // error.
        if (off)
        {
            ++switchedOff;
            ++result.tally.lines;
            ++result.tally.switchedOff;
            keepSwitchedOffBand (line, words, type, typeIndex, frequency);
            return;
        }

        if (! frequency)
        {
            // A line marked None describes an empty filter, so having no frequency is normal
            // there. Any other line without one is an error and fails the import.
            if (! typeless)
                result.errors.add (formatLineMessage (L, utf8 ("滤波器行缺少频率（找不到 Hz 数值）")));

            return;
        }

        // An unsupported kind leaves the line out, while a line that names no kind is loaded as
        // peaking; each case has its own note.
        if (! type)
        {
            if (const auto unsupported = typeWordCandidate (words))
            {
                ++result.tally.lines;
                ++result.tally.unsupportedType;
                result.notes.add (formatLineMessage (L, utf8 ("不支持的滤波类型 ") + quoted (*unsupported) + utf8 ("，该滤波器未载入")));
                return;
            }

            result.notes.add (formatLineMessage (L, utf8 ("未写滤波类型，已按 peaking 处理")));
            type = FilterType::peak;
        }

        // The type has to be settled first, because only a shelf can have a slope to skip.
        const auto gain = readGain (line, words, endOfShelfSlope (words, typeIndex, *type));
        const auto q = readQ (line, words);

        ++result.tally.lines;

        // Written as "not greater than zero" so that NaN is refused too. It must come before the
        // clamping, which would turn 0 Hz into a valid 20 Hz.
        if (! (*frequency > 0.0) || ! q.isPositive())
        {
            ++result.tally.invalidValue;
            result.notes.add (formatLineMessage (L, *frequency > 0.0 ? notPositiveNote (q.writtenAs, q.written)
                                                                     : notPositiveNote (frequencyRange.name, *frequency)));
            return;
        }

        const auto number = eqtext::readFilterNumber (line);
        // Lines without a number are given 1, 2, 3 and so on. Only such lines advance the count,
        // and one refused above does not: of three with a bad second, the others get slots 1 and
        // 2.
        const auto slot = number ? *number : ++automaticNumber;

        if (slot < 1 || slot > numBands)
        {
            ++outOfRange;
            ++result.tally.outOfRange;
            return;
        }

        const auto index = (size_t) slot - 1;

        // Only a band loaded from an active line counts as a duplicate. Settings kept from an OFF
        // line leave the slot disabled and are replaced without a note.
        if (result.enabled[index])
        {
            ++result.tally.overwritten;
            result.notes.add (formatLineMessage (L, utf8 ("第 ") + juce::String (slot) + utf8 (" 段重复出现，后一条覆盖前一条")));
        }

        auto& band = result.bands[index];
        band.type = (int32_t) *type;
        band.freq = clampWithNote (*frequency, frequencyRange, L, result.notes);
        band.gain = clampWithNote (gain, gainRange, L, result.notes);
        band.q = clampWithNote (q.q, qRange, L, result.notes);
        band.bypass = false;
        result.enabled[index] = true;
    }

    // A numbered OFF line keeps its band's settings in its slot, switched off, so a preset written
    // with bypassed bands loads every band in place; an import (enabled slots only) ignores it.
    void keepSwitchedOffBand (std::u32string_view line, const std::vector<Word>& words, std::optional<FilterType> type,
                              std::optional<size_t> typeIndex, std::optional<double> frequency)
    {
        // A line without a number becomes slot 0 and is dropped by the range check, since there is
        // no telling which band it belonged to.
        const auto slot = eqtext::readFilterNumber (line).value_or (0);

        // A slot already filled by an active line is kept. As a later active line also replaces
        // what is stored here, the active one wins in either order.
        if (slot < 1 || slot > numBands || ! frequency || result.enabled[(size_t) slot - 1])
            return;

        const auto q = readQ (line, words);

        if (! (*frequency > 0.0) || ! q.isPositive())
            return;

        const auto bandType = type.value_or (FilterType::peak);
        auto& band = result.bands[(size_t) slot - 1];
        band.type = (int32_t) bandType;
        band.freq = clampSilently (*frequency, frequencyRange);
        band.gain = clampSilently (readGain (line, words, endOfShelfSlope (words, typeIndex, bandType)), gainRange);
        band.q = clampSilently (q.q, qRange);
        // The slot is not marked enabled, so noteMissingBands still counts this band among the
        // missing ones.
        band.bypass = true;
    }

    const std::vector<std::u32string_view>& lines;
    const bool channelVolumeFromComment;
    ImportedPreset result = emptyImport();
    // automaticNumber is the last number given out, so the first line without one gets 1.
    int automaticNumber = 0, outOfRange = 0, switchedOff = 0;
};

// Reads rows of slot, type, frequency, gain and Q, such as "3,PK,1000,-2.5,1.4", between comments
// and a "Volume=" line. Unlike the filter style, it reports every other non-empty line it cannot
// read.
ImportedPreset parseCsvEqText (const std::vector<std::u32string_view>& lines)
{
    auto result = emptyImport();

    for (size_t i = 0; i < lines.size(); ++i)
    {
        const auto line = trim (lines[i]);
        const auto L = (int) i + 1;

        if (line.empty())
            continue;

        if (isCommentLine (line))
        {
            parseEqTextComment (line, result, L);
            continue;
        }

        // Tested before the columns, so any line with an equals sign is taken as a key and never
        // as a band.
        if (const auto equals = line.find (U'='); equals != std::u32string_view::npos)
        {
            const auto key = trim (line.substr (0, equals));
            const auto value = trim (line.substr (equals + 1));

            // An unknown key may come from another program and costs only a note; a known key with
            // an unreadable value is an error.
            if (! equalsIgnoringCase (key, U"Volume"))
            {
                result.notes.add (formatLineMessage (L, utf8 ("未知的键 ") + quoted (key) + utf8 ("，已忽略")));
            }
            else if (const auto volume = parseEqNumber (value))
            {
                result.volumeDb = clampWithNote (*volume, columnVolumeRange, L, result.notes);
                result.includesVolume = true;
            }
            else
            {
                result.errors.add (formatLineMessage (L, utf8 ("Volume 的值不是数字：") + quoted (value)));
            }

            continue;
        }

        std::vector<std::u32string_view> columns;

        // Splits by hand so that empty columns are kept and counted: "1,PK,1000,3," still has
        // five, the last one empty.
        for (size_t start = 0;;)
        {
            const auto comma = line.find (U',', start);
            columns.push_back (trim (line.substr (start, comma == std::u32string_view::npos ? std::u32string_view::npos : comma - start)));

            if (comma == std::u32string_view::npos)
                break;

            start = comma + 1;
        }

        if (columns.size() != 5)
        {
            result.errors.add (formatLineMessage (L, utf8 ("需要 5 列（段号,类型,频率,增益,Q），实际 ") + juce::String ((int) columns.size()) + utf8 (" 列")));
            continue;
        }

        const auto slot = parseEqInteger (columns[0]);

        if (! slot)
        {
            result.errors.add (formatLineMessage (L, utf8 ("段号不是整数：") + quoted (columns[0])));
            continue;
        }

        // Checked before the type and the numbers, so a row for a band that does not exist is a
        // note even if the rest of it is unreadable. It also bounds the slot before it is made an
        // index.
        if (*slot < 1 || *slot > numBands)
        {
            ++result.tally.lines;
            ++result.tally.outOfRange;
            result.notes.add (formatLineMessage (L, utf8 ("段号 ") + juce::String ((juce::int64) *slot) + utf8 (" 超出 1–")
                                                        + juce::String (numBands) + utf8 ("，该行已跳过")));
            continue;
        }

        const auto type = parseFilterType (fromU32 (columns[1]));

        if (! type)
        {
            result.errors.add (formatLineMessage (L, utf8 ("无法识别的滤波类型：") + quoted (columns[1])));
            continue;
        }

        const std::array<const char*, 3> notNumber { "频率不是数字：", "增益不是数字：", "Q 值不是数字：" };
        std::array<double, 3> values {};
        bool numbers = true;

        // Columns 2 to 4 go with the messages and values of the same order. It stops at the first
        // bad one, so a row reports one error at most.
        for (size_t c = 0; c < 3 && numbers; ++c)
        {
            if (const auto value = parseEqNumber (columns[c + 2]))
                values[c] = *value;
            else
                result.errors.add (formatLineMessage (L, utf8 (notNumber[c]) + quoted (columns[c + 2]))), numbers = false;
        }

        if (! numbers)
            continue;

        // Counted once the row is fully read. A row with an error is therefore not in the tally,
        // while one refused for its values just below is.
        ++result.tally.lines;

        if (! (values[0] > 0.0) || ! (values[2] > 0.0))
        {
            ++result.tally.invalidValue;
            result.notes.add (formatLineMessage (L, values[0] > 0.0 ? notPositiveNote (qRange.name, values[2])
                                                                    : notPositiveNote (frequencyRange.name, values[0])));
            continue;
        }

        const auto index = (size_t) *slot - 1;

        // The later row wins, as in the filter style, and the user is told which band was written
        // twice.
        if (result.enabled[index])
        {
            ++result.tally.overwritten;
            result.notes.add (formatLineMessage (L, utf8 ("第 ") + juce::String ((juce::int64) *slot) + utf8 (" 段重复出现，后者覆盖前者")));
        }

        auto& band = result.bands[index];
        band.type = (int32_t) *type;
        band.freq = clampWithNote (values[0], frequencyRange, L, result.notes);
        band.gain = clampWithNote (values[1], gainRange, L, result.notes);
        band.q = clampWithNote (values[2], qRange, L, result.notes);
        band.bypass = false;
        result.enabled[index] = true;
    }

    noteMissingBands (result, result.notes);
    return result;
}

} // namespace

namespace eqtext
{

std::optional<double> findNumberBeforeUnit (std::u32string_view line, std::u32string_view unit)
{
    return findNumberBeforeUnitFrom (line, unit, 0);
}

bool hasUnitNumber (std::u32string_view line)
{
    return findNumberBeforeUnit (line, U"hz").has_value() || findNumberBeforeUnit (line, U"db").has_value();
}

// A q right after a letter or digit belongs to another word: in "ON PEQ Fc 1000 Hz Q 1.41" the one
// in PEQ is passed over and 1.41 is found. Blanks, equals signs and colons may stand before the
// number, or nothing at all.
std::optional<double> findQValue (std::u32string_view line)
{
    const auto lower = toLowerAscii (line);

    for (auto at = lower.find (U'q'); at != std::u32string::npos; at = lower.find (U'q', at + 1))
    {
        if (at > 0 && (isAsciiLetter (lower[at - 1]) || isAsciiDigit (lower[at - 1])))
            continue;

        auto i = at + 1;

        while (i < lower.size() && (lower[i] == U' ' || lower[i] == U'=' || lower[i] == U':'))
            ++i;

        const auto start = i;

        while (i < lower.size() && isNumberCharacter (lower[i]))
            ++i;

        if (i > start)
            if (auto q = parseEqNumber (line.substr (start, i - start)))
                return q;
    }

    return std::nullopt;
}

// Looks only before the first colon, where the filter is named: "Filter 12: ON PK" gives 12.
// Without a colon there is no number and the caller falls back to its own counting.
std::optional<int> readFilterNumber (std::u32string_view line)
{
    const auto colon = line.find (U':');

    if (colon == std::u32string_view::npos)
        return std::nullopt;

    for (const auto& word : splitWords (line.substr (0, colon), U" \t"))
    {
        // At most two characters, all of them digits, make a filter number.
        bool digits = word.text.size() <= 2;

        for (auto c : word.text)
            digits = digits && isAsciiDigit (c);

        // "Filter 0" is numbered too, outside the bands, not a line without a number.
        if (digits)
            return (int) parseEqInteger (word.text).value_or (0);

        const auto lower = toLowerAscii (word.text);

        // A dot or a unit shows that this part already holds values. Stopping here keeps the 3 of
        // "62.5 Hz 3 dB: x" from being taken as a filter number.
        if (lower.find (U'.') != std::u32string::npos || lower.find (U"hz") != std::u32string::npos
            || lower.find (U"db") != std::u32string::npos)
            return std::nullopt;
    }

    return std::nullopt;
}

// Only the first word after the first colon is looked at, so "Filter 1: ON PK" matches and an ON
// further along does not.
bool isOnOffFilterLine (std::u32string_view line)
{
    const auto colon = line.find (U':');

    if (colon == std::u32string_view::npos)
        return false;

    auto rest = trimStart (line.substr (colon + 1));
    // When the line ends with this word no blank is found, and the substring then runs to the end,
    // so "Filter 1: OFF" works too.
    rest = trim (rest.substr (0, rest.find_first_of (U" \t")));
    return equalsIgnoringCase (rest, U"ON") || equalsIgnoringCase (rest, U"OFF");
}

// The usual relation between bandwidth and Q, with the ratio of the band's edges: one octave gives
// 2 and a Q of 1.4142, two octaves give 4 and 0.6667.
std::optional<double> qFromBandwidthOctaves (double octaves)
{
    if (! (octaves > 0.0) || ! std::isfinite (octaves))
        return std::nullopt;

    const auto ratio = std::pow (2.0, octaves);

    // A huge bandwidth overflows to infinity, and a tiny one rounds the ratio to 1, which would
    // divide by zero below.
    if (! std::isfinite (ratio) || ratio <= 1.0)
        return std::nullopt;

    return std::sqrt (ratio) / (ratio - 1.0);
}

} // namespace eqtext

// A name's position is the numeric value of its FilterType, which parseFilterType relies on when
// it casts the index back. A new type needs its name and its aliases at the same position.
const juce::StringArray& getFilterTypeNames()
{
    static const juce::StringArray names { "Peaking", "LowShelf", "HighShelf", "LowPass", "HighPass" };
    return names;
}

// Compares without regard to case, first with the full names and then with the short forms other
// programs write. The whole word has to match, so a word that only begins like a type is none.
std::optional<FilterType> parseFilterType (const juce::String& word)
{
    static const std::array<std::vector<std::u32string_view>, numFilterTypes> aliases {
        std::vector<std::u32string_view> { U"Peaking", U"PK", U"Peak", U"Bell", U"PEQ", U"Modalb" },
        std::vector<std::u32string_view> { U"LowShelf", U"LS", U"LSC", U"LSQ", U"LShelf" },
        std::vector<std::u32string_view> { U"HighShelf", U"HS", U"HSC", U"HSQ", U"HShelf" },
        std::vector<std::u32string_view> { U"LowPass", U"LP", U"LPF", U"LPQ" },
        std::vector<std::u32string_view> { U"HighPass", U"HP", U"HPF", U"HPQ" }
    };

    const auto text = toU32 (word);
    // A view into text, which is why the converted string is kept in a variable of its own.
    const auto trimmed = trim (text);

    for (int type = 0; type < numFilterTypes; ++type)
        if (equalsIgnoringCase (trimmed, toU32 (getFilterTypeNames()[type])))
            return (FilterType) type;

    for (int type = 0; type < numFilterTypes; ++type)
        for (auto alias : aliases[(size_t) type])
            if (equalsIgnoringCase (trimmed, alias))
                return (FilterType) type;

    return std::nullopt;
}

// Chooses the style for the whole file; the two are never mixed. Text in which no line looks like
// a filter goes to the column reader.
ImportedPreset parseEqText (const juce::String& input)
{
    auto text = toU32 (input);

    // Left in place, a byte-order mark would become part of the first line and keep a comment or
    // Preamp there from being recognised.
    if (! text.empty() && text.front() == U'\xfeff')
        text.erase (0, 1);

    const auto lines = splitLines (text);

    for (auto raw : lines)
    {
        const auto line = trim (raw);

        // These lines do not settle the style: comments occur in both, and a Preamp has a dB
        // number like a filter line.
        if (line.empty() || isCommentLine (line) || isPreampLine (line))
            continue;

        if (eqtext::isOnOffFilterLine (line) || eqtext::hasUnitNumber (line))
            return ApoReader (lines).read();
    }

    return parseCsvEqText (lines);
}

ImportedPreset readEqTextFile (const juce::File& file)
{
    // The result carries the error alone, so summarizeImport reports a failure that names the
    // file.
    const auto failure = [&] (const char* message)
    {
        ImportedPreset result;
        result.errors.add (utf8 (message) + file.getFullPathName());
        return result;
    };

    if (! file.existsAsFile())
        return failure ("文件不存在：");

    if (file.getSize() > maxEqTextFileBytes)
        return failure ("文件过大（超过 1 MiB），未读取：");

    // Read with the bound too: the file may grow between the size check and the read.
    juce::MemoryBlock bytes;

    // One byte more than allowed is asked for, so a file exactly at the limit can be told from a
    // longer one. If the file cannot be opened the block stays empty, and the checks below deal
    // with that.
    if (juce::FileInputStream in (file); in.openedOk())
        in.readIntoMemoryBlock (bytes, maxEqTextFileBytes + 1);

    if ((juce::int64) bytes.getSize() > maxEqTextFileBytes)
        return failure ("文件过大（超过 1 MiB），未读取：");

    const auto text = decodeTextBytes (bytes.getData(), bytes.getSize());

    // Empty text is a valid result only for an empty file or one holding nothing but a byte-order
    // mark. In other cases bytes were there, or could not be read, and no text came out.
    if (text.isNotEmpty() || file.getSize() == 0 || isUtf8ByteOrderMarkOnly (bytes.getData(), bytes.getSize()))
        return parseEqText (text);

    return failure ("文件无法按文本读取（可能不是 UTF-8 / ANSI 文本）：");
}

bool isMissingBandsNote (const juce::String& note)
{
    // Both ends are needed: the note about switched-off filters begins in the same way but ends
    // differently.
    return note.startsWith (utf8 ("文件中")) && note.endsWith (utf8 (" 段已置为平坦"));
}

// One error is enough to call the import failed, and then only the errors are listed; the notes
// would speak of bands that were not taken over. A successful import lists its notes, if there are
// any.
juce::String summarizeImport (const ImportedPreset& imported)
{
    const auto bullet = utf8 ("\n  · ");

    if (! imported.errors.isEmpty())
    {
        auto text = utf8 ("导入失败，共 ") + juce::String (imported.errors.size()) + utf8 (" 处错误：");

        for (const auto& error : imported.errors)
            text += bullet + error;

        return text;
    }

    auto text = utf8 ("导入成功。");

    if (! imported.notes.isEmpty())
    {
        text += utf8 ("\n\n另有 ") + juce::String (imported.notes.size()) + utf8 (" 处提示：");

        for (const auto& note : imported.notes)
            text += bullet + note;
    }

    return text;
}

} // namespace dravik
