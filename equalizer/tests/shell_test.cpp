// The editor window and the shell services, without a screen and without the standalone holder.
#include "PeerCheck.h"
#include "ScratchAppData.h"
#include "gui/LookAndFeel.h"
#include "gui/PluginEditor.h"
#include "platform/ChannelLog.h"
#include "processor/PluginProcessor.h"
#include "platform/LogFolder.h"
#include "platform/ShellServices.h"
#include "standalone/StandaloneShell.h"
#include "standalone/StandaloneTextFixer.h"
#include "tests/ComponentById.h"

#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>
#include <memory>
#include <utility>

using namespace dravik;

namespace
{

// The literals hold UTF-8 bytes, while juce::String's plain const char* constructor expects ASCII,
// so Chinese text has to go through CharPointer_UTF8 to compare equal.
juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

// Pixels that differ clearly from the image's top-left corner, which is background everywhere here.
int countInkPixels (const juce::Image& image)
{
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    const auto background = pixels.getPixelColour (0, 0);
    int ink = 0;

    // Brightness runs from 0 to 1 and the difference counts in both directions, so light on dark
    // and dark on light are both ink. On a background of 0.1 a faint edge pixel of 0.3 is left out
    // (0.2 apart), while one of 0.4 counts (0.3 apart).
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (std::abs (pixels.getPixelColour (x, y).getPerceivedBrightness() - background.getPerceivedBrightness()) > 0.25f)
                ++ink;

    return ink;
}

// One screen and the sizes expected for it. An empty userArea stands for a machine on which no
// display is known.
struct EditorSizeCase
{
    const char* screen;
    std::optional<juce::Rectangle<int>> userArea;
    EditorSizeRules expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EditorSizeCase. Without it a failure would print the struct as raw bytes.
void PrintTo (const EditorSizeCase& c, std::ostream* out) { *out << c.screen; }

class EditorSize : public testing::TestWithParam<EditorSizeCase>
{
};

TEST_P (EditorSize, FollowsTheMainDisplay)
{
    const auto& c = GetParam();
    const auto rules = computeEditorSizeRules (c.userArea);
    EXPECT_EQ (rules.width, c.expected.width);
    EXPECT_EQ (rules.height, c.expected.height);
    EXPECT_EQ (rules.minWidth, c.expected.minWidth);
    EXPECT_EQ (rules.minHeight, c.expected.minHeight);
    // The maximum is the same for every screen, even one smaller than it, so it is checked here
    // and not listed in the table.
    EXPECT_EQ (rules.maxWidth, 1900);
    EXPECT_EQ (rules.maxHeight, 1900);
}

// Each expected value is the smaller of the preferred one (780 x 743, minimum 740 x 650) and the
// user area. A height of 700 lowers only the height, since 650 still fits; a height of 600 lowers
// both to 600. The area's position (100, 50) plays no part. Test names may not hold blanks, so
// "full HD" becomes full_HD.
INSTANTIATE_TEST_SUITE_P (
    Screens, EditorSize,
    testing::Values (
        EditorSizeCase { "none", std::nullopt, { 780, 743, 740, 650 } },
        EditorSizeCase { "full HD", juce::Rectangle<int> (0, 0, 1920, 1040), { 780, 743, 740, 650 } },
        EditorSizeCase { "exactly fits", juce::Rectangle<int> (100, 50, 780, 743), { 780, 743, 740, 650 } },
        EditorSizeCase { "low", juce::Rectangle<int> (0, 0, 1366, 700), { 780, 700, 740, 650 } },
        EditorSizeCase { "lower than the minimum", juce::Rectangle<int> (0, 0, 1024, 600), { 780, 600, 740, 600 } },
        EditorSizeCase { "narrow", juce::Rectangle<int> (0, 0, 760, 1000), { 760, 743, 740, 650 } },
        EditorSizeCase { "tiny", juce::Rectangle<int> (0, 0, 640, 480), { 640, 480, 640, 480 } }),
    [] (const testing::TestParamInfo<EditorSizeCase>& screen) { return juce::String (screen.param.screen).replaceCharacter (' ', '_').toStdString(); });

class Editor : public testing::Test
{
protected:
    // Declared before the processor so that the framework is up before the processor is built and
    // shut down only after it is gone.
    juce::ScopedJuceInitialiser_GUI juce;
    DravikAudioProcessor processor;
};

TEST_F (Editor, IsTheProcessorsResizableEditorWithOneMainView)
{
    ASSERT_TRUE (processor.hasEditor());
    // The caller owns the editor. As a local it is destroyed before the fixture's processor, to
    // which it refers.
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    auto* ours = dynamic_cast<DravikAudioProcessorEditor*> (editor.get());
    ASSERT_NE (ours, nullptr);

    // Without a screen the framework knows no display, so the preferred size stands.
    EXPECT_EQ (editor->getWidth(), 780);
    EXPECT_EQ (editor->getHeight(), 743);
    EXPECT_TRUE (editor->isResizable());
    // isResizable() alone does not prove this: the framework makes the corner grip only when
    // setResizable() is asked for it as well.
    EXPECT_TRUE (editor->resizableCorner != nullptr);

    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 740);
    EXPECT_EQ (constrainer->getMinimumHeight(), 650);
    EXPECT_EQ (constrainer->getMaximumWidth(), 1900);
    EXPECT_EQ (constrainer->getMaximumHeight(), 1900);

    // getLookAndFeel() returns the nearest look set on the component or one of its parents, so
    // this check and the one on the view below show that both draw with ours and not with the
    // framework's default.
    EXPECT_NE (dynamic_cast<gui::LookAndFeel*> (&editor->getLookAndFeel()), nullptr);

    auto& view = ours->getMainComponent();
    EXPECT_EQ (view.getParentComponent(), editor.get());
    EXPECT_EQ (&view.getProcessor(), &processor);
    EXPECT_EQ (view.getBounds(), editor->getLocalBounds());
    EXPECT_NE (dynamic_cast<gui::LookAndFeel*> (&view.getLookAndFeel()), nullptr);

    // The corner resizer must stay above the view, or it could not be grabbed.
    EXPECT_GT (editor->getIndexOfChildComponent (editor->resizableCorner.get()), editor->getIndexOfChildComponent (&view));

    // 1000 x 800 lies inside the limits checked above. setSize() calls resized() before it
    // returns, so the view can be checked at once, without a message loop.
    editor->setSize (1000, 800);
    EXPECT_EQ (view.getBounds(), editor->getLocalBounds());
}

// The controls carry tooltips, but without a tooltip window the framework shows none of them.
TEST (EditorTooltips, ShowInBothDeliverables)
{
    juce::ScopedJuceInitialiser_GUI juce;
    for (const auto wrapper : { juce::AudioProcessor::wrapperType_VST3, juce::AudioProcessor::wrapperType_Standalone })
    {
        SCOPED_TRACE (wrapper);
        // The processor's constructor reads this type, so it must be set before the processor is
        // built. It is put back directly afterwards, or processors built by later tests on this
        // thread would take it over.
        juce::AudioProcessor::setTypeOfNextNewPlugin (wrapper);
        DravikAudioProcessor processor;
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

        auto& tip = test::getComponentById<juce::TooltipWindow> (*editor, "tooltipWindow");
        EXPECT_EQ (tip.getParentComponent(), editor.get()); // inside the host's window, too
        auto& bypass = test::getComponentById<juce::TextButton> (*editor, "bypassButton");
        // An empty tooltip would make the visibility check below meaningless, so the test stops
        // here.
        ASSERT_TRUE (bypass.getTooltip().isNotEmpty());

        // Shows the tip directly instead of waiting for a mouse to rest on the button, which
        // cannot happen without a screen. displayTip() takes a screen position, hence the
        // conversion.
        tip.displayTip (editor->localPointToGlobal (bypass.getBounds().getCentre()), bypass.getTooltip());
        EXPECT_TRUE (tip.isVisible());
        EXPECT_EQ (editor->getIndexOfChildComponent (&tip), editor->getNumChildComponents() - 1); // above the view
        // As a child of the editor the tip is clipped to it, so a tip reaching over the edge would
        // be cut off. Its bounds are already in the editor's coordinates.
        EXPECT_TRUE (editor->getLocalBounds().contains (tip.getBounds()));
    }
}

TEST_F (Editor, DrawsADarkViewWithItsPresetRow)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    // A snapshot paints the component tree into an image, so the drawing can be checked without a
    // window.
    const auto image = editor->createComponentSnapshot (editor->getLocalBounds());

    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    // At the preferred size of 780 x 743 this point lies near the middle of the view.
    EXPECT_LT (pixels.getPixelColour (400, 400).getPerceivedBrightness(), 0.3f);

    // The clipped image has its own origin, so countInkPixels takes the row's top-left pixel as
    // the background. More than 50 differing pixels means that something is drawn on it.
    const auto presetRow = image.getClippedImage ({ 0, 0, 300, 60 });
    EXPECT_GT (countInkPixels (presetRow), 50);
}

// JUCE 7 has no font fallback: with a face that lacks them, characters draw nothing or the same
// missing-glyph box each. Real glyphs differ from character to character, Chinese and Latin alike
// (a CJK face without Latin letters once turned every English text into boxes).
TEST (LookAndFeel, DrawsChineseAndLatinGlyphs)
{
    juce::ScopedJuceInitialiser_GUI juce;
    gui::LookAndFeel lookAndFeel;

    if (! gui::useCjkCapableDefaultTypeface (lookAndFeel))
        MORNELL_SKIP_WITHOUT_PEER ("no CJK typeface installed (fonts-wqy-microhei)");

    // Drawn directly: the look and feel caps label fonts at 12.5 px, too small to tell glyphs apart.
    const auto draw = [&] (const char* text)
    {
        // Cleared and then filled with black, so whatever differs between two of these images
        // comes from the text alone.
        juce::Image image (juce::Image::RGB, 60, 48, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::black);
        g.setColour (juce::Colours::white);
        g.setFont (gui::makeFont (32.0f));
        g.drawText (utf8 (text), image.getBounds(), juce::Justification::centred, false);
        return image;
    };

    // The std::pair around the literals deduces two const char*, which gives the list one element
    // type although the UTF-8 literals differ in length. The ink checks catch glyphs that draw
    // nothing; the comparison after them catches two equal boxes.
    for (const auto& [a, b] : { std::pair { "均", "衡" }, std::pair { "A", "B" }, std::pair { "e", "o" } })
    {
        const auto first = draw (a);
        const auto second = draw (b);
        EXPECT_GT (countInkPixels (first), 30) << a;
        EXPECT_GT (countInkPixels (second), 30) << b;

        // Unlike countInkPixels this compares exact colours, so smoothed edges count too. Two
        // identical missing-glyph boxes give 0, as both texts are centred in the same area.
        int differing = 0;

        for (int y = 0; y < first.getHeight(); ++y)
            for (int x = 0; x < first.getWidth(); ++x)
                if (first.getPixelAt (x, y) != second.getPixelAt (x, y))
                    ++differing;

        EXPECT_GT (differing, 30) << a << " and " << b;
    }
}

TEST (LookAndFeel, PrefersTheWindowsFaceThenCommonLinuxFaces)
{
    // The function's own ranking decides, not the order of the installed names: the winner here
    // stands last in the list.
    EXPECT_EQ (gui::findCjkTypefaceName ({ "DejaVu Sans", "WenQuanYi Micro Hei", "Microsoft YaHei" }), "Microsoft YaHei");
    EXPECT_EQ (gui::findCjkTypefaceName ({ "DejaVu Sans", "Noto Sans CJK SC" }), "Noto Sans CJK SC");
    // With no known face installed the result is an empty name, which callers must not take for a
    // typeface.
    EXPECT_EQ (gui::findCjkTypefaceName ({ "DejaVu Sans", "Liberation Sans" }), "");
}

// Without the standalone holder (no shell as in the plug-in, or the desktop program's shell before
// its window exists) every service gives its default and no setter stores anything.
TEST (ShellServices, WithoutAHolderGiveTheirDefaults)
{
    juce::ScopedJuceInitialiser_GUI juce;
    platform::ShellServices noShell;
    StandaloneHolderShell desktopShell;

    // The cast gives both list elements the same pointer type; without it the compiler could not
    // deduce the list from a base and a derived pointer.
    for (platform::ShellServices* shell : { &noShell, static_cast<platform::ShellServices*> (&desktopShell) })
    {
        EXPECT_EQ (shell->getDeviceManager(), nullptr);
        EXPECT_EQ (shell->getSettings(), nullptr);
        EXPECT_EQ (shell->getOpenDeviceName(), "");
        // -1 means that no count is known, which differs from 0, a device that ran without
        // dropouts.
        EXPECT_EQ (shell->getDeviceXRunCount(), -1);
        EXPECT_EQ (shell->getSelectedOutputDeviceName(), "");
        EXPECT_FALSE (shell->setDeviceSampleRate (48000.0));
        // There is no result to check: with no device the call only has to return.
        shell->closeOutputDevice();

        // Writes first and reads afterwards, so the empty answer shows that the name was dropped
        // and not merely that none had been set.
        shell->setLastOutputDevice ("Speakers");
        EXPECT_EQ (shell->getLastOutputDevice(), "");
        EXPECT_EQ (shell->readChannelBufferMsSetting(), 50);
        EXPECT_TRUE (shell->readSetChannelAsDefaultSetting());
    }
}

// The same services as free functions on a plain PropertySet, which lets the keys and defaults be
// tested without a holder or a file.
TEST (ShellServices, ReadAndWriteTheSettings)
{
    juce::PropertySet settings;
    EXPECT_EQ (getLastOutputDevice (&settings), "");
    EXPECT_EQ (readChannelBufferMsSetting (&settings), 50);
    EXPECT_TRUE (readSetChannelAsDefaultSetting (&settings));

    setLastOutputDevice (&settings, utf8 ("扬声器 (USB Audio)"));
    EXPECT_EQ (settings.getValue ("lastOutputDevice"), utf8 ("扬声器 (USB Audio)"));
    EXPECT_EQ (getLastOutputDevice (&settings), utf8 ("扬声器 (USB Audio)"));

    // Stored forms as the settings file holds them; limits are the readers' business.
    settings.setValue ("channelBufferMs", "80");
    EXPECT_EQ (readChannelBufferMsSetting (&settings), 80);
    settings.setValue ("channelBufferMs", "5");
    // 5 comes back unchanged: this reader does not limit the value. platform::clampChannelBufferMs
    // does that, and a later test runs the two together.
    EXPECT_EQ (readChannelBufferMsSetting (&settings), 5);

    settings.setValue ("setChannelAsDefault", "0");
    EXPECT_FALSE (readSetChannelAsDefaultSetting (&settings));
    settings.setValue ("setChannelAsDefault", "1");
    EXPECT_TRUE (readSetChannelAsDefaultSetting (&settings));
}

// A device type with two scripted outputs that counts how often a device is opened.
struct FakeDeviceLog
{
    // Kept outside the device because the manager may delete a device and create another when the
    // setup changes; the count has to outlive them.
    int opens = 0;
    // Neither 0 nor -1, so a reported 3 can only have come from the device.
    int xruns = 3;
};

// Takes part in the manager's open and close cycle but never calls the audio callback, so no audio
// thread runs and the tests need no locking.
class FakeDevice : public juce::AudioIODevice
{
public:
    FakeDevice (const juce::String& deviceName, FakeDeviceLog& logToUse) : AudioIODevice (deviceName, "Fake"), log (logToUse) {}

    juce::StringArray getOutputChannelNames() override { return { "Left", "Right" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    // The manager keeps a requested rate only if the device lists it and otherwise picks another
    // one, so every rate that a test expects to be applied must be in this list.
    juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0, 96000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 256, 512 }; }
    int getDefaultBufferSize() override { return 512; }

    // Records the request as it came, so the getters report exactly what the manager asked for.
    // The empty string it returns means success.
    juce::String open (const juce::BigInteger&, const juce::BigInteger& outputs, double sampleRate, int bufferSize) override
    {
        ++log.opens;
        rate = sampleRate;
        block = bufferSize;
        activeOutputs = outputs;
        opened = true;
        return {};
    }

    void close() override { opened = false; }
    bool isOpen() override { return opened; }
    // The callback is ignored; only the flag changes.
    void start (juce::AudioIODeviceCallback*) override { playing = true; }
    void stop() override { playing = false; }
    bool isPlaying() override { return playing; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return block; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 24; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
    int getXRunCount() const noexcept override { return log.xruns; }

private:
    FakeDeviceLog& log;
    double rate = 0;
    int block = 0;
    juce::BigInteger activeOutputs;
    bool opened = false, playing = false;
};

class FakeDeviceType : public juce::AudioIODeviceType
{
public:
    explicit FakeDeviceType (FakeDeviceLog& logToUse) : AudioIODeviceType ("Fake"), log (logToUse) {}

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        return wantInputNames ? juce::StringArray() : juce::StringArray { "Speakers A", "Speakers B" };
    }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    // Gives -1 for no device and for a name that is not in the list. Asked for inputs, the list is
    // empty, so the result is -1 there too.
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String&) override
    {
        // Ownership passes to the caller. An unknown name gives no device, which the manager
        // reports as a failure to open.
        return getDeviceNames (false).contains (outputName) ? new FakeDevice (outputName, log) : nullptr;
    }

private:
    FakeDeviceLog& log;
};

// A real device manager running on the fake type, so the services are tested against the
// framework's own handling of setups. Each test starts with "Speakers B" open at 48000 Hz and the
// open count at zero.
class DeviceServices : public testing::Test
{
protected:
    void SetUp() override
    {
        // Must come before initialise(): the manager creates the platform's own device types only
        // when it has none, so adding this one first keeps the machine's real hardware out of the
        // tests.
        manager.addAudioDeviceType (std::make_unique<FakeDeviceType> (log));
        // No inputs, two outputs, no saved state and no fallback to another device. The empty
        // string means success.
        ASSERT_EQ (manager.initialise (0, 2, nullptr, false), "");

        juce::AudioDeviceManager::AudioDeviceSetup setup;
        // Not the default device, which is index 0, "Speakers A". A service that fell back to the
        // default would show up in the name.
        setup.outputDeviceName = "Speakers B";
        setup.sampleRate = 48000.0;
        setup.bufferSize = 512;
        ASSERT_EQ (manager.setAudioDeviceSetup (setup, true), "");
        ASSERT_EQ (manager.getCurrentAudioDevice()->getCurrentSampleRate(), 48000.0);
        // Drops the opens made by the set-up itself, so that a test counts only its own.
        log.opens = 0;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    // The fake type and its devices hold a reference to this log, so it is declared before the
    // manager. Members are destroyed in reverse order, so the manager deletes its devices while
    // the log still exists.
    FakeDeviceLog log;
    juce::AudioDeviceManager manager;
};

TEST_F (DeviceServices, ReportTheOpenDevice)
{
    EXPECT_EQ (getOpenDeviceName (&manager), "Speakers B");
    EXPECT_EQ (getSelectedOutputDeviceName (&manager), "Speakers B");
    EXPECT_EQ (getDeviceXRunCount (&manager), 3);

    log.xruns = -1; // a device that cannot count says so itself
    EXPECT_EQ (getDeviceXRunCount (&manager), -1);
}

TEST_F (DeviceServices, ClosingKeepsTheChosenDevice)
{
    // Separates the two names that agree while a device is open: the open name comes from the
    // device and becomes empty, the selected name comes from the stored setup and stays.
    closeOutputDevice (&manager);

    EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (getOpenDeviceName (&manager), "");
    EXPECT_EQ (getDeviceXRunCount (&manager), -1);
    EXPECT_EQ (getSelectedOutputDeviceName (&manager), "Speakers B");

    // The next rate change applies the kept setup again.
    EXPECT_TRUE (setDeviceSampleRate (&manager, 96000.0));
    EXPECT_EQ (getOpenDeviceName (&manager), "Speakers B");
}

TEST_F (DeviceServices, SampleRateChangesOnlyWhenItDiffers)
{
    struct Case
    {
        double rate;
        bool applied;
    };

    // The same rate (also within the double's rounding) leaves the device alone, as does a rate
    // that is not above zero or not finite.
    const double infinity = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // The cases run in order on one device, so each starts from the rate the last one left: 96000
    // is applied once, is refused the second time because it is already set, and 44100 then
    // changes it again. 1.0 + 1e-17 rounds to exactly 1.0 in a double, so the second case asks for
    // 48000 itself.
    for (const auto& c : { Case { 48000.0, false }, Case { 48000.0 * (1.0 + 1e-17), false }, Case { 0.0, false },
                           Case { -48000.0, false }, Case { infinity, false }, Case { nan, false }, Case { 96000.0, true },
                           Case { 96000.0, false }, Case { 44100.0, true } })
    {
        const auto opensBefore = log.opens;
        const auto rateBefore = manager.getCurrentAudioDevice()->getCurrentSampleRate();
        EXPECT_EQ (setDeviceSampleRate (&manager, c.rate), c.applied) << c.rate;

        if (c.applied)
        {
            // Exactly one open for each change; a second would mean that the device was started
            // twice for one request.
            EXPECT_EQ (log.opens, opensBefore + 1) << c.rate;
            EXPECT_EQ (manager.getCurrentAudioDevice()->getCurrentSampleRate(), c.rate);
            EXPECT_EQ (getOpenDeviceName (&manager), "Speakers B");
        }
        else
        {
            // Neither the count nor the rate may move. The count also catches a reopening at the
            // same rate, which would interrupt the sound and leave the rate looking untouched.
            EXPECT_EQ (log.opens, opensBefore) << c.rate;
            EXPECT_EQ (manager.getCurrentAudioDevice()->getCurrentSampleRate(), rateBefore);
        }
    }
}

TEST_F (DeviceServices, OutputDeviceChoiceRefusesTheCalibrationChannel)
{
    EXPECT_EQ (getOutputDeviceNames (&manager), juce::StringArray ("Speakers A", "Speakers B"));

    setOutputDeviceByName (&manager, utf8 ("扬声器 (KELVRA校准通道)"));
    EXPECT_EQ (log.opens, 0);
    // The refusal must also leave the running device as it was, not just avoid opening another.
    EXPECT_EQ (getOpenDeviceName (&manager), "Speakers B");

    setOutputDeviceByName (&manager, "Speakers A");
    EXPECT_EQ (getOpenDeviceName (&manager), "Speakers A");
    // A number after the channel's name does not hide it, while the Latin part alone is not enough
    // to match.
    EXPECT_TRUE (isCalibrationChannelName (utf8 ("KELVRA校准通道 2")));
    EXPECT_FALSE (isCalibrationChannelName ("KELVRA"));
}

TEST (SettingsAccessors, WindowSizeIsUsedFrom400By300)
{
    struct Case
    {
        const char* width;
        const char* height;
        bool used;
    };

    // Both sides must reach their limit: 399 x 800 fails on the width and 1200 x 299 on the
    // height. "x" and the empty text parse as 0 and so fall below it.
    for (const auto& c : { Case { "400", "300", true }, Case { "399", "800", false }, Case { "1200", "299", false },
                           Case { "1000", "x", false }, Case { "", "", false } })
    {
        juce::PropertySet settings;
        settings.setValue ("windowWidth", c.width);
        settings.setValue ("windowHeight", c.height);
        int width = -1, height = -1;
        EXPECT_EQ (getSavedWindowSize (&settings, width, height), c.used) << c.width << " x " << c.height;
        if (c.used)
        {
            EXPECT_EQ (juce::String (width) + "x" + juce::String (height), juce::String (c.width) + "x" + c.height);
        }

        juce::PropertySet saved;
        // Saving applies the same limits as reading: 400 x 300 is stored, while 399 x 800 leaves
        // the set without a windowWidth key.
        saveWindowSize (&saved, juce::String (c.width).getIntValue(), juce::String (c.height).getIntValue());
        EXPECT_EQ (saved.containsKey ("windowWidth"), c.used);
    }
}

TEST (SettingsAccessors, CloseActionIsRememberedOnlyAsExactlyTrayOrQuit)
{
    struct Case
    {
        const char* stored; // null: no key
        bool toTray;
        bool chosen;
    };
    // The presence of the key decides chosen, and only the exact text "tray" sets toTray. So
    // "Tray" and an empty text count as a choice already made, and that choice is to quit.
    for (const auto& c : { Case { nullptr, false, false }, Case { "tray", true, true }, Case { "quit", false, true },
                           Case { "Tray", false, true }, Case { "", false, true } })
    {
        juce::PropertySet settings;
        if (c.stored != nullptr)
            settings.setValue ("closeAction", c.stored);
        const auto choice = getCloseAction (&settings);
        EXPECT_EQ (choice.toTray, c.toTray) << (c.stored != nullptr ? c.stored : "absent");
        EXPECT_EQ (choice.chosen, c.chosen) << (c.stored != nullptr ? c.stored : "absent");
    }
    EXPECT_FALSE (getCloseAction (nullptr).chosen);

    // Only 1 is stored as "tray"; 0 and the out-of-range 2 and -1 all become "quit".
    for (const auto& [choice, stored] : { std::pair<int, const char*> { 1, "tray" }, { 0, "quit" }, { 2, "quit" }, { -1, "quit" } })
    {
        juce::PropertySet settings;
        setCloseAction (&settings, choice);
        EXPECT_EQ (settings.getValue ("closeAction"), stored) << choice;
    }
    setCloseAction (nullptr, 1); // no holder: nothing to store in, nothing fails
}

TEST (SettingsAccessors, ChannelBufferIsKeptBetween20And200)
{
    // The reader's number goes through the clamp: 5 rises to 20, 500 drops to 200 and 80 passes.
    // "abc" parses as 0 and ends at 20, not at the default of 50, because the default applies only
    // when the key is absent.
    for (const auto& [stored, expected] : { std::pair<const char*, int> { "5", 20 }, { "500", 200 }, { "80", 80 }, { "abc", 20 } })
    {
        juce::PropertySet settings;
        settings.setValue ("channelBufferMs", stored);
        EXPECT_EQ (platform::clampChannelBufferMs (readChannelBufferMsSetting (&settings)), expected) << stored;
    }

    juce::PropertySet empty;
    EXPECT_EQ (platform::clampChannelBufferMs (readChannelBufferMsSetting (&empty)), 50);
    EXPECT_EQ (platform::getChannelBufferMs (nullptr), 50); // no holder
}

TEST (SettingsAccessors, InputMutingIsTurnedOffOnlyOnTheFirstRun)
{
    // The element type is spelled out because nullptr and the literals have no common type to
    // deduce. The null entry stands for a settings set without the key, which is how a first run
    // is recognised.
    for (const char* stored : std::initializer_list<const char*> { "1", "0", nullptr })
    {
        juce::PropertySet settings;
        if (stored != nullptr)
            settings.setValue ("shouldMuteInput", stored);
        juce::Value muteInput (true);
        ensureInputNotMuted (&settings, &muteInput);
        // With the key present the value stays true, even when "0" is stored: the stored text is
        // not applied here, its presence alone keeps the function from changing anything. Without
        // the key the value turns false.
        EXPECT_EQ ((bool) muteInput.getValue(), stored != nullptr) << (stored != nullptr ? stored : "absent");
    }

    // Having no settings at all is not taken for a first run, so the muting stays on.
    juce::Value muteInput (true);
    ensureInputNotMuted (nullptr, &muteInput);
    EXPECT_TRUE ((bool) muteInput.getValue());
}

TEST (SettingsAccessors, MasterVolumeOnBypassIsOffUnlessStored)
{
    juce::PropertySet settings;
    EXPECT_FALSE (readMasterVolumeOnBypassSetting (&settings));
    EXPECT_FALSE (readMasterVolumeOnBypassSetting (nullptr));
    settings.setValue ("masterVolumeOnBypass", "1");
    EXPECT_TRUE (readMasterVolumeOnBypassSetting (&settings));
}

TEST (SettingsAccessors, TheFileLivesInTheProgramsApplicationDataFolder)
{
    // The properties file saves through a timer, as in the program.
    juce::ScopedJuceInitialiser_GUI framework;
    // createTempFile() only picks an unused name; the folder itself comes into being when the
    // settings are saved.
    const auto folder = juce::File::createTempFile ("appdata");
    const auto previous = juce::SystemStats::getEnvironmentVariable ("APPDATA", {});
    // Points the program's settings at the scratch folder, so the test neither reads nor
    // overwrites the settings of the user running it. The variable holds for the whole process and
    // is therefore put back at the end.
    setenv ("APPDATA", folder.getFullPathName().toRawUTF8(), 1);

    EXPECT_EQ (getSettingsFile(), folder.getChildFile ("Mornell").getChildFile ("Mornell.settings"));
    const auto options = getSettingsFileOptions();
    // A change reaches the file through a timer only after three seconds, which is why save() is
    // called explicitly below.
    EXPECT_EQ (options.millisecondsBeforeSaving, 3000);
    EXPECT_EQ (options.storageFormat, juce::PropertiesFile::storeAsXML);
    EXPECT_FALSE (options.ignoreCaseOfKeyNames);

    {
        // Written as the framework's XML properties document.
        juce::PropertiesFile file (options);
        file.setValue ("lastOutputDevice", "Speakers");
        ASSERT_TRUE (file.save());
    }
    const auto xml = juce::parseXML (getSettingsFile());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PROPERTIES");

    // getEnvironmentVariable() was given an empty default, so an empty value here is treated as a
    // variable that was not set, and it is removed again.
    if (previous.isEmpty())
        unsetenv ("APPDATA");
    else
        setenv ("APPDATA", previous.toRawUTF8(), 1);
    folder.deleteRecursively();
}

TEST (SettingsAccessors, WithoutAHolderNothingIsStored)
{
    juce::ScopedJuceInitialiser_GUI juce;
    StandaloneHolderShell shell;
    int width = 0, height = 0;
    EXPECT_FALSE (shell.getSavedWindowSize (width, height));
    // This call and the two after it have no result to check; without a holder they only have to
    // return.
    shell.saveWindowSize (800, 600);
    shell.applyMasterVolumeOnBypassSetting();
    shell.ensureInputNotMuted();
    EXPECT_EQ (shell.getOutputDeviceNames(), juce::StringArray());
}

class LogFolderChoice : public testing::Test
{
protected:
    // TemporaryFile only reserves a name beside other temporary files. SetUp makes a folder of
    // that name, and TearDown removes it with its contents.
    juce::TemporaryFile root { juce::String(), juce::TemporaryFile::useHiddenFile };
    juce::File executableFolder, applicationData;

    void SetUp() override
    {
        ASSERT_TRUE (root.getFile().createDirectory().wasOk());
        executableFolder = root.getFile().getChildFile ("program");
        // Deliberately not created, so a test can tell from its existence whether the choice went
        // there.
        applicationData = root.getFile().getChildFile ("roaming");
        ASSERT_TRUE (executableFolder.createDirectory().wasOk());
    }

    void TearDown() override { root.getFile().deleteRecursively(); }
};

TEST_F (LogFolderChoice, BesideTheExecutableWhenWritable)
{
    const auto folder = chooseLogFolder (executableFolder, applicationData);

    EXPECT_EQ (folder, executableFolder.getChildFile ("logs"));
    EXPECT_TRUE (folder.isDirectory());
    // The probe and its temporary file are gone again.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 0);
    // Counted again with hidden files included, because a name with a leading dot such as
    // .write-probe is hidden on Linux and the count above would miss it.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_FALSE (applicationData.exists());

    // An existing folder is used as it is.
    EXPECT_EQ (chooseLogFolder (executableFolder, applicationData), folder);
}

TEST_F (LogFolderChoice, InTheApplicationDataWhenTheFolderCannotBeMade)
{
    // A file where the folder should be: creating the folder fails even for root.
    ASSERT_TRUE (executableFolder.getChildFile ("logs").replaceWithText ("not a folder"));

    const auto folder = chooseLogFolder (executableFolder, applicationData);

    EXPECT_EQ (folder, applicationData.getChildFile ("Mornell").getChildFile ("logs"));
    EXPECT_TRUE (folder.isDirectory());
    // The file in the way has to survive; it may be something the user put there.
    EXPECT_TRUE (executableFolder.getChildFile ("logs").existsAsFile());
    EXPECT_FALSE (executableFolder.getChildFile ("logs").getSiblingFile (".write-probe").exists());
}

// The program runs elevated on Windows: a log folder that others can change, or replace through
// a folder above it, would let them point the logs at any file.
TEST_F (LogFolderChoice, LogFolderBesideTheProgramUsedWheneverWritable)
{
    struct Case
    {
        const char* name;
        // Permission bits in octal. rootMode applies to the folder above the program's, which the
        // choice has to look at as well.
        int rootMode, programMode, logsMode; // logsMode 0: made by the choice
        bool beside;
    };
    // 0755 lets only the owner write. 0777 and 0775 let everybody or the group write, and either
    // is enough to refuse the folder. 01777 is accepted although everybody can write there: the
    // sticky bit keeps users from renaming or deleting entries that belong to others.
    const Case cases[] = {
        { "administrators only", 0755, 0755, 0, true },
        { "logs folder anybody can write", 0755, 0755, 0777, false },
        { "logs folder of the group", 0755, 0755, 0775, false },
        { "program folder anybody can write", 0755, 0777, 0, false },
        { "a folder above anybody can write", 0777, 0755, 0, false },
        { "a folder above, shared with the sticky bit", 01777, 0755, 0, true },
    };
    const auto top = root.getFile();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The loop variable is a reference into the array, so the subtraction gives the case's
        // index, 0 to 5. Each case thus gets its own tree and cannot inherit modes or log folders
        // from the one before.
        const auto base = top.getChildFile (juce::String (&c - cases));
        const auto program = base.getChildFile ("program");
        const auto logs = program.getChildFile ("logs");
        const auto roaming = base.getChildFile ("roaming");
        ASSERT_TRUE (program.createDirectory().wasOk());
        if (c.logsMode != 0)
        {
            ASSERT_TRUE (logs.createDirectory().wasOk());
            // The mode is set after creation because the process's umask would strip bits from a
            // mode given while creating the folder.
            ASSERT_EQ (::chmod (logs.getFullPathName().toRawUTF8(), static_cast<mode_t> (c.logsMode)), 0);
        }
        ASSERT_EQ (::chmod (program.getFullPathName().toRawUTF8(), static_cast<mode_t> (c.programMode)), 0);
        ASSERT_EQ (::chmod (base.getFullPathName().toRawUTF8(), static_cast<mode_t> (c.rootMode)), 0);

        const auto folder = chooseLogFolder (program, roaming);
        EXPECT_EQ (folder, c.beside ? logs : roaming.getChildFile ("Mornell").getChildFile ("logs"));
        EXPECT_TRUE (folder.isDirectory());
        ::chmod (base.getFullPathName().toRawUTF8(), 0755);
    }

    // A "logs" link beside the program to a folder others can change.
    const auto open = top.getChildFile ("open");
    ASSERT_TRUE (open.createDirectory().wasOk());
    ASSERT_EQ (::chmod (open.getFullPathName().toRawUTF8(), 0777), 0);
    const auto linked = top.getChildFile ("linked");
    ASSERT_TRUE (linked.createDirectory().wasOk());
    // Called on the target, with the link to create as the argument. The folder holding the link
    // has ordinary permissions, so the refusal can only come from the folder the link leads to.
    ASSERT_TRUE (open.createSymbolicLink (linked.getChildFile ("logs"), true));
    EXPECT_EQ (chooseLogFolder (linked, applicationData), applicationData.getChildFile ("Mornell").getChildFile ("logs"));
}

TEST (StandaloneTextFixer, ReplacesExactFrameworkTextsInTheWholeTree)
{
    juce::ScopedJuceInitialiser_GUI juce;

    juce::Component window, notificationArea, dialog;
    // The last text has a trailing blank and must stay as it is.
    juce::TextButton options ("Options"), settings ("Settings..."), unrelated ("Options ");
    juce::Label notice ({}, "Audio input is muted to avoid feedback loop");
    juce::Label feedback ({}, "Feedback Loop:");
    juce::Label otherCase ({}, "settings...");
    juce::ToggleButton mute ("Mute audio input");
    // A text known from a button, placed on a label: the replacement goes by the text and not by
    // the kind of component that shows it.
    juce::Label buttonTextOnALabel ({}, "Mute audio input");

    window.addAndMakeVisible (options);
    window.addAndMakeVisible (notificationArea);
    // Puts some texts one level below the window, so a pass over its direct children alone would
    // miss them.
    notificationArea.addAndMakeVisible (notice);
    notificationArea.addAndMakeVisible (settings);
    notificationArea.addAndMakeVisible (otherCase);
    window.addAndMakeVisible (dialog);
    dialog.addAndMakeVisible (feedback);
    dialog.addAndMakeVisible (mute);
    dialog.addAndMakeVisible (buttonTextOnALabel);
    window.addAndMakeVisible (unrelated);

    // Counts change notifications. It must stay at 0: the texts are to be replaced silently, or
    // listeners would react as if the user had edited the label.
    struct CountingListener : juce::Label::Listener
    {
        int changes = 0;
        void labelTextChanged (juce::Label*) override { ++changes; }
    } listener;
    notice.addListener (&listener);

    gui::replaceTextsRecursively (window);

    EXPECT_EQ (options.getButtonText(), utf8 ("设置"));
    EXPECT_EQ (notice.getText(), utf8 ("为避免回授啸叫，音频输入已静音"));
    EXPECT_EQ (settings.getButtonText(), utf8 ("设置…"));
    EXPECT_EQ (feedback.getText(), utf8 ("回授风险："));
    EXPECT_EQ (mute.getButtonText(), utf8 ("静音音频输入"));
    EXPECT_EQ (buttonTextOnALabel.getText(), utf8 ("静音音频输入"));
    // Exact comparison: case or a trailing blank keeps the text.
    EXPECT_EQ (otherCase.getText(), "settings...");
    EXPECT_EQ (unrelated.getButtonText(), "Options ");
    EXPECT_EQ (listener.changes, 0);

    // A second pass finds nothing left to replace.
    gui::replaceTextsRecursively (window);
    EXPECT_EQ (options.getButtonText(), utf8 ("设置"));
    // The listener is declared after the label and so is destroyed first; it is taken off before
    // the label could be left pointing at it.
    notice.removeListener (&listener);
}

} // namespace
