/*
 * Checks a state's text against a small subset of XML before the framework's parser sees it.
 * parseStateText first checks the UTF-8, then runs isStateXml, which moves one Reader forward
 * through the text, and parses only what passed both. The helpers share that Reader and report
 * failure by returning false or an empty name, upon which the check ends. Nothing is built on the
 * way: names are views into the caller's text, which must outlive the check.
 */
#include "processor/StateXmlCheck.h"

#include <array>
#include <cstdint>

namespace dravik::state
{

namespace
{

// A cursor over the text; every read past the end sees a zero byte, which nothing accepts.
class Reader
{
public:
    explicit Reader (std::string_view t) : text (t) {}

    bool atEnd() const noexcept { return position >= text.size(); }
    unsigned char peek (size_t ahead = 0) const noexcept
    {
        return position + ahead < text.size() ? (unsigned char) text[position + ahead] : 0;
    }
    void advance (size_t n = 1) noexcept { position += n; }
    // The min keeps substr from throwing when the position is past the end, which in a noexcept
    // function would end the program.
    bool startsWith (std::string_view what) const noexcept { return text.substr (std::min (position, text.size())).starts_with (what); }
    // Moves only on a full match, so callers can try alternatives one after another from the same
    // position.
    bool take (std::string_view what) noexcept
    {
        if (! startsWith (what))
            return false;

        advance (what.size());
        return true;
    }
    std::string_view slice (size_t from) const noexcept { return text.substr (from, position - from); }
    size_t where() const noexcept { return position; }

    void skipWhitespace() noexcept
    {
        while (isWhitespace (peek()))
            advance();
    }

    static bool isWhitespace (unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

private:
    std::string_view text;
    size_t position = 0;
};

// ASCII only. Neither this nor isNameChar accepts zero, so a name loop stops at the end of the
// text.
bool isNameStart (unsigned char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool isNameChar (unsigned char c) noexcept
{
    return isNameStart (c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string_view readName (Reader& in) noexcept
{
    const auto start = in.where();

    if (! isNameStart (in.peek()))
        return {};

    while (isNameChar (in.peek()))
        in.advance();

    return in.slice (start);
}

// What a character reference may name: any character but zero and the surrogates (the framework
// writes control characters of a text as references, so they come back).
bool isReferableCharacter (uint32_t c) noexcept
{
    return c >= 1 && c <= 0x10ffff && ! (c >= 0xd800 && c <= 0xdfff);
}

// After the "&": a named entity or a character reference, with its ";".
bool readReference (Reader& in) noexcept
{
    // The semicolon is part of each entry, so a name without it does not match.
    for (const auto* entity : { "amp;", "lt;", "gt;", "quot;", "apos;" })
        if (in.take (entity))
            return true;

    if (! in.take ("#"))
        return false;

    const auto hex = in.take ("x");
    uint32_t value = 0;
    auto digits = 0;

    // Stops at the first character that is no digit in the chosen base, without consuming it. For
    // "#x41;" the value goes 4, then 4 * 16 + 1 = 65.
    for (;; in.advance())
    {
        const auto c = in.peek();
        uint32_t digit = 0;

        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;

        // Eight digits reach past U+10FFFF in either base; stopping there keeps the value small.
        if (++digits > 8)
            return false;

        value = value * (hex ? 16u : 10u) + digit;
    }

    // Refuses a reference without digits, one without its semicolon, and a number that names no
    // allowed character, such as "&#0;".
    return digits > 0 && in.take (";") && isReferableCharacter (value);
}

// Text up to the next "<" (or the end of an attribute value at `quote`).
bool readCharacterData (Reader& in, unsigned char quote) noexcept
{
    for (;;)
    {
        const auto c = in.peek();

        // The end has to be tested before the control characters, since peek gives zero there too.
        // A real zero byte inside the text falls through to that test and is refused.
        if (in.atEnd() || c == '<' || (quote != 0 && c == quote))
            return true;

        if (c == '&')
        {
            in.advance();

            if (! readReference (in))
                return false;

            continue;
        }

        // Control characters other than tab, line feed and carriage return are no XML characters;
        // ">" is fine in text, and bytes from 0x80 on belong to UTF-8 checked before.
        if (c < 0x20 && ! Reader::isWhitespace (c))
            return false;

        in.advance();
    }
}

// After the "<" and the name: attributes up to ">" or "/>".
bool readAttributes (Reader& in, bool& selfClosing) noexcept
{
    // Bounds the fixed array and the repeated-name search, which compares each new name with all
    // earlier ones; a 65th attribute is refused.
    constexpr size_t maxAttributes = 64;
    std::array<std::string_view, maxAttributes> seen {};
    size_t count = 0;

    for (;;)
    {
        // Noted before the whitespace is skipped, but demanded only if an attribute follows:
        // "<a/>" passes, while a second attribute directly after a closing quote does not.
        const auto hadSpace = Reader::isWhitespace (in.peek());
        in.skipWhitespace();

        if (in.take (">"))
            return true;

        if (in.take ("/>"))
        {
            selfClosing = true;
            return true;
        }

        const auto name = readName (in);

        if (! hadSpace || name.empty() || count == maxAttributes)
            return false;

        for (size_t i = 0; i < count; ++i)
            if (seen[i] == name)
                return false; // a repeated attribute: which value counts would be a guess

        seen[count++] = name;

        in.skipWhitespace();

        if (! in.take ("="))
            return false;

        in.skipWhitespace();
        const auto quote = in.peek();

        if (quote != '"' && quote != '\'')
            return false;

        in.advance();

        // Character data also ends at "<" or at the end of the text, so the quote itself must be
        // confirmed here.
        if (! readCharacterData (in, quote) || in.peek() != quote)
            return false;

        in.advance();
    }
}

// The declaration's contents are not parsed, only limited to printable ASCII and whitespace
// without angle brackets. The whitespace demanded after the name rejects targets that merely begin
// with "xml".
bool readDeclaration (Reader& in) noexcept
{
    if (! in.take ("<?xml") || ! Reader::isWhitespace (in.peek()))
        return false;

    for (; ! in.atEnd(); in.advance())
    {
        if (in.take ("?>"))
            return true;

        const auto c = in.peek();

        if (c == '<' || c == '>' || c == '?' || (c < 0x20 && ! Reader::isWhitespace (c)) || c >= 0x80)
            return false;
    }

    return false;
}

} // namespace

bool isWellFormedUtf8 (std::string_view text)
{
    // Past the end this gives 0x100, which is above every upper limit below, so a sequence cut
    // short fails without a length check of its own.
    const auto byteAt = [&] (size_t k) { return k < text.size() ? (unsigned) (unsigned char) text[k] : 0x100u; };

    for (size_t i = 0; i < text.size();)
    {
        const auto lead = byteAt (i);

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        auto length = 0;
        // The second byte's range narrows for four lead bytes: E0 and F0 exclude overlong forms,
        // ED the surrogates, F4 anything above U+10FFFF. For E2 82 AC the length is 3, both later
        // bytes lie in 80 to BF, and i moves on by 3.
        auto secondLow = 0x80u, secondHigh = 0xbfu;

        if (lead >= 0xc2 && lead <= 0xdf)
            length = 2;
        else if (lead >= 0xe0 && lead <= 0xef)
            length = 3, secondLow = lead == 0xe0 ? 0xa0u : 0x80u, secondHigh = lead == 0xed ? 0x9fu : 0xbfu;
        else if (lead >= 0xf0 && lead <= 0xf4)
            length = 4, secondLow = lead == 0xf0 ? 0x90u : 0x80u, secondHigh = lead == 0xf4 ? 0x8fu : 0xbfu;
        else
            return false;

        if (byteAt (i + 1) < secondLow || byteAt (i + 1) > secondHigh)
            return false;

        for (auto k = 2; k < length; ++k)
            if (byteAt (i + (size_t) k) < 0x80 || byteAt (i + (size_t) k) > 0xbf)
                return false;

        i += (size_t) length;
    }

    return true;
}

// Accepts an optional declaration, one root element and whitespace around it. Comments, CDATA,
// document types and further processing instructions fail, because no name can start with "!" or
// "?".
bool isStateXml (std::string_view text, int maxDepth)
{
    Reader in (text);

    if (in.startsWith ("<?xml") && ! readDeclaration (in))
        return false;

    in.skipWhitespace();

    // The open elements' names, innermost last.
    constexpr int depthLimit = 256;
    std::array<std::string_view, depthLimit> open {};
    auto depth = 0;
    auto rootDone = false;

    // Each pass handles one tag and the text after it, so the next pass begins at "<" or at the
    // end, where it fails. For "<A><B/></A>" the depth goes 1, stays 1 and returns to 0, which
    // ends the loop.
    while (! rootDone)
    {
        if (! in.take ("<"))
            return false;

        if (in.take ("/"))
        {
            const auto name = readName (in);
            in.skipWhitespace();

            // Depth is tested first, so that a closing tag with nothing open never indexes before
            // the array.
            if (depth == 0 || name != open[(size_t) depth - 1] || ! in.take (">"))
                return false;

            rootDone = --depth == 0;
        }
        else
        {
            const auto name = readName (in);
            auto selfClosing = false;

            if (name.empty() || ! readAttributes (in, selfClosing))
                return false;

            if (selfClosing)
            {
                rootDone = depth == 0;
            }
            else
            {
                // Tested before the push: with a maxDepth of 32 the 32nd open element is stored
                // and the 33rd refused. The second limit protects the array when a caller passes
                // more than 256.
                if (depth >= maxDepth || depth >= depthLimit)
                    return false;

                open[(size_t) depth++] = name;
            }
        }

        // Skipped once the root is closed, as only whitespace may follow it.
        if (! rootDone && ! readCharacterData (in, 0))
            return false;
    }

    in.skipWhitespace();
    return in.atEnd();
}

std::unique_ptr<juce::XmlElement> parseStateText (std::string_view utf8, int maxDepth)
{
    // UTF-8 comes first because isStateXml lets bytes from 0x80 on through unexamined in text and
    // attribute values. Empty text fails here too, having no root element.
    if (! isWellFormedUtf8 (utf8) || ! isStateXml (utf8, maxDepth))
        return nullptr;

    return juce::parseXML (juce::String::fromUTF8 (utf8.data(), (int) utf8.size()));
}

} // namespace dravik::state
