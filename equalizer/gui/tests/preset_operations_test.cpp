// The main view's preset operations over the real processor and a presets folder of the test's
// own: loading by id, which changes schedule the autosave, the autosave after the debounce of the
// injected clock, its failure box, the save on close, the dialogs' answers, an import of a real EQ
// text file through the file chooser's hook and its export.
#include "GuiHarness.h"
#include "MainViewFixture.h"
#include "presets/AtomicTextFile.h"
#include "presets/EqTextReader.h"
#include "presets/EqTextWriter.h"
#include "presets/PresetApply.h"
#include "presets/tests/MessagePump.h"
#include "platform/ShellServices.h"

#include <gtest/gtest.h>

#include <thread>

using namespace dravik;
using namespace dravik::test;

namespace
{

// What the view asked of the user, and the answers the test gives.
struct Prompts
{
    struct Shown
    {
        platform::MessageBoxRequest box;
        bool over = false;
    };

    std::vector<Shown> boxes;
    std::vector<gui::PresetFileRequest> fileRequests;
    int boxAnswer = 1;
    juce::File chosenFile;
    int nameResult = 1;
    juce::String typedName;

    void install (MainViewFixture& f)
    {
        f.prompts.showMessageBox = [this] (const platform::MessageBoxRequest& box, juce::Component* over, std::function<void (int)> onResult)
        {
            boxes.push_back ({ box, over != nullptr });
            if (onResult)
                onResult (boxAnswer);
        };
        f.prompts.chooseFile = [this] (const gui::PresetFileRequest& request, std::function<void (juce::File)> onChosen)
        {
            fileRequests.push_back (request);
            onChosen (chosenFile);
        };
        f.prompts.askName = [this] (const gui::PresetNameRequest&, std::function<void (int, juce::String)> onAnswer)
        {
            onAnswer (nameResult, typedName);
        };
    }

    juce::StringArray titles() const
    {
        juce::StringArray result;
        for (const auto& shown : boxes)
            result.add (shown.box.title);
        return result;
    }
};

void click (MainViewFixture& f, const char* id) { f.control<juce::Button> (id).onClick(); }

// A view of either deliverable whose dialogs, boxes and choosers the test answers.
struct PromptedView
{
    explicit PromptedView (bool standalone) : f (standalone)
    {
        prompts.install (f);
        f.makeView();
    }

    MainViewFixture f;
    Prompts prompts;
};

juce::File presetFile (MainViewFixture& f, const juce::String& name) { return f.presetsFolder.getChildFile (name + ".txt"); }

float savedGain (MainViewFixture& f, const juce::String& name, int band)
{
    return readEqTextFile (presetFile (f, name)).bands[(size_t) band].gain;
}

void writeUserPreset (MainViewFixture& f, const juce::String& name, int band, float gain)
{
    EqPreset preset;
    preset.bands[(size_t) band].gain = gain;
    ASSERT_TRUE (PresetLibrary (f.presetsFolder).createPreset (name, preset).wasOk()) << name;
}

} // namespace

// --- loading -------------------------------------------------------------------------------------

// The fault: the box handed its text to the loader, and the built-in's text is "Flat（内置）".
TEST (PresetLoading, TheBoxLoadsByItsIdAndMarksTheBuiltIn)
{
    MainViewFixture f (true);
    writeUserPreset (f, "A", 2, 5.0f);
    auto& view = f.makeView();
    auto& box = f.control<juce::ComboBox> ("presetBox");

    ASSERT_EQ (box.getNumItems(), 3);
    EXPECT_EQ (box.getItemText (0), utf8 ("Flat（内置）"));
    EXPECT_EQ (box.getItemText (1), "A");
    EXPECT_EQ (box.getItemText (2), utf8 ("默认"));
    EXPECT_EQ (box.getText(), utf8 ("默认")); // the empty folder got "默认", selected and active

    box.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (f.get ("band3_gain_l"), 5.0f);
    EXPECT_EQ (view.getPresets().getActivePresetName(), "A");
    EXPECT_TRUE (view.getPresets().isActivePresetUser());
    EXPECT_EQ (f.processor->getActivePreset(), "A");

    f.set ("channelMode", 2.0f);
    box.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (f.get ("band3_gain_l"), 0.0f);
    EXPECT_FLOAT_EQ (f.get ("channelMode"), 0.0f); // a preset without a state file is "L+R"
    EXPECT_EQ (view.getPresets().getActivePresetName(), "Flat");
    EXPECT_FALSE (view.getPresets().isActivePresetUser());
    EXPECT_TRUE (f.record.logLines.contains (utf8 ("载入预设状态：channelMode=0，另一侧频段无，txSide=0")));
}

TEST (PresetLoading, TheStoredActivePresetComesBackAndAMissingOneFallsBackToDefault)
{
    for (const auto& [stored, expected] : { std::pair<const char*, const char*> { "A", "A" }, { "Flat", "Flat" }, { "gone", "默认" } })
    {
        MainViewFixture f (false);
        writeUserPreset (f, "A", 0, 3.0f);
        f.processor->setActivePreset (stored);
        auto& view = f.makeView();
        EXPECT_EQ (view.getPresets().getActivePresetName(), utf8 (expected)) << stored;
        EXPECT_EQ (presetFile (f, utf8 ("默认")).existsAsFile(), juce::String (stored) == "gone") << stored;
    }
}

// A preset saved in "R" loaded in "L+R" puts its text on the right and the other side's bands on the left.
TEST (PresetLoading, BothSidesComeBackAsTheyWereSaved)
{
    MainViewFixture f (true);
    auto& view = f.makeView();
    f.set ("channelMode", 2.0f);
    f.set ("band4_gain_r", 4.0f);
    f.set ("band4_gain_l", -3.0f);
    view.getPresets().finishSaveAsPreset (1, "R side");
    f.set ("channelMode", 0.0f);
    f.set ("band4_gain_l", 0.0f);
    view.getPresets().finishSaveAsPreset (1, "other");

    auto& box = f.control<juce::ComboBox> ("presetBox");
    box.setSelectedId (3, juce::sendNotificationSync); // Flat, "other", "R side", 默认
    ASSERT_EQ (view.getPresets().getActivePresetName(), "R side");
    EXPECT_FLOAT_EQ (f.get ("channelMode"), 2.0f);
    EXPECT_FLOAT_EQ (f.get ("band4_gain_r"), 4.0f);
    EXPECT_FLOAT_EQ (f.get ("band4_gain_l"), -3.0f);
}

// A preset whose state locks the view: in the plug-in the padlock must stay to undo it.
TEST (PresetLoading, APluginViewLockedByItsPresetShowsThePadlock)
{
    MainViewFixture f (false);
    writeUserPreset (f, "locked", 0, 1.0f);
    PresetState state;
    state.uiLocked = true;
    ASSERT_TRUE (PresetLibrary (f.presetsFolder).writePresetState ("locked", state).wasOk());
    f.processor->setActivePreset ("locked");
    auto& view = f.makeView();
    EXPECT_TRUE (view.isLocked());
    EXPECT_TRUE (f.control ("lockButton").isVisible());
}

// --- autosave ----------------------------------------------------------------------------------

struct ScheduleCase
{
    const char* id;
    float value;
    bool schedules;
};

TEST (PresetAutosave, WhichChangesScheduleItOnEitherThreadInEitherDeliverable)
{
    const ScheduleCase cases[] = {
        { "band3_gain_l", 4.0f, true },  { "band3_freq_r", 300.0f, true }, { "band3_type_l", 3.0f, true },
        { "band3_q_l", 2.0f, true },     { "channelVolume_l", -2.0f, true }, { "channelVolume_r", -2.0f, true },
        { "volume", -3.0f, true },       { "channelMode", 1.0f, true },      { "bypass", 1.0f, true },
        { "firMode", 1.0f, false },      { "limiter", 0.0f, false },         { "band3_bypass_l", 1.0f, false },
    };

    for (const auto standalone : { true, false })
        for (const auto otherThread : { false, true })
            for (const auto& c : cases)
            {
                MainViewFixture f (standalone);
                auto& view = f.makeView();
                ASSERT_TRUE (view.getPresets().isUserPresetActive());
                ASSERT_FALSE (view.isAutosaveScheduled());

                if (otherThread)
                    std::thread ([&] { f.set (c.id, c.value); }).join();
                else
                    f.set (c.id, c.value);

                view.flushPendingUpdates();
                runPendingMessages();
                EXPECT_EQ (view.isAutosaveScheduled(), standalone && c.schedules)
                    << c.id << (standalone ? " desktop" : " plug-in") << (otherThread ? " other thread" : " message thread");
            }
}

TEST (PresetAutosave, TheFileChangesOnlyAfterTheDebounceOfTheInjectedClock)
{
    MainViewFixture f (true);
    f.makeView();
    const auto name = utf8 ("默认");
    ASSERT_FLOAT_EQ (savedGain (f, name, 4), 0.0f);

    f.set ("band5_gain_l", 6.0f);
    f.nowMs += 300;
    f.set ("band5_gain_l", 7.0f); // a second change begins the 600 ms again
    f.nowMs += 599;
    pumpUntil ([] { return false; }, 700);
    EXPECT_FLOAT_EQ (savedGain (f, name, 4), 0.0f);
    EXPECT_TRUE (f.view->isAutosaveScheduled());

    f.nowMs += 1;
    EXPECT_TRUE (pumpUntil ([&] { return savedGain (f, name, 4) == 7.0f; }));
    EXPECT_FALSE (f.view->isAutosaveScheduled());
    EXPECT_TRUE (f.record.logLines.contains (utf8 ("预设已保存：默认")));
    EXPECT_TRUE (f.presetsFolder.getChildFile (utf8 ("默认.kelvra.json")).existsAsFile());
}

// A run of failures shows one box; a save that works ends the run; a load re-arms it too.
TEST (PresetAutosave, TheFailureBoxAppearsOncePerRunOfFailures)
{
    PromptedView p (true);
    auto& [f, prompts] = p;
    auto& view = *f.view;
    auto& presets = view.getPresets();
    const auto file = presetFile (f, utf8 ("默认"));
    // A folder with something in it where the file was: the save cannot replace it.
    const auto breakFile = [&] { ASSERT_TRUE (file.deleteFile() && file.getChildFile ("keep").create()); };
    const auto mendFile = [&] { ASSERT_TRUE (file.deleteRecursively()); };

    breakFile();
    presets.autosaveActivePreset();
    presets.autosaveActivePreset();
    ASSERT_EQ (prompts.boxes.size(), 1u);
    EXPECT_EQ (prompts.boxes[0].box.title, utf8 ("预设自动保存失败"));
    EXPECT_EQ (prompts.boxes[0].box.icon, platform::MessageBoxRequest::Icon::warning);
    EXPECT_TRUE (prompts.boxes[0].box.message.endsWith (utf8 ("\n\n之后的改动不会再提示，但也不会被保存。")));
    EXPECT_TRUE (prompts.boxes[0].box.buttons.empty());

    mendFile();
    presets.autosaveActivePreset();
    EXPECT_TRUE (file.existsAsFile());
    breakFile();
    presets.autosaveActivePreset();
    presets.autosaveActivePreset();
    EXPECT_EQ (prompts.boxes.size(), 2u);

    presets.setActivePreset (utf8 ("默认"), true);
    presets.autosaveActivePreset();
    EXPECT_EQ (prompts.boxes.size(), 3u);
}

// The fault: the close-time save went through the autosave, which does nothing once the view is
// shutting down, so the last edits were lost at quit.
TEST (PresetAutosave, ClosingTheViewSavesTheLastEditsInBothDeliverables)
{
    for (const auto standalone : { true, false })
    {
        MainViewFixture f (standalone);
        f.makeView();
        f.set ("band2_gain_l", -4.0f);
        f.view.reset();
        EXPECT_FLOAT_EQ (savedGain (f, utf8 ("默认"), 1), -4.0f) << (standalone ? "desktop" : "plug-in");
    }
}

// The fault: the plug-in's editor saved the active user preset on every close, also when nothing
// had changed since it was loaded, over what the desktop program had saved to the same file
// meanwhile. Only a change since the last load or save is saved on close.
TEST (PresetAutosave, ClosingAnUnchangedViewKeepsWhatTheOtherDeliverableSaved)
{
    enum class Before { loaded, savedByAutosave, changedBack };
    for (const auto standalone : { false, true })
        for (const auto before : { Before::loaded, Before::savedByAutosave, Before::changedBack })
        {
            SCOPED_TRACE (testing::Message() << (standalone ? "desktop " : "plug-in ") << (int) before);
            MainViewFixture f (standalone);
            writeUserPreset (f, "A", 2, 5.0f);
            f.processor->setActivePreset ("A");
            auto& view = f.makeView();
            ASSERT_EQ (view.getPresets().getActivePresetName(), "A");

            if (before == Before::savedByAutosave)
            {
                f.set ("band4_gain_l", 3.0f);
                view.getPresets().autosaveActivePreset();
                ASSERT_FLOAT_EQ (savedGain (f, "A", 3), 3.0f);
            }
            else if (before == Before::changedBack)
            {
                f.set ("band3_gain_l", 1.0f);
                f.set ("band3_gain_l", 5.0f);
            }

            // The other deliverable saves the same preset.
            EqPreset other;
            other.bands[2].gain = -6.0f;
            ASSERT_TRUE (PresetLibrary (f.presetsFolder).savePreset ("A", other).wasOk());

            f.view.reset();
            EXPECT_FLOAT_EQ (savedGain (f, "A", 2), -6.0f);
        }
}

// The fault: the active preset's name (in the processor's saved state) reached the disk only at
// an orderly quit, so a killed run came back on "默认". The desktop view stores the program's state
// when the choice changes and with each autosave, never on a knob move alone.
TEST (PresetLoading, ChoosingAPresetStoresTheProgramStateAtOnce)
{
    struct RecordingShell : platform::ShellServices
    {
        explicit RecordingShell (DravikAudioProcessor& p) : processor (p) {}
        void storeProcessorState() override { stored.add (processor.getActivePreset()); }
        DravikAudioProcessor& processor;
        juce::StringArray stored;
    };

    for (const auto standalone : { true, false })
    {
        SCOPED_TRACE (standalone ? "desktop" : "plug-in");
        MainViewFixture f (standalone);
        writeUserPreset (f, "A", 2, 5.0f);
        writeUserPreset (f, utf8 ("默认"), 0, 0.0f);
        f.processor->setActivePreset (utf8 ("默认"));
        auto shell = std::make_shared<RecordingShell> (*f.processor);
        f.services.shell = shell;
        auto& view = f.makeView();
        EXPECT_TRUE (shell->stored.isEmpty()); // the stored choice came back: nothing new

        f.control<juce::ComboBox> ("presetBox").setSelectedId (2, juce::sendNotificationSync); // Flat, A, 默认
        ASSERT_EQ (view.getPresets().getActivePresetName(), "A");
        f.set ("band3_gain_l", 2.0f);
        f.set ("band3_gain_l", 3.0f);
        const auto afterKnobs = shell->stored;
        view.getPresets().autosaveActivePreset();

        if (standalone)
        {
            EXPECT_EQ (afterKnobs, juce::StringArray ("A"));
            EXPECT_EQ (shell->stored, juce::StringArray ("A", "A"));
        }
        else
        {
            EXPECT_TRUE (shell->stored.isEmpty()); // the host keeps a plug-in's state
        }
        f.view.reset();
    }
}

TEST (PresetAutosave, ChoosingAnotherPresetSavesThePendingChangeIntoTheOneLeft)
{
    MainViewFixture f (true);
    writeUserPreset (f, "A", 0, 0.0f);
    f.makeView();
    f.set ("band8_gain_l", 2.5f);
    f.control<juce::ComboBox> ("presetBox").setSelectedId (2, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (savedGain (f, utf8 ("默认"), 7), 2.5f);
    EXPECT_FLOAT_EQ (f.get ("band8_gain_l"), 0.0f);
}

// --- name dialogs ----------------------------------------------------------------------------------

// The fault: the settings were reset before the file was created, so a taken name lost them.
TEST (PresetDialogs, NewPresetCreatesTheFileFirstAndResetsOnlyOnSuccess)
{
    PromptedView p (true);
    auto& [f, prompts] = p;
    auto& view = *f.view;
    f.set ("band6_gain_l", 5.0f);

    prompts.typedName = utf8 ("默认");
    click (f, "newPresetButton");
    ASSERT_EQ (prompts.titles(), juce::StringArray (utf8 ("新建失败")));
    EXPECT_EQ (prompts.boxes[0].box.message, utf8 ("已有同名预设：默认"));
    EXPECT_FLOAT_EQ (f.get ("band6_gain_l"), 5.0f);
    EXPECT_EQ (view.getPresets().getActivePresetName(), utf8 ("默认"));

    f.set ("channelMode", 2.0f);
    f.set ("band6_gain_r", -5.0f);
    prompts.typedName = " A\t";
    click (f, "newPresetButton");
    EXPECT_EQ (prompts.boxes.size(), 1u);
    EXPECT_FLOAT_EQ (f.get ("band6_gain_r"), 0.0f);
    EXPECT_FLOAT_EQ (f.get ("channelMode"), 2.0f);
    EXPECT_EQ (view.getPresets().getActivePresetName(), "A");
    EXPECT_EQ (f.control<juce::ComboBox> ("presetBox").getText(), "A");

    // The file holds what the reset left, as a save after the reset writes it.
    EXPECT_EQ (presetFile (f, "A").loadFileAsString(), juce::String::fromUTF8 (toCrLfUtf8 (writeEqText (snapshotPreset (*f.processor, 2), true)).c_str()));
    EXPECT_EQ (PresetLibrary (f.presetsFolder).readPresetState ("A").txSide, 1);

    prompts.nameResult = 0;
    prompts.typedName = "B";
    click (f, "newPresetButton");
    EXPECT_FALSE (presetFile (f, "B").exists());
}

// The fault: a pasted name with a line end became "abc_".
TEST (PresetDialogs, SaveAsTrimsLineEndsBeforeReplacingControlCharacters)
{
    PromptedView p (true);
    auto& [f, prompts] = p;
    auto& view = *f.view;
    f.set ("band1_gain_l", 1.5f);

    prompts.typedName = "abc\n";
    click (f, "saveAsButton");
    EXPECT_TRUE (presetFile (f, "abc").existsAsFile());
    EXPECT_FALSE (presetFile (f, "abc_").exists());
    EXPECT_EQ (view.getPresets().getActivePresetName(), "abc"); // the name its files carry
    EXPECT_TRUE (prompts.boxes.empty()); // a line end is only trimmed
    EXPECT_FLOAT_EQ (savedGain (f, "abc", 0), 1.5f);

    prompts.typedName = "abc";
    click (f, "saveAsButton");
    EXPECT_EQ (prompts.titles(), juce::StringArray (utf8 ("保存失败")));
}

// The fault: "a/b:c?" was stored as a_b_c_.txt without a word, the box went blank while the
// autosave kept writing into a_b_c_.txt and the log named "a/b:c?"; deleting a preset that was not
// active blanked the box too.
TEST (PresetDialogs, SaveAsWithCharactersAFileNameCannotHold)
{
    PromptedView p (true);
    auto& [f, prompts] = p;
    auto& view = *f.view;
    auto& box = dynamic_cast<PresetComboBox&> (f.control<juce::ComboBox> ("presetBox"));

    prompts.typedName = "a/b:c?";
    click (f, "saveAsButton");
    EXPECT_TRUE (presetFile (f, "a_b_c_").existsAsFile());
    EXPECT_EQ (view.getPresets().getActivePresetName(), "a_b_c_");
    EXPECT_EQ (box.getText(), "a_b_c_");
    ASSERT_EQ (prompts.boxes.size(), 1u);
    EXPECT_EQ (prompts.boxes[0].box.title, utf8 ("保存为预设"));
    EXPECT_TRUE (prompts.boxes[0].box.message.contains (utf8 ("预设已存为「a_b_c_」"))) << prompts.boxes[0].box.message;

    f.set ("band2_gain_l", 2.0f);
    view.getPresets().autosaveActivePreset();
    EXPECT_TRUE (f.record.logLines.contains (utf8 ("预设已保存：a_b_c_")));
    EXPECT_FALSE (f.record.logLines.contains (utf8 ("预设已保存：a/b:c?")));
    EXPECT_FLOAT_EQ (savedGain (f, "a_b_c_", 1), 2.0f);

    // A new preset's name goes the same way.
    prompts.typedName = " x|y ";
    click (f, "newPresetButton");
    EXPECT_EQ (view.getPresets().getActivePresetName(), "x_y");
    EXPECT_EQ (box.getText(), "x_y");
    EXPECT_EQ (prompts.boxes.size(), 2u);

    // Deleting another preset keeps the active one selected.
    writeUserPreset (f, "other", 0, 1.0f);
    view.getPresets().refreshPresetBox (view.getPresets().getActivePresetName());
    box.onDeleteRequested ("other");
    EXPECT_FALSE (presetFile (f, "other").exists());
    EXPECT_EQ (view.getPresets().getActivePresetName(), "x_y");
    EXPECT_EQ (box.getText(), "x_y");
}

// --- import and export --------------------------------------------------------------------------

// AKG K701 ParametricEQ.txt of the AutoEq project as its README lists it, fitted as the import
// fits filters: the low shelf first, the peaks by frequency, the high shelf last.
const BandSettings k701[] = {
    { 1, 105.0f, 6.0f, 0.70f }, { 0, 21.0f, 0.1f, 3.33f },   { 0, 202.0f, -2.3f, 0.49f },
    { 0, 594.0f, 3.4f, 2.00f }, { 0, 1294.0f, 3.7f, 2.62f }, { 0, 2360.0f, -3.6f, 3.71f },
    { 0, 3511.0f, 2.4f, 5.34f }, { 0, 5068.0f, 1.6f, 2.91f }, { 0, 6180.0f, -2.4f, 6.00f },
    { 2, 10000.0f, -9.2f, 0.70f },
};

void expectK701 (const BandArray& bands, const char* where)
{
    for (int i = 0; i < numBands; ++i)
    {
        EXPECT_EQ (bands[(size_t) i].type, k701[i].type) << where << " band " << i + 1;
        EXPECT_NEAR (bands[(size_t) i].freq, k701[i].freq, 0.01f) << where << " band " << i + 1;
        EXPECT_NEAR (bands[(size_t) i].gain, k701[i].gain, 0.01f) << where << " band " << i + 1;
        EXPECT_NEAR (bands[(size_t) i].q, k701[i].q, 0.001f) << where << " band " << i + 1;
    }
}

const juce::File autoEqFile = juce::File (MORNELL_EQTEXT_DATA).getChildFile ("AKG K701 ParametricEQ.txt");

TEST (PresetImport, ARealEqTextFileThroughTheChooserIsSavedAtOnceAndExportsBack)
{
    PromptedView p (true);
    auto& [f, prompts] = p;
    prompts.chosenFile = autoEqFile;
    click (f, "importButton");

    ASSERT_EQ (prompts.fileRequests.size(), 1u);
    EXPECT_FALSE (prompts.fileRequests[0].save);
    EXPECT_EQ (prompts.fileRequests[0].title, utf8 ("选择要导入的 EQ 设置"));
    EXPECT_EQ (prompts.fileRequests[0].pattern, "*.txt");
    ASSERT_EQ (prompts.boxes.size(), 1u);
    EXPECT_EQ (prompts.boxes[0].box.title, utf8 ("已导入：AKG K701 ParametricEQ.txt（已写入预设「默认」）"));
    EXPECT_EQ (prompts.boxes[0].box.icon, platform::MessageBoxRequest::Icon::info);

    // The edited side has the file's filters; in "L+R" the right side follows; the preset holds them now.
    expectK701 (snapshotPreset (*f.processor, 1).bands, "left");
    expectK701 (snapshotPreset (*f.processor, 2).bands, "right");
    EXPECT_FLOAT_EQ (f.get ("channelVolume_r"), f.get ("channelVolume_l"));
    expectK701 (fitImportedFilters (readEqTextFile (presetFile (f, utf8 ("默认")))).bands, "preset file");

    const auto exported = f.presetsFolder.getSiblingFile (f.presetsFolder.getFileName() + "-export.txt");
    prompts.chosenFile = exported;
    click (f, "exportButton");
    ASSERT_EQ (prompts.fileRequests.size(), 2u);
    EXPECT_TRUE (prompts.fileRequests[1].save);
    EXPECT_EQ (prompts.fileRequests[1].title, utf8 ("导出 EQ 设置为 TXT"));
    EXPECT_EQ (prompts.boxes.back().box.title, utf8 ("导出完成"));
    EXPECT_EQ (prompts.boxes.back().box.message, utf8 ("已写入：\n") + exported.getFullPathName());
    expectK701 (fitImportedFilters (readEqTextFile (exported)).bands, "exported file");
    EXPECT_FALSE (exported.loadFileAsString().contains ("Master")); // no master volume line
    exported.deleteFile();
}

TEST (PresetImport, TheDesktopProgramRefusesWithoutAUserPresetAndThePluginChangesOnlyItself)
{
    {
        MainViewFixture f (true);
        Prompts prompts;
        prompts.install (f);
        auto& view = f.makeView();
        f.control<juce::ComboBox> ("presetBox").setSelectedId (1, juce::sendNotificationSync); // Flat
        prompts.chosenFile = autoEqFile;
        click (f, "importButton");
        ASSERT_EQ (prompts.titles(), juce::StringArray (utf8 ("导入")));
        EXPECT_TRUE (prompts.boxes[0].box.buttons.empty());
        EXPECT_FLOAT_EQ (f.get ("band1_gain_l"), 0.0f);
        EXPECT_EQ (view.getPresets().getActivePresetName(), "Flat");
    }
    {
        MainViewFixture f (false);
        Prompts prompts;
        prompts.install (f);
        f.makeView();
        const auto before = presetFile (f, utf8 ("默认")).loadFileAsString();
        prompts.chosenFile = autoEqFile;
        click (f, "importButton");
        ASSERT_EQ (prompts.titles(), juce::StringArray (utf8 ("已导入：AKG K701 ParametricEQ.txt（仅作用于本实例；要留存请用「另存为」）")));
        expectK701 (snapshotPreset (*f.processor, 1).bands, "plug-in");
        EXPECT_EQ (presetFile (f, utf8 ("默认")).loadFileAsString(), before);
    }
}

// Switched-off filters of another program's file are not loaded and are named in the box; a file
// with errors changes nothing. Our own presets keep a bypassed band in its slot.
TEST (PresetImport, OffLinesAndBadFiles)
{
    PromptedView p (true);
    auto& [f, prompts] = p;
    const auto file = f.presetsFolder.getSiblingFile (f.presetsFolder.getFileName() + "-off.txt");
    file.replaceWithText ("Preamp: -1 dB\nFilter 1: ON PK Fc 500 Hz Gain 3 dB Q 1\nFilter 2: OFF PK Fc 800 Hz Gain 9 dB Q 1\n");
    prompts.chosenFile = file;
    click (f, "importButton");
    ASSERT_EQ (prompts.boxes.size(), 1u);
    EXPECT_TRUE (prompts.boxes[0].box.message.contains (utf8 ("1 个已关闭（OFF）的滤波器，未载入")));
    for (int i = 0; i < numBands; ++i)
        EXPECT_NE (snapshotPreset (*f.processor, 1).bands[(size_t) i].gain, 9.0f) << i;

    file.replaceWithText ("this is not EQ text\n");
    const auto before = snapshotPreset (*f.processor, 1).bands;
    click (f, "importButton");
    ASSERT_EQ (prompts.boxes.size(), 2u);
    EXPECT_EQ (prompts.boxes[1].box.title, utf8 ("导入失败：") + file.getFileName());
    EXPECT_EQ (prompts.boxes[1].box.icon, platform::MessageBoxRequest::Icon::warning);
    for (int i = 0; i < numBands; ++i)
        EXPECT_EQ (snapshotPreset (*f.processor, 1).bands[(size_t) i].gain, before[(size_t) i].gain) << i;
    file.deleteFile();

    f.set ("band3_gain_l", 4.0f);
    f.set ("band3_bypass_l", 1.0f);
    f.view->getPresets().autosaveActivePreset();
    f.set ("band3_gain_l", 0.0f);
    f.view->loadPreset();
    EXPECT_FLOAT_EQ (f.get ("band3_gain_l"), 4.0f);
    EXPECT_FLOAT_EQ (f.get ("band3_bypass_l"), 1.0f);
}

// The fault: a 0-byte file (or one without a filter line) imported as "导入成功" and flattened the
// active preset.
TEST (PresetImport, AnEmptyFileImportsAsASuccessAndFlattensThePreset)
{
    struct Case
    {
        const char* name;
        const char* content;
        const char* messageStart;
    };

    const Case cases[] = {
        { "zero bytes", "", "预设内容是空的" },
        { "no filter line", "# MasterVolume=2\n\n# exported by hand\n", "预设内容是空的" },
        { "only switched off", "Filter 1: OFF PK Fc 100 Hz Gain 3 dB Q 1\n", "没有可载入的滤波器" },
        { "only unsupported", "Filter 1: ON BP Fc 1000 Hz Q 2\n", "没有可载入的滤波器" },
    };

    for (const auto& c : cases)
    {
        PromptedView p (true);
        auto& [f, prompts] = p;
        f.set ("band4_gain_l", 3.0f);
        f.view->getPresets().autosaveActivePreset();
        const auto before = presetFile (f, utf8 ("默认")).loadFileAsString();

        const auto file = f.presetsFolder.getSiblingFile (f.presetsFolder.getFileName() + "-empty.txt");
        ASSERT_TRUE (file.create().wasOk()) << c.name;
        ASSERT_TRUE (file.replaceWithText (c.content) || juce::String (c.content).isEmpty()) << c.name;
        prompts.chosenFile = file;
        click (f, "importButton");

        ASSERT_EQ (prompts.boxes.size(), 1u) << c.name;
        EXPECT_EQ (prompts.boxes[0].box.title, utf8 ("导入失败：") + file.getFileName()) << c.name;
        EXPECT_EQ (prompts.boxes[0].box.icon, platform::MessageBoxRequest::Icon::warning) << c.name;
        EXPECT_TRUE (prompts.boxes[0].box.message.startsWith (utf8 (c.messageStart))) << c.name << ": " << prompts.boxes[0].box.message;
        EXPECT_FLOAT_EQ (f.get ("band4_gain_l"), 3.0f) << c.name;
        EXPECT_EQ (presetFile (f, utf8 ("默认")).loadFileAsString(), before) << c.name;
        file.deleteFile();
    }
}

// The fault: lines left out of a file (an unsupported type, a number beyond ten, a value that is
// not positive, a second low shelf) still gave the information icon, "导入成功" and a slot count
// that read as if the file held no more.
TEST (PresetImport, APartialImportIsReportedAsSuccess)
{
    PromptedView p (true);
    auto& [f, prompts] = p;
    const auto file = f.presetsFolder.getSiblingFile (f.presetsFolder.getFileName() + "-partial.txt");
    file.replaceWithText ("Filter 1: ON BP Fc 1000 Hz Q 2\n"
                          "Filter 2: ON LS Fc 100 Hz Gain 2 dB Q 0.7\n"
                          "Filter 3: ON LS Fc 120 Hz Gain 3 dB Q 0.7\n"
                          "Filter 4: ON PK Fc 500 Hz Gain 1 dB Q -1\n"
                          "Filter 5: ON PK Fc 1000 Hz Gain 1 dB Q 1\n"
                          "Filter 6: ON PK Fc 2000 Hz Gain 1 dB Q 1\n"
                          "Filter 7: ON PK Fc 3000 Hz Gain 1 dB Q 1\n"
                          "Filter 12: ON PK Fc 4000 Hz Gain 1 dB Q 1\n"
                          "Filter 8: OFF PK Fc 5000 Hz Gain 1 dB Q 1\n");
    prompts.chosenFile = file;
    click (f, "importButton");

    ASSERT_EQ (prompts.boxes.size(), 1u);
    const auto& box = prompts.boxes[0].box;
    EXPECT_EQ (box.title, utf8 ("部分导入：") + file.getFileName() + utf8 ("（已写入预设「默认」）"));
    EXPECT_EQ (box.icon, platform::MessageBoxRequest::Icon::warning);
    EXPECT_TRUE (box.message.startsWith (utf8 ("文件中有 9 条滤波器，已载入 4 条，1 条已关闭（OFF），4 条未载入：\n"
                                               "  · 1 条是不支持的滤波类型\n"
                                               "  · 1 条超出 10 段（编号不在 1–10 之内）\n"
                                               "  · 1 条数值无效（频率或 Q 不是正数）\n"
                                               "  · 1 条是多余的搁架滤波器（每种只保留最后一个）\n\n导入成功。")))
        << box.message;
    EXPECT_FALSE (box.message.contains (utf8 ("文件中只包含"))) << box.message;
    EXPECT_FLOAT_EQ (f.get ("band1_gain_l"), 3.0f); // the last low shelf

    // A file whose every filter line loads is a plain success.
    file.replaceWithText ("Filter 1: ON PK Fc 1000 Hz Gain 1 dB Q 1\n");
    click (f, "importButton");
    ASSERT_EQ (prompts.boxes.size(), 2u);
    EXPECT_EQ (prompts.boxes[1].box.icon, platform::MessageBoxRequest::Icon::info);
    EXPECT_TRUE (prompts.boxes[1].box.title.startsWith (utf8 ("已导入："))) << prompts.boxes[1].box.title;
    EXPECT_TRUE (prompts.boxes[1].box.message.contains (utf8 ("文件中只包含 1 段，其余 9 段已置为平坦")));
    file.deleteFile();
}

// --- delete ------------------------------------------------------------------------------------

TEST (PresetDialogs, DeletingTheActivePresetFallsBackToDefaultEvenWhenItMustBeCreated)
{
    for (const auto defaultExists : { true, false })
    {
        MainViewFixture f (true);
        Prompts prompts;
        prompts.install (f);
        writeUserPreset (f, "A", 6, 2.0f);
        if (defaultExists)
            writeUserPreset (f, utf8 ("默认"), 6, -1.0f);
        f.processor->setActivePreset ("A");
        auto& view = f.makeView();
        ASSERT_EQ (view.getPresets().getActivePresetName(), "A");
        ASSERT_EQ (presetFile (f, utf8 ("默认")).existsAsFile(), defaultExists);

        auto& box = dynamic_cast<PresetComboBox&> (f.control<juce::ComboBox> ("presetBox"));
        box.onDeleteRequested ("A");
        ASSERT_EQ (prompts.boxes.size(), 1u);
        EXPECT_EQ (prompts.boxes[0].box.title, utf8 ("删除预设"));
        EXPECT_EQ (prompts.boxes[0].box.message, utf8 ("删除预设「A」？\n\n文件会被删掉，无法撤销。"));
        EXPECT_TRUE (prompts.boxes[0].over);
        EXPECT_FALSE (presetFile (f, "A").exists());
        EXPECT_EQ (view.getPresets().getActivePresetName(), utf8 ("默认")) << defaultExists;
        EXPECT_EQ (box.getText(), utf8 ("默认")) << defaultExists;
        // A missing "默认" is made from A's settings.
        EXPECT_FLOAT_EQ (f.get ("band7_gain_l"), defaultExists ? -1.0f : 2.0f) << defaultExists;
    }
}

TEST (PresetDialogs, CancellingOrDeletingDefaultChangesNothing)
{
    MainViewFixture f (true);
    Prompts prompts;
    prompts.install (f);
    writeUserPreset (f, "A", 0, 1.0f);
    f.makeView();
    auto& box = dynamic_cast<PresetComboBox&> (f.control<juce::ComboBox> ("presetBox"));

    prompts.boxAnswer = 0;
    box.onDeleteRequested ("A");
    EXPECT_TRUE (presetFile (f, "A").existsAsFile());

    prompts.boxAnswer = 1;
    box.onDeleteRequested (utf8 ("默认"));
    EXPECT_EQ (prompts.titles(), juce::StringArray (utf8 ("删除预设"), utf8 ("删除预设"), utf8 ("无法删除")));
    EXPECT_TRUE (presetFile (f, utf8 ("默认")).existsAsFile());

    const auto entries = box.getEntries();
    ASSERT_EQ (entries.size(), 3u);
    EXPECT_FALSE (entries[0].deletable);
    EXPECT_TRUE (entries[1].deletable);
    EXPECT_FALSE (entries[2].deletable);
}
