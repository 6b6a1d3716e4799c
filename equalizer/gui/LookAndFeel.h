#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace dravik::gui
{

// The editor's look and feel: for now a dark scheme and a typeface that can show the Chinese
// user texts.
class LookAndFeel : public juce::LookAndFeel_V4
{
public:
    LookAndFeel();
};

// The first CJK-capable typeface name among `available`, in order of preference; empty when none.
juce::String findCjkTypefaceName (const juce::StringArray& available);

// Makes the framework's default sans-serif typeface CJK-capable (Latin included) when the system
// has such a face, and applies it to `lookAndFeel` too. The framework resolves every default font
// through its *default* look and feel, whichever look and feel a component uses, so without this
// Chinese text renders blank or as boxes (JUCE 7 has no font fallback). Returns false when no CJK
// face was found.
bool useCjkCapableDefaultTypeface (juce::LookAndFeel& lookAndFeel);

} // namespace dravik::gui
