// The tray icon on a private X server: its picture, one icon until the shutdown removes it, what
// its clicks do, and its menu read item by item and acted on by what each item is.

#include "standalone/TrayIcon.h"

#include "MainWindowFixture.h"
#include "tests/MenuRows.h"

// Named, not anonymous: the executable's test sources compile as one unit beside helpers of
// the same names.
namespace tray_icon_test
{

using namespace dravik;
using test::rowsOf;

juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

juce::MemoryBlock pngOf (const juce::Image& image)
{
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream (image, out);
    return out.getMemoryBlock();
}

juce::Image filled (int width, int height, juce::Colour colour)
{
    juce::Image image (juce::Image::ARGB, width, height, true);
    juce::Graphics (image).fillAll (colour);
    return image;
}

bool isOpaqueWhite (juce::Colour c) { return c.getAlpha() > 200 && c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200; }

TEST (TrayIconImage, IsTwentyPixelsSquareFromAnyImageAndDrawnWhenTheDataIsNoImage)
{
    juce::ScopedJuceInitialiser_GUI gui;

    // The embedded picture: the product's square, its corners rounded off.
    const auto embedded = gui::createTrayIconImage();
    ASSERT_EQ (embedded.getBounds(), juce::Rectangle<int> (20, 20));
    EXPECT_LT (embedded.getPixelAt (0, 0).getAlpha(), 128);
    EXPECT_EQ (embedded.getPixelAt (10, 18).getAlpha(), 255);

    // Exactly 20 x 20 is used as it is; another size is scaled to fill 20 x 20.
    auto pattern = filled (20, 20, juce::Colours::red);
    pattern.setPixelAt (3, 4, juce::Colours::blue);
    const auto exact = pngOf (pattern);
    const auto same = gui::createTrayIconImage (exact.getData(), exact.getSize());
    ASSERT_EQ (same.getBounds(), juce::Rectangle<int> (20, 20));
    EXPECT_EQ (same.getPixelAt (3, 4), juce::Colours::blue);
    EXPECT_EQ (same.getPixelAt (4, 4), juce::Colours::red);

    const auto wide = pngOf (filled (64, 32, juce::Colours::green));
    const auto scaled = gui::createTrayIconImage (wide.getData(), wide.getSize());
    ASSERT_EQ (scaled.getBounds(), juce::Rectangle<int> (20, 20));
    for (const auto& [x, y] : { std::pair { 0, 0 }, { 19, 19 }, { 10, 10 }, { 19, 0 } })
        EXPECT_EQ (scaled.getPixelAt (x, y).getGreen(), juce::Colours::green.getGreen()) << x << "," << y;

    // No image in the data: a white bell curve over three dots on a clear ground.
    const char garbage[] = "not an image at all";
    for (const auto& [data, size] : { std::pair<const void*, size_t> { garbage, sizeof (garbage) }, { nullptr, 0 } })
    {
        const auto drawn = gui::createTrayIconImage (data, size);
        ASSERT_EQ (drawn.getBounds(), juce::Rectangle<int> (20, 20));
        EXPECT_TRUE (drawn.hasAlphaChannel());
        for (const auto& [x, y] : { std::pair { 4, 13 }, { 10, 13 }, { 16, 13 }, { 10, 6 } })
            EXPECT_TRUE (isOpaqueWhite (drawn.getPixelAt (x, y))) << x << "," << y;
        for (const auto& [x, y] : { std::pair { 10, 2 }, { 1, 1 }, { 10, 18 }, { 10, 10 } })
            EXPECT_EQ (drawn.getPixelAt (x, y).getAlpha(), 0) << x << "," << y;
    }
}

// The main window's fixture, with the tray's state put back after each case.
class TrayOnScreen : public test::MainWindowOnScreen
{
protected:
    void TearDown() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        gui::trayPresetMenuProvider() = nullptr;
        gui::removeTrayIcon();
        MainWindowOnScreen::TearDown();
    }

    void openHidden()
    {
        open();
        window->setVisible (false);
    }

    bool onDesktop (juce::Component* component) const
    {
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (desktop.getComponent (i) == component)
                return true;
        return false;
    }
};

// The fault: an icon left to the end of the process outlives the framework's windowing (the
// desktop and its windows are gone first), which the framework reports as leaked windows and
// deleted singletons. The shutdown removes it.
TEST_F (TrayOnScreen, OneIconUntilRemovedAndNothingLeftOnTheDesktopAfterwards)
{
    EXPECT_EQ (gui::getTrayIcon(), nullptr);
    gui::ensureTrayIcon();
    auto* icon = gui::getTrayIcon().get();
    ASSERT_NE (icon, nullptr);
    EXPECT_TRUE (onDesktop (icon));

    gui::ensureTrayIcon();
    EXPECT_EQ (gui::getTrayIcon().get(), icon);

    gui::removeTrayIcon();
    EXPECT_EQ (gui::getTrayIcon(), nullptr);
    EXPECT_FALSE (onDesktop (icon));
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), 0);
}

juce::MouseEvent trayEvent (juce::Component& icon, juce::ModifierKeys mods)
{
    const auto now = juce::Time::getCurrentTime();
    return { juce::Desktop::getInstance().getMainMouseSource(), {}, mods, juce::MouseInputSource::defaultPressure,
             juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
             juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &icon, &icon, now, {}, now, 1, false };
}

// Windows hands the icon its releases without button flags, so the release alone cannot tell a
// left click from a right one.
TEST_F (TrayOnScreen, LeftClickShowsTheHiddenWindowRightClickOnlyOpensTheMenu)
{
    openHidden();
    gui::ensureTrayIcon();
    auto& icon = *gui::getTrayIcon();
    const juce::ModifierKeys releaseMods; // no buttons
    auto* modal = juce::ModalComponentManager::getInstance();

    icon.mouseDown (trayEvent (icon, juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier)));
    test::runPendingMessages();
    EXPECT_EQ (modal->getNumModalComponents(), 1); // the menu
    icon.mouseUp (trayEvent (icon, releaseMods));
    test::runPendingMessages();
    EXPECT_FALSE (window->isVisible());
    juce::PopupMenu::dismissAllActiveMenus();
    EXPECT_TRUE (test::pumpUntil ([modal] { return modal->getNumModalComponents() == 0; }));

    icon.mouseDown (trayEvent (icon, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier)));
    EXPECT_FALSE (window->isVisible()); // a press alone does nothing
    icon.mouseUp (trayEvent (icon, releaseMods));
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (modal->getNumModalComponents(), 0);
    EXPECT_FALSE (quitRequested());
}

TEST_F (TrayOnScreen, MenuWithoutAViewHasNoPresetSubmenuAndGainsTheViewsWhileItIsInstalled)
{
    const auto plainMenu = gui::createTrayMenu();
    const auto plain = rowsOf (plainMenu);
    EXPECT_EQ (test::textsOf (plain), (std::vector<std::string> { "显示窗口", "-", "设置…", "-", "退出" }));
    for (const auto& row : plain)
    {
        if (row.text == "-")
            continue;
        EXPECT_TRUE (row.enabled) << row.text;
        EXPECT_FALSE (row.ticked) << row.text;
        EXPECT_TRUE (row.action != nullptr) << row.text;
    }

    gui::trayPresetMenuProvider() = []
    {
        juce::PopupMenu presets;
        presets.addItem ("A", [] {});
        return presets;
    };
    const auto menuWithView = gui::createTrayMenu(); // the rows point into it
    const auto withView = rowsOf (menuWithView);
    EXPECT_EQ (test::textsOf (withView), (std::vector<std::string> { "显示窗口", "-", "切换已保存的预设", "-", "设置…", "-", "退出" }));
    const auto* submenu = test::rowReading (withView, utf8 ("切换已保存的预设"));
    ASSERT_NE (submenu, nullptr);
    EXPECT_TRUE (submenu->enabled);
    ASSERT_NE (submenu->subMenu, nullptr);
    EXPECT_EQ (test::textsOf (rowsOf (*submenu->subMenu)), (std::vector<std::string> { "A" }));

    gui::trayPresetMenuProvider() = nullptr;
    EXPECT_EQ (test::rowReading (rowsOf (gui::createTrayMenu()), utf8 ("切换已保存的预设")), nullptr);
}

// Each item acts through its own action, found here by its text.
TEST_F (TrayOnScreen, MenuItemsShowTheWindowOpenTheSettingsPageAndQuitAfterSavingTheState)
{
    openHidden();
    const auto menu = gui::createTrayMenu();
    const auto rows = rowsOf (menu);

    test::rowReading (rows, utf8 ("显示窗口"))->action();
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (window->isOnDesktop());

    // "设置…" opens the settings page as one modal dialog, and nothing else.
    const auto topLevels = juce::TopLevelWindow::getNumTopLevelWindows();
    test::rowReading (rows, utf8 ("设置…"))->action();
    test::runPendingMessages();
    EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), topLevels + 1);
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 1);
    EXPECT_FALSE (quitRequested());
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    test::runPendingMessages();
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), topLevels);

    settings.removeValue ("filterState");
    test::rowReading (rows, utf8 ("退出"))->action();
    EXPECT_TRUE (quitRequested());
    EXPECT_TRUE (settings.containsKey ("filterState"));
}

} // namespace tray_icon_test
