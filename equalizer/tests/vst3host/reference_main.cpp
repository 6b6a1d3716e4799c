// The processor as the plug-in's own code runs it, without any wrapper: the reference that the
// VST3 host test compares the loaded plug-in against.
//
//   eq_inprocess_reference list OUT.json          its parameters, in order
//   eq_inprocess_reference render VALUES OUT.f32  the reference blocks rendered with the given
//                                                 normalised parameter values (one per line)
#include "ReferenceSignal.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <memory>

// Creates the processor through the plug-in's factory and runs one command on it: writing its
// parameters as JSON, or applying values and writing raw float samples. Both commands walk
// getParameters() in the same order, so value i of the file belongs to entry i of the list. The
// exit code is 0 on success, 1 when a command fails and 2 on wrong usage.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace
{

using namespace mornell_vst3host;

// A parameter without an ID of its own gets its index as text, such as "3".
juce::String parameterId (juce::AudioProcessorParameter& parameter)
{
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (&parameter))
        return hosted->getParameterID();

    return juce::String (parameter.getParameterIndex());
}

int list (juce::AudioProcessor& processor, const juce::File& out)
{
    juce::Array<juce::var> parameters;

    for (auto* parameter : processor.getParameters())
    {
        auto entry = std::make_unique<juce::DynamicObject>();
        entry->setProperty ("id", parameterId (*parameter));
        entry->setProperty ("name", parameter->getName (1024));
        entry->setProperty ("default", parameter->getDefaultValue());
        entry->setProperty ("steps", parameter->getNumSteps());
        entry->setProperty ("discrete", parameter->isDiscrete() || parameter->isBoolean());
        // The var takes over the released object and frees it with its last reference.
        parameters.add (juce::var (entry.release()));
    }

    auto root = std::make_unique<juce::DynamicObject>();
    root->setProperty ("name", processor.getName());
    root->setProperty ("hasBypassParameter", processor.getBypassParameter() != nullptr);
    root->setProperty ("parameters", parameters);

    return out.replaceWithText (juce::JSON::toString (juce::var (root.release()))) ? 0 : 1;
}

int render (juce::AudioProcessor& processor, const juce::File& valuesFile, const juce::File& out)
{
    juce::StringArray lines;
    lines.addLines (valuesFile.loadFileAsString());
    // A blank line holds no place: the values after it move up one parameter.
    lines.removeEmptyStrings();

    const auto& parameters = processor.getParameters();

    // Fewer values are accepted, and the remaining parameters keep what the processor set.
    if (lines.size() > parameters.size())
    {
        std::fprintf (stderr, "%d values for %d parameters\n", lines.size(), parameters.size());
        return 1;
    }

    // The order a host keeps: prepare, then the parameter changes, then audio.
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    for (int i = 0; i < lines.size(); ++i)
        parameters[i]->setValueNotifyingHost (lines[i].getFloatValue());

    const auto samples = renderReferenceBlocks (processor);
    processor.releaseResources();

    // The stream opens an existing file at its end, so it is rewound and truncated before writing
    // 24 * 512 * 2 = 24576 floats.
    juce::FileOutputStream stream (out);
    return stream.openedOk() && stream.setPosition (0) && stream.truncate().wasOk()
                   && stream.write (samples.data(), samples.size() * sizeof (float))
               ? 0
               : 1;
}

} // namespace

int main (int argc, char* argv[])
{
    // Declared before the processor so that it is destroyed after it.
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());

    if (argc == 3 && juce::String (argv[1]) == "list")
        return list (*processor, juce::File (argv[2]));

    if (argc == 4 && juce::String (argv[1]) == "render")
        return render (*processor, juce::File (argv[2]), juce::File (argv[3]));

    std::fprintf (stderr, "usage: %s list OUT.json | render VALUES OUT.f32\n", argv[0]);
    return 2;
}
