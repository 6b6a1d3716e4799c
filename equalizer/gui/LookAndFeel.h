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

// The first CJK-capable typeface among `available`, in order of preference; empty when none is.
juce::String findCjkTypefaceName (const juce::StringArray& available);

// Makes the framework's default sans-serif typeface CJK-capable when the system has such a face.
// The framework resolves every default font through its *default* look and feel, whichever look
// and feel a component uses, so without this Chinese text renders blank (JUCE 7 has no font
// fallback). Returns the typeface name in use, empty when no CJK face was found.
juce::String useCjkCapableDefaultTypeface();

} // namespace dravik::gui
