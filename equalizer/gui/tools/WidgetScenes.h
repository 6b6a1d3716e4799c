#pragma once

// Every editor widget in its main states, each scene one sheet of renders, for review
// (the widget-snapshots tool) and for the tests that look at pixels.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace dravik::guitest
{

struct Scene
{
    juce::String name; // file stem
    std::function<juce::Image()> render;
};

std::vector<Scene> makeScenes();

// A component that fills itself with the window background and carries the editor's look and
// feel, so that its children draw as in the editor.
class Stage : public juce::Component
{
public:
    explicit Stage (juce::LookAndFeel& look) { setLookAndFeel (&look); }
    ~Stage() override { setLookAndFeel (nullptr); }

    void paint (juce::Graphics& g) override { g.fillAll (findColour (juce::ResizableWindow::backgroundColourId)); }
    void resized() override
    {
        for (auto* child : getChildren())
            child->setBounds (getLocalBounds().reduced (6));
    }
};

} // namespace dravik::guitest
