// The preset dialogs of the main view: new preset, save as, import, export, delete, and the boxes
// that report them.
#include "gui/PresetOperations.h"

#include "gui/CentreOver.h"

#include "params/Parameters.h"
#include "params/Utf8Literal.h"
#include "presets/EqTextReader.h"
#include "presets/EqTextWriter.h"
#include "presets/PresetApply.h"
#include "processor/PluginProcessor.h"

namespace dravik::gui
{

namespace
{
using Box = platform::MessageBoxRequest;

Box makeBox (Box::Icon icon, const juce::String& title, const juce::String& message, bool withOkButton)
{
    Box box;
    box.icon = icon;
    box.title = title;
    box.message = message;

    if (withOkButton)
        box.buttons = { { utf8 ("确定"), 1, Box::Shortcut::returnKey } };

    return box;
}

juce::MessageBoxIconType iconOf (Box::Icon icon)
{
    return icon == Box::Icon::warning ? juce::MessageBoxIconType::WarningIcon : juce::MessageBoxIconType::InfoIcon;
}

void showFrameworkBox (const Box& box, juce::Component* over, std::function<void (int)> onResult)
{
    auto* callback = onResult ? juce::ModalCallbackFunction::create ([onResult] (int result) { onResult (result); }) : nullptr;

    if (box.buttons.size() <= 1)
    {
        // One button answers Return and Escape alike; none is the framework's own "OK".
        const auto text = box.buttons.empty() ? juce::String() : box.buttons.front().text;
        juce::AlertWindow::showMessageBoxAsync (iconOf (box.icon), box.title, box.message, text, over, callback);
        CentreOver::startForNewestModal (over);
        return;
    }

    auto options = juce::MessageBoxOptions().withIconType (iconOf (box.icon)).withTitle (box.title).withMessage (box.message)
                       .withAssociatedComponent (over);

    for (const auto& button : box.buttons)
        options = options.withButton (button.text);

    // The framework answers 1, 2, ... for the buttons in order and 0 for the last one.
    juce::AlertWindow::showAsync (options, [onResult, buttons = box.buttons] (int index)
    {
        if (! onResult)
            return;

        const auto position = index == 0 ? (int) buttons.size() - 1 : index - 1;
        onResult (position >= 0 && position < (int) buttons.size() ? buttons[(size_t) position].result : 0);
    });
    CentreOver::startForNewestModal (over);
}

// The name is typed at once, without a click into the field: the field takes the keyboard when the
// dialog opens, and again whenever the dialog gets it back until the window system has handed it
// over. The confirming button stays disabled while there is no name, so Return does nothing then.
class NameDialog : public juce::AlertWindow, private juce::Timer
{
public:
    NameDialog (const juce::String& title, const juce::String& message, juce::Component* over)
        : juce::AlertWindow (title, message, juce::MessageBoxIconType::NoIcon, over)
    {
    }

    void watchName (juce::Button& confirm)
    {
        if (auto* field = getTextEditor ("name"))
        {
            juce::Component::SafePointer<juce::Button> button (&confirm);
            const auto update = [field, button]
            {
                if (button != nullptr)
                    button->setEnabled (field->getText().trim().isNotEmpty());
            };
            field->onTextChange = update;
            update();
        }
    }

    void takeKeyboard()
    {
        attempts = 0;
        focusField();
        startTimer (40);
    }

    void focusGained (FocusChangeType) override { focusField(); }

private:
    void focusField()
    {
        if (auto* field = getTextEditor ("name"))
            if (! field->hasKeyboardFocus (false))
                field->grabKeyboardFocus();
    }

    // The window system maps the dialog a moment after it is shown; until it has the keyboard,
    // keys would go to the main window, which the dialog blocks.
    void timerCallback() override
    {
        auto* peer = getPeer();
        const auto focused = peer != nullptr && peer->isFocused();

        if (focused)
            focusField();
        else if (isShowing())
            toFront (true);

        if ((focused && getTextEditor ("name") != nullptr && getTextEditor ("name")->hasKeyboardFocus (false)) || ++attempts > 50)
            stopTimer();
    }

    int attempts = 0;
};

void askFrameworkName (const PresetNameRequest& request, juce::Component* over, std::function<void (int, juce::String)> onAnswer)
{
    // Centred over the main view, not over the screen.
    auto* window = new NameDialog (request.title, request.message, over);
    window->addTextEditor ("name", {}, utf8 ("名称"));
    window->addButton (request.confirmText, 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton (utf8 ("取消"), 0, juce::KeyPress (juce::KeyPress::escapeKey));

    for (auto* child : window->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == request.confirmText)
            window->watchName (*button);

    // The answer runs before the framework deletes the window, so the field is still there.
    juce::Component::SafePointer<NameDialog> safe (window);
    window->enterModalState (true, juce::ModalCallbackFunction::create ([safe, onAnswer] (int result)
    {
        onAnswer (result, safe != nullptr ? safe->getTextEditorContents ("name") : juce::String());
    }), true);

    window->takeKeyboard();
    CentreOver::start (*window, over);
}

juce::File documentsFolder()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    return folder.isDirectory() ? folder : juce::File();
}

// Only the file's own name: the full path would crowd the box's title.
juce::String titleNameOf (const juce::File& file) { return file.getFileName(); }

// The edited side as a reset would leave it, without resetting: each default through its parameter.
EqPreset resetSnapshot (const DravikAudioProcessor& processor, int side)
{
    const auto& tree = processor.getParameterTree();
    const auto snapped = [&tree] (const juce::String& id, float value)
    {
        if (const auto* parameter = tree.getParameter (id))
            return parameter->convertFrom0to1 (parameter->convertTo0to1 (value));
        return value;
    };

    EqPreset preset;

    for (int i = 0; i < numBands; ++i)
    {
        auto& band = preset.bands[(size_t) i];
        band.type = (int32_t) juce::roundToInt (snapped (params::makeBandTypeParameterId (i, side), (float) band.type));
        band.freq = snapped (params::makeBandFreqParameterId (i, side), band.freq);
        band.gain = snapped (params::makeBandGainParameterId (i, side), band.gain);
        band.q = snapped (params::makeBandQParameterId (i, side), band.q);
    }

    preset.volumeDb = snapped (params::ids::volume, 0.0f);
    preset.includesVolume = true;

    if (const auto* channelVolume = tree.getParameter (params::makeChannelVolumeParameterId (side)))
        preset.channelVolumeDb = channelVolume->convertFrom0to1 (channelVolume->getDefaultValue());

    return preset;
}
} // namespace

void PresetOperations::showBox (platform::MessageBoxRequest box, juce::Component* over, std::function<void (int)> onResult)
{
    if (prompts.showMessageBox)
        prompts.showMessageBox (box, over, std::move (onResult));
    else
        showFrameworkBox (box, over != nullptr ? over : links.dialogOwner, std::move (onResult)); // centred over the view
}

void PresetOperations::askName (const PresetNameRequest& request, void (PresetOperations::*finish) (int, const juce::String&))
{
    auto onAnswer = [weak = juce::WeakReference<PresetOperations> (this), finish] (int result, juce::String name)
    {
        if (auto* self = weak.get())
            (self->*finish) (result, name);
    };

    if (prompts.askName)
        prompts.askName (request, std::move (onAnswer));
    else
        askFrameworkName (request, links.dialogOwner, std::move (onAnswer));
}

void PresetOperations::chooseFile (const PresetFileRequest& request, std::function<void (const juce::File&)> onChosen)
{
    auto answer = [weak = juce::WeakReference<PresetOperations> (this), onChosen] (juce::File file)
    {
        if (weak != nullptr)
            onChosen (file);
    };

    if (prompts.chooseFile)
    {
        prompts.chooseFile (request, std::move (answer));
        return;
    }

    using Flags = juce::FileBrowserComponent::FileChooserFlags;
    const int flags = request.save ? Flags::saveMode | Flags::canSelectFiles | Flags::warnAboutOverwriting
                                   : Flags::openMode | Flags::canSelectFiles;

    fileChooser = std::make_unique<juce::FileChooser> (request.title, request.start, request.pattern);
    fileChooser->launchAsync (flags, [answer] (const juce::FileChooser& chooser) { answer (chooser.getResult()); });
}

// --- new preset and save as ----------------------------------------------------------------------

void PresetOperations::showNewPresetDialog()
{
    askName ({ utf8 ("新建预设"), utf8 ("输入新预设的名称。") + "\n\n" + utf8 ("当前设置不会被保存；要保留请先「另存为」。"), utf8 ("新建") },
             &PresetOperations::finishNewPreset);
}

void PresetOperations::finishNewPreset (int result, const juce::String& typedName)
{
    const auto name = typedName.trim();

    if (result != 1 || name.isEmpty())
        return;

    // The file first, from what the reset will leave: a taken name or a folder that cannot be
    // written keeps the user's settings and the active preset as they are.
    if (const auto created = presetLibrary.createPreset (name, resetSnapshot (processor, editedSide())); created.failed())
    {
        showBox (makeBox (Box::Icon::warning, utf8 ("新建失败"), created.getErrorMessage(), true));
        return;
    }

    setActivePreset ({}, false);

    {
        const ScopedSuppress suppress (*this);
        processor.resetAllParameters();
    }

    const auto stored = PresetLibrary::sanitizePresetName (name);
    presetLibrary.writePresetState (stored, capturePresetState());
    refreshPresetBox (stored);
    setActivePreset (stored, true);
    tellStoredName (utf8 ("新建预设"), name, stored);
}

void PresetOperations::showSaveAsDialog()
{
    askName ({ utf8 ("保存为预设"), utf8 ("输入预设名称。"), utf8 ("保存") }, &PresetOperations::finishSaveAsPreset);
}

void PresetOperations::finishSaveAsPreset (int result, const juce::String& typedName)
{
    if (result == 0 || typedName.isEmpty())
        return;

    if (const auto created = presetLibrary.createPreset (typedName, snapshotPreset (processor, editedSide())); created.failed())
    {
        showBox (makeBox (Box::Icon::warning, utf8 ("保存失败"), created.getErrorMessage(), true));
        return;
    }

    // The preset is known by the name its files carry: the box selects it and the log names it.
    const auto stored = PresetLibrary::sanitizePresetName (typedName);
    presetLibrary.writePresetState (stored, capturePresetState());
    refreshPresetBox (stored);
    setActivePreset (stored, true);
    tellStoredName (utf8 ("保存为预设"), typedName, stored);
}

void PresetOperations::tellStoredName (const juce::String& title, const juce::String& typedName, const juce::String& stored)
{
    // Blanks around the name are dropped without a word; anything else changed is said.
    if (typedName.trim() == stored)
        return;

    showBox (makeBox (Box::Icon::info, title,
                      utf8 ("名称「") + typedName.trim() + utf8 ("」里有文件名不能用的字符（或太长），预设已存为「") + stored + utf8 ("」。"), true));
}

// --- import and export ---------------------------------------------------------------------------

void PresetOperations::importFromFile()
{
    chooseFile ({ false, utf8 ("选择要导入的 EQ 设置"), documentsFolder(), "*.txt" },
                [this] (const juce::File& file) { importChosenFile (file); });
}

void PresetOperations::importChosenFile (const juce::File& file)
{
    if (file == juce::File())
        return;

    const auto result = readEqTextFile (file);
    const auto fileName = titleNameOf (file);

    if (! result.errors.isEmpty())
    {
        showImportResult (utf8 ("导入失败：") + fileName, result, false);
        return;
    }

    // A file without a filter to load would only flatten the preset.
    if (const auto refusal = importRefusal (result); refusal.isNotEmpty())
    {
        showBox (makeBox (Box::Icon::warning, utf8 ("导入失败：") + fileName, refusal, true));
        return;
    }

    const auto standalone = isStandalone();

    // The desktop program writes an import into the active user preset: without one it refuses.
    if (standalone && ! isUserPresetActive())
    {
        showBox (makeBox (Box::Icon::warning, utf8 ("导入"),
                          utf8 ("当前不是可保存的用户预设。\n\n") + utf8 ("请先「新建预设」或「另存为」保存一份，再导入校准文件。"), false));
        return;
    }

    {
        const ScopedSuppress suppress (*this);
        applyImportedPreset (processor, result);
    }

    if (DravikAudioProcessor::readChannelMode (processor.getParameterTree()) == 0)
        applyPreset (processor, 2, snapshotPreset (processor, 1));

    if (standalone)
    {
        autosaveActivePreset();
        refreshPresetBox (activePresetName);
        showImportResult (importedTitle (result) + fileName + utf8 ("（已写入预设「") + activePresetName + utf8 ("」）"), result, true);
    }
    else
    {
        showImportResult (importedTitle (result) + fileName + utf8 ("（仅作用于本实例；要留存请用「另存为」）"), result, true);
    }
}

juce::Result PresetOperations::importAsNewPreset (const juce::String& title, const ImportedPreset& imported, juce::String& storedName)
{
    // What was changed in the last moments belongs to the preset being left, as when loading another.
    if (autosaveArmed)
        autosaveActivePreset();

    // From here on nothing saves into the preset that was active: the import's posted volume change
    // finds the new preset active, or none.
    setActivePreset ({}, false);

    {
        const ScopedSuppress suppress (*this);
        applyImportedPreset (processor, imported);
    }

    presetLibrary.rescan();
    storedName = presetLibrary.findFreePresetName (title);

    auto created = storedName.isEmpty() ? juce::Result::fail (utf8 ("已有同名预设：") + PresetLibrary::sanitizePresetName (title))
                                        : presetLibrary.createPreset (storedName, snapshotPreset (processor, editedSide()));

    if (created.failed())
    {
        refreshPresetBox ({});
        return created;
    }

    presetLibrary.writePresetState (storedName, capturePresetState());
    refreshPresetBox (storedName);
    setActivePreset (storedName, true);
    return created;
}

void PresetOperations::exportToFile()
{
    const auto documents = documentsFolder();
    const auto start = documents != juce::File() ? documents.getChildFile ("Dravik EQ.txt") : juce::File();
    chooseFile ({ true, utf8 ("导出 EQ 设置为 TXT"), start, "*.txt" }, [this] (const juce::File& file) { exportChosenFile (file); });
}

void PresetOperations::exportChosenFile (const juce::File& file)
{
    if (file == juce::File())
        return;

    if (const auto written = exportEqTextFile (file, snapshotPreset (processor, editedSide()), false); written.wasOk())
        showBox (makeBox (Box::Icon::info, utf8 ("导出完成"), utf8 ("已写入：\n") + file.getFullPathName(), true));
    else
        showBox (makeBox (Box::Icon::warning, utf8 ("导出失败"), written.getErrorMessage(), true));
}

// --- delete ------------------------------------------------------------------------------------

void PresetOperations::requestPresetDeletion (const juce::String& name)
{
    if (! confirmPresetDeletion)
        return;

    confirmPresetDeletion (name, [weak = juce::WeakReference<PresetOperations> (this), name] (bool confirmed)
    {
        if (confirmed)
            if (auto* self = weak.get())
                self->deletePresetConfirmed (name);
    });
}

void PresetOperations::showDeletePresetConfirmation (const juce::String& name, std::function<void (bool)> onAnswer)
{
    auto box = makeBox (Box::Icon::warning, utf8 ("删除预设"),
                        utf8 ("删除预设「") + name + utf8 ("」？\n\n文件会被删掉，无法撤销。"), false);
    box.buttons = { { utf8 ("删除"), 1, Box::Shortcut::returnKey }, { utf8 ("取消"), 0, Box::Shortcut::escapeKey } };
    showBox (std::move (box), links.dialogOwner, [onAnswer] (int result)
    {
        if (onAnswer)
            onAnswer (result == 1);
    });
}

void PresetOperations::deletePresetConfirmed (const juce::String& name)
{
    const auto defaultName = utf8 (PresetLibrary::defaultUserPresetName);

    if (name == defaultName)
    {
        showBox (makeBox (Box::Icon::info, utf8 ("无法删除"), utf8 ("「") + defaultName + utf8 ("」预设不能删除。"), false));
        return;
    }

    if (const auto deleted = presetLibrary.deletePreset (name); deleted.failed())
    {
        showBox (makeBox (Box::Icon::warning, utf8 ("删除预设失败"), deleted.getErrorMessage(), false));
        return;
    }

    const auto wasActive = name == activePresetName;

    if (wasActive)
        setActivePreset ({}, false);

    presetLibrary.rescan();

    if (! wasActive)
    {
        // The active preset stays what the box shows.
        refreshPresetBox (activePresetName);
        return;
    }

    refreshPresetBox ({});

    const auto findDefault = [this, &defaultName]
    {
        for (size_t i = 0; i < presetLibrary.entries.size(); ++i)
            if (presetLibrary.entries[i].name == defaultName)
                return (int) i + 1;
        return 0;
    };

    if (findDefault() == 0)
    {
        if (presetLibrary.createPreset (defaultName, snapshotPreset (processor, editedSide())).wasOk())
            presetLibrary.writePresetState (defaultName, capturePresetState());

        // The box was filled before "默认" existed: fill it again, or there is no item to select.
        refreshPresetBox ({});
    }

    {
        const auto previous = std::exchange (presetBoxUpdating, true);
        presetBox.setSelectedId (findDefault(), juce::dontSendNotification);
        presetBoxUpdating = previous;
    }

    loadPreset();
}

platform::MessageBoxRequest PresetOperations::makeImportResultBox (const juce::String& title, const ImportedPreset& result, bool succeeded)
{
    // A success that left filter lines out says so: a warning, the counts and the reasons.
    const auto outcome = describeImport (result);
    const auto partial = succeeded && outcome.isPartial();
    auto message = summarizeImport (result);

    if (partial)
    {
        // The counts above replace the reader's slot count, which knows nothing of what fitting left out.
        auto notes = result;
        if (! notes.notes.isEmpty() && isMissingBandsNote (notes.notes[notes.notes.size() - 1]))
            notes.notes.remove (notes.notes.size() - 1);
        message = outcome.describe() + "\n\n" + summarizeImport (notes);
    }

    return makeBox (succeeded && ! partial ? Box::Icon::info : Box::Icon::warning, title, message, true);
}

juce::String PresetOperations::importedTitle (const ImportedPreset& result)
{
    return describeImport (result).isPartial() ? utf8 ("部分导入：") : utf8 ("已导入：");
}

juce::String PresetOperations::importRefusal (const ImportedPreset& result)
{
    const auto outcome = describeImport (result);

    if (outcome.isEmpty())
        return utf8 ("预设内容是空的") + "\n\n" + utf8 ("里面没有任何滤波器行。当前设置没有改动。");

    if (outcome.applied == 0)
        return utf8 ("没有可载入的滤波器：") + outcome.describe() + "\n\n" + utf8 ("当前设置没有改动。");

    return {};
}

void PresetOperations::showImportResult (const juce::String& title, const ImportedPreset& result, bool succeeded)
{
    showBox (makeImportResultBox (title, result, succeeded));
}

} // namespace dravik::gui
