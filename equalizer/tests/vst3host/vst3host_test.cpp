// Loads the built Mornell.vst3 the way a host does (the framework's own VST3 hosting, no screen)
// and holds it against the processor running in-process (eq_inprocess_reference): identity,
// parameters, state and audio. The comparisons follow whatever the processor has, so they
// tighten by themselves as it grows.
#include "ReferenceSignal.h"
#include "../ScratchAppData.h"

#include <juce_audio_processors/juce_audio_processors.h>

// The SDK's interfaces have no virtual destructors by design (COM lifetime).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#pragma GCC diagnostic ignored "-Wshadow"
#include <pluginterfaces/base/ipluginbase.h>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <dlfcn.h>
#endif

#include <cstring>
#include <memory>
#include <vector>

using namespace mornell_vst3host;

namespace
{

const juce::File bundle { MORNELL_VST3_BUNDLE };
const juce::File referenceTool { MORNELL_REFERENCE_TOOL };

// The module inside the bundle, and what the framework's host takes as the plug-in: the bundle on
// Linux, the module on Windows (its Windows loader opens files only).
#if JUCE_WINDOWS
const juce::File moduleFile = bundle.getChildFile ("Contents/x86_64-win/Mornell.vst3");
const juce::File hostedPlugin = moduleFile;
#else
const juce::File moduleFile = bundle.getChildFile ("Contents/x86_64-linux/Mornell.so");
const juce::File hostedPlugin = bundle;
#endif

// The module's library and its entry points, looked up as a host looks them up on each system:
// ModuleEntry and ModuleExit on Linux, InitDll and ExitDll on Windows.
class PluginModule
{
public:
#if JUCE_WINDOWS
    PluginModule() : handle (LoadLibraryW (moduleFile.getFullPathName().toWideCharPointer())) {}
    ~PluginModule()
    {
        if (handle != nullptr)
            FreeLibrary (handle);
    }

    juce::String error() const { return handle == nullptr ? "LoadLibrary failed: " + juce::String ((int) GetLastError()) : ""; }
    bool enter() { return call<bool (*)()> ("InitDll"); }
    bool exit() { return call<bool (*)()> ("ExitDll"); }

    template <typename Function>
    Function find (const char* name)
    {
        // Through the generic function pointer type, which the cast warnings accept.
        return reinterpret_cast<Function> (reinterpret_cast<void (*)()> (GetProcAddress (handle, name)));
    }

    HMODULE handle;
#else
    PluginModule() : handle (dlopen (moduleFile.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL)) {}
    ~PluginModule()
    {
        if (handle != nullptr)
            dlclose (handle);
    }

    juce::String error() const { return handle == nullptr ? juce::String (dlerror()) : ""; }
    bool enter() { return call<bool (*) (void*)> ("ModuleEntry", handle); }
    bool exit() { return call<bool (*)()> ("ModuleExit"); }

    template <typename Function>
    Function find (const char* name)
    {
        return reinterpret_cast<Function> (dlsym (handle, name));
    }

    void* handle;
#endif

private:
    template <typename Function, typename... Args>
    bool call (const char* name, Args... args)
    {
        auto function = find<Function> (name);
        return function != nullptr && function (args...);
    }
};

struct ReferenceParameter
{
    juce::String id, name;
    float defaultValue = 0;
    int steps = 0;
    bool discrete = false;
};

struct ReferenceProcessor
{
    juce::String name;
    bool hasBypassParameter = false;
    std::vector<ReferenceParameter> parameters;
};

class Vst3Host : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (bundle.isDirectory()) << bundle.getFullPathName();
        ASSERT_TRUE (referenceTool.existsAsFile()) << referenceTool.getFullPathName();
        ASSERT_TRUE (scratch.getFile().createDirectory().wasOk());
    }

    void TearDown() override { scratch.getFile().deleteRecursively(); }

    juce::String runReference (const juce::StringArray& arguments)
    {
        juce::ChildProcess child;
        juce::StringArray command { referenceTool.getFullPathName() };
        command.addArray (arguments);

        if (! child.start (command))
            return "could not start the reference";

        const auto output = child.readAllProcessOutput();

        if (! child.waitForProcessToFinish (60000))
        {
            child.kill();
            return "the reference did not finish";
        }

        return child.getExitCode() == 0 ? juce::String() : "reference failed: " + output;
    }

    ReferenceProcessor loadReference()
    {
        ReferenceProcessor reference;
        const auto file = scratch.getFile().getChildFile ("reference.json");
        const auto error = runReference ({ "list", file.getFullPathName() });
        EXPECT_EQ (error, "");

        const auto json = juce::JSON::parse (file);
        reference.name = json["name"].toString();
        reference.hasBypassParameter = (bool) json["hasBypassParameter"];

        if (auto* list = json["parameters"].getArray())
            for (const auto& entry : *list)
                reference.parameters.push_back ({ entry["id"].toString(), entry["name"].toString(), (float) entry["default"],
                                                  (int) entry["steps"], (bool) entry["discrete"] });

        return reference;
    }

    std::vector<float> renderReference (const std::vector<float>& values)
    {
        juce::StringArray lines;

        for (auto v : values)
            lines.add (juce::String (v, 9));

        const auto valuesFile = scratch.getFile().getChildFile ("values.txt");
        const auto out = scratch.getFile().getChildFile ("reference.f32");
        EXPECT_TRUE (valuesFile.replaceWithText (lines.joinIntoString ("\n")));
        EXPECT_EQ (runReference ({ "render", valuesFile.getFullPathName(), out.getFullPathName() }), "");

        juce::MemoryBlock data;
        EXPECT_TRUE (out.loadFileAsData (data));
        std::vector<float> samples (data.getSize() / sizeof (float));
        std::memcpy (samples.data(), data.getData(), samples.size() * sizeof (float));
        return samples;
    }

    std::unique_ptr<juce::PluginDescription> describe()
    {
        juce::OwnedArray<juce::PluginDescription> descriptions;
        format.findAllTypesForFile (descriptions, hostedPlugin.getFullPathName());

        if (descriptions.size() != 1)
            return nullptr;

        return std::make_unique<juce::PluginDescription> (*descriptions[0]);
    }

    std::unique_ptr<juce::AudioPluginInstance> load()
    {
        auto description = describe();

        if (description == nullptr)
            return nullptr;

        juce::String error;
        auto instance = format.createInstanceFromDescription (*description, sampleRate, blockSize, error);
        EXPECT_EQ (error, "");
        return instance;
    }

    // Renders the reference blocks through the loaded plug-in with the given values, set after
    // prepare as a host does; same layout as the reference tool writes (block, channel, frame).
    static std::vector<float> renderHosted (juce::AudioPluginInstance& instance, const std::vector<float>& values)
    {
        instance.setRateAndBufferSizeDetails (sampleRate, blockSize);
        instance.prepareToPlay (sampleRate, blockSize);

        const auto& parameters = instance.getParameters();

        for (size_t i = 0; i < values.size(); ++i)
            parameters[(int) i]->setValue (values[i]);

        auto out = renderReferenceBlocks (instance);
        instance.releaseResources();
        return out;
    }

    // A value off the default for every parameter: continuous ones moved by a fraction, switches
    // and choices to another of their steps, so a restored state cannot pass by accident.
    static float movedValue (int index, float defaultValue, int steps, bool discrete)
    {
        if (! discrete || steps < 2)
            return std::fmod (defaultValue + 0.29f + 0.07f * (float) (index % 5), 1.0f);

        const auto step = juce::roundToInt (defaultValue * (float) (steps - 1));
        return (float) ((step + 1) % steps) / (float) (steps - 1);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    juce::TemporaryFile scratch { juce::String(), juce::TemporaryFile::useHiddenFile };
};

TEST_F (Vst3Host, DescribesOneStereoEffectNamedMornell)
{
    auto description = describe();
    ASSERT_NE (description, nullptr);

    EXPECT_EQ (description->name, "Mornell");
    EXPECT_EQ (description->pluginFormatName, "VST3");
    EXPECT_TRUE (description->category.contains ("Fx")) << description->category;
    EXPECT_FALSE (description->isInstrument);
    EXPECT_EQ (description->manufacturerName, MORNELL_VENDOR_NAME);
    EXPECT_EQ (description->numInputChannels, 2);
    EXPECT_EQ (description->numOutputChannels, 2);
}

// The factory as any VST3 host sees it: two classes named "Mornell", the processor component and
// its edit controller, whose class IDs carry the manufacturer and plug-in codes.
TEST_F (Vst3Host, FactoryOffersTheComponentAndItsController)
{
    PluginModule module;
    ASSERT_EQ (module.error(), "");

    using FactoryFunction = Steinberg::IPluginFactory* (PLUGIN_API*) ();
    auto getFactory = module.find<FactoryFunction> ("GetPluginFactory");
    ASSERT_TRUE (getFactory != nullptr);
    ASSERT_TRUE (module.enter());

    auto* factory = getFactory();
    ASSERT_NE (factory, nullptr);

    Steinberg::PFactoryInfo factoryInfo {};
    EXPECT_EQ (factory->getFactoryInfo (&factoryInfo), Steinberg::kResultOk);
    EXPECT_STREQ (factoryInfo.vendor, MORNELL_VENDOR_NAME);

    ASSERT_EQ (factory->countClasses(), 2);
    std::vector<std::string> categories;

    for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
    {
        Steinberg::PClassInfo info {};
        ASSERT_EQ (factory->getClassInfo (i, &info), Steinberg::kResultOk);
        EXPECT_STREQ (info.name, "Mornell");
        categories.emplace_back (info.category);
        // The last eight bytes of each class ID: manufacturer code, then plug-in code.
        EXPECT_EQ (std::string (info.cid + 8, info.cid + 16), "KvrqKvrq");
    }

    EXPECT_EQ (categories, (std::vector<std::string> { "Audio Module Class", "Component Controller Class" }));

    factory->release();
    EXPECT_TRUE (module.exit());
}

TEST_F (Vst3Host, ParametersMatchTheProcessorInOrder)
{
    const auto reference = loadReference();
    EXPECT_EQ (reference.name, "Mornell");
    auto instance = load();
    ASSERT_NE (instance, nullptr);

    const auto& hosted = instance->getParameters();
    const auto count = (int) reference.parameters.size();

    // Until the processor names its own bypass parameter the wrapper adds one at the end.
    if (reference.hasBypassParameter)
    {
        ASSERT_EQ (hosted.size(), count);
    }
    else
    {
        ASSERT_EQ (hosted.size(), count + 1);
        EXPECT_EQ (hosted.getLast()->getName (128), "Bypass");
    }

    for (int i = 0; i < count; ++i)
    {
        const auto& expected = reference.parameters[(size_t) i];
        auto* parameter = dynamic_cast<juce::HostedAudioProcessorParameter*> (hosted[i]);
        ASSERT_NE (parameter, nullptr);

        // The VST3 ID a host stores is the hash of the parameter's text ID (31 bits).
        const auto vst3Id = (juce::uint32) expected.id.hashCode() & 0x7fffffffu;
        EXPECT_EQ (parameter->getParameterID(), juce::String (vst3Id)) << expected.id;
        EXPECT_EQ (parameter->getName (1024), expected.name) << expected.id;
        EXPECT_NEAR (parameter->getDefaultValue(), expected.defaultValue, 1e-6) << expected.id;
        EXPECT_EQ (parameter->getNumSteps(), expected.steps) << expected.id;
    }
}

TEST_F (Vst3Host, StateSurvivesSaveChangeAndRestore)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);
    const auto& parameters = instance->getParameters();
    ASSERT_GT (parameters.size(), 0);

    std::vector<float> saved;

    for (auto* p : parameters)
    {
        saved.push_back (movedValue (p->getParameterIndex(), p->getDefaultValue(), p->getNumSteps(), p->isDiscrete()));
        p->setValue (saved.back());
    }

    juce::MemoryBlock state;
    instance->getStateInformation (state);
    ASSERT_GT (state.getSize(), 0u);

    for (auto* p : parameters)
        p->setValue (p->getDefaultValue());

    instance->setStateInformation (state.getData(), (int) state.getSize());

    for (auto* p : parameters)
        EXPECT_NEAR (p->getValue(), saved[(size_t) p->getParameterIndex()], 1e-6) << p->getName (128);

    // A second instance, as after reopening a project.
    auto reopened = load();
    ASSERT_NE (reopened, nullptr);
    reopened->setStateInformation (state.getData(), (int) state.getSize());

    for (auto* p : reopened->getParameters())
        EXPECT_NEAR (p->getValue(), saved[(size_t) p->getParameterIndex()], 1e-6) << p->getName (128);
}

TEST_F (Vst3Host, AudioMatchesTheInProcessProcessor)
{
    const auto reference = loadReference();

    // Defaults, then every continuous parameter moved. Switches and choices keep their defaults:
    // they select whole modes, which get their own tests.
    std::vector<float> defaults, moved;

    for (size_t i = 0; i < reference.parameters.size(); ++i)
    {
        const auto& p = reference.parameters[i];
        defaults.push_back (p.defaultValue);
        moved.push_back (p.discrete ? p.defaultValue : movedValue ((int) i, p.defaultValue, p.steps, false));
    }

    for (const auto* values : { &defaults, &moved })
    {
        const auto expected = renderReference (*values);
        ASSERT_EQ (expected.size(), (size_t) (numFrames * numChannels));

        auto instance = load();
        ASSERT_NE (instance, nullptr);
        const auto actual = renderHosted (*instance, *values);
        ASSERT_EQ (actual.size(), expected.size());

        float largestDifference = 0.0f;
        size_t where = 0;

        for (size_t i = 0; i < actual.size(); ++i)
        {
            ASSERT_TRUE (std::isfinite (actual[i])) << i;

            if (const auto d = std::abs (actual[i] - expected[i]); d > largestDifference)
            {
                largestDifference = d;
                where = i;
            }
        }

        EXPECT_LE (largestDifference, 1e-6f) << "at sample " << where << (values == &moved ? " (moved)" : " (defaults)");
    }
}

} // namespace

namespace
{

// The host asks the plug-in for its view without a screen: the plug-in builds its editor (look
// and feel and main view) and reports the editor's size, which the host's window takes.
TEST_F (Vst3Host, EditorOpensAtItsPreferredSize)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (instance->hasEditor());

    std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    // 780 x 743, reduced to the main display's work area where that is smaller (a small virtual
    // screen under Wine); without a display the preferred size stands.
    int width = 780, height = 743;
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
    {
        width = std::min (width, display->userArea.getWidth());
        height = std::min (height, display->userArea.getHeight());
    }
    EXPECT_EQ (editor->getWidth(), width);
    EXPECT_EQ (editor->getHeight(), height);

    editor.reset();
    instance.reset();
}

} // namespace
