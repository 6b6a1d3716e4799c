#pragma once

// The presets on disk: per user preset an EQ text file "<stem>.txt" and its state file
// "<stem>.kelvra.json" in one folder, plus the built-in "Flat" that exists only in memory. The
// library lists, loads, saves, creates and deletes; it applies and shows nothing. Message thread.

#include "params/EqTypes.h"
#include "presets/PresetState.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace dravik
{

struct PresetEntry
{
    juce::String name; // a built-in's name, or the listed file's name without its extension
    juce::File file;   // empty for a built-in
    bool builtIn = false;
};

class PresetLibrary
{
public:
    static inline const char* const flatPresetName = "Flat";
    static inline const char* const defaultUserPresetName = "默认";  // UTF-8
    static inline const char* const unnamedPresetName = "未命名";    // UTF-8
    static constexpr int maxPresetNameLength = 120;                  // code points
    static inline const char* const presetFileExtension = ".txt";
    static inline const char* const stateFileSuffix = ".kelvra.json";

    // "Presets" in "Mornell" in the roaming application-data folder; nothing is created.
    static juce::File getPresetsFolder();

    explicit PresetLibrary (juce::File presetsFolder);

    // Lists the ".txt" files (hidden ones too, but no save's temporary) behind the built-ins,
    // after removing stale temporaries.
    void rescan();

    // The hidden temporary file a save writes before it replaces its target.
    static bool isSaveTemporaryName (const juce::String& fileName);
    // Temporaries older than this were left by a save that never finished.
    static inline const juce::RelativeTime staleTemporaryAge = juce::RelativeTime::minutes (10);
    void removeStaleTemporaries (juce::Time now) const;

    // One canonical file stem per name: applying it again changes nothing. Blanks and leading dots
    // go, characters no file name may hold become "_", a reserved device name (CON, NUL, COM1, ...
    // also before an extension) gets a leading "_", at most 120 code points, "未命名" when empty.
    static juce::String sanitizePresetName (const juce::String& name);
    static bool isReservedDeviceName (const juce::String& stem);

    static juce::StringArray getBuiltInPresetNames();
    static juce::String getBuiltInPresetText (const juce::String& name, juce::String& text);
    static bool comparePresetNames (const PresetEntry& first, const PresetEntry& second);

    juce::Result savePreset (const juce::String& name, const EqPreset& preset);
    // A new preset never takes over the state file a deleted preset of that stem left behind.
    juce::Result createPreset (const juce::String& name, const EqPreset& preset);
    juce::Result deletePreset (const juce::String& name);
    // The stem a new preset wanted under `name` can take without replacing anything: the canonical
    // stem, else that stem followed by " (2)", " (3)", ... (cut to fit the length limit); never a
    // built-in's name nor a file that is there, whatever the case. "" when none is free.
    juce::String findFreePresetName (const juce::String& name) const;
    ImportedPreset loadLibraryPreset (const juce::String& name) const;

    static juce::File getStateFileFor (const juce::File& presetTextFile);
    PresetState readPresetState (const juce::String& name) const;
    juce::Result writePresetState (const juce::String& name, const PresetState& state) const;

    // The ".txt" file a name addresses: a listed user preset of exactly that name keeps its own file
    // (even when its stem is not canonical), else the folder's file whose stem is the canonical stem,
    // matched ignoring case as Windows' file system does, else the canonical stem's new file.
    juce::File findPresetFile (const juce::String& name) const;

    const juce::File folder;
    std::vector<PresetEntry> entries;

    // Why a state file read as defaults, for the channel log; the framework's logger when empty.
    std::function<void (const juce::String&)> logMessage;

private:
    juce::File findFileOnDisk (const juce::String& stem) const;
    void log (const juce::String& text) const;
};

} // namespace dravik
