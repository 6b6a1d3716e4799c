// eqtext: the EQ text reader, writer and share-link codec on the command line.
//
//   eqtext parse FILE            slots as read, volumes, errors, notes, summary, and the ten bands
//                                the processor makes of them (exit 1 when the import fails)
//   eqtext write FILE [OUT]      the bands the processor made of FILE written back as EQ text
//                                (to OUT through the atomic writer, else to standard output)
//   eqtext decode LINK           the link's EQ text, byte for byte, on standard output; the title
//                                on standard error (exit 2 with the error text for a bad link)
//   eqtext encode FILE [TITLE]   a share link "mornell://import?data=..." carrying FILE's bytes, in
//                                the form the program's command line takes

#include "presets/EqTextReader.h"
#include "presets/EqTextRules.h"
#include "presets/EqTextWriter.h"
#include "presets/ShareLink.h"
#include "presets/PresetApply.h"
#include "processor/PluginProcessor.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>

namespace
{

using dravik::textrules::formatFixed;

int usage()
{
    std::cerr << "usage: eqtext parse FILE | write FILE [OUT] | decode LINK | encode FILE [TITLE]\n";
    return 64;
}

juce::File fileArgument (const char* path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (juce::CharPointer_UTF8 (path)));
}

void printBands (const dravik::BandArray& bands, const std::array<bool, dravik::numBands>* enabled)
{
    std::cout << "slot  " << (enabled != nullptr ? "used  " : "") << "type       freq Hz     gain dB   Q       bypass\n";

    for (size_t i = 0; i < bands.size(); ++i)
    {
        const auto& b = bands[i];
        const auto typeIndex = juce::jlimit (0, dravik::numFilterTypes - 1, (int) b.type);
        std::printf ("%4d  %s%-9s  %10s  %8s  %-6s  %s\n", (int) i + 1,
                     enabled != nullptr ? ((*enabled)[i] ? "yes   " : "no    ") : "",
                     dravik::getFilterTypeNames()[typeIndex].toRawUTF8(), formatFixed (b.freq, 2).toRawUTF8(),
                     formatFixed (b.gain, 2).toRawUTF8(), dravik::formatQValue (b.q).toRawUTF8(), b.bypass ? "on" : "off");
    }
}

dravik::EqPreset placeInProcessor (const dravik::ImportedPreset& imported)
{
    // Only the placement needs the framework's message machinery; the link commands start without it.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    dravik::DravikAudioProcessor processor;
    applyImportedPreset (processor, imported);
    return snapshotEditedChannelPreset (processor);
}

int parse (const char* path)
{
    const auto imported = dravik::readEqTextFile (fileArgument (path));

    std::cout << "slots as read\n";
    printBands (imported.bands, &imported.enabled);
    std::cout << "channel volume " << formatFixed (imported.channelVolumeDb, 2) << " dB, master volume "
              << (imported.includesVolume ? formatFixed (imported.volumeDb, 2) + " dB" : juce::String ("(none)")) << "\n";

    for (const auto& error : imported.errors)
        std::cout << "error: " << error << "\n";

    for (const auto& note : imported.notes)
        std::cout << "note: " << note << "\n";

    std::cout << "\n" << dravik::summarizeImport (imported) << "\n";

    if (imported.errors.isEmpty())
    {
        const auto placed = placeInProcessor (imported);
        std::cout << "\nbands in the equalizer\n";
        printBands (placed.bands, nullptr);
        std::cout << "channel volume " << formatFixed (placed.channelVolumeDb, 2) << " dB, master volume "
                  << formatFixed (placed.volumeDb, 2) << " dB\n";
    }

    return imported.errors.isEmpty() ? 0 : 1;
}

int write (const char* path, const char* out)
{
    const auto imported = dravik::readEqTextFile (fileArgument (path));

    if (! imported.errors.isEmpty())
    {
        std::cerr << dravik::summarizeImport (imported) << "\n";
        return 1;
    }

    const auto placed = placeInProcessor (imported);

    if (out == nullptr)
    {
        std::cout << dravik::writeEqText (placed, true);
        return 0;
    }

    const auto result = dravik::exportEqTextFile (fileArgument (out), placed, true);

    if (result.failed())
        std::cerr << result.getErrorMessage() << "\n";

    return result.wasOk() ? 0 : 1;
}

int decode (const char* linkText)
{
    const auto link = dravik::parsePresetLink (juce::String (juce::CharPointer_UTF8 (linkText)));

    if (link.error != dravik::PresetLink::usable)
    {
        std::cerr << "error " << link.error << ": " << dravik::presetLinkErrorText (link.error) << "\n";
        return 2;
    }

    std::cerr << "title: " << link.title << "\n";
    const auto bytes = link.content.toStdString();
    std::fwrite (bytes.data(), 1, bytes.size(), stdout);
    return 0;
}

// Title bytes other than unreserved ASCII as %XX.
std::string percentEncode (const std::string& bytes)
{
    std::string encoded;

    for (auto byte : bytes)
    {
        const auto c = (unsigned char) byte;

        if (std::isalnum (c) != 0 && c < 0x80)
            encoded.push_back ((char) c);
        else if (c == '-' || c == '_' || c == '.' || c == '~')
            encoded.push_back ((char) c);
        else
        {
            static constexpr char hex[] = "0123456789ABCDEF";
            encoded.push_back ('%');
            encoded.push_back (hex[c >> 4]);
            encoded.push_back (hex[c & 0x0f]);
        }
    }

    return encoded;
}

int encode (const char* path, const char* title)
{
    juce::MemoryBlock bytes;

    if (! fileArgument (path).loadFileAsData (bytes))
    {
        std::cerr << "cannot read " << path << "\n";
        return 1;
    }

    auto link = "mornell://import?data=" + dravik::encodeBase64Url ({ static_cast<const char*> (bytes.getData()), bytes.getSize() });

    if (title != nullptr)
        link += "&title=" + juce::String (percentEncode (title));

    std::cout << link << "\n";
    return 0;
}

} // namespace

int main (int argc, char* argv[])
{
    const std::string command = argc > 1 ? argv[1] : "";

    if (command == "parse" && argc == 3)
        return parse (argv[2]);

    if (command == "write" && (argc == 3 || argc == 4))
        return write (argv[2], argc == 4 ? argv[3] : nullptr);

    if (command == "decode" && argc == 3)
        return decode (argv[2]);

    if (command == "encode" && (argc == 3 || argc == 4))
        return encode (argv[2], argc == 4 ? argv[3] : nullptr);

    return usage();
}
