// Share links into the running program: what each kind of link does to the main view, the window
// and the settings, and the inbox watcher handing files to it one per tick.
#include "GuiHarness.h"
#include "MainViewFixture.h"
#include "gui/ShareLinkImport.h"
#include "presets/EqTextReader.h"
#include "presets/PresetApply.h"
#include "presets/ShareLink.h"
#include "presets/tests/MessagePump.h"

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

// A view whose boxes the test records (closing each at once unless told to keep them open), and
// the window raises it counts.
struct LinkedView
{
    explicit LinkedView (const char* activeUserPreset = nullptr)
    {
        if (activeUserPreset != nullptr)
        {
            EqPreset keep;
            keep.bands[2].gain = -5.0f;
            EXPECT_TRUE (PresetLibrary (f.presetsFolder).createPreset (utf8 (activeUserPreset), keep).wasOk());
            f.processor->setActivePreset (utf8 (activeUserPreset));
        }

        f.makeView();
        target.bringWindowForward = [this] { ++raised; };
        target.view = f.view.get();
        target.showMessageBox = [this] (const platform::MessageBoxRequest& box, std::function<void()> onClosed)
        {
            titles.add (box.title + " / " + box.message);
            boxes.push_back (box);
            if (keepOpen)
                closers.push_back (std::move (onClosed));
            else if (onClosed)
                onClosed();
        };
    }

    void closeBox()
    {
        auto close = closers.front();
        closers.erase (closers.begin());
        close();
    }

    MainViewFixture f { true };
    gui::ShareLinkTarget target;
    juce::StringArray titles;
    std::vector<platform::MessageBoxRequest> boxes;
    std::vector<std::function<void()>> closers;
    bool keepOpen = false;
    int raised = 0;
};

} // namespace

TEST (ShareLinkImport, EachKindOfLink)
{
    const LinkCase cases[] = {
        { "blank", "  \n", true, "", 0.0f },
        { "not_a_link", "https://example.com", false, "分享链接无效 / 不是 Mornell 的预设链接\n\n当前设置没有改动。", 0.0f },
        { "other_action", "mornell:export?data=AAAA", false, "分享链接无效 / 链接里的动作不认识（只支持 import）\n\n当前设置没有改动。", 0.0f },
        { "usable", linkOf (eqText), true, "已导入：Test（已存为新预设「Test」）", 4.0f },
        { "usable_without_title", linkOf (eqText, {}), true, "已导入：分享链接（已存为新预设「分享链接」）", 4.0f },
        { "not_eq_text", linkOf ("hello\n"), true, "导入失败：Test", 0.0f },
    };

    for (const auto& c : cases)
    {
        LinkedView v;
        gui::importShareLink (c.text, v.target);
        EXPECT_EQ (v.raised, c.raised ? 1 : 0) << c.name;
        juce::StringArray shown;
        for (const auto& box : v.boxes)
            shown.add (box.title + (box.title.startsWith (utf8 ("分享链接无效")) ? " / " + box.message : juce::String()));
        EXPECT_EQ (shown, utf8 (c.boxTitle).isEmpty() ? juce::StringArray() : juce::StringArray (utf8 (c.boxTitle))) << c.name;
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

TEST (ShareLinkImport, HostileHandOverNamesAndContents)
{
    struct Case
    {
        const char* name;
        std::string content;  // "<folder>": a folder of that name
        const char* outcome; // the box title, "raised" for the window alone, "" for nothing taken
    };

    const auto link = linkOf (eqText).toStdString();
    const auto utf16 = [] (const juce::String& text)
    {
        std::string bytes ("\xff\xfe");
        for (auto p = text.toUTF16(); ! p.isEmpty(); ++p)
            bytes += { (char) (*p & 0xff), (char) (*p >> 8) };
        return bytes;
    };

    const Case cases[] = {
        // Names: only "*.url" files that do not begin with '.' are hand-overs.
        { "0000019a00000001-00000001.url", link, "已导入：Test" },
        { "预设 链接 (1).URL", link, "已导入：Test" },
        { ".url", link, "" },
        { "..0000019a00000001-00000001.url", link, "" },
        { "0000019a00000001-00000001.url.tmp", link, "" },
        { "0000019a00000001-00000001.url ", link, "" },
        { "0000019a00000001-00000001.url", "<folder>", "" },
        // Contents: the text as a second instance may have written it, or as something else did.
        { "a.url", "\xef\xbb\xbf" + link, "已导入：Test" },
        { "a.url", link + "\r\n", "已导入：Test" },
        { "a.url", '"' + link + "\"", "已导入：Test" },
        { "a.url", link + std::string (1, '\0') + "trailing bytes", "已导入：Test" },
        { "a.url", utf16 (linkOf (eqText)), "已导入：Test" },
        { "a.url", "\xc3\x28" + link, "分享链接无效" },
        { "a.url", std::string ("\0\0\0\0", 4), "raised" },
        { "a.url", "", "raised" },
        { "a.url", "mornell:import?data=" + encodeBase64Url ("Filter 1: ON PK Fc abc Hz\n").toStdString(), "导入失败：分享链接" },
    };

    for (const auto& c : cases)
    {
        const auto inbox = juce::File::createTempFile ("inbox");
        ASSERT_TRUE (inbox.createDirectory());
        const auto file = inbox.getChildFile (juce::String::fromUTF8 (c.name));

        if (c.content == "<folder>")
            ASSERT_TRUE (file.createDirectory()) << c.name;
        else // the framework deletes a file it is asked to fill with nothing
            ASSERT_TRUE (file.create().wasOk() && (c.content.empty() || file.replaceWithData (c.content.data(), c.content.size()))) << c.name;

        LinkedView v;
        gui::PresetInboxWatcher watcher (PresetInbox (inbox), [&v] (const InboxItem& item) { gui::importHandOver (item, v.target); });
        watcher.tick();

        const juce::String expected = utf8 (c.outcome);
        const auto taken = expected.isNotEmpty();
        EXPECT_EQ (! file.exists(), taken) << c.name << " / " << expected;
        EXPECT_EQ (v.raised, expected == utf8 ("分享链接无效") || ! taken ? 0 : 1) << c.name;

        if (expected == "raised" || ! taken)
            EXPECT_TRUE (v.titles.isEmpty()) << c.name;
        else
            EXPECT_TRUE (v.titles.size() == 1 && v.titles[0].startsWith (expected)) << c.name << " / " << v.titles.joinIntoString ("|");

        // Only a link with usable EQ text changes the settings.
        EXPECT_FLOAT_EQ (v.f.get ("band1_gain_l"), expected.startsWith (utf8 ("已导入")) ? 4.0f : 0.0f) << c.name;
        inbox.deleteRecursively();
    }
}

// The fault: the link's curve was applied over the active user preset and the import's volume
// change posted an autosave into it, so "keep" lost its own curve and no preset of the link existed.
TEST (ShareLinkImport, AShareLinkOverwritesTheActiveUserPreset)
{
    LinkedView v ("keep");
    auto& presets = v.f.view->getPresets();
    ASSERT_EQ (presets.getActivePresetName(), "keep");
    const auto keepFile = v.f.presetsFolder.getChildFile ("keep.txt");
    const auto keepBefore = keepFile.loadFileAsString();

    const auto withVolume = "# MasterVolume=3\nFilter 1: ON PK Fc 1000 Hz Gain 4 dB Q 1\n";
    const auto waitForAutosaves = [&v]
    {
        runPendingMessages();
        v.f.nowMs += 1000;
        pumpUntil ([&v] { return ! v.f.view->isAutosaveScheduled(); });
    };

    gui::importShareLink (linkOf (withVolume, utf8 ("&title=分享%20B")), v.target);
    waitForAutosaves();

    EXPECT_EQ (keepFile.loadFileAsString(), keepBefore);
    EXPECT_EQ (presets.getActivePresetName(), utf8 ("分享 B"));
    EXPECT_TRUE (presets.isActivePresetUser());
    EXPECT_EQ (v.f.control<juce::ComboBox> ("presetBox").getText(), utf8 ("分享 B"));
    const auto first = readEqTextFile (v.f.presetsFolder.getChildFile (utf8 ("分享 B.txt")));
    EXPECT_FLOAT_EQ (first.bands[0].gain, 4.0f);
    ASSERT_EQ (v.boxes.size(), 1u);
    EXPECT_EQ (v.boxes[0].title, utf8 ("已导入：分享 B（已存为新预设「分享 B」）"));
    EXPECT_TRUE (v.boxes[0].message.contains (utf8 ("原来的预设「keep」没有改动"))) << v.boxes[0].message;

    // The same title again, and a built-in's name: free names, nothing replaced.
    const auto firstBefore = v.f.presetsFolder.getChildFile (utf8 ("分享 B.txt")).loadFileAsString();
    gui::importShareLink (linkOf (eqText, utf8 ("&title=分享%20B")), v.target);
    gui::importShareLink (linkOf (eqText, "&title=flat"), v.target);
    waitForAutosaves();
    EXPECT_EQ (v.f.presetsFolder.getChildFile (utf8 ("分享 B.txt")).loadFileAsString(), firstBefore);
    EXPECT_TRUE (v.f.presetsFolder.getChildFile (utf8 ("分享 B (2).txt")).existsAsFile());
    EXPECT_TRUE (v.f.presetsFolder.getChildFile ("flat (2).txt").existsAsFile());
    EXPECT_EQ (presets.getActivePresetName(), "flat (2)");
    EXPECT_EQ (keepFile.loadFileAsString(), keepBefore);

    // Loading "keep" again brings its own curve back.
    v.f.control<juce::ComboBox> ("presetBox").setText ("keep", juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (v.f.get ("band3_gain_l"), -5.0f);
}

// The fault: every link that arrived opened a window of its own, stacked over the others.
TEST (ShareLinkImport, TheInboxOpensOneWindowPerItem)
{
    LinkedView v;
    gui::ShareLinkReports reports;
    v.target.reports = &reports;
    v.keepOpen = true;

    for (int i = 0; i < 60; ++i)
        gui::importShareLink ("mornell://import?nothing", v.target);
    for (int i = 0; i < 3; ++i)
        gui::importShareLink (linkOf (eqText, "&title=L" + juce::String (i)), v.target);

    // Three links handed over together make three presets, none over another.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (v.f.presetsFolder.getChildFile ("L" + juce::String (i) + ".txt").existsAsFile()) << i;

    ASSERT_EQ (v.boxes.size(), 1u);
    v.closeBox();
    ASSERT_EQ (v.boxes.size(), 2u);
    EXPECT_EQ (v.boxes[1].title, utf8 ("又收到 62 个分享链接"));
    EXPECT_EQ (v.boxes[1].icon, platform::MessageBoxRequest::Icon::warning);
    EXPECT_TRUE (v.boxes[1].message.startsWith (utf8 ("· 分享链接无效：链接里没有预设内容"))) << v.boxes[1].message;
    EXPECT_TRUE (v.boxes[1].message.endsWith (utf8 ("……另有 50 个"))) << v.boxes[1].message;

    // What arrives while the summary is open waits for it; then one box again.
    gui::importShareLink ("mornell://import?nothing", v.target);
    EXPECT_EQ (v.boxes.size(), 2u);
    v.closeBox();
    ASSERT_EQ (v.boxes.size(), 3u);
    EXPECT_EQ (v.boxes[2].title, utf8 ("分享链接无效"));
    v.closeBox();
    EXPECT_FALSE (reports.isBoxOpen());
}
