#include "standalone/TrayIcon.h"

#include "standalone/MainWindow.h"
#include "standalone/SettingsDialog.h"

#include "MornellTrayIconData.h"
#include "params/Utf8Literal.h"

namespace dravik::gui
{

namespace
{

constexpr int iconSize = 20;
#if JUCE_LINUX || JUCE_BSD
constexpr int slotSize = 22; // the framework's minimum size hint for the icon's window
#endif

// A bell curve over three band dots, in white.
juce::Image drawFallbackIcon()
{
    juce::Image image (juce::Image::ARGB, iconSize, iconSize, true);
    juce::Graphics g (image);
    g.setColour (juce::Colours::white);

    juce::Path curve;
    curve.startNewSubPath (2.0f, 13.0f);
    curve.cubicTo (6.0f, 13.0f, 6.5f, 6.0f, 10.0f, 6.0f);
    curve.cubicTo (13.5f, 6.0f, 14.0f, 13.0f, 18.0f, 13.0f);
    g.strokePath (curve, juce::PathStrokeType (1.8f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    constexpr float dot = 3.2f;
    for (const float x : { 4.0f, 10.0f, 16.0f })
        g.fillEllipse (x - dot / 2.0f, 13.0f - dot / 2.0f, dot, dot);

    return image;
}

} // namespace

StandaloneTrayIcon::StandaloneTrayIcon()
{
#if JUCE_LINUX || JUCE_BSD
    // On X11 the framework asks the tray host to embed the icon's window and then maps it itself;
    // a window manager that sees the map first frames it as a window of its own and the host loses
    // it. An override-redirect window is left to the host.
    addToDesktop (juce::ComponentPeer::windowIsTemporary);
    setSize (slotSize, slotSize);
#endif
    const auto image = createTrayIconImage();
    setIconImage (image, image);
    showChannelProblem ({});
}

void StandaloneTrayIcon::showChannelProblem (const juce::String& problem)
{
    tooltipText = makeTrayTooltip (problem);
    setIconTooltip (tooltipText);
}

juce::String makeTrayTooltip (const juce::String& problem)
{
    if (problem.isEmpty())
        return "Mornell";

    // The notification area cuts a tooltip at 127 characters: a shortened text ends visibly.
    constexpr int limit = 127;
    auto text = "Mornell\n" + problem;
    if (text.length() > limit)
        text = text.substring (0, limit - 1) + juce::String::charToString ((juce::juce_wchar) 0x2026);
    return text;
}

StandaloneTrayIcon::~StandaloneTrayIcon() = default;

void StandaloneTrayIcon::mouseDown (const juce::MouseEvent& e)
{
    leftButtonPressed = e.mods.isLeftButtonDown();

    if (! e.mods.isRightButtonDown())
        return;

    const auto at = juce::Desktop::getMousePosition();
    createTrayMenu().showMenuAsync (juce::PopupMenu::Options().withTargetScreenArea ({ at.x, at.y, 0, 0 }));
}

void StandaloneTrayIcon::mouseUp (const juce::MouseEvent&)
{
    // Windows hands the icon its releases without button flags, so the press says which button
    // this was; the right button's release belongs to the menu.
    if (std::exchange (leftButtonPressed, false))
        showMainWindow();
}

juce::Image createTrayIconImage (const void* data, size_t size)
{
    auto loaded = juce::ImageFileFormat::loadFrom (data, size);

    if (! loaded.isValid())
        return drawFallbackIcon();

    if (loaded.getWidth() == iconSize && loaded.getHeight() == iconSize)
        return loaded;

    juce::Image scaled (loaded.getFormat(), iconSize, iconSize, loaded.hasAlphaChannel());
    juce::Graphics g (scaled);
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    g.drawImageTransformed (loaded, juce::AffineTransform::scale ((float) iconSize / (float) loaded.getWidth(),
                                                                  (float) iconSize / (float) loaded.getHeight()));
    return scaled;
}

juce::Image createTrayIconImage()
{
    return createTrayIconImage (MornellTrayIconData::TrayIcon_png, (size_t) MornellTrayIconData::TrayIcon_pngSize);
}

juce::PopupMenu createTrayMenu()
{
    juce::PopupMenu menu;
    menu.addItem (utf8 ("显示窗口"), showMainWindow);

    if (const auto& provider = trayPresetMenuProvider())
    {
        menu.addSeparator();
        menu.addSubMenu (utf8 ("切换已保存的预设"), provider());
    }

    menu.addSeparator();
    menu.addItem (utf8 ("设置…"), openSettingsDialog);
    menu.addSeparator();
    menu.addItem (utf8 ("退出"), quitApplication);
    return menu;
}

std::unique_ptr<StandaloneTrayIcon>& getTrayIcon()
{
    static std::unique_ptr<StandaloneTrayIcon> icon;
    return icon;
}

void ensureTrayIcon()
{
    if (getTrayIcon() == nullptr)
        getTrayIcon() = std::make_unique<StandaloneTrayIcon>();
}

void removeTrayIcon() { getTrayIcon().reset(); }

std::function<juce::PopupMenu()>& trayPresetMenuProvider()
{
    static std::function<juce::PopupMenu()> provider;
    return provider;
}

} // namespace dravik::gui
