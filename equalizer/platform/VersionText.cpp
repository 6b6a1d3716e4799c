/*
 * Reduces a version file's bytes to a plain version string and compares two such strings number by
 * number. Reading is lenient: unexpected characters are dropped and only a missing dot is an
 * error. isNewerVersion sends both sides through parseVersion, so the order is numeric and not
 * alphabetical. Nothing is kept between calls.
 */
#include "VersionText.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>

namespace dravik::platform
{

const char* const noVersionAnswerError = "没能从官网取到版本信息（网络不通，或官网暂时没有版本清单）";
const char* const badVersionFileError = "官网的版本清单格式不对（应为一行的版本号）";

namespace
{
bool isLineBreak (char c) { return c == '\n' || c == '\r'; }
bool isVersionCharacter (char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'v' || c == 'V'; }
} // namespace

VersionAnswer readVersionFile (const char* bytes, std::size_t size)
{
    const std::string_view text (bytes, size);
    // A blank or empty body finds nothing; clamping to `size` then gives an empty line, which ends
    // as the format error.
    const auto start = std::min (text.find_first_not_of (" \t\r\n\v\f"), size);
    const auto* line = bytes + start;
    const auto* lineEnd = std::find_if (line, bytes + size, isLineBreak);

    VersionAnswer answer;
    // "v1.2 beta" becomes "v1.2", and "Version: 1.2" becomes "V1.2".
    std::copy_if (line, lineEnd, std::back_inserter (answer.version), isVersionCharacter);
    if (answer.version.find ('.') == std::string::npos)
        answer.error = badVersionFileError;
    return answer;
}

std::vector<int> parseVersion (const juce::String& text)
{
    auto lower = text.trim().toLowerCase();
    if (lower.startsWithChar ('v'))
        lower = lower.substring (1);

    std::vector<int> numbers;
    if (lower.isEmpty())
        return numbers;

    std::int64_t value = 0;
    for (auto p = lower.getCharPointer();; ++p)
    {
        const auto c = *p;
        // The terminator closes a piece just as a dot does, so "1." gives 1, 0.
        if (c == 0 || c == '.')
        {
            numbers.push_back (static_cast<int> (value));
            value = 0;
            if (c == 0)
                break;
        }
        else if (c >= '0' && c <= '9')
        {
            // Clamping after each digit keeps the next multiplication well inside 64 bits. Other
            // characters are skipped without ending the piece: "10b2" reads as 102.
            value = std::min<std::int64_t> (value * 10 + (c - '0'), INT_MAX);
        }
    }
    return numbers;
}

bool isNewerVersion (const std::string& a, const std::string& b)
{
    const auto pa = parseVersion (juce::String::fromUTF8 (a.c_str()));
    const auto pb = parseVersion (juce::String::fromUTF8 (b.c_str()));
    const auto n = std::max (pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i)
    {
        const auto x = i < pa.size() ? pa[i] : 0;
        const auto y = i < pb.size() ? pb[i] : 0;
        // The first difference decides: 1.0.10 against 1.0.9 compares 10 with 9 and is newer.
        if (x != y)
            return x > y;
    }
    return false;
}

} // namespace dravik::platform
