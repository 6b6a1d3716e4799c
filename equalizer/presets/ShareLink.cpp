/*
 * Turns a "mornell:" import link into an EQ text and a title, and drops links as files into the
 * inbox folder. Parsing runs in one direction: the link is cleaned and measured, scheme and action
 * are matched, the query is split, and the values are unescaped, Base64-decoded and checked as
 * UTF-8. The first step that fails ends the run with its error code, which presetLinkErrorText
 * turns into a message. Writing to the inbox is separate from this and stores the link unparsed.
 */
#include "presets/ShareLink.h"

#include "presets/AppDataFolders.h"
#include "presets/AtomicTextFile.h"
#include "presets/EqTextRules.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace dravik
{

using namespace textrules;

namespace
{

// The result is a view into the caller's characters, so their buffer must outlive it.
std::u32string_view dropLeading (std::u32string_view text, char32_t c)
{
    while (! text.empty() && text.front() == c)
        text.remove_prefix (1);

    return text;
}

std::u32string_view dropTrailing (std::u32string_view text, char32_t c)
{
    while (! text.empty() && text.back() == c)
        text.remove_suffix (1);

    return text;
}

int hexValue (char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' becomes a blank, then every '%' with two hexadecimal digits the byte they give; the result
// is bytes, checked as text by the caller.
std::string unescapeValue (std::u32string_view value)
{
    // Working on UTF-8 bytes lets escapes that each give one byte of a longer character join up
    // again.
    const auto utf8Value = fromU32 (value).toStdString();
    std::string bytes;

    for (size_t i = 0; i < utf8Value.size(); ++i)
    {
        const auto c = utf8Value[i];

        // An incomplete or non-hexadecimal escape such as "%4" at the end or "%zz" stays as
        // written. "%41" gives 4 * 16 + 1 = 65, the letter A, and "%2B" gives a real '+' that is
        // not turned into a blank.
        if (c == '%' && i + 2 < utf8Value.size() && hexValue (utf8Value[i + 1]) >= 0 && hexValue (utf8Value[i + 2]) >= 0)
        {
            bytes.push_back ((char) (hexValue (utf8Value[i + 1]) * 16 + hexValue (utf8Value[i + 2])));
            i += 2;
        }
        else
        {
            bytes.push_back (c == '+' ? ' ' : c);
        }
    }

    return bytes;
}

bool isCleanText (std::string_view bytes)
{
    // A zero byte is valid UTF-8, so it needs its own test.
    return bytes.find ('\0') == std::string_view::npos && isWellFormedUtf8 (bytes);
}

int base64Value (char32_t c)
{
    if (c >= U'A' && c <= U'Z') return (int) (c - U'A');
    if (c >= U'a' && c <= U'z') return (int) (c - U'a') + 26;
    if (c >= U'0' && c <= U'9') return (int) (c - U'0') + 52;
    if (c == U'+' || c == U'-') return 62;
    if (c == U'/' || c == U'_') return 63;
    return -1;
}

} // namespace

juce::String cleanLinkText (const juce::String& text)
{
    const auto u32 = toU32 (text);
    auto view = trim (u32);

    // The size test keeps a lone quote from matching itself and the length from going below zero.
    // Nested pairs come off one per round.
    while (view.size() >= 2 && ((view.front() == U'"' && view.back() == U'"') || (view.front() == U'\'' && view.back() == U'\'')))
        view = trim (view.substr (1, view.size() - 2));

    return fromU32 (view);
}

std::optional<std::string> decodeBase64Url (const juce::String& text)
{
    const auto u32 = toU32 (text);

    if (u32.empty())
        return std::nullopt;

    const auto data = dropTrailing (trim (u32), U'=');

    // One digit beyond a group of four carries just 6 bits, too few for a byte.
    if (data.empty() || data.size() % 4 == 1)
        return std::nullopt;

    std::string bytes;
    bytes.reserve (data.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;

    for (auto c : data)
    {
        const auto value = base64Value (c);

        if (value < 0)
            return std::nullopt;

        // Older bits run off the top of the unsigned buffer harmlessly, since only the lowest
        // `bits` bits are still waiting. "QUI" is 16, 20, 8: the first two digits give 'A' and
        // leave 0100, the third completes 'B' and leaves 00.
        buffer = (buffer << 6) | (unsigned) value;
        bits += 6;

        if (bits >= 8)
        {
            bits -= 8;
            bytes.push_back ((char) ((buffer >> bits) & 0xffu));
        }
    }

    // This refuses a second spelling of the same bytes: "QQ" decodes to 'A' with 0000 left over,
    // while "QR" leaves 0001 and fails.
    if ((buffer & ((1u << bits) - 1u)) != 0)
        return std::nullopt;

    return bytes;
}

juce::String encodeBase64Url (std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    text.reserve ((bytes.size() + 2) / 3 * 4);
    unsigned buffer = 0;
    int bits = 0;

    for (auto byte : bytes)
    {
        // Without the unsigned cast, a negative char would be sign-extended and overwrite the bits
        // still waiting.
        buffer = (buffer << 8) | (unsigned char) byte;
        bits += 8;

        while (bits >= 6)
        {
            bits -= 6;
            text.push_back (alphabet[(buffer >> bits) & 0x3fu]);
        }
    }

    // The last 2 or 4 bits are padded with zeros on the right, as decodeBase64Url demands: 'A'
    // leaves 01, which becomes 010000, so the text is "QQ".
    if (bits > 0)
        text.push_back (alphabet[(buffer << (6 - bits)) & 0x3fu]);

    return juce::String (text);
}

PresetLink parsePresetLink (const juce::String& text)
{
    PresetLink link;
    const auto failed = [&link] (int error) { link.error = error; return link; };

    const auto cleaned = toU32 (cleanLinkText (text));

    // Checked before any decoding, so the work below is bounded by the length limit.
    if (cleaned.size() > (size_t) maxPresetLinkLength)
        return failed (PresetLink::tooLarge);

    std::u32string_view rest (cleaned);

    if (! startsWithIgnoringCase (rest, U"mornell:"))
        return failed (PresetLink::notPresetLink);

    rest = dropLeading (rest.substr (8), U'/');
    const auto question = rest.find (U'?');

    if (question == std::u32string_view::npos)
        return failed (PresetLink::noData);

    if (! equalsIgnoringCase (dropTrailing (trim (rest.substr (0, question)), U'/'), U"import"))
        return failed (PresetLink::unknownAction);

    auto query = rest.substr (question + 1);
    query = query.substr (0, query.find (U'#'));
    std::string data, title;

    // The last part ends at query.size(), which puts `start` one past it and ends the loop.
    for (size_t start = 0; start <= query.size();)
    {
        const auto amp = std::min (query.find (U'&', start), query.size());
        const auto part = query.substr (start, amp - start);
        start = amp + 1;

        // Only the first '=' separates key and value, so '=' padding stays in the data.
        const auto equals = part.find (U'=');

        if (part.empty() || equals == 0 || equals == std::u32string_view::npos)
            continue;

        const auto key = trim (part.substr (0, equals));

        // A repeated key overwrites the earlier value, even with an empty one: "data=QQ&data="
        // ends as noData.
        if (equalsIgnoringCase (key, U"data"))
            data = unescapeValue (part.substr (equals + 1));
        else if (equalsIgnoringCase (key, U"title"))
            title = unescapeValue (part.substr (equals + 1));
    }

    if (data.empty())
        return failed (PresetLink::noData);

    // White space in the value is a '+' of the standard alphabet that became a blank: the codec
    // would trim it off the end and hand back the text without its last byte.
    if (! isCleanText (data) || std::any_of (data.begin(), data.end(), [] (char c) { return isWhiteSpace ((char32_t) (unsigned char) c); }))
        return failed (PresetLink::undecodable);

    const auto decoded = decodeBase64Url (juce::String::fromUTF8 (data.data(), (int) data.size()));

    // A broken title fails the whole link, even when its data decodes well.
    if (! decoded || ! isCleanText (*decoded) || ! isCleanText (title))
        return failed (PresetLink::undecodable);

    link.content = juce::String::fromUTF8 (decoded->data(), (int) decoded->size());

    if (trim (toU32 (link.content)).empty())
    {
        // `failed` returns the link as it stands, so the blank text has to be cleared first.
        link.content = {};
        return failed (PresetLink::emptyContent);
    }

    const auto titleText = toU32 (juce::String::fromUTF8 (title.data(), (int) title.size()));
    // The second trim is needed because the cut can land just after a blank. Cutting UTF-32 text
    // never splits a code point.
    link.title = fromU32 (trim (trim (titleText).substr (0, (size_t) maxPresetLinkTitleLength)));
    return link;
}

juce::String presetLinkErrorText (int error)
{
    // Takes a plain int, so a value outside the enum is possible and gets the default text.
    switch (error)
    {
        case PresetLink::usable: return {};
        case PresetLink::notPresetLink: return utf8 ("不是 Mornell 的预设链接");
        case PresetLink::unknownAction: return utf8 ("链接里的动作不认识（只支持 import）");
        case PresetLink::noData: return utf8 ("链接里没有预设内容（缺 data 参数）");
        case PresetLink::undecodable: return utf8 ("预设内容编码损坏，无法解码");
        case PresetLink::tooLarge: return utf8 ("预设内容过大，已拒绝导入");
        case PresetLink::emptyContent: return utf8 ("预设内容是空的");
        default: return utf8 ("未知错误");
    }
}

juce::File getPresetInboxFolder()
{
    return getLocalApplicationDataFolder().getChildFile ("Mornell").getChildFile ("inbox");
}

juce::String makeHandOverFileName (juce::int64 millisecondsSince1970, juce::uint32 random)
{
    std::array<char, 40> name {};
    // Zero-padded fixed widths make text order equal time order; 1000 and 31 give
    // "00000000000003e8-0000001f.url". Those 29 characters and the final zero fit the buffer.
    std::snprintf (name.data(), name.size(), "%016llx-%08x.url", (unsigned long long) millisecondsSince1970, (unsigned) random);
    return juce::String (name.data());
}

bool writeLinkToInbox (const juce::String& link)
{
    const auto folder = getPresetInboxFolder();

    if (folder.createDirectory().failed() || ! folder.isDirectory())
        return false;

    // The random part keeps apart links written in the same millisecond, by this or another
    // process.
    const auto name = makeHandOverFileName (juce::Time::currentTimeMillis(), (juce::uint32) juce::Random::getSystemRandom().nextInt());
    return writeTextFileAtomically (folder.getChildFile (name), link).wasOk();
}

} // namespace dravik
