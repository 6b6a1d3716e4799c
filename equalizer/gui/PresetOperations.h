#pragma once

// The main view's preset operations: loading the chosen preset, the active preset, the preset box's
// items, the autosave of the active user preset and the save on close, the capture and apply of a
// preset's state, and the dialogs that create, save as, import, export and delete. The same code in
// both deliverables; only the autosave and the import's write-back are the desktop program's.
// Message thread.

#include "gui/PresetComboBox.h"
#include "platform/MessageBoxRequest.h"
#include "presets/PresetLibrary.h"
#include "presets/PresetState.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace dravik
{
class DravikAudioProcessor;
}

namespace dravik::gui
{

// The text of an entry in the preset box and the tray's preset menu: its name, "（内置）" appended
// for a built-in.
juce::String presetItemText (const PresetEntry& entry);

// A name dialog: title, message, the confirming button (result 1, Return) and "取消" (0, Escape).
struct PresetNameRequest
{
    juce::String title, message, confirmText;
};

// A file chooser: open one existing file, or save one file with a warning before overwriting.
struct PresetFileRequest
{
    bool save = false;
    juce::String title;
    juce::File start; // empty: no start location
    juce::String pattern;
};

// How the operations ask the user. Each empty member is the framework's real window; tests put in
// their own.
struct PresetPrompts
{
    // A message box; without buttons it has the framework's one default button. `over` is the
    // component it belongs to, or null.
    std::function<void (const platform::MessageBoxRequest&, juce::Component* over, std::function<void (int)> onResult)> showMessageBox;
    // The answer gets the result and the text typed into the field "name".
    std::function<void (const PresetNameRequest&, std::function<void (int, juce::String)> onAnswer)> askName;
    // The answer gets the chosen file, or an empty one when the chooser was cancelled.
    std::function<void (const PresetFileRequest&, std::function<void (juce::File)> onChosen)> chooseFile;
};

// What the operations use of the view.
struct PresetViewLinks
{
    PresetStateTarget stateTarget;                     // output device, channel log, channel mode, lock
    std::function<bool()> isLocked;
    std::function<juce::String()> selectedOutputDevice; // "" in the plug-in
    std::function<bool()> isShuttingDown;
    juce::Component* dialogOwner = nullptr;             // the delete confirmation is shown over it
    // The program's own state (the processor's, with the active preset's name) on disk now, so a
    // run that is killed starts again where it was; the desktop program's shell. Empty: nothing
    // (a plug-in's host keeps its state).
    std::function<void()> storeProgramState;
};

class PresetOperations : private juce::Timer
{
public:
    using Clock = std::function<uint32_t()>; // milliseconds; empty: the framework's counter

    static constexpr int autosaveDelayMs = 600;

    PresetOperations (DravikAudioProcessor& processor, PresetComboBox& box, PresetViewLinks links, PresetPrompts prompts,
                      const juce::File& presetsFolder, Clock clock);
    ~PresetOperations() override;

    // The running equalizer's state, and putting one back.
    PresetState capturePresetState() const;
    void applyPresetState (const PresetState& state);

    // Loads the box's selected item, by its id.
    void loadPreset();
    void setActivePreset (const juce::String& name, bool isUser);
    void initialisePresetSelection();
    void refreshPresetBox (const juce::String& nameToSelect);
    std::vector<PresetComboBox::Entry> listPresetEntries() const;

    void scheduleAutosave();
    void autosaveActivePreset();
    // The view's destructor: the active user preset once more, in both deliverables, whatever the
    // shutting-down flag says, but only when it differs from what was loaded or saved last (the
    // other deliverable may have saved the same file meanwhile); failures are ignored.
    void saveOnClose();
    bool isAutosaveScheduled() const noexcept { return autosaveArmed; }

    void showNewPresetDialog();
    void finishNewPreset (int result, const juce::String& typedName);
    void showSaveAsDialog();
    void finishSaveAsPreset (int result, const juce::String& typedName);
    void importFromFile();
    void importChosenFile (const juce::File& file);
    void exportToFile();
    void exportChosenFile (const juce::File& file);
    void requestPresetDeletion (const juce::String& name);
    void showDeletePresetConfirmation (const juce::String& name, std::function<void (bool)> onAnswer);
    void deletePresetConfirmed (const juce::String& name);
    void showImportResult (const juce::String& title, const ImportedPreset& result, bool succeeded);
    // The box showImportResult shows: a success that left filter lines out has the warning icon
    // and the counts of what was read, loaded and left out, and why.
    static platform::MessageBoxRequest makeImportResultBox (const juce::String& title, const ImportedPreset& result, bool succeeded);
    // "已导入：", or "部分导入：" when filter lines were left out.
    static juce::String importedTitle (const ImportedPreset& result);
    // Why an import without errors is still refused (no filter line at all, or none that loads);
    // "" when it may go ahead.
    static juce::String importRefusal (const ImportedPreset& result);

    // A share link's curve: applied to the edited side and kept as a new user preset under a free
    // name made from `title`, which becomes the active preset. The preset that was active keeps its
    // files as they were (changes still pending for it are saved into it first). The stored name in
    // `storedName`; on failure the settings are applied but no preset is active.
    juce::Result importAsNewPreset (const juce::String& title, const ImportedPreset& imported, juce::String& storedName);

    // Asks whether to delete a preset; set to showDeletePresetConfirmation. Empty: deleting does nothing.
    std::function<void (const juce::String&, std::function<void (bool)>)> confirmPresetDeletion;

    const juce::String& getActivePresetName() const noexcept { return activePresetName; }
    bool isActivePresetUser() const noexcept { return activePresetIsUser; }
    bool isUserPresetActive() const noexcept { return activePresetIsUser && activePresetName.isNotEmpty(); }
    const PresetLibrary& getLibrary() const noexcept { return presetLibrary; }

    // Raises suppressAutosave for its lifetime and then puts the old value back.
    class ScopedSuppress
    {
    public:
        explicit ScopedSuppress (PresetOperations& o) : owner (o), previous (o.suppressAutosave) { owner.suppressAutosave = true; }
        ~ScopedSuppress() { owner.suppressAutosave = previous; }

    private:
        PresetOperations& owner;
        const bool previous;
    };

private:
    void timerCallback() override;
    void stopAutosave();
    uint32_t now() const;
    bool isStandalone() const;
    int editedSide() const;
    void showBox (platform::MessageBoxRequest box, juce::Component* over = nullptr, std::function<void (int)> onResult = {});
    void chooseFile (const PresetFileRequest& request, std::function<void (const juce::File&)> onChosen);
    void tellStoredName (const juce::String& title, const juce::String& typedName, const juce::String& stored);
    void askName (const PresetNameRequest& request, void (PresetOperations::*finish) (int, const juce::String&));
    // The active preset's text and state as the equalizer shows them now, as the saves write them.
    juce::String describeActiveSettings (const EqPreset& snapshot, const PresetState& state) const;
    juce::String describeActiveSettings() const;

    DravikAudioProcessor& processor;
    PresetComboBox& presetBox;
    const PresetViewLinks links;
    const PresetPrompts prompts;
    const Clock clock;
    PresetLibrary presetLibrary;

    juce::String activePresetName;
    bool activePresetIsUser = false;
    bool suppressAutosave = false;
    bool autosaveFailureShown = false;
    bool presetBoxUpdating = false;
    bool autosaveArmed = false;
    uint32_t autosaveDue = 0;
    juce::String settingsAtLastLoadOrSave; // empty: unknown, so the close saves
    std::unique_ptr<juce::FileChooser> fileChooser; // the open chooser, kept until it answers

    JUCE_DECLARE_WEAK_REFERENCEABLE (PresetOperations)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetOperations)
};

} // namespace dravik::gui
