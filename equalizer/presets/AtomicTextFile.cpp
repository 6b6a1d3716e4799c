/*
 * Converts the text to its final bytes first, so that the expected size is known, then writes,
 * flushes, measures and swaps the file in, in that order. Each step returns its failure before the
 * next can run.
 */
#include "presets/AtomicTextFile.h"

#include <algorithm>

namespace dravik
{

std::string toCrLfUtf8 (const juce::String& text)
{
    const auto* utf8 = text.toRawUTF8();
    std::string bytes;
    bytes.reserve (text.getNumBytesAsUTF8() + 64);

    for (const auto* p = utf8; *p != 0; ++p)
    {
        // The first test keeps p[-1] inside the text. Going byte by byte is fine in UTF-8, where
        // no longer character contains these two values: "a\nb" grows from 3 bytes to 4, "a\r\nb"
        // stays.
        if (*p == '\n' && (p == utf8 || p[-1] != '\r'))
            bytes.push_back ('\r');

        bytes.push_back (*p);
    }

    return bytes;
}

juce::Result writeTextFileAtomically (const juce::File& target, const juce::String& text)
{
    const auto bytes = toCrLfUtf8 (text);
    const auto path = target.getFullPathName();
    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);

    {
        // No stream buffer: the framework's buffered stream drops the result of its last flush, so
        // a short write at the end would pass unnoticed. Each chunk is one checked write.
        juce::FileOutputStream out (temporary.getFile(), 0);

        if (! out.openedOk())
            return juce::Result::fail ("cannot create a temporary file for " + path + ": " + out.getStatus().getErrorMessage());

        constexpr size_t chunk = 16384;

        for (size_t offset = 0; offset < bytes.size(); offset += chunk)
            if (! out.write (bytes.data() + offset, std::min (chunk, bytes.size() - offset)))
                return juce::Result::fail ("cannot write " + path + ": " + out.getStatus().getErrorMessage());

        out.flush();

        // flush returns nothing, so its failure shows only in the stream's status.
        if (out.getStatus().failed())
            return juce::Result::fail ("cannot flush " + path + ": " + out.getStatus().getErrorMessage());
    }

    // The stream was closed at the end of the block above, so the size is final and the file can
    // be moved.
    if (temporary.getFile().getSize() != (juce::int64) bytes.size())
        return juce::Result::fail ("cannot write " + path + ": the temporary file is incomplete");

    if (! temporary.overwriteTargetFileWithTemporary())
        return juce::Result::fail ("cannot replace " + path);

    return juce::Result::ok();
}

} // namespace dravik
