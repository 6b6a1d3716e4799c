#pragma once

// The desktop program's settings page: what closing the window does, autostart, the calibration
// channel as default device, the capture buffer, the master volume under bypass, seven action
// buttons and three information lines. Every control acts at once; there is no OK or Cancel.
// Everything runs on the message thread.

#include "gui/LookAndFeel.h"
#include "gui/ViewChannel.h"
#include "platform/MessageBoxRequest.h"
#include "platform/ShellServices.h"
#include "platform/UpdateCheck.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace dravik
{

// What the page reaches. The desktop program's are makeDesktopSettingsPageServices(); tests give
// their own. An empty function does nothing (or reads as "no", "none").
struct SettingsPageServices
{
    // Settings, the open audio device and the holder's processor; without a shell (null) every
    // read gives its default and every write is skipped.
    std::shared_ptr<platform::ShellServices> shell;
    // The main view's channel (summary, reinstall); null when there is no main view.
    std::function<gui::ViewChannel*()> findChannel;
    std::function<bool()> isAutostartEnabled;
    std::function<bool (bool on, juce::String& message)> setAutostart;
    std::function<bool()> trayIconExists;
    platform::ShowMessageBox showMessageBox;
    std::function<void (platform::UpdateCheckCallback)> checkForUpdates;
    platform::OpenAddress openAddress; // the default browser
    std::function<void()> exportLogs;
    std::function<void()> showCommunityPicture;
    std::string currentVersion;
    juce::File executable; // its modification time goes into the credits line
};

// The capture buffer choice: item IDs 1..7 and their milliseconds.
int channelBufferMsForItem (int itemId);    // other IDs: 50
int channelBufferItemForMs (int storedMs);  // the smallest choice not below the value, 20..200
// "取声缓冲 50 ms + 输出设备 10.0 ms ≈ 合计 60.0 ms"; without a device (rate 0 or less) "…（音频设备还没打开）".
juce::String describeCaptureBuffer (int bufferMs, int outputLatencySamples, double sampleRate);

// The editor's look and feel, except that a label draws in its own font (the page's headings and
// notes are set per label) and a dialog's title bar is drawn in the editor's colours.
class SettingsLookAndFeel : public gui::LookAndFeel
{
public:
    juce::Font getLabelFont (juce::Label& label) override { return label.getFont(); }
    void drawDocumentWindowTitleBar (juce::DocumentWindow&, juce::Graphics&, int w, int h, int titleSpaceX, int titleSpaceW,
                                     const juce::Image* icon, bool drawTitleTextOnLeft) override;
};

// The background of one section: a rounded panel with an outline and an accent bar.
class SectionPanel : public juce::Component
{
public:
    void paint (juce::Graphics&) override;
};

class SettingsContent : public juce::Component, private juce::Timer
{
public:
    static constexpr int summaryRefreshMs = 1000;

    SettingsContent(); // the desktop program's services
    explicit SettingsContent (SettingsPageServices services);
    ~SettingsContent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // The page's update check's answer; the check holds the page only weakly.
    void onSettingsUpdateCheckResult (bool ok, const std::string& latest, const std::string& error);

    // The framework shows a tooltip only through a tooltip window of the same native window: the
    // editor's cannot show the page's, so the page has its own (tests look it up).
    const juce::TooltipWindow& getTooltipWindow() const noexcept { return tooltipWindow; }

private:
    void timerCallback() override { updateCaptureSummary(); }
    void updateCaptureSummary();
    void updateCloseActionHint();
    void updateCaptureBufferLabel();
    void autostartClicked();
    void bufferChosen();
    void startUpdateCheck();
    void openVendorPage (const juce::String& path);
    juce::PropertySet* settings() const;
    juce::String vendorAddress (const juce::String& path) const;
    juce::String makeCreditsText() const;

    SettingsPageServices services;

    juce::Label closeHeading, programHeading, bypassHeading, creditsLabel, trayStatusLabel, closeHintLabel, bypassNoteLabel,
        bufferTitleLabel, bufferInfoLabel, captureSummaryLabel;
    juce::ComboBox bufferBox;
    SettingsLookAndFeel pageLookAndFeel;
    juce::ToggleButton quitToggle, trayToggle, autostartToggle, masterVolumeToggle, channelDefaultToggle;
    juce::TextButton resetEngineButton, donateButton, groupButton, exportLogsButton, homePageButton, communityButton, updateButton;
    SectionPanel closePanel, programPanel, bypassPanel;
    juce::TooltipWindow tooltipWindow { this, 700 }; // last: gone first

    JUCE_DECLARE_WEAK_REFERENCEABLE (SettingsContent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsContent)
};

// The group dialog's content: the picture at its own size (at least 1 x 1), grey without one.
class CommunityQrContent : public juce::Component
{
public:
    explicit CommunityQrContent (juce::Image image);
    void paint (juce::Graphics&) override;

private:
    juce::Image image;
};

} // namespace dravik
