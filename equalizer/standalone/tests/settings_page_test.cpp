// The settings page on its own, with settings in memory, a channel, autostart, update check and
// browser that record what the page asks of them: the buffer choice and its line, the texts, the
// close-action hint, the autostart failure path, the update check's answers, every child's place
// at 500 x 690 and the colours it paints.

#include "standalone/SettingsDialog.h"
#include "standalone/SettingsPage.h"

#include "presets/tests/MessagePump.h"
#include "processor/PluginProcessor.h"
#include "tests/ComponentById.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace
{

using namespace dravik;

// Builds the settings page against in-memory fakes and checks its controls, stored settings,
// recorded calls, layout and pixels. A page test sets the fixture's members, calls open(), which
// wires them in through services(), then clicks and reads the page back. Most services read the
// fixture when called, so a member such as withChannel can change under an open page, but
// executable is copied and must be set first. Message boxes and update checks get no answer by
// themselves: their callbacks are queued until the test calls them. One fixture's settings outlive
// its pages, which is how reopening shows what was stored.
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

// Its settings belong to the shell and not to the page, so they survive open() and tests must
// clear them between cases. With withSettings off, getSettings() returns null and the page has to
// fall back to its defaults, while the test can still inspect the settings member directly.
class MemoryShell : public platform::ShellServices
{
public:
    juce::PropertySet* getSettings() override { return withSettings ? &settings : nullptr; }
    juce::AudioProcessor* getHolderProcessor() override { return processor; }

    bool withSettings = true;
    juce::PropertySet settings;
    // Not owned. Null unless a test supplies a processor, so most pages here run without one.
    juce::AudioProcessor* processor = nullptr;
};

// The page gets text only from describeCaptureHealth(); the other queries return empty values. The
// two counters tell a reinstall request from an engine restart, which the reset button must not
// mix up.
struct CountingChannel : gui::ViewChannel
{
    void start() override {}
    void shutdown() override {}
    juce::StringArray getOutputDeviceNames() override { return {}; }
    juce::String getOpenOutputDeviceName() override { return {}; }
    void setOutputDeviceByName (const juce::String&) override {}
    juce::String getOutputFormatText() override { return {}; }
    juce::String getStatusText() override { return {}; }
    juce::String describeCaptureHealth() override { return health; }
    void reinstallChannel() override { ++reinstalls; }
    void restartAudioEngine() override { ++restarts; }
    void log (const juce::String&) override {}

    int reinstalls = 0, restarts = 0;
    // Read afresh on each call, so a test can change it while a page is open and watch the label
    // follow.
    juce::String health = utf8 ("线缆录制端直采（无本机缓冲） · 设备 xrun 3");
};

class SettingsPageTest : public testing::Test
{
protected:
    // Declared first so that it is constructed before any component and destroyed after all of
    // them; members are destroyed in reverse order.
    juce::ScopedJuceInitialiser_GUI gui;
    std::shared_ptr<MemoryShell> shell = std::make_shared<MemoryShell>();
    CountingChannel channel;
    bool withChannel = true;
    bool autostartEnabled = false;
    bool trayIcon = true;
    std::optional<std::pair<bool, juce::String>> autostartAnswer; // what setAutostart returns
    // The requested states in call order. They accumulate over all pages opened in one test.
    std::vector<bool> autostartCalls;
    std::vector<platform::MessageBoxRequest> boxes;
    // Entry i answers boxes[i]. Calling it with a button's result plays the user's choice.
    std::vector<std::function<void (int)>> boxResults;
    // Held back so that the test decides when the answer arrives, even after the page is gone.
    std::vector<platform::UpdateCheckCallback> pendingChecks;
    juce::StringArray opened;
    int exports = 0, pictures = 0;
    juce::File executable;
    // Declared last so that it is destroyed first, while the members its service callbacks reach
    // through this still exist.
    std::unique_ptr<SettingsContent> page;

    SettingsPageServices services()
    {
        SettingsPageServices s;
        s.shell = shell;
        s.findChannel = [this]() -> gui::ViewChannel* { return withChannel ? &channel : nullptr; };
        s.isAutostartEnabled = [this] { return autostartEnabled; };
        // Leaves autostartEnabled alone. After a click, the toggle can therefore only show the
        // returned answer, not a fresh reading of the autostart state.
        s.setAutostart = [this] (bool on, juce::String& message)
        {
            autostartCalls.push_back (on);
            // With no prepared answer the call succeeds and has no message.
            const auto answer = autostartAnswer.value_or (std::pair<bool, juce::String> { true, {} });
            message = answer.second;
            return answer.first;
        };
        s.trayIconExists = [this] { return trayIcon; };
        // Returns at once without a result; nothing follows a box until the test calls the
        // matching entry in boxResults.
        s.showMessageBox = [this] (const platform::MessageBoxRequest& box, std::function<void (int)> onResult)
        {
            boxes.push_back (box);
            boxResults.push_back (std::move (onResult));
        };
        s.checkForUpdates = [this] (platform::UpdateCheckCallback callback) { pendingChecks.push_back (std::move (callback)); };
        s.openAddress = [this] (const juce::URL& address)
        {
            // The full address including any query parameters, so a stray one would fail the
            // comparison.
            opened.add (address.toString (true));
            return true;
        };
        s.exportLogs = [this] { ++exports; };
        s.showCommunityPicture = [this] { ++pictures; };
        s.currentVersion = "1.0.9";
        // Copied when the page is built. The default is an empty File, for which the credits line
        // leaves out the time.
        s.executable = executable;
        return s;
    }

    // Replaces the page, so references to controls of the previous one dangle afterwards and must
    // be fetched again. The new page is built before the old one is destroyed. Settings and call
    // records carry over.
    SettingsContent& open()
    {
        page = std::make_unique<SettingsContent> (services());
        return *page;
    }

    // Looks the control up by its component ID in the current page. The default type is enough for
    // bounds and visibility; name a concrete type to use its own methods.
    template <typename T = juce::Component>
    T& control (const char* id)
    {
        return test::getComponentById<T> (*page, id);
    }

    juce::String labelText (const char* id) { return control<juce::Label> (id).getText(); }

    // A click as the framework delivers it: posted, then run.
    void click (const char* id)
    {
        control<juce::Button> (id).triggerClick();
        test::runPendingMessages();
    }
};

// The choices are 20, 30, 50, 80, 100, 150 and 200 ms, and the first one not below the stored
// value is selected: 65 gives 80, 101 gives 150, while 100 stays 100. Values above the range end
// at 200, values below it at 20, and a missing value means the default of 50.
TEST_F (SettingsPageTest, StoredBufferSelectsTheSmallestChoiceNotBelowIt)
{
    const struct
    {
        std::optional<int> stored;
        const char* shown;
    } cases[] = {
        { 65, "80 ms" },           { 10, "20 ms（低延迟）" }, { 500, "200 ms（最稳）" }, { std::nullopt, "50 ms（默认）" },
        { 20, "20 ms（低延迟）" }, { 21, "30 ms" },           { 30, "30 ms" },          { 50, "50 ms（默认）" },
        { 100, "100 ms" },         { 101, "150 ms" },         { 150, "150 ms" },        { 151, "200 ms（最稳）" },
        { -40, "20 ms（低延迟）" },
    };
    for (const auto& c : cases)
    {
        // The shell is shared by all cases; without this the case with no stored value would still
        // see the 500 before it.
        shell->settings.clear();
        if (c.stored)
            shell->settings.setValue ("channelBufferMs", *c.stored);
        // Also opens the page that the next line reads. There are 26 controls with an ID of their
        // own in the layout table, and the tooltip window makes 27.
        EXPECT_EQ (open().getChildren().size(), 27); // with the tooltip window
        EXPECT_EQ (control<juce::ComboBox> ("bufferBox").getText(), utf8 (c.shown)) << (c.stored ? *c.stored : 0);
    }

    shell->withSettings = false;
    open();
    // Item IDs start at 1, so 3 is the third choice, the 50 ms default.
    EXPECT_EQ (control<juce::ComboBox> ("bufferBox").getSelectedId(), 3);
}

// Runs through every item so that the ID, the stored number and the displayed number cannot drift
// apart. Item 4, for example, must store 80 and show 80.
TEST_F (SettingsPageTest, ChoosingAnItemStoresItsMillisecondsAndUpdatesTheLine)
{
    open();
    auto& box = control<juce::ComboBox> ("bufferBox");
    const int expected[] = { 20, 30, 50, 80, 100, 150, 200 };
    for (int id = 1; id <= 7; ++id)
    {
        // The synchronous notification runs the page's handler inside this call, so no messages
        // need pumping before the checks.
        box.setSelectedId (id, juce::sendNotificationSync);
        EXPECT_EQ (shell->settings.getValue ("channelBufferMs"), juce::String (expected[id - 1]));
        EXPECT_EQ (labelText ("bufferInfoLabel"), utf8 ("取声缓冲 ") + juce::String (expected[id - 1]) + utf8 (" ms（音频设备还没打开）"));
    }
    // IDs outside 1 to 7 give the default instead of reading past the table. A combo box reports 0
    // when nothing is selected.
    EXPECT_EQ (channelBufferMsForItem (0), 50);
    EXPECT_EQ (channelBufferMsForItem (8), 50);
}

// The device part is samples / rate * 1000: 480 at 48000 Hz is 10.0 ms, and 256 at 44100 Hz is
// 5.805, shown as 5.8, which with 20 ms makes 25.8. A rate of 0 means no open device and drops the
// sum. A block of 0 samples at a valid rate does not: it still shows 0.0 ms.
TEST_F (SettingsPageTest, BufferLineAddsTheOutputLatencyWithOneDecimal)
{
    EXPECT_EQ (describeCaptureBuffer (50, 0, 0.0), utf8 ("取声缓冲 50 ms（音频设备还没打开）"));
    EXPECT_EQ (describeCaptureBuffer (50, 480, 48000.0), utf8 ("取声缓冲 50 ms + 输出设备 10.0 ms ≈ 合计 60.0 ms"));
    EXPECT_EQ (describeCaptureBuffer (20, 256, 44100.0), utf8 ("取声缓冲 20 ms + 输出设备 5.8 ms ≈ 合计 25.8 ms"));
    EXPECT_EQ (describeCaptureBuffer (200, 0, 96000.0), utf8 ("取声缓冲 200 ms + 输出设备 0.0 ms ≈ 合计 200.0 ms"));

    // An out-of-range setting shows as what the channel uses.
    shell->settings.setValue ("channelBufferMs", 999);
    open();
    EXPECT_EQ (labelText ("bufferInfoLabel"), utf8 ("取声缓冲 200 ms（音频设备还没打开）"));
}

TEST_F (SettingsPageTest, ControlsReadTheirTexts)
{
    open();
    const struct
    {
        const char* id;
        const char* text;
    } buttons[] = {
        { "quitToggle", "直接退出程序" },       { "trayToggle", "隐藏到系统托盘" },
        { "autostartToggle", "开机自动启动" },  { "masterVolumeToggle", "总音量不参与旁通" },
        { "channelDefaultToggle", "启动时把「KELVRA校准通道」设为默认播放设备" },
        { "resetEngineButton", "重置音频引擎" }, { "donateButton", "捐赠支持" },
        { "groupButton", "交流群" },             { "exportLogsButton", "导出日志" },
        { "homePageButton", "KELVRA 官网" },    { "communityButton", "校准文件社区" },
        { "updateButton", "检查更新" },
    };
    for (const auto& b : buttons)
        EXPECT_EQ (control<juce::Button> (b.id).getButtonText(), utf8 (b.text)) << b.id;

    // Several of these texts depend on the fixture's defaults: the capture summary is
    // channel.health, the tray line needs trayIcon on, and the close hint is empty because
    // autostart is off.
    const struct
    {
        const char* id;
        const char* text;
    } labels[] = {
        { "closeHeading", "关闭窗口时" },
        { "programHeading", "程序" },
        { "bypassHeading", "旁通" },
        { "bufferTitleLabel", "取声缓冲" },
        { "bypassNoteLabel", "不勾选时，旁通 = 完全干通（输出与输入逐位一致）。" },
        { "trayStatusLabel", "托盘图标已启用。右下角看不到就点任务栏的 ^ 展开。" },
        { "captureSummaryLabel", "线缆录制端直采（无本机缓冲） · 设备 xrun 3" },
        { "closeHintLabel", "" },
    };
    for (const auto& l : labels)
        EXPECT_EQ (labelText (l.id), utf8 (l.text)) << l.id;

    // No site is stored here, so the tooltips show the built-in one. They leave out the scheme
    // that the opened address carries.
    EXPECT_EQ (control<juce::Button> ("homePageButton").getTooltip(),
               utf8 ("在浏览器里打开 www.kelvra.example/mornell（下载、更新说明与使用文档）"));
    EXPECT_EQ (control<juce::Button> ("communityButton").getTooltip(),
               utf8 ("在浏览器里打开 www.kelvra.example/mornell/share（用户上传的校准文件）"));
}

// A missing channel must leave the summary empty, not crash the page, and the credits go straight
// from the version to the next part when there is no file time.
TEST_F (SettingsPageTest, WithoutTrayChannelOrExecutableTheLinesSaySo)
{
    trayIcon = false;
    withChannel = false;
    open();
    EXPECT_EQ (labelText ("trayStatusLabel"), utf8 ("托盘图标未启用。"));
    EXPECT_EQ (labelText ("captureSummaryLabel"), "");
    EXPECT_EQ (labelText ("creditsLabel"), utf8 ("v1.0.9 · 开发：Dravik 团队 · 版权所有：KELVRA"));
}

TEST_F (SettingsPageTest, CreditsCarryTheExecutablesTimeInLocalTime)
{
    // Deletes its file at the end of the test, so the changed modification time touches nothing
    // else.
    juce::TemporaryFile file;
    ASSERT_TRUE (file.getFile().replaceWithText ("x"));
    // Months count from 0 in juce::Time, so 0 is January. The last argument selects local time,
    // which keeps the expected text the same in every time zone.
    const juce::Time when (2026, 0, 5, 15, 7, 9, 0, true); // 5 Jan 2026 15:07 local time
    ASSERT_TRUE (file.getFile().setLastModificationTime (when));
    // Has to come before open(), which copies it.
    executable = file.getFile();
    open();
    // The match is exact, including the two spaces on each side of the first dot; the version
    // without a time has single spaces there. The 9 seconds are dropped.
    EXPECT_EQ (labelText ("creditsLabel"), utf8 ("v1.0.9  ·  2026-01-05 15:07 · 开发：Dravik 团队 · 版权所有：KELVRA"));
}

// The stored site ends in a slash, yet the results have only one before the path: the page joins
// the parts without doubling it. The donation address keeps its own closing slash.
TEST_F (SettingsPageTest, VendorAddressesFollowTheSiteSetting)
{
    shell->settings.setValue ("vendorSite", "https://eq.example.org/");
    open();
    EXPECT_EQ (control<juce::Button> ("homePageButton").getTooltip(),
               utf8 ("在浏览器里打开 eq.example.org/mornell（下载、更新说明与使用文档）"));
    click ("homePageButton");
    click ("communityButton");
    click ("donateButton");
    EXPECT_EQ (opened, juce::StringArray ({ "https://eq.example.org/mornell", "https://eq.example.org/mornell/share",
                                            "https://eq.example.org/tip/" }));
}

TEST_F (SettingsPageTest, ActionButtonsReachTheirOperations)
{
    open();
    click ("resetEngineButton");
    click ("exportLogsButton");
    click ("groupButton");
    EXPECT_EQ (channel.reinstalls, 1);
    EXPECT_EQ (channel.restarts, 0); // only a failed reinstall restarts the engine, in the channel
    EXPECT_EQ (exports, 1);
    EXPECT_EQ (pictures, 1);

    // Changed after the page was opened: the channel is looked up at each click, so the page copes
    // with one that has gone away and the count stays at 1.
    withChannel = false;
    click ("resetEngineButton");
    EXPECT_EQ (channel.reinstalls, 1);
}

// Only the exact text "tray" selects the tray. A missing value, "quit" and the differently cased
// "Tray" all select quitting, and exactly one of the two toggles is on in each case.
TEST_F (SettingsPageTest, InitialCloseActionChoice)
{
    const struct
    {
        const char* stored;
        bool trayOn;
    } cases[] = { { nullptr, false }, { "quit", false }, { "tray", true }, { "Tray", false } };
    for (const auto& c : cases)
    {
        shell->settings.clear();
        if (c.stored != nullptr)
            shell->settings.setValue ("closeAction", c.stored);
        open();
        EXPECT_EQ (control<juce::Button> ("trayToggle").getToggleState(), c.trayOn) << (c.stored ? c.stored : "none");
        EXPECT_EQ (control<juce::Button> ("quitToggle").getToggleState(), ! c.trayOn) << (c.stored ? c.stored : "none");
    }
}

// The hint needs both conditions, so the test varies one at a time: first the close action through
// clicks, then autostart through a reopened page. A click must store the choice and refresh the
// hint at once, without reopening.
TEST_F (SettingsPageTest, HintShowsWhileAutostartIsOnAndClosingWouldQuit)
{
    const auto hint = utf8 ("开机自启时建议关闭动作选「隐藏到系统托盘」，否则关窗口会直接退出程序。");
    autostartEnabled = true;
    shell->settings.setValue ("closeAction", "quit");
    open();
    EXPECT_EQ (labelText ("closeHintLabel"), hint);

    click ("trayToggle");
    EXPECT_EQ (shell->settings.getValue ("closeAction"), "tray");
    EXPECT_TRUE (control<juce::Button> ("trayToggle").getToggleState());
    EXPECT_FALSE (control<juce::Button> ("quitToggle").getToggleState());
    EXPECT_EQ (labelText ("closeHintLabel"), "");

    click ("quitToggle");
    EXPECT_EQ (shell->settings.getValue ("closeAction"), "quit");
    EXPECT_EQ (labelText ("closeHintLabel"), hint);

    // Nothing remembered counts as quitting too.
    shell->settings.clear();
    open();
    EXPECT_EQ (labelText ("closeHintLabel"), hint);

    autostartEnabled = false;
    open();
    EXPECT_EQ (labelText ("closeHintLabel"), "");
}

// A failed attempt undoes only the toggle. The page still records that autostart was configured
// and moves the close action from quit to tray, and the service's message reaches the warning box
// unchanged.
TEST_F (SettingsPageTest, FailedAutostartTurnsTheToggleBackWarnsAndStillChoosesTheTray)
{
    autostartAnswer = { false, utf8 ("无法启用开机自启（schtasks 退出码 1）。") };
    shell->settings.setValue ("closeAction", "quit");
    open();
    click ("autostartToggle");

    EXPECT_EQ (autostartCalls, std::vector<bool> { true });
    EXPECT_FALSE (control<juce::Button> ("autostartToggle").getToggleState());
    // ASSERT and not EXPECT, because the next lines index boxes[0] and would read past an empty
    // vector.
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].icon, platform::MessageBoxRequest::Icon::warning);
    EXPECT_EQ (boxes[0].title, utf8 ("开机自动启动"));
    EXPECT_EQ (boxes[0].message, utf8 ("无法启用开机自启（schtasks 退出码 1）。"));
    EXPECT_EQ (shell->settings.getValue ("autoStartConfigured"), "1");
    EXPECT_EQ (shell->settings.getValue ("closeAction"), "tray");
    EXPECT_TRUE (control<juce::Button> ("trayToggle").getToggleState());
    EXPECT_EQ (labelText ("closeHintLabel"), ""); // autostart stayed off
}

TEST_F (SettingsPageTest, AutostartAnswersAndSwitchingOff)
{
    // Enabled through the fall-back: on, with the note in an info box; the tray is chosen.
    autostartAnswer = { true, utf8 ("已改为通过登录启动项实现自启（登录时会弹出一次权限确认）。\n计划任务创建失败，schtasks 退出码 1") };
    open();
    click ("autostartToggle");
    EXPECT_TRUE (control<juce::Button> ("autostartToggle").getToggleState());
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].icon, platform::MessageBoxRequest::Icon::info);
    EXPECT_EQ (boxes[0].message, autostartAnswer->second);
    EXPECT_EQ (shell->settings.getValue ("closeAction"), "tray");

    // Off: no box, the close action stays as it is.
    autostartAnswer = { true, {} };
    shell->settings.setValue ("closeAction", "quit");
    // Set before open(), because the page takes the toggle's initial state from it; the click
    // below then switches autostart off.
    autostartEnabled = true;
    open();
    control<juce::Button> ("quitToggle").setToggleState (true, juce::dontSendNotification);
    click ("autostartToggle");
    // Both clicks are listed, since the record spans both pages. The extra parentheses keep the
    // comma in the braces from splitting the macro's arguments.
    EXPECT_EQ (autostartCalls, (std::vector<bool> { true, false }));
    EXPECT_EQ (boxes.size(), 1u);
    EXPECT_EQ (shell->settings.getValue ("closeAction"), "quit");
    // Closing would quit, but autostart is now off. The fixture's autostartEnabled is still true,
    // so this also shows that the hint follows the toggle and not a new query.
    EXPECT_EQ (labelText ("closeHintLabel"), "");

    // Without settings nothing is stored, the answer still counts.
    shell->settings.clear();
    shell->withSettings = false;
    autostartEnabled = false;
    open();
    click ("autostartToggle");
    EXPECT_TRUE (control<juce::Button> ("autostartToggle").getToggleState());
    EXPECT_FALSE (shell->settings.containsKey ("autoStartConfigured"));
}

TEST_F (SettingsPageTest, OptionTogglesStoreTheirSettingsAndTheProcessorTakesTheMasterVolume)
{
    DravikAudioProcessor processor;
    // Set before open() so that the page finds the processor from the start.
    shell->processor = &processor;
    open();
    // With nothing stored, the default-device option starts on and the master-volume option starts
    // off.
    EXPECT_TRUE (control<juce::Button> ("channelDefaultToggle").getToggleState());
    EXPECT_FALSE (control<juce::Button> ("masterVolumeToggle").getToggleState());

    click ("channelDefaultToggle");
    // The fallback is the opposite of the expected value, so a key that was never written fails
    // here. The master-volume check below works the same way.
    EXPECT_FALSE (shell->settings.getBoolValue ("setChannelAsDefault", true));
    click ("masterVolumeToggle");
    EXPECT_TRUE (shell->settings.getBoolValue ("masterVolumeOnBypass", false));
    EXPECT_TRUE (processor.getMasterVolumeOnBypass());

    // Stored values come back at the next opening.
    open();
    EXPECT_FALSE (control<juce::Button> ("channelDefaultToggle").getToggleState());
    EXPECT_TRUE (control<juce::Button> ("masterVolumeToggle").getToggleState());

    // No settings: the processor still gets the flag.
    shell->withSettings = false;
    open();
    // Without a stored value the toggle opens off, so the first click sends true and the second
    // sends false; the pair checks both directions.
    click ("masterVolumeToggle");
    EXPECT_TRUE (processor.getMasterVolumeOnBypass());
    click ("masterVolumeToggle");
    EXPECT_FALSE (processor.getMasterVolumeOnBypass());
}

TEST_F (SettingsPageTest, UpdateCheckReportsEveryAnswer)
{
    open();
    auto& button = control<juce::Button> ("updateButton");
    // Runs one check from click to answer. While the answer is pending the button is disabled and
    // its caption changes, which prevents a second request; the answer must restore both whatever
    // its outcome.
    const auto check = [&] (bool ok, const char* latest, const char* error)
    {
        click ("updateButton");
        EXPECT_EQ (button.getButtonText(), utf8 ("检查更新…"));
        EXPECT_FALSE (button.isEnabled());
        // Inside the lambda, ASSERT leaves only the lambda, so the test itself goes on after a
        // failure here.
        ASSERT_FALSE (pendingChecks.empty());
        // Earlier callbacks stay in the list, so the newest is the last. The page handles the
        // answer within this call.
        pendingChecks.back() (ok, latest, error);
        EXPECT_EQ (button.getButtonText(), utf8 ("检查更新"));
        EXPECT_TRUE (button.isEnabled());
    };

    check (true, "1.1.0", "");
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].title, utf8 ("发现新版本"));
    EXPECT_EQ (boxes[0].message, utf8 ("当前版本 v1.0.9，官网最新 v1.1.0。\n\n要打开官网下载吗？"));
    ASSERT_EQ (boxes[0].buttons.size(), 2u);
    EXPECT_EQ (boxes[0].buttons[0].text, utf8 ("前往官网下载"));
    EXPECT_EQ (boxes[0].buttons[0].result, 1);
    EXPECT_EQ (boxes[0].buttons[1].text, utf8 ("以后再说"));
    // The same callback is run for both choices: 0 opens nothing, and 1 opens the home page.
    boxResults[0] (0);
    EXPECT_TRUE (opened.isEmpty());
    boxResults[0] (1);
    EXPECT_EQ (opened, juce::StringArray ("https://www.kelvra.example/mornell"));
    EXPECT_FALSE (shell->settings.containsKey ("promptedUpdateVersion")); // the page remembers nothing

    // An equal version and an empty one both count as up to date. Only a false ok flag gives the
    // warning, with the error text appended.
    check (true, "1.0.9", "");
    check (true, "", "");
    check (false, "", "没能从官网取到版本信息（网络不通，或官网暂时没有版本清单）");
    // One box from the offer above and one from each of these three checks; the index order below
    // relies on it.
    ASSERT_EQ (boxes.size(), 4u);
    EXPECT_EQ (boxes[1].title, utf8 ("检查更新"));
    EXPECT_EQ (boxes[1].icon, platform::MessageBoxRequest::Icon::info);
    EXPECT_EQ (boxes[1].message, utf8 ("已经是最新版本（v1.0.9）。"));
    EXPECT_EQ (boxes[2].message, boxes[1].message);
    EXPECT_EQ (boxes[3].icon, platform::MessageBoxRequest::Icon::warning);
    EXPECT_EQ (boxes[3].message, utf8 ("暂时无法检查更新：\n没能从官网取到版本信息（网络不通，或官网暂时没有版本清单）"));
}

TEST_F (SettingsPageTest, AnswerAfterThePageClosedShowsNothing)
{
    open();
    click ("updateButton");
    ASSERT_EQ (pendingChecks.size(), 1u);
    // Destroys the page while its callback is still held by the fixture. The callback must notice
    // this and not touch the page; version 2.0.0 would otherwise have produced an offer.
    page.reset();
    pendingChecks[0] (true, "2.0.0", "");
    EXPECT_TRUE (boxes.empty());
}

// The numbers follow from an 18 px margin: panels are 500 - 36 = 464 wide, and their contents sit
// 16 further in, 432 wide. Panels are 14 apart, and buttons are 8 apart in both directions. Three
// buttons share 464 - 16 = 448, which does not divide evenly, so two get 149 and the last gets
// 150, ending at 482 like the panels.
TEST_F (SettingsPageTest, EveryChildSitsInItsPlaceAt500x690)
{
    open();
    EXPECT_EQ (page->getWidth(), 500);
    EXPECT_EQ (page->getHeight(), 690);
    const struct
    {
        const char* id;
        juce::Rectangle<int> bounds;
    } expected[] = {
        { "closePanel", { 18, 18, 464, 96 } },           { "programPanel", { 18, 128, 464, 180 } },
        { "bypassPanel", { 18, 322, 464, 92 } },         { "closeHeading", { 34, 32, 432, 20 } },
        { "quitToggle", { 34, 58, 432, 24 } },           { "trayToggle", { 34, 82, 432, 24 } },
        { "programHeading", { 34, 142, 432, 20 } },      { "autostartToggle", { 34, 168, 432, 24 } },
        { "closeHintLabel", { 34, 192, 432, 18 } },      { "channelDefaultToggle", { 34, 218, 432, 24 } },
        { "bufferTitleLabel", { 34, 250, 84, 28 } },     { "bufferBox", { 126, 250, 160, 28 } },
        { "bufferInfoLabel", { 34, 282, 432, 18 } },     { "bypassHeading", { 34, 336, 432, 20 } },
        { "masterVolumeToggle", { 34, 362, 432, 24 } },  { "bypassNoteLabel", { 34, 386, 432, 18 } },
        { "resetEngineButton", { 18, 456, 228, 30 } },   { "exportLogsButton", { 254, 456, 228, 30 } },
        { "homePageButton", { 18, 494, 149, 30 } },      { "communityButton", { 175, 494, 149, 30 } },
        { "updateButton", { 332, 494, 150, 30 } },       { "donateButton", { 18, 532, 464, 30 } },
        { "groupButton", { 18, 570, 464, 30 } },         { "captureSummaryLabel", { 18, 614, 464, 18 } },
        { "trayStatusLabel", { 18, 634, 464, 18 } },     { "creditsLabel", { 18, 654, 464, 18 } },
    };
    // Fails when a child is added to the page without an entry in the table.
    EXPECT_EQ (page->getNumChildComponents(), (int) std::size (expected) + 1); // and the tooltip window
    for (const auto& e : expected)
    {
        auto& c = control (e.id);
        EXPECT_EQ (c.getBounds(), e.bounds) << e.id;
        // Bounds are relative to the parent, so the table only holds for direct children of the
        // page.
        EXPECT_EQ (c.getParentComponent(), page.get()) << e.id;
        EXPECT_TRUE (c.isVisible()) << e.id;
    }
    // The panels lie behind every control.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE (dynamic_cast<SectionPanel*> (page->getChildComponent (i)), nullptr);
}

// The page is a window of its own: the editor's tooltip window shows nothing there (it serves its
// own native window only), so the page's twelve tooltips never appeared.
TEST_F (SettingsPageTest, TooltipsShowWhereTheUserHoversOnThePage)
{
    open().setVisible (true); // as in its dialog
    auto& tips = control<juce::TooltipWindow> ("tooltipWindow");
    EXPECT_EQ (tips.getParentComponent(), page.get()); // the page's own native window, whatever it is
    const struct
    {
        const char* id;
        const char* tip;
    } cases[] = {
        { "quitToggle", "点关闭按钮就结束程序，与大多数程序一样" },
        { "autostartToggle", "登录 Windows 后自动运行 Mornell" },
        { "updateButton", "去官网查有没有新版本；有的话给出下载入口" },
        { "groupButton", "扫码加入交流群，反馈问题或聊聊用法" },
        { "captureSummaryLabel", "本次取声链接上以来：欠载" },
    };
    for (const auto& c : cases)
    {
        auto& target = control (c.id);
        // Uses the framework's own hit testing, which finds nothing in an invisible component;
        // hence the setVisible above. A control that is covered by another or lets the mouse
        // through would give a different component here.
        auto* hovered = page->getComponentAt (target.getBounds().getCentre());
        ASSERT_NE (hovered, nullptr) << c.id;
        EXPECT_EQ (hovered, &target) << c.id;
        auto* client = dynamic_cast<juce::TooltipClient*> (hovered);
        ASSERT_NE (client, nullptr) << c.id;
        // Compares only the beginning, so the rest of a tooltip can change without touching this
        // test.
        EXPECT_TRUE (client->getTooltip().startsWith (utf8 (c.tip))) << c.id;
    }
}

// The summary was computed once when the page opened; the counters it shows keep moving.
TEST_F (SettingsPageTest, CaptureSummaryStaysCurrentWhileThePageIsOpen)
{
    open();
    EXPECT_EQ (labelText ("captureSummaryLabel"), channel.health);
    channel.health = utf8 ("取声：欠载 480 帧 · 裁剪 0 帧 · 跳变 1 次 · 设备 xrun 0");
    // Returns as soon as the label matches and gives up after ten refresh intervals, which leaves
    // room for a slow machine.
    EXPECT_TRUE (test::pumpUntil ([this] { return labelText ("captureSummaryLabel") == channel.health; },
                                  SettingsContent::summaryRefreshMs * 10));
}

TEST_F (SettingsPageTest, ShrunkPagesKeepEveryChildInside)
{
    open();
    // At 0 and 30 px the two 18 px margins are wider than the page: plain subtraction would give
    // widths of -36 and -6. The larger sizes leave room across but too little height for all rows.
    for (const auto& size : { juce::Point<int> (0, 0), juce::Point<int> (30, 30), juce::Point<int> (300, 200), juce::Point<int> (500, 400) })
    {
        page->setSize (size.x, size.y);
        for (auto* child : page->getChildren())
        {
            EXPECT_GE (child->getWidth(), 0) << child->getComponentID();
            EXPECT_GE (child->getHeight(), 0) << child->getComponentID();
        }
    }
}

// The sample points come from the layout at 500 x 690. The close panel starts at 18, 18, so 5, 5
// is margin, and x 25 is left of the texts at 34. The last point, y 425, lies between the bypass
// panel's end at 414 and the first buttons at 456.
TEST_F (SettingsPageTest, PaintsThePageAndPanelColours)
{
    open();
    // Paints into an image, so no window has to be on screen.
    const auto image = page->createComponentSnapshot (page->getLocalBounds());
    EXPECT_EQ (image.getPixelAt (5, 5).getARGB(), gui::Palette::background);
    // Inside the close panel, right of its texts' left edge and below its accent bar.
    EXPECT_EQ (image.getPixelAt (25, 60).getARGB(), gui::Palette::panel);
    // The accent bar over the panel colour.
    const auto bar = image.getPixelAt (50, 19);
    // The accent is painted at 85 % opacity over the panel, so the expected colour is computed the
    // same way. The tolerance of 2 per channel absorbs rounding in the blend.
    const auto blend = juce::Colour (gui::Palette::panel).overlaidWith (juce::Colour (gui::Palette::accent).withAlpha (0.85f));
    EXPECT_NEAR (bar.getRed(), blend.getRed(), 2);
    EXPECT_NEAR (bar.getGreen(), blend.getGreen(), 2);
    EXPECT_NEAR (bar.getBlue(), blend.getBlue(), 2);
    // Between panels and buttons, the page's own background.
    EXPECT_EQ (image.getPixelAt (250, 425).getARGB(), gui::Palette::background);
}

TEST (CommunityPicture, BuiltInPictureDecodesAtItsSizeAndAMissingOneIsGrey)
{
    // This test does not use the fixture, so it needs its own initialiser before any image or
    // component.
    juce::ScopedJuceInitialiser_GUI gui;
    const auto picture = loadCommunityPicture();
    ASSERT_TRUE (picture.isValid());
    EXPECT_EQ (picture.getWidth(), 452);
    EXPECT_EQ (picture.getHeight(), 446);
    EXPECT_TRUE (picture.hasAlphaChannel());

    CommunityQrContent shown (picture);
    EXPECT_EQ (shown.getWidth(), 452);
    EXPECT_EQ (shown.getHeight(), 446);
    const auto drawn = shown.createComponentSnapshot (shown.getLocalBounds());
    // Equal pixels at the same coordinates show that the picture is drawn unscaled, without an
    // offset and with its transparency kept.
    for (const auto& at : { juce::Point<int> (60, 60), juce::Point<int> (226, 223), juce::Point<int> (3, 3) })
        EXPECT_EQ (drawn.getPixelAt (at.x, at.y), picture.getPixelAt (at.x, at.y)) << at.toString();

    // An empty image still gives a component of 1 x 1, not 0 x 0, filled with opaque grey, so
    // there is something to show and to sample.
    CommunityQrContent missing ({});
    EXPECT_EQ (missing.getWidth(), 1);
    EXPECT_EQ (missing.getHeight(), 1);
    EXPECT_EQ (missing.createComponentSnapshot (missing.getLocalBounds()).getPixelAt (0, 0).getARGB(), 0xff808080u);
}

} // namespace
