#pragma once

// The preset inbox as the running program reads it: the hand-over files a second instance drops
// there, oldest name first, one at a time. What it hands on has left the inbox (or, when it could
// not be deleted, is never handed on again). It reads nothing outside the folder: an inbox that is
// itself a link (a symbolic link, or a junction on Windows) or that holds a link is refused whole.

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>
#include <set>
#include <vector>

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
    // Folder entries looked at per take: a folder of many other files costs little per tick.
    static constexpr int entriesPerTake = 256;
    // A writer's temporary file older than this was left by a second start that never finished.
    static inline const juce::RelativeTime staleTemporaryAge = juce::RelativeTime::minutes (10);

    // How a taken file is removed; true when it is gone. Empty: the file system's delete.
    using Deleter = std::function<bool (const juce::File&)>;

    explicit PresetInbox (juce::File folderToWatch, Deleter deleterToUse = {})
        : folder (std::move (folderToWatch)), deleter (std::move (deleterToUse))
    {
    }

    // The next hand-over file: the first "*.url" by name (case ignored) whose name does not begin
    // with '.' (a writer's temporary file) and which was not handed on before. It is read, then
    // deleted. Nothing while the folder is missing, is a link or holds a link.
    // The folder is read a bounded number of entries per call: a pass over a large folder takes
    // several calls, and the files it found are then handed on in order, one per call. Stale
    // temporaries of writers are removed on the way.
    std::optional<InboxItem> takeNext();

    // A pass over the folder is under way or found files not handed on yet: another take may give one.
    bool mayHaveMore() const noexcept { return scan.has_value() || ! pending.empty(); }

    const juce::File folder;

    // One line each time the inbox starts being refused (it is a link, or holds one). May be empty.
    std::function<void (const juce::String&)> log;
    // The clock for the age of temporaries; empty: the system's.
    std::function<juce::Time()> clock;

private:
    // Reads up to entriesPerTake entries of the current pass; true when the pass has ended.
    bool continueScan();
    void refuse (const juce::String& why);

    const Deleter deleter;
    // Files that could not be deleted, by path, size and time: each is handed on once.
    std::set<juce::String> undeletable;

    std::optional<juce::RangedDirectoryIterator> scan;
    std::vector<juce::File> found;   // hand-over files of the pass under way
    bool scanSawLink = false;
    std::vector<juce::File> pending; // of the last whole pass, in name order
    bool refused = false;
};

} // namespace dravik
