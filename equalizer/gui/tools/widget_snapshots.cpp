// Writes a PNG of every editor widget in its main states into a folder, for review:
//   widget-snapshots [folder]   (default: ./snapshots)
// Runs without a display: the software renderer draws everything.

#include "WidgetScenes.h"
#include "GuiHarness.h"

#include <iostream>

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (argc > 1 ? argv[1] : "snapshots");

    if (! folder.createDirectory())
    {
        std::cerr << "cannot create " << folder.getFullPathName() << "\n";
        return 1;
    }

    int failures = 0;

    for (const auto& scene : dravik::guitest::makeScenes())
    {
        const auto file = folder.getChildFile (scene.name + ".png");
        const auto image = scene.render();

        if (dravik::guitest::writePng (image, file))
        {
            std::cout << file.getFullPathName() << "  " << image.getWidth() << " x " << image.getHeight() << "\n";
        }
        else
        {
            std::cerr << "cannot write " << file.getFullPathName() << "\n";
            ++failures;
        }
    }

    return failures == 0 ? 0 : 1;
}
