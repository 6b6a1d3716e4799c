/*
 * Hands on link files from a watched folder one at a time, with a bounded amount of work per call.
 * takeNext lets continueScan gather names in found, over several calls if needed; a finished pass
 * that met no link is moved to pending, sorted and served from the back. No new pass starts until
 * pending is used up. A refusal drops scan, found and pending together, so the following call
 * begins with the folder again.
 */
#include "presets/PresetInbox.h"

#include "presets/EqTextRules.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace dravik
{

namespace
{
bool isHandOverName (const juce::String& name)
{
    return ! name.startsWithChar ('.') && name.endsWithIgnoreCase (".url");
}

// What a second start writes before it moves the file into place.
bool isWriterTemporaryName (const juce::String& name)
{
    return name.startsWithChar ('.') && name.endsWithIgnoreCase (".url") && name.contains ("_temp");
}

// An entry that cannot be examined gives none, which the callers treat as neither a link nor a
// regular file, so it is skipped.
std::filesystem::file_type typeOf (const juce::File& file)
{
#if JUCE_WINDOWS
    const std::filesystem::path path (file.getFullPathName().toWideCharPointer());
#else
    const std::filesystem::path path (file.getFullPathName().toStdString());
#endif
    std::error_code error;
    const auto status = std::filesystem::symlink_status (path, error); // the entry itself, not where it leads
    return error ? std::filesystem::file_type::none : status.type();
}

bool isLink (const juce::File& file)
{
    // The framework also knows Windows' junctions.
    return file.isSymbolicLink() || typeOf (file) == std::filesystem::file_type::symlink;
}

// A file put there again under the same name with another size or time has a new fingerprint and
// is taken again.
juce::String fingerprintOf (const juce::File& file)
{
    return file.getFullPathName() + "|" + juce::String (file.getSize()) + "|"
         + juce::String (file.getLastModificationTime().toMilliseconds());
}
} // namespace

void PresetInbox::refuse (const juce::String& why)
{
    scan.reset();
    found.clear();
    pending.clear();

    // Logs on the change into the refused state, not on every call; takeNext clears the flag after
    // a pass without links.
    if (! refused && log)
        log ("preset inbox refused (" + why + "): " + folder.getFullPathName());

    refused = true;
}

bool PresetInbox::continueScan()
{
    if (! scan)
    {
        // Directories are listed as well, because a link may be one; the walk does not descend
        // into them.
        scan.emplace (folder, false, "*", juce::File::findFilesAndDirectories);
        found.clear();
        scanSawLink = false;
    }

    // A default-built iterator marks the end. With exactly 256 entries the first call returns
    // false and the second one ends the pass.
    const juce::RangedDirectoryIterator end;
    const auto now = clock ? clock() : juce::Time::getCurrentTime();

    for (int looked = 0; looked < entriesPerTake; ++looked)
    {
        if (*scan == end)
        {
            scan.reset();
            return true;
        }

        const auto file = (*scan)->getFile();
        // Advanced before the checks, so a skipped entry cannot be met twice.
        ++*scan;

        // A link inside could lead anywhere: while one is there, nothing in the folder is touched.
        if (isLink (file))
        {
            scanSawLink = true;
            continue;
        }

        if (typeOf (file) != std::filesystem::file_type::regular)
            continue;

        const auto name = file.getFileName();

        if (isHandOverName (name))
            found.push_back (file);
        else if (isWriterTemporaryName (name) && file.getLastModificationTime() < now - staleTemporaryAge)
            file.deleteFile();
    }

    return false;
}

// Nothing is also the answer while a pass is unfinished; mayHaveMore tells that case from an empty
// inbox.
std::optional<InboxItem> PresetInbox::takeNext()
{
    if (isLink (folder))
    {
        refuse ("the folder is a link");
        return std::nullopt;
    }

    if (! folder.isDirectory())
    {
        scan.reset();
        pending.clear();
        return std::nullopt;
    }

    if (pending.empty())
    {
        if (! continueScan())
            return std::nullopt;

        if (scanSawLink)
        {
            refuse ("it holds a link");
            return std::nullopt;
        }

        refused = false;
        pending = std::move (found);
        found.clear();
        std::sort (pending.begin(), pending.end(), [] (const juce::File& a, const juce::File& b)
        {
            return a.getFullPathName().compareIgnoreCase (b.getFullPathName()) > 0; // taken from the back
        });
    }

    // Each candidate is looked at again: it may have gone, or been replaced, since the pass.
    for (int looked = 0; looked < entriesPerTake && ! pending.empty(); ++looked)
    {
        const auto file = pending.back();
        pending.pop_back();

        if (isLink (file) || typeOf (file) != std::filesystem::file_type::regular)
            continue;

        // Taken before the delete, while the file still has its size and time.
        const auto fingerprint = fingerprintOf (file);

        if (undeletable.count (fingerprint) != 0)
            continue;

        InboxItem item;

        if (file.getSize() > maxFileBytes)
            item.oversized = true;
        else if (juce::MemoryBlock bytes; file.loadFileAsData (bytes))
            item.text = textrules::decodeTextBytes (bytes.getData(), bytes.getSize()); // malformed UTF-8 included

        const auto deleted = deleter ? deleter (file) : file.deleteFile();

        // The deleter's answer is not enough: a file that is still there would be found by the
        // next pass and handed on twice.
        if (! deleted || file.exists())
            undeletable.insert (fingerprint);

        return item;
    }

    return std::nullopt;
}

} // namespace dravik
