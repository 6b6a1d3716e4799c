// presetlib: the preset library over a folder, for checks by hand.
//
//   presetlib FOLDER list                 the listed presets: name, built-in or file, state file
//   presetlib FOLDER create NAME [FILE]   a new preset from the EQ text FILE (else the flat layout),
//                                         with a state file of the defaults
//   presetlib FOLDER delete NAME          the preset's text file (its state file stays)
//   presetlib FOLDER state NAME           the state as read, with the reasons a damaged file gave,
//                                         then the same state as the writer writes it
//   presetlib clean NAME                  the file stem a name is stored under
//
// Exit status 0 on success, 1 when the library reports an error, 64 for a bad command line.

#include "presets/EqTextReader.h"
#include "presets/PresetLibrary.h"

#include <iostream>

namespace
{

int usage()
{
    std::cerr << "usage: presetlib FOLDER list | FOLDER create NAME [EQTEXT] | FOLDER delete NAME | FOLDER state NAME | clean NAME\n";
    return 64;
}

juce::String argument (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}

juce::File fileArgument (const char* path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (argument (path));
}

int report (const juce::Result& result)
{
    if (result.failed())
    {
        std::cerr << result.getErrorMessage() << "\n";
        return 1;
    }

    return 0;
}

int list (const dravik::PresetLibrary& library)
{
    for (const auto& entry : library.entries)
    {
        if (entry.builtIn)
        {
            std::cout << entry.name << "\t(built-in)\n";
            continue;
        }

        const auto state = dravik::PresetLibrary::getStateFileFor (entry.file);
        std::cout << entry.name << "\t" << entry.file.getFileName() << "\t"
                  << (state.existsAsFile() ? state.getFileName() : juce::String ("(no state file)")) << "\n";
    }

    return 0;
}

int create (dravik::PresetLibrary& library, const juce::String& name, const char* eqTextPath)
{
    dravik::EqPreset preset;

    if (eqTextPath != nullptr)
    {
        const auto imported = dravik::readEqTextFile (fileArgument (eqTextPath));

        if (! imported.errors.isEmpty())
        {
            std::cerr << imported.errors.joinIntoString ("\n") << "\n";
            return 1;
        }

        preset = imported;
    }

    if (const auto code = report (library.createPreset (name, preset)); code != 0)
        return code;

    library.rescan();
    return report (library.writePresetState (name, dravik::PresetState()));
}

int showState (dravik::PresetLibrary& library, const juce::String& name)
{
    library.logMessage = [] (const juce::String& line) { std::cout << "log: " << line << "\n"; };
    std::cout << "file: " << dravik::PresetLibrary::getStateFileFor (library.findPresetFile (name)).getFullPathName() << "\n";
    std::cout << dravik::writePresetStateJson (library.readPresetState (name)) << "\n";
    return 0;
}

} // namespace

int main (int argc, char* argv[])
{
    if (argc == 3 && argument (argv[1]) == "clean")
    {
        std::cout << dravik::PresetLibrary::sanitizePresetName (argument (argv[2])) << "\n";
        return 0;
    }

    if (argc < 3)
        return usage();

    dravik::PresetLibrary library (fileArgument (argv[1]));
    const auto command = argument (argv[2]);

    if (command == "list" && argc == 3)
        return list (library);

    if (command == "create" && (argc == 4 || argc == 5))
        return create (library, argument (argv[3]), argc == 5 ? argv[4] : nullptr);

    if (command == "delete" && argc == 4)
        return report (library.deletePreset (argument (argv[3])));

    if (command == "state" && argc == 4)
        return showState (library, argument (argv[3]));

    return usage();
}
