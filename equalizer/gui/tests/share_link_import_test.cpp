// Share links into the running program: what each kind of link does to the main view, the window
// and the settings, and the inbox watcher handing files to it one per tick.
#include "GuiHarness.h"
#include "MainViewFixture.h"
#include "gui/ShareLinkImport.h"
#include "presets/ShareLink.h"

#include <gtest/gtest.h>

using namespace dravik;
using namespace dravik::test;

namespace
{

juce::String linkOf (const char* eqText, const juce::String& extra = "&title=Test")
{
    return "mornell://import?data=" + encodeBase64Url (eqText) + extra;
}

const char* const eqText = "Preamp: -2 dB\nFilter 1: ON PK Fc 1000 Hz Gain 4 dB Q 1\n";

struct LinkCase
{
    const char* name;
    juce::String text;
    bool raised;
    const char* boxTitle;  // "" for none
    float band1Gain;       // after the import; 0 is unchanged
};

// A view whose boxes the test records, and the window raises it counts.
struct LinkedView
{
    LinkedView()
    {
        f.prompts.showMessageBox = [this] (const platform::MessageBoxRequest& box, juce::Component*, std::function<void (int)>) { titles.add (box.title); };
        f.makeView();
        target.bringWindowForward = [this] { ++raised; };
        target.view = f.view.get();
        target.showMessageBox = [this] (const platform::MessageBoxRequest& box) { titles.add (box.title + " / " + box.message); };
    }

    MainViewFixture f { true };
    gui::ShareLinkTarget target;
    juce::StringArray titles;
    int raised = 0;
};

} // namespace

TEST (ShareLinkImport, EachKindOfLink)
{
    const LinkCase cases[] = {
        { "blank", "  \n", true, "", 0.0f },
        { "not_a_link", "https://example.com", false, "分享链接无效 / 不是 Mornell 的预设链接\n\n当前设置没有改动。", 0.0f },
        { "other_action", "mornell:export?data=AAAA", false, "分享链接无效 / 链接里的动作不认识（只支持 import）\n\n当前设置没有改动。", 0.0f },
        { "usable", linkOf (eqText), true, "已导入：Test", 4.0f },
        { "usable_without_title", linkOf (eqText, {}), true, "已导入：分享链接", 4.0f },
        { "not_eq_text", linkOf ("hello\n"), true, "导入失败：Test", 0.0f },
    };

    for (const auto& c : cases)
    {
        LinkedView v;
        gui::importShareLink (c.text, v.target);
        EXPECT_EQ (v.raised, c.raised ? 1 : 0) << c.name;
        EXPECT_EQ (v.titles, juce::String (c.boxTitle).isEmpty() ? juce::StringArray() : juce::StringArray (utf8 (c.boxTitle))) << c.name;
        EXPECT_FLOAT_EQ (v.f.get ("band1_gain_l"), c.band1Gain) << c.name;
        // The import's own changes schedule no autosave of the active preset.
        EXPECT_FALSE (v.f.view->isAutosaveScheduled()) << c.name;
    }
}

TEST (ShareLinkImport, WithoutAViewOnlyUsableEqTextReachesTheProcessor)
{
    MainViewFixture f (true);
    gui::ShareLinkTarget target;
    target.processor = f.processor.get();
    gui::importShareLink (linkOf ("Filter 1: ON PK Fc 1000 Hz Gain 4 dB Q 1\nFilter 2: ON XX nonsense\n"), target);
    gui::importShareLink (linkOf ("hello\n"), target);
    EXPECT_FLOAT_EQ (f.get ("band1_gain_l"), 0.0f);
    gui::importShareLink (linkOf (eqText), target);
    EXPECT_FLOAT_EQ (f.get ("band1_gain_l"), 4.0f);
}

TEST (ShareLinkImport, TheWatcherHandsOverOneFilePerTickAndATooLargeOneIsRefused)
{
    const auto inbox = juce::File::createTempFile ("inbox");
    ASSERT_TRUE (inbox.createDirectory());
    inbox.getChildFile ("0000019a00000001-00000001.url").replaceWithText (linkOf (eqText));
    inbox.getChildFile ("0000019a00000002-00000001.url").replaceWithText (juce::String::repeatedString ("x", 300 * 1024));

    LinkedView v;
    gui::PresetInboxWatcher watcher (PresetInbox (inbox), [&v] (const InboxItem& item) { gui::importHandOver (item, v.target); });
    watcher.tick();
    EXPECT_FLOAT_EQ (v.f.get ("band1_gain_l"), 4.0f);
    EXPECT_EQ (v.titles.size(), 1);
    watcher.tick();
    ASSERT_EQ (v.titles.size(), 2);
    EXPECT_EQ (v.titles[1], utf8 ("分享链接无效 / 预设内容过大，已拒绝导入\n\n当前设置没有改动。"));
    watcher.tick();
    EXPECT_EQ (v.titles.size(), 2);
    EXPECT_EQ (inbox.getNumberOfChildFiles (juce::File::findFiles), 0);
    inbox.deleteRecursively();
}
