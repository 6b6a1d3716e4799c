#pragma once

// The vendor's version file and version comparison. Only the framework's core: the fuzz target
// builds this file alone.

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace dravik::platform
{

// The two ways a check fails, as the user reads them (UTF-8).
extern const char* const noVersionAnswerError;
extern const char* const badVersionFileError;

// What a version file says: the filtered first line and, when it is not usable, why.
struct VersionAnswer
{
    std::string version; // only the characters "0123456789.vV"
    std::string error;   // empty exactly when the answer is usable
};

// The body of a version file as received: the first non-blank line, trimmed, keeping only the
// characters "0123456789.vV"; without a "." it is the format error. Bytes, never decoded: only
// ASCII can survive the filter, so malformed UTF-8 changes nothing.
VersionAnswer readVersionFile (const char* bytes, std::size_t size);

// "v1.0.10" -> 1, 0, 10: one leading "v" dropped, every "." splits (empty pieces count, an empty
// text has none), each piece's decimal digits read, 0 without digits, 2147483647 when too large.
std::vector<int> parseVersion (const juce::String& text);

// True when a is newer than b; missing trailing numbers count as 0, so 1.0.9.0 is not newer than 1.0.9.
bool isNewerVersion (const std::string& a, const std::string& b);

} // namespace dravik::platform
