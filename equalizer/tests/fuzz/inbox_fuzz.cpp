// libFuzzer target: an inbox of hostile hand-over files. The input makes up to eight files (names
// and contents split at zero bytes; '/' in a name becomes '_'); the reader then takes files until
// none is left. It must end, take each hand-over file at most once, leave every other file
// (writers' temporary files, other names) in place, and its texts go through the link parser and
// the EQ text reader.

#include "presets/EqTextReader.h"
#include "presets/EqTextRules.h"
#include "presets/PresetInbox.h"
#include "presets/ShareLink.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <unistd.h>
#include <vector>

using namespace dravik;

namespace
{
const juce::File& scratch()
{
    static const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                         .getChildFile ("inbox-fuzz-" + juce::String ((int) ::getpid()));
    return folder;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    std::vector<std::string> parts (1);

    for (size_t i = 0; i < size && parts.size() <= 16; ++i)
    {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += (char) data[i];
    }

    const auto inbox = scratch().getChildFile ("inbox");
    scratch().deleteRecursively();
    inbox.createDirectory();

    std::set<juce::String> handOver, others;

    for (size_t i = 0; i + 1 < parts.size(); i += 2)
    {
        // File names come as the file system gives them: well-formed text.
        if (! textrules::isWellFormedUtf8 (parts[i]))
            continue;

        auto name = juce::String::fromUTF8 (parts[i].data(), (int) parts[i].size()).replaceCharacter ('/', '_').substring (0, 120);

        if (name.isEmpty() || name == "." || name == "..")
            continue;

        const auto file = inbox.getChildFile (name);
        // The framework deletes a file it is asked to fill with nothing: an empty one is created.
        const auto& content = parts[i + 1];
        if (! (content.empty() ? file.deleteFile() && file.create().wasOk() : file.replaceWithData (content.data(), content.size())))
            continue;

        const auto fileName = file.getFileName();
        (! fileName.startsWithChar ('.') && fileName.endsWithIgnoreCase (".url") ? handOver : others).insert (fileName);
    }

    PresetInbox reader (inbox);
    size_t taken = 0;

    for (int calls = 0;; ++calls)
    {
        const auto item = reader.takeNext();

        if (! item)
        {
            if (! reader.mayHaveMore())
                break;
            if (calls > 1000)
                std::abort(); // it must end
            continue;
        }

        if (++taken > handOver.size())
            std::abort();

        const auto link = parsePresetLink (item->text);
        if (link.error == PresetLink::usable)
            (void) parseEqText (link.content);
    }

    if (taken != handOver.size())
        std::abort();

    for (const auto& name : others)
        if (! inbox.getChildFile (name).existsAsFile())
            std::abort();

    return 0;
}
