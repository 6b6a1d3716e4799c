#pragma once

// The preset inbox as the running program reads it: the hand-over files a second instance drops
// there, oldest name first, one at a time. What it hands on has left the inbox (or, when it could
// not be deleted, is never handed on again). It reads nothing outside the folder: an inbox that is
// itself a link (a symbolic link, or a junction on Windows) or that holds a link is refused whole.

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>
#include <set>

namespace dravik
{

struct InboxItem
{
    juce::String text;      // the link, as UTF-8 text; empty for a file that could not be read
    bool oversized = false; // larger than any usable link: its text was not read
};

class PresetInbox
{
public:
    // A hand-over file is a link of at most 20000 characters: anything larger is not read.
    static constexpr juce::int64 maxFileBytes = 256 * 1024;

    // How a taken file is removed; true when it is gone. Empty: the file system's delete.
    using Deleter = std::function<bool (const juce::File&)>;

    explicit PresetInbox (juce::File folderToWatch, Deleter deleterToUse = {})
        : folder (std::move (folderToWatch)), deleter (std::move (deleterToUse))
    {
    }

    // The next hand-over file: the first "*.url" by name (case ignored) whose name does not begin
    // with '.' (a writer's temporary file) and which was not handed on before. It is read, then
    // deleted. Nothing while the folder is missing, is a link or holds a link.
    std::optional<InboxItem> takeNext();

    const juce::File folder;

private:
    bool isRefused() const;

    const Deleter deleter;
    // Files that could not be deleted, by path, size and time: each is handed on once.
    std::set<juce::String> undeletable;
};

} // namespace dravik
