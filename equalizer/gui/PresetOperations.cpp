/*
 * Keeps the preset box, the preset library and the running equalizer in step. A choice in the box
 * leads to loadPreset, which applies the stored preset and makes it the active one; later changes
 * arm a timer through scheduleAutosave, and autosaveActivePreset writes them back under the active
 * name. saveOnClose catches what is still unsaved at the end. Item ids in the box are library
 * positions plus one, so refreshPresetBox must refill it whenever the entries change. The
 * callbacks set in the constructor live as long as this object and are taken off the box in the
 * destructor.
 */
#include "gui/PresetOperations.h"

#include "params/Utf8Literal.h"
#include "presets/EqTextReader.h"
#include "presets/EqTextWriter.h"
#include "presets/PresetApply.h"
#include "processor/PluginProcessor.h"

namespace dravik::gui
{

namespace
{
const char* const builtInMark = "（内置）";
} // namespace

juce::String presetItemText (const PresetEntry& entry)
{
    // The mark is for display only: lookups and files go by entry.name without it.
    return entry.builtIn ? entry.name + utf8 (builtInMark) : entry.name;
}

PresetOperations::PresetOperations (DravikAudioProcessor& processorToUse, PresetComboBox& box, PresetViewLinks linksToUse,
                                    PresetPrompts promptsToUse, const juce::File& presetsFolder, Clock clockToUse)
    : processor (processorToUse),
      presetBox (box),
      links (std::move (linksToUse)),
      prompts (std::move (promptsToUse)),
      clock (std::move (clockToUse)),
      presetLibrary (presetsFolder != juce::File() ? presetsFolder : PresetLibrary::getPresetsFolder())
{
    presetLibrary.logMessage = links.stateTarget.log;

    confirmPresetDeletion = [this] (const juce::String& name, std::function<void (bool)> onAnswer)
    {
        showDeletePresetConfirmation (name, std::move (onAnswer));
    };

    presetBox.onChange = [this] { loadPreset(); };
    presetBox.getEntries = [this] { return listPresetEntries(); };
    presetBox.onDeleteRequested = [this] (const juce::String& name) { requestPresetDeletion (name); };
}

// The box is only referenced here and may live on, so its callbacks, which capture this object,
// must go. A pending autosave is dropped, not written.
PresetOperations::~PresetOperations()
{
    stopAutosave();
    presetBox.onChange = nullptr;
    presetBox.getEntries = nullptr;
    presetBox.onDeleteRequested = nullptr;
}

uint32_t PresetOperations::now() const { return clock ? clock() : juce::Time::getMillisecondCounter(); }

bool PresetOperations::isStandalone() const { return processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone; }

int PresetOperations::editedSide() const { return processor.getEditedChannel(); }

// --- state of the running equalizer ------------------------------------------------------------

PresetState PresetOperations::capturePresetState() const
{
    const auto device = links.selectedOutputDevice ? links.selectedOutputDevice() : juce::String();
    return dravik::capturePresetState (processor, device, links.isLocked && links.isLocked());
}

void PresetOperations::applyPresetState (const PresetState& state) { dravik::applyPresetState (processor, state, links.stateTarget); }

// --- loading and the active preset --------------------------------------------------------------

void PresetOperations::loadPreset()
{
    // Set while the box is being refilled, when its selected id may not yet match the entries.
    if (presetBoxUpdating)
        return;

    // The item's id, never its text: a built-in's text carries its mark.
    const auto position = presetBox.getSelectedId() - 1;

    // With nothing selected the id is 0 and the position -1.
    if (position < 0 || position >= (int) presetLibrary.entries.size())
        return;

    // A copy, so it stays valid whatever the calls below do to the library's list.
    const auto entry = presetLibrary.entries[(size_t) position];

    // Changes of the last moments belong to the preset being left.
    if (autosaveArmed && activePresetName.isNotEmpty() && activePresetName != entry.name)
    {
        stopAutosave();
        autosaveActivePreset();
    }

    const auto result = presetLibrary.loadLibraryPreset (entry.name);

    if (! result.errors.isEmpty())
    {
        // Nothing has been applied yet, so the equalizer and the active preset stay as they were.
        showImportResult (utf8 ("载入预设失败：") + entry.name, result, false);
        return;
    }

    {
        const ScopedSuppress suppress (*this);
        // Read before the preset is applied, because it decides the side: a txSide of 1 loads into
        // side 2, any other value into side 1.
        const auto state = presetLibrary.readPresetState (entry.name);
        applyPreset (processor, state.txSide == 1 ? 2 : 1, static_cast<const EqPreset&> (result));
        applyPresetState (state);
    }

    setActivePreset (entry.name, ! entry.builtIn);
    // Must follow setActivePreset, which clears this text.
    settingsAtLastLoadOrSave = describeActiveSettings();
}

void PresetOperations::setActivePreset (const juce::String& name, bool isUser)
{
    // A timer left armed would save the current settings under the name set next.
    stopAutosave();
    activePresetName = name;
    activePresetIsUser = isUser;
    settingsAtLastLoadOrSave = {};

    // The choice is stored when it changes, not only at an orderly quit.
    if (name.isNotEmpty() && name != processor.getActivePreset())
    {
        processor.setActivePreset (name);

        if (links.storeProgramState)
            links.storeProgramState();
    }

    // Lets the next failed autosave show its box again.
    autosaveFailureShown = false;
}

juce::String PresetOperations::describeActiveSettings (const EqPreset& snapshot, const PresetState& state) const
{
    // Serves as a fingerprint: a difference in either the filters or the stored state makes the
    // texts unequal.
    return writeEqText (snapshot, true) + "\n" + writePresetStateJson (state);
}

juce::String PresetOperations::describeActiveSettings() const
{
    return describeActiveSettings (snapshotPreset (processor, editedSide()), capturePresetState());
}

void PresetOperations::initialisePresetSelection()
{
    presetLibrary.rescan();

    const auto hasEntry = [this] (const juce::String& name)
    {
        for (const auto& entry : presetLibrary.entries)
            if (entry.name == name)
                return true;
        return false;
    };

    auto name = processor.getActivePreset();

    // A remembered preset that is gone falls back to the default one, which is created from the
    // current settings if it is missing too. Should that fail, nothing is selected or loaded.
    if (name.isEmpty() || ! hasEntry (name))
    {
        name = utf8 (PresetLibrary::defaultUserPresetName);

        if (! hasEntry (name))
            if (presetLibrary.createPreset (name, snapshotPreset (processor, editedSide())).wasOk())
                presetLibrary.writePresetState (name, capturePresetState());

        presetLibrary.rescan();
    }

    if (hasEntry (name))
    {
        refreshPresetBox (name);
        // Called by hand because refreshPresetBox selects without a notification.
        loadPreset();
    }
}

void PresetOperations::refreshPresetBox (const juce::String& nameToSelect)
{
    presetLibrary.rescan();
    // The earlier value is put back at the end rather than false, so a caller that had already set
    // the flag keeps it.
    const auto previous = std::exchange (presetBoxUpdating, true);
    presetBox.clear (juce::dontSendNotification);

    int selectId = 0;

    for (size_t i = 0; i < presetLibrary.entries.size(); ++i)
    {
        const auto& entry = presetLibrary.entries[i];
        const auto text = presetItemText (entry);

        // The framework's box keeps no item without text (a file named ".txt"); the others keep their ids.
        if (text.isNotEmpty())
            presetBox.addItem (text, (int) i + 1);

        // Of several entries with the same name the first is selected.
        if (selectId == 0 && nameToSelect.isNotEmpty() && entry.name == nameToSelect)
            selectId = (int) i + 1;
    }

    if (selectId != 0)
        presetBox.setSelectedId (selectId, juce::dontSendNotification);

    presetBoxUpdating = previous;
}

// Skips no entry and keeps the library's order, so the popup's ids agree with those from
// refreshPresetBox. Built-in presets and the default one get no delete button.
std::vector<PresetComboBox::Entry> PresetOperations::listPresetEntries() const
{
    std::vector<PresetComboBox::Entry> entries;
    const auto defaultName = utf8 (PresetLibrary::defaultUserPresetName);

    for (const auto& entry : presetLibrary.entries)
        entries.push_back ({ entry.name, ! entry.builtIn && entry.name != defaultName });

    return entries;
}

// --- autosave ---------------------------------------------------------------------------------

void PresetOperations::scheduleAutosave()
{
    if (! isStandalone() || suppressAutosave || ! isUserPresetActive())
        return;

    // Each further change moves the due time on, so a run of changes ends in one save. The sum may
    // wrap past 32 bits; the signed difference in timerCallback still holds: due at 50 with the
    // clock at 4294967286 gives 60 ms left.
    autosaveDue = now() + (uint32_t) autosaveDelayMs;
    autosaveArmed = true;
    startTimer (autosaveDelayMs);
}

void PresetOperations::stopAutosave()
{
    autosaveArmed = false;
    stopTimer();
}

void PresetOperations::timerCallback()
{
    if (! autosaveArmed)
    {
        stopTimer();
        return;
    }

    // The clock decides; the timer only wakes up to ask it.
    if (const auto remaining = (int32_t) (autosaveDue - now()); remaining > 0)
    {
        startTimer (juce::jmin (remaining, autosaveDelayMs));
        return;
    }

    autosaveActivePreset();
}

void PresetOperations::autosaveActivePreset()
{
    // Disarmed first, so a failed save is not repeated by the timer; the next change arms it
    // again.
    stopAutosave();

    if ((links.isShuttingDown && links.isShuttingDown()) || ! isUserPresetActive())
        return;

    const auto snapshot = snapshotPreset (processor, editedSide());
    const auto saved = presetLibrary.savePreset (activePresetName, snapshot);

    if (saved.wasOk())
    {
        const auto state = capturePresetState();
        // The state is written only once the preset itself is saved, and the same snapshot and
        // state then become the text saveOnClose compares with.
        presetLibrary.writePresetState (activePresetName, state);
        settingsAtLastLoadOrSave = describeActiveSettings (snapshot, state);

        if (links.stateTarget.log)
            links.stateTarget.log (utf8 ("预设已保存：") + activePresetName);

        // The processor's state goes with each autosave, not with each knob move.
        if (links.storeProgramState)
            links.storeProgramState();

        autosaveFailureShown = false;
        return;
    }

    // One box per run of failures, until a save succeeds or setActivePreset is called.
    if (autosaveFailureShown)
        return;

    autosaveFailureShown = true;
    platform::MessageBoxRequest box;
    box.icon = platform::MessageBoxRequest::Icon::warning;
    box.title = utf8 ("预设自动保存失败");
    box.message = saved.getErrorMessage() + utf8 ("\n\n之后的改动不会再提示，但也不会被保存。");
    showBox (std::move (box));
}

// Does not ask isShuttingDown, which would stop an autosave, and shows no box when saving fails.
void PresetOperations::saveOnClose()
{
    stopAutosave();

    if (! isUserPresetActive())
        return;

    const auto snapshot = snapshotPreset (processor, editedSide());
    const auto state = capturePresetState();

    // Unchanged since it was loaded or saved: the file may hold what the other deliverable saved
    // meanwhile, which this view has no reason to overwrite.
    if (settingsAtLastLoadOrSave.isNotEmpty() && settingsAtLastLoadOrSave == describeActiveSettings (snapshot, state))
        return;

    if (presetLibrary.savePreset (activePresetName, snapshot).wasOk())
        presetLibrary.writePresetState (activePresetName, state);
}

} // namespace dravik::gui
