#include "gui/LookAndFeel.h"

namespace dravik::gui
{

juce::String findCjkTypefaceName (const juce::StringArray& available)
{
    // Windows ships the first two. On Linux JUCE 7.0.5 sees only fonts in .ttf/.otf files, not
    // font collections (.ttc), which rules out most CJK packages; the Droid fallback face is a .ttf.
    static const char* const preferred[] = { "Microsoft YaHei UI", "Microsoft YaHei", "Droid Sans Fallback",
                                             "WenQuanYi Micro Hei", "Noto Sans SC", "Source Han Sans SC" };

    for (auto* name : preferred)
        if (available.contains (name))
            return name;

    return {};
}

juce::String useCjkCapableDefaultTypeface()
{
    // Scanning the installed fonts is slow, so it happens once per process.
    static const juce::String name = findCjkTypefaceName (juce::Font::findAllTypefaceNames());

    if (name.isEmpty())
        return {};

    // A change of name also clears the framework's typeface cache, where fonts drawn before
    // this point left the old face under the default name.
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName (name);
    return name;
}

LookAndFeel::LookAndFeel()
    : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getDarkColourScheme())
{
    if (const auto name = useCjkCapableDefaultTypeface(); name.isNotEmpty())
        setDefaultSansSerifTypefaceName (name);
}

} // namespace dravik::gui
