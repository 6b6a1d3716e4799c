/*
 * Lets tests drive the main view with a clock, channel and presets folder under their control. The
 * fixture builds the processor as standalone or plug-in, and makeView hands the view a factory
 * that yields a RecordingChannel. That channel writes into the fixture's Record, so what it noted
 * stays readable after the view has destroyed it. Prompts have to be set before makeView, which
 * copies them into the options.
 */
#pragma once

// A processor of either deliverable with its main view at the default size, a hand-moved clock for
// the undo tick and the autosave, a channel that records what the view asks of it, and a presets folder of its own.

#include "tests/ComponentById.h"
#include "gui/LookAndFeel.h"
#include "gui/MainComponent.h"
#include "gui/ViewChannel.h"
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace dravik::test
{

// A literal of this source (UTF-8) as a framework string.
inline juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

struct RecordingChannel : gui::ViewChannel
{
    struct Record
    {
        int starts = 0, shutdowns = 0, deviceListReads = 0, reinstalls = 0, engineRestarts = 0;
        juce::StringArray logLines, chosenDevices;
        juce::StringArray devices { "Speakers", "Headphones" };
        juce::String problem;
        // The view's own callbacks; call them only while the view exists.
        gui::ViewChannelHost host;
    };

    explicit RecordingChannel (Record& r) : record (r) {}
    void start() override { ++record.starts; }
    void shutdown() override { ++record.shutdowns; }
    juce::StringArray getOutputDeviceNames() override
    {
        ++record.deviceListReads;
        return record.devices;
    }
    juce::String getOpenOutputDeviceName() override { return "Headphones"; }
    void setOutputDeviceByName (const juce::String& name) override { record.chosenDevices.add (name); }
    // The text carries the number of device list reads so far, so "format 2" shows that it was
    // fetched after the second read.
    juce::String getOutputFormatText() override { return "format " + juce::String (record.deviceListReads); }
    juce::String getStatusText() override { return {}; }
    juce::String getProblemText() override { return record.problem; }
    juce::String describeCaptureHealth() override { return "health"; }
    void reinstallChannel() override { ++record.reinstalls; }
    void restartAudioEngine() override { ++record.engineRestarts; }
    void log (const juce::String& text) override { record.logLines.add (text); }

    Record& record;
};

class MainViewFixture
{
public:
    explicit MainViewFixture (bool standalone)
    {
        // The framework hands this type to the next processor constructed, so it must be set
        // before the constructor runs. It is put back afterwards so that later processors don't
        // inherit it.
        juce::AudioProcessor::setTypeOfNextNewPlugin (standalone ? juce::AudioProcessor::wrapperType_Standalone
                                                                 : juce::AudioProcessor::wrapperType_VST3);
        processor = std::make_unique<DravikAudioProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);

        // The lambda captures this, so the fixture must stay at one address while the factory can
        // be called.
        services.createChannel = [this] (DravikAudioProcessor&, gui::ViewChannelHost host)
        {
            record.host = std::move (host);
            return std::make_unique<RecordingChannel> (record);
        };
    }

    ~MainViewFixture()
    {
        // The view uses the processor, the look and the record, so it goes first. The folder is
        // deleted only after the view can no longer write to it.
        view.reset();
        presetsFolder.deleteRecursively();
    }

    gui::MainComponent& makeView()
    {
        gui::MainComponent::Options options;
        // Both clocks read the same counter, so moving nowMs advances the undo tick and the
        // autosave together.
        options.undoClock = [this] { return nowMs.load(); };
        options.autosaveClock = [this] { return nowMs.load(); };
        options.presetsFolder = presetsFolder;
        options.presetPrompts = prompts;
        // On a second call the new view is built before the old one is destroyed; references to
        // the old one end here.
        view = std::make_unique<gui::MainComponent> (*processor, &lookAndFeel, services, std::move (options));
        view->setSize (780, 743);
        return *view;
    }

    void set (const juce::String& id, float plain)
    {
        auto* parameter = processor->getParameterTree().getParameter (id);
        ASSERT_NE (parameter, nullptr) << id;
        // The host call takes a normalised value, hence the conversion from plain units.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
    }

    // The id must exist: the pointer is used unchecked, unlike in set.
    float get (const juce::String& id) const { return processor->getParameterTree().getRawParameterValue (id)->load(); }

    // The view's controls by component ID; null (child) or a thrown failure (control) when missing.
    juce::Component* child (const juce::String& id) const { return findComponentById (*view, id); }

    template <typename T = juce::Component>
    T& control (const juce::String& id) const
    {
        return getComponentById<T> (*view, id);
    }

    juce::Rectangle<int> boundsInView (juce::Component& c) const { return boundsIn (*view, c); }

    // This only picks an unused path; it creates nothing on disk.
    juce::File presetsFolder = juce::File::createTempFile ("presets");
    std::atomic<uint32_t> nowMs { 5000 };
    gui::LookAndFeel lookAndFeel;
    std::unique_ptr<DravikAudioProcessor> processor;
    RecordingChannel::Record record;
    gui::ViewServices services; // what makeView hands the view: the recording channel
    gui::PresetPrompts prompts; // empty members: the framework's windows
    std::unique_ptr<gui::MainComponent> view;
};

} // namespace dravik::test
