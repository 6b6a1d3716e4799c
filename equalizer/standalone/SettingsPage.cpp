/*
 * Builds the settings page and turns each click on it into a stored setting or a call to one of
 * the functions in `SettingsPageServices`. The constructor fills the controls from the stored
 * values without sending notifications, so opening the page writes no setting; the click handlers
 * then write through the shell or its property set and refresh the labels that depend on what they
 * wrote. Settings may be absent and most service functions may be empty, so handlers test for them
 * before use. The update check is the one asynchronous path: it can answer after the page is gone.
 * The rest is the fixed layout, the panels, the dialogs' title bar and the view for the group
 * picture.
 */
#include "standalone/SettingsPage.h"

#include "params/Utf8Literal.h"
#include "platform/ChannelLog.h"
#include "platform/VersionText.h"
#include "processor/PluginProcessor.h"

#include <algorithm>
#include <array>

namespace dravik
{

namespace
{
    // Must stay in ascending order: the range ends come from the first and last entries, and the
    // lookup below is a binary search. An entry's index plus one is its item id in the combo box,
    // so the item texts in the constructor have to follow the same order and number.
    constexpr std::array<int, 7> bufferChoicesMs { 20, 30, 50, 80, 100, 150, 200 };
    constexpr int defaultBufferMs = 50;

    void headingStyle (juce::Label& label)
    {
        label.setFont (gui::makeFont (15.6f).boldened());
        label.setColour (juce::Label::textColourId, juce::Colour (gui::Palette::text));
    }

    void noteStyle (juce::Label& label)
    {
        label.setFont (gui::makeFont (13.2f));
        label.setColour (juce::Label::textColourId, juce::Colour (gui::Palette::textDim));
    }

    // The address after its scheme, as the tooltips show it.
    juce::String withoutScheme (const juce::String& address) { return address.fromFirstOccurrenceOf ("://", false, false); }

    // The page's check asks whether to download, the automatic one whether to update.
    platform::MessageBoxRequest makePageNewVersionPrompt (const std::string& current, const std::string& latest)
    {
        // Only the message is replaced; the icon, title and anything else in the box stay as the
        // shared prompt set them.
        auto box = platform::makeNewVersionPrompt (current, latest);
        box.message = utf8 ("当前版本 v") + utf8 (current.c_str()) + utf8 ("，官网最新 v") + utf8 (latest.c_str())
                    + utf8 ("。\n\n要打开官网下载吗？");
        return box;
    }

    // The title is a UTF-8 literal converted here, while the message arrives as a finished string
    // because callers join run-time text into it.
    platform::MessageBoxRequest makeBox (platform::MessageBoxRequest::Icon icon, const char* title, const juce::String& message)
    {
        platform::MessageBoxRequest box;
        box.icon = icon;
        box.title = utf8 (title);
        box.message = message;
        return box;
    }
} // namespace

// Item ids start at 1 because JUCE's combo box keeps 0 for "nothing selected". Id 3 gives index 2,
// which is 50 ms; 0 or 8 lies outside the list and gives the default of 50 ms.
int channelBufferMsForItem (int itemId)
{
    if (itemId >= 1 && itemId <= (int) bufferChoicesMs.size())
        return bufferChoicesMs[(size_t) itemId - 1];
    return defaultBufferMs;
}

// A stored value that is not one of the choices goes to the next larger one: 60 finds 80 and gives
// item 4. Clamping first means the search cannot run off the end: 5 becomes 20 and gives item 1,
// 500 becomes 200 and gives item 7.
int channelBufferItemForMs (int storedMs)
{
    const auto ms = std::clamp (storedMs, bufferChoicesMs.front(), bufferChoicesMs.back());
    const auto at = std::lower_bound (bufferChoicesMs.begin(), bufferChoicesMs.end(), ms);
    return (int) (at - bufferChoicesMs.begin()) + 1;
}

// Adds the output device's latency, converted from samples, to the capture buffer. With 50 ms, 480
// samples and 48000 Hz the device part is 10.0 ms and the total 60.0 ms.
juce::String describeCaptureBuffer (int bufferMs, int outputLatencySamples, double sampleRate)
{
    const auto start = utf8 ("取声缓冲 ") + juce::String (bufferMs);
    // Written as a negated comparison so that a rate that is not a number is caught along with
    // zero and negative ones, before the division below.
    if (! (sampleRate > 0.0))
        return start + utf8 (" ms（音频设备还没打开）");
    const double outMs = outputLatencySamples * 1000.0 / sampleRate;
    return start + utf8 (" ms + 输出设备 ") + juce::String (outMs, 1) + utf8 (" ms ≈ 合计 ") + juce::String (bufferMs + outMs, 1) + " ms";
}

// ---- the section panel -------------------------------------------------------------------------

void SectionPanel::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour (juce::Colour (gui::Palette::panel));
    g.fillRoundedRectangle (bounds, 8.0f);
    g.setColour (juce::Colour (gui::Palette::outline));
    // Half a pixel in on each side keeps the one-pixel outline within the panel's bounds; a panel
    // smaller than a pixel gets a size of 0, not a negative one.
    g.drawRoundedRectangle (0.5f, 0.5f, std::max (bounds.getWidth() - 1.0f, 0.0f), std::max (bounds.getHeight() - 1.0f, 0.0f), 8.0f, 1.0f);
    g.setColour (juce::Colour (gui::Palette::accent).withAlpha (0.85f));
    g.fillRoundedRectangle (14.0f, 0.0f, 44.0f, 2.5f, 1.25f);
}

// ---- the page -----------------------------------------------------------------------------------

SettingsContent::SettingsContent (SettingsPageServices servicesToUse) : services (std::move (servicesToUse))
{
    if (services.shell == nullptr)
        services.shell = std::make_shared<platform::ShellServices>(); // no holder: defaults, no writes
    // Each id repeats the member's name, so a control can be found from outside with JUCE's
    // `findChildWithID`. A control added to the page needs its own entry here.
    const auto ids = std::initializer_list<std::pair<juce::Component*, const char*>> {
        { &closeHeading, "closeHeading" },         { &programHeading, "programHeading" },
        { &bypassHeading, "bypassHeading" },       { &creditsLabel, "creditsLabel" },
        { &trayStatusLabel, "trayStatusLabel" },   { &closeHintLabel, "closeHintLabel" },
        { &bypassNoteLabel, "bypassNoteLabel" },   { &bufferTitleLabel, "bufferTitleLabel" },
        { &bufferInfoLabel, "bufferInfoLabel" },   { &captureSummaryLabel, "captureSummaryLabel" },
        { &bufferBox, "bufferBox" },               { &quitToggle, "quitToggle" },
        { &trayToggle, "trayToggle" },             { &autostartToggle, "autostartToggle" },
        { &masterVolumeToggle, "masterVolumeToggle" }, { &channelDefaultToggle, "channelDefaultToggle" },
        { &resetEngineButton, "resetEngineButton" }, { &donateButton, "donateButton" },
        { &groupButton, "groupButton" },           { &exportLogsButton, "exportLogsButton" },
        { &homePageButton, "homePageButton" },     { &communityButton, "communityButton" },
        { &updateButton, "updateButton" },         { &closePanel, "closePanel" },
        { &programPanel, "programPanel" },         { &bypassPanel, "bypassPanel" },
    };
    for (const auto& [component, id] : ids)
        component->setComponentID (id);

    // Children without a look and feel of their own take the parent's, so setting it on the page
    // covers every control added below. The destructor has to take it off again.
    setLookAndFeel (&pageLookAndFeel);
    pageLookAndFeel.setScale (1.2f);
    tooltipWindow.setComponentID ("tooltipWindow");

    // The panels are siblings of the controls, not their parents. Added first, they lie behind;
    // added later, they would paint over the controls placed on them.
    for (auto* panel : { &closePanel, &programPanel, &bypassPanel })
        addAndMakeVisible (panel);

    const auto setText = [] (juce::Label& label, const juce::String& text) { label.setText (text, juce::dontSendNotification); };
    // Sets the text, tooltip and handler but not the state. Callers set that afterwards with
    // `dontSendNotification`, so showing a stored value does not run the handler and write it
    // back.
    const auto toggle = [this] (juce::ToggleButton& button, const char* text, const char* tooltip, std::function<void()> onClick)
    {
        button.setButtonText (utf8 (text));
        button.setTooltip (utf8 (tooltip));
        button.onClick = std::move (onClick);
        addAndMakeVisible (button);
    };

    headingStyle (closeHeading);
    setText (closeHeading, utf8 ("关闭窗口时"));
    addAndMakeVisible (closeHeading);

    // Both buttons are in radio group 1, so JUCE turns one off when the other is turned on. That
    // works among children of one parent, so the two must stay on the same component.
    quitToggle.setRadioGroupId (1);
    toggle (quitToggle, "直接退出程序", "点关闭按钮就结束程序，与大多数程序一样", [this]
            {
                services.shell->setCloseAction (0);
                updateCloseActionHint();
            });
    trayToggle.setRadioGroupId (1);
    toggle (trayToggle, "隐藏到系统托盘", "窗口收进托盘，程序继续在后台处理声音；从托盘图标可以再打开它", [this]
            {
                services.shell->setCloseAction (1);
                updateCloseActionHint();
            });
    // The tray option is ticked only when a choice has been made and it was the tray. Until the
    // user has chosen, the page shows quitting, and nothing is stored by showing it.
    const auto close = services.shell->getCloseAction();
    (close.chosen && close.toTray ? trayToggle : quitToggle).setToggleState (true, juce::dontSendNotification);

    headingStyle (programHeading);
    setText (programHeading, utf8 ("程序"));
    addAndMakeVisible (programHeading);

    const auto settingsNow = settings();
    const auto homePage = platform::getProductPageAddress (settingsNow);
    const auto sharePage = vendorAddress ("/mornell/share");
    // Unlike the toggles' helper, this takes a finished tooltip string, because two of the
    // tooltips contain an address worked out at run time.
    const auto button = [this] (juce::TextButton& b, const char* text, const juce::String& tooltip, std::function<void()> onClick)
    {
        b.setButtonText (utf8 (text));
        b.setTooltip (tooltip);
        b.onClick = std::move (onClick);
        addAndMakeVisible (b);
    };
    button (resetEngineButton, "重置音频引擎",
            utf8 ("删掉并重建 USB/IP 虚拟声卡设备，再重启引擎。没声音、声音设置里看不到「线路 (KELVRA校准通道)」时用它"), [this]
            {
                // The channel is looked up at each click and not kept, because it belongs to the
                // editor on show, which may have changed or gone since the page opened. Without
                // one the click does nothing.
                if (auto* channel = services.findChannel ? services.findChannel() : nullptr)
                    channel->reinstallChannel();
            });
    button (exportLogsButton, "导出日志", utf8 ("把取声链日志、引擎日志、设置和系统信息打成一个 zip，发给开发者排查用"), [this]
            {
                if (services.exportLogs)
                    services.exportLogs();
            });
    // The fixed 1 stands where the update prompt passes the result of its message box, so the
    // button and the prompt reach the home page through the same function.
    button (homePageButton, "KELVRA 官网", utf8 ("在浏览器里打开 ") + withoutScheme (homePage) + utf8 ("（下载、更新说明与使用文档）"),
            [this] { platform::openVendorHomePage (settings(), 1, services.openAddress); });
    button (communityButton, "校准文件社区", utf8 ("在浏览器里打开 ") + withoutScheme (sharePage) + utf8 ("（用户上传的校准文件）"),
            [this] { openVendorPage ("/mornell/share"); });
    button (updateButton, "检查更新", utf8 ("去官网查有没有新版本；有的话给出下载入口"), [this] { startUpdateCheck(); });
    button (donateButton, "捐赠支持", utf8 ("如果 Dravik 对你有帮助，欢迎支持一下"), [this] { openVendorPage ("/tip/"); });
    button (groupButton, "交流群", utf8 ("扫码加入交流群，反馈问题或聊聊用法"), [this]
            {
                if (services.showCommunityPicture)
                    services.showCommunityPicture();
            });

    toggle (autostartToggle, "开机自动启动", "登录 Windows 后自动运行 Mornell", [this] { autostartClicked(); });
    // The state comes from the autostart service and not from the settings file, so the box shows
    // what that service reports now. Without the service it is unticked.
    autostartToggle.setToggleState (services.isAutostartEnabled && services.isAutostartEnabled(), juce::dontSendNotification);

    closeHintLabel.setFont (gui::makeFont (13.2f));
    closeHintLabel.setColour (juce::Label::textColourId, juce::Colour (gui::Palette::warning));
    addAndMakeVisible (closeHintLabel);
    // Has to come after the autostart box has its state, because the hint depends on it as well as
    // on the close action.
    updateCloseActionHint();

    toggle (channelDefaultToggle, "启动时把「KELVRA校准通道」设为默认播放设备",
            "打开 Mornell 后系统声音都走校准通道；关闭 Mornell 时会恢复成原来的设备。", [this]
            {
                // The click stores the choice and does nothing else here: the playback device is
                // not switched while the page is open.
                if (auto* s = settings())
                    s->setValue ("setChannelAsDefault", channelDefaultToggle.getToggleState());
            });
    channelDefaultToggle.setToggleState (services.shell->readSetChannelAsDefaultSetting(), juce::dontSendNotification);

    bufferTitleLabel.setFont (gui::makeFont (15.0f));
    bufferTitleLabel.setColour (juce::Label::textColourId, juce::Colour (gui::Palette::text));
    setText (bufferTitleLabel, utf8 ("取声缓冲"));
    addAndMakeVisible (bufferTitleLabel);

    const std::array<const char*, 7> bufferItems { "20 ms（低延迟）", "30 ms", "50 ms（默认）", "80 ms", "100 ms", "150 ms", "200 ms（最稳）" };
    // Item `i + 1` must describe entry `i` of `bufferChoicesMs`. Changing one list without the
    // other would store a different length from the one the user picked.
    for (size_t i = 0; i < bufferItems.size(); ++i)
        bufferBox.addItem (utf8 (bufferItems[i]), (int) i + 1);
    // A stored value between two choices is shown as the larger one but not written back; the
    // setting changes only when the user picks an item. The change handler is attached after this.
    bufferBox.setSelectedId (channelBufferItemForMs (services.shell->readChannelBufferMsSetting()), juce::dontSendNotification);
    bufferBox.onChange = [this] { bufferChosen(); };
    addAndMakeVisible (bufferBox);

    noteStyle (bufferInfoLabel);
    addAndMakeVisible (bufferInfoLabel);
    updateCaptureBufferLabel();

    noteStyle (trayStatusLabel);
    // Decided once, when the page is built; the text does not follow later changes to the tray
    // icon.
    setText (trayStatusLabel, services.trayIconExists && services.trayIconExists()
                                  ? utf8 ("托盘图标已启用。右下角看不到就点任务栏的 ^ 展开。")
                                  : utf8 ("托盘图标未启用。"));
    addAndMakeVisible (trayStatusLabel);

    headingStyle (bypassHeading);
    setText (bypassHeading, utf8 ("旁通"));
    addAndMakeVisible (bypassHeading);

    toggle (masterVolumeToggle, "总音量不参与旁通",
            "勾上之后，旁通只停掉 EQ 与声道音量，总音量照常生效 —— 对比有 EQ / 没 EQ 时响度不变", [this]
            {
                // Stored for the next start and also handed to the running processor, so the
                // change is heard without a restart. The cast gives null when there is no
                // processor or it is of another type, and then only the setting is written.
                const bool on = masterVolumeToggle.getToggleState();
                if (auto* s = settings())
                    s->setValue ("masterVolumeOnBypass", on);
                if (auto* equalizer = dynamic_cast<DravikAudioProcessor*> (services.shell->getHolderProcessor()))
                    equalizer->setMasterVolumeOnBypass (on);
            });
    masterVolumeToggle.setToggleState (readMasterVolumeOnBypassSetting (settingsNow), juce::dontSendNotification);

    noteStyle (bypassNoteLabel);
    setText (bypassNoteLabel, utf8 ("不勾选时，旁通 = 完全干通（输出与输入逐位一致）。"));
    addAndMakeVisible (bypassNoteLabel);

    noteStyle (captureSummaryLabel);
    captureSummaryLabel.setTooltip (utf8 ("本次取声链接上以来：欠载 = 引擎那边没送来声音、只好补静音的帧；裁剪 = 为了追上进度丢掉的帧；"
                                          "跳变 = 取到的声音不连续的次数。都会听成断续或爆音。每秒更新。"));
    addAndMakeVisible (captureSummaryLabel);
    // Fills the line at once; otherwise it would stay blank until the first timer tick.
    updateCaptureSummary();

    creditsLabel.setFont (gui::makeFont (13.2f));
    creditsLabel.setColour (juce::Label::textColourId, juce::Colour (gui::Palette::textDim).withAlpha (0.75f));
    creditsLabel.setJustificationType (juce::Justification::centredLeft);
    setText (creditsLabel, makeCreditsText());
    addAndMakeVisible (creditsLabel);

    // These labels let the mouse through to what lies behind them. The capture summary is left out
    // because a tooltip needs its component to receive the mouse.
    for (auto* label : { &closeHeading, &programHeading, &bypassHeading, &creditsLabel, &trayStatusLabel, &closeHintLabel,
                         &bypassNoteLabel, &bufferTitleLabel, &bufferInfoLabel })
        label->setInterceptsMouseClicks (false, false);
    captureSummaryLabel.setInterceptsMouseClicks (true, false); // for its tooltip; it has no click action

    // Setting the size runs `resized()`, so it comes after the controls have been set up. The
    // height of 690 is matched to the fixed rows there.
    setSize (500, 690);

    // The counters move while the page is open.
    startTimer (summaryRefreshMs);
}

void SettingsContent::updateCaptureSummary()
{
    // With no channel the label keeps its last text, so the final counters stay readable after the
    // main view has gone.
    if (auto* channel = services.findChannel ? services.findChannel() : nullptr)
        captureSummaryLabel.setText (channel->describeCaptureHealth(), juce::dontSendNotification);
}

SettingsContent::~SettingsContent()
{
    stopTimer();
    // No child may draw with the page's look and feel once it is gone.
    setLookAndFeel (nullptr);
}

// Replaces the framework's title bar with the editor's colours; the window icon is ignored. The
// bottom pixel row is a dividing line, the font follows the bar's height (a 30-pixel bar gives
// 16.5), and a title too long for the space left by the buttons ends in an ellipsis.
void SettingsLookAndFeel::drawDocumentWindowTitleBar (juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                                                   int titleSpaceX, int titleSpaceW, const juce::Image*,
                                                                   bool drawTitleTextOnLeft)
{
    g.fillAll (juce::Colour (gui::Palette::panel));
    g.setColour (juce::Colour (gui::Palette::outline));
    g.fillRect (0, h - 1, w, 1);
    g.setColour (juce::Colour (gui::Palette::text));
    g.setFont (gui::makeFont ((float) h * 0.55f));
    g.drawText (window.getName(), titleSpaceX, 0, titleSpaceW, h,
                drawTitleTextOnLeft ? juce::Justification::centredLeft : juce::Justification::centred, true);
}

// Asked of the shell on each use and not cached. It can be null, in which case handlers skip their
// write.
juce::PropertySet* SettingsContent::settings() const { return services.shell->getSettings(); }

// The path is appended as it stands, so callers pass it with its leading slash.
juce::String SettingsContent::vendorAddress (const juce::String& path) const { return platform::getVendorSite (settings()) + path; }

void SettingsContent::openVendorPage (const juce::String& path)
{
    if (services.openAddress)
        services.openAddress (juce::URL (vendorAddress (path)));
}

juce::String SettingsContent::makeCreditsText() const
{
    auto text = "v" + juce::String (services.currentVersion);
    // The time shown is when the program file was last modified. It is left out when the path does
    // not lead to an existing file.
    if (services.executable.existsAsFile())
        text << "  " << utf8 ("·") << "  " << services.executable.getLastModificationTime().formatted ("%Y-%m-%d %H:%M");
    return text + utf8 (" · 开发：Dravik 团队 · 版权所有：KELVRA");
}

// Warns when the program starts at logon but closing its window would quit it, and clears the text
// otherwise. It reads the autostart box and the shell's close action, so it must run after either
// one changes.
void SettingsContent::updateCloseActionHint()
{
    const bool warn = autostartToggle.getToggleState() && ! services.shell->getCloseAction().toTray;
    closeHintLabel.setText (warn ? utf8 ("开机自启时建议关闭动作选「隐藏到系统托盘」，否则关窗口会直接退出程序。") : juce::String(),
                            juce::dontSendNotification);
}

// Reads the buffer length from the settings and not from the combo box, so a new choice has to be
// stored before this is called. With no device manager or no open device the rate stays 0, and the
// text then says that the device is not open yet.
void SettingsContent::updateCaptureBufferLabel()
{
    const int bufferMs = platform::getChannelBufferMs (settings());
    int latency = 0;
    double rate = 0.0;
    if (auto* manager = services.shell->getDeviceManager())
        if (auto* device = manager->getCurrentAudioDevice())
        {
            latency = device->getOutputLatencyInSamples();
            rate = device->getCurrentSampleRate();
        }
    bufferInfoLabel.setText (describeCaptureBuffer (bufferMs, latency, rate), juce::dontSendNotification);
}

void SettingsContent::autostartClicked()
{
    // JUCE flips the box before it calls the handler, so this is already the state the user asked
    // for.
    const bool on = autostartToggle.getToggleState();
    juce::String message;
    const bool ok = services.setAutostart && services.setAutostart (on, message);

    if (! ok)
    {
        // Puts the box back to where it was before the click. Without `dontSendNotification` this
        // would run the handler again and ask for the opposite change.
        autostartToggle.setToggleState (! on, juce::dontSendNotification);
        if (services.showMessageBox)
            services.showMessageBox (makeBox (platform::MessageBoxRequest::Icon::warning, "开机自动启动", message), nullptr);
    }
    else if (message.isNotEmpty() && services.showMessageBox)
    {
        // A success can carry a message too, which is shown as information and not as a warning.
        services.showMessageBox (makeBox (platform::MessageBoxRequest::Icon::info, "开机自动启动", message), nullptr);
    }

    if (auto* s = settings())
        s->setValue ("autoStartConfigured", "1");

    // A program that starts itself at logon should not quit when its window is closed.
    if (on && ! services.shell->getCloseAction().toTray)
    {
        services.shell->setCloseAction (1);
        // The radio group unticks the quit option along with this. The close action is already
        // stored, so no notification is needed.
        trayToggle.setToggleState (true, juce::dontSendNotification);
    }
    updateCloseActionHint();
}

void SettingsContent::bufferChosen()
{
    // The cap of 200 equals the longest choice, so it alters none of the present ones, but a
    // longer entry added to the list would be stored as 200. The write comes before the label's
    // update, which reads the setting back.
    if (auto* s = settings())
        s->setValue ("channelBufferMs", std::min (channelBufferMsForItem (bufferBox.getSelectedId()), 200));
    updateCaptureBufferLabel();
}

// The button stays disabled while a check runs, so a second one cannot be started from it. The
// result handler enables it again, and therefore every outcome has to end there; without a check
// function that happens at once, as a failure with an empty error text.
void SettingsContent::startUpdateCheck()
{
    updateButton.setButtonText (utf8 ("检查更新…"));
    updateButton.setEnabled (false);
    if (! services.checkForUpdates)
        return onSettingsUpdateCheckResult (false, {}, {});

    // The page can be closed before the answer comes, and a plain `this` would then dangle. The
    // weak reference turns null and the answer is dropped. As the handler changes components, the
    // callback has to arrive on the message thread.
    juce::WeakReference<SettingsContent> page (this);
    services.checkForUpdates ([page] (bool ok, const std::string& latest, const std::string& error)
                              {
                                  if (auto* p = page.get())
                                      p->onSettingsUpdateCheckResult (ok, latest, error);
                              });
}

void SettingsContent::onSettingsUpdateCheckResult (bool ok, const std::string& latest, const std::string& error)
{
    // Restored before the early return below, so the button works again even when no message box
    // can be shown.
    updateButton.setButtonText (utf8 ("检查更新"));
    updateButton.setEnabled (true);
    if (! services.showMessageBox)
        return;

    const auto& current = services.currentVersion;
    // Three outcomes: a newer version brings the download prompt, a successful check with an equal
    // or older version says the program is up to date and names the running version, and a failed
    // check shows the error text.
    if (ok && platform::isNewerVersion (latest, current))
    {
        // The answer outlives the page: it holds what it needs by value.
        services.showMessageBox (makePageNewVersionPrompt (current, latest),
                                 [shell = services.shell, open = services.openAddress] (int result)
                                 { platform::openVendorHomePage (shell->getSettings(), result, open); });
    }
    else if (ok)
    {
        services.showMessageBox (makeBox (platform::MessageBoxRequest::Icon::info, "检查更新",
                                          utf8 ("已经是最新版本（v") + utf8 (current.c_str()) + utf8 ("）。")),
                                 nullptr);
    }
    else
    {
        services.showMessageBox (makeBox (platform::MessageBoxRequest::Icon::warning, "检查更新",
                                          utf8 ("暂时无法检查更新：\n") + utf8 (error.c_str())),
                                 nullptr);
    }
}

void SettingsContent::paint (juce::Graphics& g) { g.fillAll (juce::Colour (gui::Palette::background)); }

// Cuts fixed rows from the bottom up, then the three panels from the top down, so any spare height
// falls between the two. At 690 high the margins leave 654; the bottom rows and gaps take 234 and
// the panels with theirs 396, leaving 24. A row added on either side has to fit in that or the
// page must grow.
void SettingsContent::resized()
{
    const int W = getWidth();
    const int H = getHeight();
    const int w = std::max (0, W - 36);
    // Rectangle's slices take what is left when it is less than asked, so nothing goes negative.
    juce::Rectangle<int> area (18, 18, w, std::max (0, H - 36));

    creditsLabel.setBounds (area.removeFromBottom (18));
    area.removeFromBottom (2);
    trayStatusLabel.setBounds (area.removeFromBottom (18));
    area.removeFromBottom (2);
    captureSummaryLabel.setBounds (area.removeFromBottom (18));
    area.removeFromBottom (14);
    groupButton.setBounds (area.removeFromBottom (30));
    area.removeFromBottom (8);
    donateButton.setBounds (area.removeFromBottom (30));
    area.removeFromBottom (8);

    auto links = area.removeFromBottom (30);
    // Rounded down, with the last button taking the remainder. At a page width of 500, `w` is 464:
    // two buttons get 149 each and the third 150.
    const int third = std::max (0, (w - 16) / 3);
    homePageButton.setBounds (links.removeFromLeft (third));
    links.removeFromLeft (8);
    communityButton.setBounds (links.removeFromLeft (third));
    links.removeFromLeft (8);
    updateButton.setBounds (links);
    area.removeFromBottom (8);

    auto actions = area.removeFromBottom (30);
    resetEngineButton.setBounds (actions.removeFromLeft (std::max (0, (w - 8) / 2)));
    actions.removeFromLeft (8);
    exportLogsButton.setBounds (actions);
    area.removeFromBottom (8 + 10);

    // The panel heights are the sums of the rows placed below plus a bottom margin. Here 14 + 20 +
    // 6 for the heading and two rows of 24 make 88 of 96, so another row needs a taller panel.
    closePanel.setBounds (area.removeFromTop (96));
    area.removeFromTop (14);
    programPanel.setBounds (area.removeFromTop (180));
    area.removeFromTop (14);
    bypassPanel.setBounds (area.removeFromTop (92));

    // Inside a panel: 16 in from its sides, a margin, the heading and a gap above the controls.
    const auto inside = [W] (const SectionPanel& panel, juce::Label& heading)
    {
        // Uses the page's coordinates, since the controls are the page's children: 34 is the page
        // margin of 18 plus 16, and 68 is that on both sides.
        juce::Rectangle<int> inner (34, panel.getY(), std::max (0, W - 68), panel.getHeight());
        inner.removeFromTop (14);
        heading.setBounds (inner.removeFromTop (20));
        inner.removeFromTop (6);
        return inner;
    };

    auto closeArea = inside (closePanel, closeHeading);
    quitToggle.setBounds (closeArea.removeFromTop (24));
    trayToggle.setBounds (closeArea.removeFromTop (24));

    // The rows and gaps add up to 132 below the 40 taken by the heading, which makes 172 of the
    // panel's 180. The hint's row is reserved even when its text is empty, so the controls below
    // do not jump when the warning appears.
    auto programArea = inside (programPanel, programHeading);
    autostartToggle.setBounds (programArea.removeFromTop (24));
    closeHintLabel.setBounds (programArea.removeFromTop (18));
    programArea.removeFromTop (8);
    channelDefaultToggle.setBounds (programArea.removeFromTop (24));
    programArea.removeFromTop (8);
    auto bufferRow = programArea.removeFromTop (28);
    bufferTitleLabel.setBounds (bufferRow.removeFromLeft (std::min (bufferRow.getWidth(), 84)));
    bufferRow.removeFromLeft (8);
    bufferBox.setBounds (bufferRow.removeFromLeft (std::min (bufferRow.getWidth(), 160)));
    programArea.removeFromTop (4);
    bufferInfoLabel.setBounds (programArea.removeFromTop (18));

    auto bypassArea = inside (bypassPanel, bypassHeading);
    masterVolumeToggle.setBounds (bypassArea.removeFromTop (24));
    bypassNoteLabel.setBounds (bypassArea.removeFromTop (18));
}

// ---- the group picture --------------------------------------------------------------------------

CommunityQrContent::CommunityQrContent (juce::Image imageToShow) : image (std::move (imageToShow))
{
    // A null image reports 0 by 0. The minimum of 1 by 1 still gives the dialog, which sizes
    // itself to its content, a size that is not empty.
    setSize (std::max (1, image.getWidth()), std::max (1, image.getHeight()));
}

void CommunityQrContent::paint (juce::Graphics& g)
{
    // A picture that could not be decoded arrives as a null image and shows as plain grey.
    if (image.isNull())
        return g.fillAll (juce::Colour (0xff808080));
    // Drawn unscaled, one image pixel to one unit, which fits because the constructor took its
    // size from the image.
    g.drawImageAt (image, 0, 0);
}

} // namespace dravik
