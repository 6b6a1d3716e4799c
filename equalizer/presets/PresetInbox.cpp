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

juce::String fingerprintOf (const juce::File& file)
{
    return file.getFullPathName() + "|" + juce::String (file.getSize()) + "|"
         + juce::String (file.getLastModificationTime().toMilliseconds());
}
} // namespace

bool PresetInbox::isRefused() const
{
    if (isLink (folder) || ! folder.isDirectory())
        return true;

    // A link inside could lead anywhere: while one is there, nothing in the folder is touched.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        if (isLink (entry.getFile()))
            return true;

    return false;
}

std::optional<InboxItem> PresetInbox::takeNext()
{
    if (isRefused())
        return std::nullopt;

    std::vector<juce::File> candidates;

    // Regular files only: a pipe or a device of that name would block the reader or never end.
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
        if (isHandOverName (file.getFileName()) && typeOf (file) == std::filesystem::file_type::regular
            && undeletable.count (fingerprintOf (file)) == 0)
            candidates.push_back (file);

    if (candidates.empty())
        return std::nullopt;

    const auto first = std::min_element (candidates.begin(), candidates.end(), [] (const juce::File& a, const juce::File& b)
    {
        return a.getFullPathName().compareIgnoreCase (b.getFullPathName()) < 0;
    });

    const auto file = *first;
    const auto fingerprint = fingerprintOf (file);
    InboxItem item;

    if (file.getSize() > maxFileBytes)
        item.oversized = true;
    else if (juce::MemoryBlock bytes; file.loadFileAsData (bytes))
        item.text = textrules::decodeTextBytes (bytes.getData(), bytes.getSize()); // malformed UTF-8 included

    const auto deleted = deleter ? deleter (file) : file.deleteFile();

    if (! deleted || file.exists())
        undeletable.insert (fingerprint);

    return item;
}

} // namespace dravik
