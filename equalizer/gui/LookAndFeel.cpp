#include "gui/LookAndFeel.h"

namespace dravik::gui
{

namespace
{
// JUCE 7.0.5 on Linux lists only faces in .ttf, .otf, .pfb and .pcf files. CJK fonts with Latin
// letters come as collections (.ttc) there, so one is loaded directly (its first face). Windows
// finds its face by name.
juce::Typeface::Ptr loadCjkCollection()
{
#if JUCE_LINUX || JUCE_BSD
    static const char* const collections[] = { "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                                               "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
                                               "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc" };

    for (auto* path : collections)
    {
        juce::MemoryBlock data;

        if (juce::File (path).loadFileAsData (data) && data.getSize() > 0)
            if (auto typeface = juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize()))
                return typeface;
    }
#endif
    return nullptr;
}

struct CjkTypeface
{
    juce::String name;          // a face the framework finds by name (bold and italic included)
    juce::Typeface::Ptr loaded; // else a face loaded from its file
};

const CjkTypeface& getCjkTypeface()
{
    // Scanning the installed fonts is slow, so it happens once per process.
    static const CjkTypeface typeface = []
    {
        CjkTypeface found;
        found.name = findCjkTypefaceName (juce::Font::findAllTypefaceNames());

        if (found.name.isEmpty())
            found.loaded = loadCjkCollection();

        return found;
    }();

    return typeface;
}

void applyTo (juce::LookAndFeel& lookAndFeel, const CjkTypeface& typeface)
{
    // Either setter clears the framework's typeface cache, where fonts drawn earlier left the old
    // face under the default name.
    if (typeface.name.isNotEmpty())
        lookAndFeel.setDefaultSansSerifTypefaceName (typeface.name);
    else
        lookAndFeel.setDefaultSansSerifTypeface (typeface.loaded);
}
} // namespace

juce::String findCjkTypefaceName (const juce::StringArray& available)
{
    static const char* const preferred[] = { "Microsoft YaHei UI", "Microsoft YaHei", "WenQuanYi Micro Hei",
                                             "Noto Sans CJK SC", "Source Han Sans SC" };

    for (auto* name : preferred)
        if (available.contains (name))
            return name;

    return {};
}

bool useCjkCapableDefaultTypeface (juce::LookAndFeel& lookAndFeel)
{
    const auto& typeface = getCjkTypeface();

    if (typeface.name.isEmpty() && typeface.loaded == nullptr)
        return false;

    applyTo (juce::LookAndFeel::getDefaultLookAndFeel(), typeface);
    applyTo (lookAndFeel, typeface);
    return true;
}

LookAndFeel::LookAndFeel()
    : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getDarkColourScheme())
{
    useCjkCapableDefaultTypeface (*this);
}

} // namespace dravik::gui
