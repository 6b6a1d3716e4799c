// libFuzzer target: a settings file as the desktop program's start loads it. The check in front
// decides; whatever it lets through goes to the framework's properties reader (which tries the
// binary forms first, then XML) and the audio setup to its XML reader, as the standalone holder
// reads them. Nothing may read out of bounds or hang (the run sets a per-input time limit).

#include "standalone/SettingsFileGate.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string_view bytes (reinterpret_cast<const char*> (data), size);
    if (! dravik::isReadableSettingsFile (bytes))
        return 0; // set aside: the program starts with defaults

    static const auto file = juce::File::createTempFile (".settings");
    {
        juce::FileOutputStream out (file);
        if (! out.openedOk() || ! out.setPosition (0) || out.truncate().failed() || ! out.write (data, size))
            return 0;
    }
    juce::PropertiesFile::Options options;
    options.doNotSave = true;
    juce::PropertiesFile settings (file, options);
    if (auto setup = settings.getXmlValue ("audioSetup"))
        (void) setup->getStringAttribute ("audioOutputDeviceName");
    (void) settings.getIntValue ("channelBufferMs");
    (void) settings.getValue ("lastOutputDevice");
    return 0;
}
