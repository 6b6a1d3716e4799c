#pragma once

// The one way the equalizer writes a whole text file (presets, state files, hand-over files, the
// shell's own files): UTF-8 without byte-order mark, every LF not already part of a
// CR LF written as CR LF, into a hidden temporary file beside the target that replaces the target
// only after every byte was written and flushed to the disk. A failed or short write leaves the
// target as it was and removes the temporary file.

#include <juce_core/juce_core.h>

#include <string>

namespace dravik
{

// The error names the file and what failed; callers turn it into their own user text.
juce::Result writeTextFileAtomically (const juce::File& target, const juce::String& text);

// The UTF-8 bytes as written: LF alone becomes CR LF; CR LF and lone CR pass unchanged.
std::string toCrLfUtf8 (const juce::String& text);

} // namespace dravik
