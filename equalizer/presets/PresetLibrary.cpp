/*
 * Keeps named presets as text files in one folder, each with an optional JSON state file beside
 * it. rescan fills entries with the built-ins followed by the sorted files; saving, creating and
 * deleting change the disk but not entries, so the list is out of date until rescan runs again. A
 * name that matches no listed entry is brought to its canonical stem before a file is looked up.
 * State files are read leniently: what cannot be used is logged and the defaults stand.
 */
#include "presets/PresetLibrary.h"

#include "presets/AppDataFolders.h"
#include "presets/AtomicTextFile.h"
#include "presets/EqTextReader.h"
#include "presets/EqTextRules.h"
#include "presets/EqTextWriter.h"

#include <algorithm>
#include <regex>

namespace dravik
{

using textrules::utf8;

juce::File PresetLibrary::getPresetsFolder()
{
    auto base = getRoamingApplicationDataFolder();

    // The temporary folder takes over when there is no roaming folder, so the path is never built
    // on an empty base.
    if (base == juce::File())
        base = juce::File::getSpecialLocation (juce::File::tempDirectory);

    return base.getChildFile ("Mornell").getChildFile ("Presets");
}

PresetLibrary::PresetLibrary (juce::File presetsFolder) : folder (std::move (presetsFolder))
{
    // Construction already touches the disk: old temporaries are deleted and the folder is listed.
    rescan();
}

bool PresetLibrary::isSaveTemporaryName (const juce::String& fileName)
{
    // "." + target name + "_temp" + the random number in hex + the target's extension, with a
    // counter after the number when that name was taken.
    static const std::regex pattern (R"(\..+_temp[0-9a-f]{1,8}(_?[0-9]+)?\.(txt|json))", std::regex::icase);
    // The whole name has to match: ".Rock_temp3fa.txt" is a temporary, "Rock_temp3fa.txt" is an
    // ordinary preset. sanitizePresetName strips leading dots, so a canonical stem never looks
    // like one.
    return std::regex_match (fileName.toStdString(), pattern);
}

void PresetLibrary::removeStaleTemporaries (juce::Time now) const
{
    if (! folder.isDirectory())
        return;

    // Another process (the plug-in beside the program) may be saving right now: only files left
    // long ago are gone for good.
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
        if (isSaveTemporaryName (file.getFileName()) && now - file.getLastModificationTime() > staleTemporaryAge)
            file.deleteFile();
}

void PresetLibrary::rescan()
{
    entries.clear();

    for (const auto& name : getBuiltInPresetNames())
        entries.push_back ({ name, {}, true });

    // Sorting starts behind this index, which keeps the built-ins at the top whatever the files
    // are called.
    const auto builtInCount = (std::ptrdiff_t) entries.size();

    removeStaleTemporaries (juce::Time::getCurrentTime());

    // Hidden ".txt" files are presets like any other, but a save's own temporary is not: a save
    // that was killed leaves it behind, and one in progress may be seen here too.
    if (folder.isDirectory())
        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
            if (file.getFileExtension().equalsIgnoreCase (presetFileExtension) && ! isSaveTemporaryName (file.getFileName()))
                entries.push_back ({ file.getFileNameWithoutExtension(), file, false });

    std::stable_sort (entries.begin() + builtInCount, entries.end(), comparePresetNames);
}

// --- Names -----------------------------------------------------------------------------------

bool PresetLibrary::isReservedDeviceName (const juce::String& stem)
{
    // Windows opens the device for these whatever follows the first dot, and ignores trailing blanks.
    static const juce::StringArray reserved = [] {
        juce::StringArray names { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" };

        for (const auto* prefix : { "COM", "LPT" })
        {
            for (int digit = 0; digit <= 9; ++digit)
                names.add (prefix + juce::String (digit));

            // Windows takes the superscript digits one to three as port numbers too, so these
            // names are reserved like COM1.
            for (const auto* superscript : { "\xc2\xb9", "\xc2\xb2", "\xc2\xb3" })
                names.add (prefix + utf8 (superscript));
        }

        return names;
    }();

    // "con.backup" is cut to "con" and matches, ignoring case; "console" does not.
    const auto base = stem.upToFirstOccurrenceOf (".", false, false).trimCharactersAtEnd (" ");
    return reserved.contains (base, true);
}

juce::String PresetLibrary::sanitizePresetName (const juce::String& name)
{
    // Works on code points, so the cut at 120 cannot split a character. " ..Rock/Pop " loses its
    // leading blanks and dots, then the trailing blank, and ends as "Rock_Pop".
    const auto text = textrules::toU32 (name);

    // Blanks and dots at the start are taken off together until neither is left, so the result is
    // already canonical and a second pass finds nothing to do. Tabs and line ends count as blanks
    // here: a pasted "abc\n" is "abc", not "abc_".
    std::u32string_view view (text);

    while (! view.empty() && (view.front() == U'.' || textrules::isWhiteSpace (view.front())))
        view.remove_prefix (1);

    // The trim follows the cut because cutting can leave a blank at the new end, which a second
    // pass would remove.
    const auto cutAndTrim = [] (std::u32string_view v) {
        return textrules::trim (v.substr (0, (size_t) maxPresetNameLength));
    };

    std::u32string result (cutAndTrim (view));

    if (result.empty())
        return utf8 (unnamedPresetName);

    for (auto& c : result)
        if (c < 32 || std::u32string_view (U"<>:/\\|?*\"").find (c) != std::u32string_view::npos)
            c = U'_';

    // "con.txt" becomes "_con.txt", whose base is no longer reserved. The underscore can make a
    // full-length stem 121 code points long, hence the second cut.
    if (isReservedDeviceName (textrules::fromU32 (result)))
        result = std::u32string (cutAndTrim (U"_" + result));

    return textrules::fromU32 (result);
}

juce::StringArray PresetLibrary::getBuiltInPresetNames()
{
    return { flatPresetName };
}

// Returns the error, so an empty string means success; on failure `text` is left as it was.
juce::String PresetLibrary::getBuiltInPresetText (const juce::String& name, juce::String& text)
{
    if (name != flatPresetName)
        return "not a built-in preset: " + name;

    EqPreset flat;
    fillDefaultBands (flat.bands);
    flat.volumeDb = 0.0f;
    flat.includesVolume = true;
    flat.channelVolumeDb = 0.0f;
    text = writeEqText (flat, false);
    return {};
}

// Compares character by character without regard to case, so "Rock 10" sorts before "Rock 2".
// Names that differ in case alone are equal in both directions, and the stable sort then keeps the
// order in which the folder listed them.
bool PresetLibrary::comparePresetNames (const PresetEntry& first, const PresetEntry& second)
{
    auto a = first.name.getCharPointer();
    auto b = second.name.getCharPointer();

    for (;;)
    {
        const auto ca = juce::CharacterFunctions::toUpperCase (a.getAndAdvance());
        const auto cb = juce::CharacterFunctions::toUpperCase (b.getAndAdvance());

        if (ca != cb)
            return ca < cb; // the end (0) sorts before any character: a prefix comes first

        if (ca == 0)
            return false;
    }
}

// --- Files -----------------------------------------------------------------------------------

namespace
{

// Gives the built-in's own spelling for use in messages, so "flat" is reported as "Flat"; empty
// when nothing matches.
juce::String builtInNameMatching (const juce::String& stem)
{
    for (const auto& builtIn : PresetLibrary::getBuiltInPresetNames())
        if (stem.equalsIgnoreCase (builtIn))
            return builtIn;

    return {};
}

juce::Result createFolder (const juce::File& folder)
{
    if (folder.isDirectory())
        return juce::Result::ok();

    return folder.createDirectory();
}

} // namespace

// The returned file may not exist, so callers have to test it. The listing matters on file systems
// that tell case apart: "rock" finds "Rock.TXT" there.
juce::File PresetLibrary::findFileOnDisk (const juce::String& stem) const
{
    const auto exact = folder.getChildFile (stem + presetFileExtension);

    if (exact.existsAsFile() || ! folder.isDirectory())
        return exact;

    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
        if (file.getFileExtension().equalsIgnoreCase (presetFileExtension) && file.getFileNameWithoutExtension().equalsIgnoreCase (stem))
            return file;

    return exact;
}

// A listed file is returned without checking that it is still there; deletePreset tests that
// itself, while a save writes the file anew.
juce::File PresetLibrary::findPresetFile (const juce::String& name) const
{
    for (const auto& entry : entries)
        if (! entry.builtIn && entry.name == name && entry.file != juce::File())
            return entry.file;

    return findFileOnDisk (sanitizePresetName (name));
}

juce::Result PresetLibrary::savePreset (const juce::String& name, const EqPreset& preset)
{
    const auto file = findPresetFile (name);

    // Checks the resolved file's stem, not the typed name: " flat" only turns into the built-in's
    // name once it is sanitized.
    if (const auto builtIn = builtInNameMatching (file.getFileNameWithoutExtension()); builtIn.isNotEmpty())
        return juce::Result::fail (utf8 ("内置预设不可覆盖：") + builtIn);

    if (const auto created = createFolder (folder); created.failed())
        return created;

    return exportEqTextFile (file, preset, true);
}

// Unlike savePreset this never replaces a preset: a text file with the same stem is an error.
juce::Result PresetLibrary::createPreset (const juce::String& name, const EqPreset& preset)
{
    const auto stem = sanitizePresetName (name);

    if (const auto builtIn = builtInNameMatching (stem); builtIn.isNotEmpty())
        return juce::Result::fail (utf8 ("已有同名预设，不能覆盖内置预设：") + builtIn);

    if (const auto created = createFolder (folder); created.failed())
        return created;

    // Case only does not make two presets: Windows keeps one file for both spellings.
    if (findFileOnDisk (stem).exists())
        return juce::Result::fail (utf8 ("已有同名预设：") + stem);

    // Reached when no text file has this stem, so a state file found beside it cannot belong to an
    // existing preset.
    const auto file = folder.getChildFile (stem + presetFileExtension);

    // A state file without its text belongs to a deleted preset; the new one starts without it.
    if (const auto orphan = getStateFileFor (file); orphan.exists() && ! orphan.deleteFile())
        return juce::Result::fail (utf8 ("无法删除：") + orphan.getFullPathName());

    return exportEqTextFile (file, preset, true);
}

juce::String PresetLibrary::findFreePresetName (const juce::String& name) const
{
    const auto stem = sanitizePresetName (name);

    // Number 1 stands for the plain stem, so the first suffix tried is " (2)". The answer reserves
    // nothing; createPreset checks again.
    for (int number = 1; number < 10000; ++number)
    {
        auto candidate = stem;

        if (number > 1)
        {
            const auto suffix = " (" + juce::String (number) + ")";
            // A stem of 120 code points is cut to 116 to make room for the four of " (2)".
            // Trimming before the suffix avoids two blanks in a row when the cut falls behind one.
            candidate = sanitizePresetName (stem.substring (0, maxPresetNameLength - suffix.length()).trimEnd() + suffix);
        }

        if (builtInNameMatching (candidate).isEmpty() && ! findFileOnDisk (candidate).exists())
            return candidate;
    }

    return {};
}

// Deletes the text file alone. The state file stays on disk until createPreset uses the stem again
// and removes it.
juce::Result PresetLibrary::deletePreset (const juce::String& name)
{
    for (const auto& builtIn : getBuiltInPresetNames())
        if (name == builtIn)
            return juce::Result::fail (utf8 ("内置预设不可删除：") + name);

    const auto file = findPresetFile (name);

    if (! file.existsAsFile())
        return juce::Result::fail (utf8 ("找不到用户预设：") + name);

    if (! file.deleteFile())
        return juce::Result::fail (utf8 ("无法删除：") + file.getFullPathName());

    return juce::Result::ok();
}

// Built-ins are tried first, so a file called "Flat.txt" is not reached through here. Other names
// must be in entries: a preset saved since the last rescan is reported as not found.
ImportedPreset PresetLibrary::loadLibraryPreset (const juce::String& name) const
{
    if (juce::String text; getBuiltInPresetText (name, text).isEmpty())
        return parseEqText (text);

    for (const auto& entry : entries)
        if (! entry.builtIn && entry.name == name && entry.file != juce::File() && entry.file.existsAsFile())
            return readEqTextFile (entry.file);

    ImportedPreset missing;
    missing.errors.add (utf8 ("找不到预设：") + name);
    return missing;
}

// Just the last extension is replaced: "a.b.txt" leads to "a.b.kelvra.json".
juce::File PresetLibrary::getStateFileFor (const juce::File& presetTextFile)
{
    return presetTextFile.getSiblingFile (presetTextFile.getFileNameWithoutExtension() + stateFileSuffix);
}

// Never fails for the caller. A missing file gives the defaults without a log line, since a preset
// may have no state; the other failures are logged.
PresetState PresetLibrary::readPresetState (const juce::String& name) const
{
    const auto file = getStateFileFor (findPresetFile (name));

    if (! file.existsAsFile())
        return {};

    const auto where = utf8 ("预设状态文件 ") + file.getFullPathName() + utf8 ("：");

    // The size is tested before loading, so a huge file is not read into memory first.
    if (file.getSize() > maxPresetStateFileBytes)
    {
        log (where + utf8 ("文件过大，取默认值"));
        return {};
    }

    juce::MemoryBlock bytes;

    if (! file.loadFileAsData (bytes))
    {
        log (where + utf8 ("无法读取，取默认值"));
        return {};
    }

    // Checked on the raw bytes, because the conversion to text further down takes them for UTF-8.
    if (! textrules::isWellFormedUtf8 ({ static_cast<const char*> (bytes.getData()), bytes.getSize() }))
    {
        log (where + utf8 ("不是有效的 UTF-8，取默认值"));
        return {};
    }

    juce::StringArray problems;
    auto state = parsePresetStateJson (bytes.toString(), &problems);

    for (const auto& problem : problems)
        log (where + problem);

    return state;
}

juce::Result PresetLibrary::writePresetState (const juce::String& name, const PresetState& state) const
{
    // Resolved the same way as in savePreset, so the state lands beside the text file that this
    // name addresses.
    const auto file = getStateFileFor (findPresetFile (name));

    if (writeTextFileAtomically (file, writePresetStateJson (state)).failed())
        return juce::Result::fail (utf8 ("无法保存预设状态：") + file.getFullPathName());

    return juce::Result::ok();
}

void PresetLibrary::log (const juce::String& text) const
{
    if (logMessage)
        logMessage (text);
    else
        juce::Logger::writeToLog (text);
}

} // namespace dravik
