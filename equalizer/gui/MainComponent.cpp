#include "gui/MainComponent.h"

#include "params/Parameters.h"
#include "platform/ShellServices.h"
#include "processor/PluginProcessor.h"

#include <algorithm>

namespace dravik::gui
{

namespace
{
juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

bool onMessageThread()
{
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager != nullptr && manager->isThisTheMessageThread();
}

constexpr juce::uint32 viewBackground = 0xff0f1117;
constexpr int undoTickMs = 200;
constexpr int autosaveDelayMs = 600;
constexpr int rangeIds[] = { 1, 2, 3 };
constexpr float rangeDb[] = { 6.0f, 12.0f, 24.0f };

void call (const std::function<void()>& function)
{
    if (function)
        function();
}

juce::String moduleTimeText()
{
    auto file = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

    if (! file.existsAsFile())
        return {};

    return file.getLastModificationTime().formatted ("%Y-%m-%d %H:%M");
}

// The view's own path to the processor's parameters, skipping IDs the tree lacks.
juce::RangedAudioParameter* findParameter (juce::AudioProcessorValueTreeState& tree, const juce::String& id)
{
    return tree.getParameter (id);
}
} // namespace

ButtonAttachment::ButtonAttachment (juce::RangedAudioParameter& parameter, juce::Button& buttonToUse)
    : button (buttonToUse),
      follower (parameter,
                [this] (float value)
                {
                    const juce::ScopedValueSetter<bool> ignore (ignoreCallbacks, true);
                    button.setToggleState (value >= 0.5f, juce::sendNotificationSync);
                })
{
    follower.sendInitialUpdate();
    button.addListener (this);
}

ButtonAttachment::~ButtonAttachment() { button.removeListener (this); }

void ButtonAttachment::buttonClicked (juce::Button*)
{
    if (! ignoreCallbacks)
        follower.setValueAsCompleteGesture (button.getToggleState() ? 1.0f : 0.0f);
}

void MainComponent::logToChannel (const juce::String& text)
{
    if (channel != nullptr)
        channel->log (text);
    else
        NoChannel (services.getShell()).log (text);
}

MainComponent::LockOverlay::LockOverlay()
{
    setComponentID ("lockOverlay");
    setInterceptsMouseClicks (true, true);
    setWantsKeyboardFocus (true);
    setVisible (false);
}

void MainComponent::LockOverlay::paint (juce::Graphics& g) { g.fillAll (juce::Colour (0x40000000)); }

void MainComponent::UndoTimer::timerCallback()
{
    if (owner.shuttingDown.load())
        return;

    owner.undoStore.tick (owner.locked);
}

MainComponent::MainComponent (DravikAudioProcessor& processorToUse, LookAndFeel* lookAndFeelToUse, ViewServices servicesToUse)
    : MainComponent (processorToUse, lookAndFeelToUse, std::move (servicesToUse), Options {})
{
}

MainComponent::MainComponent (DravikAudioProcessor& processorToUse, LookAndFeel* lookAndFeelToUse, ViewServices servicesToUse,
                              Options options)
    : services (std::move (servicesToUse)),
      processor (processorToUse),
      tree (processorToUse.getParameterTree()),
      standalone (processorToUse.wrapperType == juce::AudioProcessor::wrapperType_Standalone),
      presetLibrary (options.presetsFolder != juce::File() ? options.presetsFolder : PresetLibrary::getPresetsFolder()),
      undoStore (processorToUse.getParameterTree(), std::move (options.undoClock)),
      curveDisplay (processorToUse.getParameterTree(), [&p = processorToUse] { return p.getCurrentSampleRate(); }),
      levelMeter ([&p = processorToUse] { return p.getOutputLevelDb(); }),
      saveAsButton (utf8 ("另存为")),
      newPresetButton (utf8 ("新建预设")),
      resetButton (utf8 ("重置")),
      settingsButton (utf8 ("设置")),
      importButton (utf8 ("导入 TXT")),
      exportButton (utf8 ("导出 TXT")),
      bypassButton (utf8 ("旁通")),
      firModeButton ("FIR"),
      offThreadUpdates ([this] { handleOffThreadUpdates(); })
{
    setComponentID ("mainComponent");
    presetLibrary.rescan();
    const auto& seams = services.seams;

    if (lookAndFeelToUse != nullptr)
    {
        setLookAndFeel (lookAndFeelToUse);
        lookAndFeel = lookAndFeelToUse;
    }

    settingsButton.setComponentID ("settingsButton");
    settingsButton.setTooltip (utf8 ("关闭动作与捐赠支持…"));
    addChildComponent (settingsButton);

    if (standalone)
    {
        services.getShell().ensureInputNotMuted();
        settingsButton.onClick = [this] { call (services.seams.openSettingsDialog); };

        const auto labelColour = getLookAndFeel().findColour (juce::Label::textColourId);
        outputDeviceLabel.setComponentID ("outputDeviceLabel");
        outputDeviceLabel.setText (utf8 ("输出设备"), juce::dontSendNotification);
        outputDeviceLabel.setFont (juce::Font (11.5f));
        outputDeviceLabel.setJustificationType (juce::Justification::centredRight);
        outputDeviceLabel.setInterceptsMouseClicks (false, false);
        outputDeviceLabel.setColour (juce::Label::textColourId, labelColour.withMultipliedAlpha (0.75f));
        addChildComponent (outputDeviceLabel);

        outputDeviceBox.setComponentID ("outputDeviceBox");
        outputDeviceBox.setTooltip (utf8 ("处理完的声音送到哪张声卡（列表里没有校准通道自己）"));
        outputDeviceBox.onChange = [this] { onOutputDeviceChosen(); };
        addChildComponent (outputDeviceBox);

        outputFormatLabel.setComponentID ("outputFormatLabel");
        outputFormatLabel.setFont (juce::Font (10.5f));
        outputFormatLabel.setJustificationType (juce::Justification::centredLeft);
        outputFormatLabel.setInterceptsMouseClicks (false, false);
        outputFormatLabel.setColour (juce::Label::textColourId, labelColour.withMultipliedAlpha (0.6f));
        addChildComponent (outputFormatLabel);

        call (seams.ensureTrayIcon);
        call (seams.ensureAutostartOnFirstRun);
        call (seams.raiseProcessPriority);

        // The channel exists before anything may log to it.
        juce::WeakReference<MainComponent> weak (this);
        ViewChannelHost host;
        host.updateOutputFormatLabel = [weak] { if (auto* view = weak.get()) view->updateOutputFormatLabel(); };
        host.isShuttingDown = [weak] { return weak == nullptr || weak->shuttingDown.load(); };
        channel = services.makeChannel (processor, std::move (host));

        if (seams.ensureLinkedConnections)
            if (const auto text = seams.ensureLinkedConnections(); text.isNotEmpty())
                channel->log (text);

        call (seams.scheduleUpdateCheck);
        call (seams.installTrayPresetMenu);
        channel->start();
    }

    curveDisplay.setDisplayRange (24.0f);
    curveDisplay.onBandSelected = [this] (int index) { onBandSelected (index); };
    addAndMakeVisible (curveDisplay);

    for (int i = 0; i < (int) bandControls.size(); ++i)
    {
        auto strip = std::make_unique<BandControl> (tree, i, lookAndFeel);
        strip->onClicked = [this] (int index) { curveDisplay.setSelectedBand (index); };
        addAndMakeVisible (*strip);
        bandControls[(size_t) i] = std::move (strip);
    }

    presetBox.setTextWhenNothingSelected (utf8 ("选择预设…"));
    presetBox.onChange = [this]
    {
        if (! presetBoxUpdating && services.seams.loadPreset)
            services.seams.loadPreset (presetBox.getText());
    };
    presetBox.setComponentID ("presetBox");
    presetBox.getEntries = [this] { return getPresetEntries(); };
    presetBox.onDeleteRequested = [this] (const juce::String& name)
    {
        if (auto& request = services.seams.requestPresetDeletion)
            request (name);
    };
    addAndMakeVisible (presetBox);

    saveAsButton.onClick = [this] { call (services.seams.showSaveAsDialog); };
    importButton.onClick = [this] { call (services.seams.importFromFile); };
    exportButton.onClick = [this] { call (services.seams.exportToFile); };
    addAndMakeVisible (saveAsButton);
    addAndMakeVisible (importButton);
    addAndMakeVisible (exportButton);

    call (seams.initialisePresetSelection);

    bypassButton.setComponentID ("bypassButton");
    bypassButton.setClickingTogglesState (true);
    bypassButton.setTooltip (utf8 ("完全干通：EQ 与音量都不施加"));
    if (auto* bypass = findParameter (tree, params::ids::bypass))
        bypassAttachment = std::make_unique<ButtonAttachment> (*bypass, bypassButton);
    bypassButton.onClick = [this] { updateBypassButton(); };
    addAndMakeVisible (bypassButton);

    for (int i = 0; i < 3; ++i)
        rangeBox.addItem (juce::String::fromUTF8 (i == 0 ? "±6 dB" : i == 1 ? "±12 dB" : "±24 dB"), rangeIds[i]);
    rangeBox.setSelectedId (3, juce::dontSendNotification);
    rangeBox.onChange = [this] { onRangeBoxChanged(); };
    addChildComponent (rangeBox);
    curveDisplay.onRangeBadgeClicked = [this] { onRangeBadgeClicked(); };

    firModeButton.setComponentID ("firModeButton");
    firModeButton.setTooltip (utf8 ("FIR 模式：同样的频响，改用最小相位 FIR 卷积实现。相位不同、CPU 更高，并会引入一点延迟（宿主会自动补偿）。"));
    if (auto* fir = findParameter (tree, params::ids::firMode))
        firModeAttachment = std::make_unique<ButtonAttachment> (*fir, firModeButton);
    addChildComponent (firModeButton);
    curveDisplay.setFirBadge (firModeButton.getToggleState());
    curveDisplay.onFirBadgeClicked = [this] { onFirBadgeClicked(); };
    firModeButton.onStateChange = [this] { onFirModeStateChanged(); };

    channelLinkControl.setComponentID ("channelLinkControl");
    channelLinkControl.leftButton.setComponentID ("channelModeLeft");
    channelLinkControl.linkButton.setComponentID ("channelModeButton");
    channelLinkControl.rightButton.setComponentID ("channelModeRight");
    channelLinkControl.onSideSelected = [this] (params::ChannelMode mode) { setChannelMode ((int) mode); };
    channelLinkControl.onLinkClicked = [this] { toggleChannelLink(); };
    addAndMakeVisible (channelLinkControl);

    setupKnob (leftVolumeKnob, leftVolumeCaption, "左", "左声道音量：用来补两只音箱的灵敏度差", 0xff5ad0ff, "channelVolumeLeft");
    setupKnob (rightVolumeKnob, rightVolumeCaption, "右", "右声道音量：用来补两只音箱的灵敏度差", 0xffe60012, "channelVolumeRight");
    setupKnob (masterVolumeKnob, masterVolumeCaption, "总", "总输出音量：两级里的后一级", 0xff8a7bf0, "masterVolume");

    leftVolumeAttachment = attachSlider (params::makeChannelVolumeParameterId (1), leftVolumeKnob);
    attachRightVolumeKnob (processor.readChannelMode (tree));
    masterVolumeAttachment = attachSlider (params::ids::volume, masterVolumeKnob);

    armKnobDefault (leftVolumeKnob, params::makeChannelVolumeParameterId (1));
    armKnobDefault (rightVolumeKnob, params::makeChannelVolumeParameterId (2));
    armKnobDefault (masterVolumeKnob, params::ids::volume);

    registerListeners (true);
    refreshFromParameters();

    auto versionText = juce::String ("v") + "1.0.9";
    if (const auto stamp = moduleTimeText(); stamp.isNotEmpty())
        versionText << utf8 ("  ·  ") << stamp;
    versionLabel.setText (versionText, juce::dontSendNotification);
    versionLabel.setFont (juce::Font (11.0f));
    versionLabel.setColour (juce::Label::textColourId, juce::Colour (0xff8b93a7));
    versionLabel.setJustificationType (juce::Justification::centredLeft);
    versionLabel.setTooltip (utf8 ("用来判断当前运行的是不是最新构建"));
    versionLabel.setInterceptsMouseClicks (false, false);
    addChildComponent (versionLabel);

    addAndMakeVisible (levelMeter);

    resetButton.setTooltip (utf8 ("恢复为刚插上插件时的状态：类型、频率、增益、Q、总音量、旁通与限幅全部回到默认"));
    resetButton.onClick = [this] { resetAllSettings(); };
    addAndMakeVisible (resetButton);

    newPresetButton.setTooltip (utf8 ("回到平坦并取消当前选中，开始做一份新预设"));
    newPresetButton.setComponentID ("newPresetButton");
    newPresetButton.onClick = [this] { call (services.seams.showNewPresetDialog); };
    addAndMakeVisible (newPresetButton);

    lockButton.setComponentID ("lockButton");
    lockButton.onLockChanged = [this] (bool value) { setLocked (value); };
    addChildComponent (lockButton);
    addChildComponent (lockOverlay);

    undoTimer = std::make_unique<UndoTimer> (*this);
    undoTimer->startTimer (undoTickMs);

    for (auto* control : { (juce::Component*) &settingsButton, (juce::Component*) &outputDeviceLabel,
                           (juce::Component*) &outputDeviceBox, (juce::Component*) &outputFormatLabel,
                           (juce::Component*) &lockButton })
        control->setVisible (standalone);

    if (standalone)
        refreshOutputDeviceList();

    // Whatever the construction loaded (the active preset) is where undo starts, not a step.
    undoStore.resetBaseline();

    resized();
    updateBypassButton();
}

MainComponent::~MainComponent()
{
    shuttingDown.store (true);
    // Listeners first: no other thread may reach this view once its members start to go.
    registerListeners (false);

    if (channel != nullptr)
        channel->shutdown();

    if (activePresetIsUser && activePresetName.isNotEmpty())
        call (services.seams.autosaveActivePreset);

    undoTimer->stopTimer();
    stopTimer();

    if (standalone)
        call (services.seams.clearTrayPresetMenu);

    setLookAndFeel (nullptr);
    curveDisplay.onBandSelected = nullptr;

    for (auto& strip : bandControls)
        strip->onClicked = nullptr;

    bypassAttachment.reset();
    rightVolumeAttachment.reset();
    leftVolumeAttachment.reset();
    masterVolumeAttachment.reset();
    firModeAttachment.reset();
}

void MainComponent::registerListeners (bool add)
{
    auto apply = [this, add] (const juce::String& id)
    {
        if (add)
            tree.addParameterListener (id, this);
        else
            tree.removeParameterListener (id, this);
    };

    apply (params::ids::channelMode);
    apply (params::ids::bypass);

    for (const auto& id : params::getWatchedParameterIds())
        apply (id);
}

std::unique_ptr<SliderAttachment> MainComponent::attachSlider (const juce::String& parameterId, juce::Slider& slider)
{
    if (auto* parameter = findParameter (tree, parameterId))
        return std::make_unique<SliderAttachment> (*parameter, slider);

    return nullptr;
}

void MainComponent::setupKnob (KnobSlider& knob, juce::Label& caption, const char* captionText, const char* tooltip,
                               juce::uint32 colour, const char* componentId)
{
    if (lookAndFeel != nullptr && &knob.getLookAndFeel() != lookAndFeel)
        knob.setLookAndFeel (lookAndFeel);

    knob.setSliderStyle (juce::Slider::RotaryVerticalDrag);
    knob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 48, 13);
    knob.setNumDecimalPlacesToDisplay (1);
    knob.setRotaryParameters (juce::MathConstants<float>::pi * 1.25f, juce::MathConstants<float>::pi * 2.75f, true);
    knob.setColour (juce::Slider::rotarySliderFillColourId, juce::Colour (colour));
    knob.setTooltip (utf8 (tooltip));
    knob.setComponentID (componentId);
    addAndMakeVisible (knob);

    caption.setText (utf8 (captionText), juce::dontSendNotification);
    caption.setJustificationType (juce::Justification::centred);
    caption.setFont (juce::Font (12.0f));
    caption.setColour (juce::Label::textColourId, juce::Colour (colour));
    caption.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (caption);
}

void MainComponent::armKnobDefault (KnobSlider& knob, const juce::String& parameterId)
{
    if (auto* parameter = findParameter (tree, parameterId))
        knob.setResetValue (parameter->convertFrom0to1 (juce::jlimit (0.0f, 1.0f, parameter->getDefaultValue())));
}

std::vector<PresetComboBox::Entry> MainComponent::getPresetEntries() const
{
    std::vector<PresetComboBox::Entry> entries;
    const auto defaultName = utf8 (PresetLibrary::defaultUserPresetName);

    for (const auto& entry : presetLibrary.entries)
        entries.push_back ({ entry.name, ! entry.builtIn && entry.name != defaultName });

    return entries;
}

void MainComponent::paint (juce::Graphics& g) { g.fillAll (juce::Colour (viewBackground)); }

void MainComponent::resized()
{
    auto content = getLocalBounds().reduced (6);
    auto header = content.removeFromTop (132);

    auto row1 = header.removeFromTop (48).reduced (0, 5);
    presetBox.setBounds (row1.removeFromLeft (200));
    row1.removeFromRight (10);

    if (settingsButton.isVisible())
    {
        settingsButton.setBounds (row1.removeFromRight (56));
        row1.removeFromRight (5);
    }

    row1.removeFromRight (5);
    exportButton.setBounds (row1.removeFromRight (72));
    row1.removeFromRight (5);
    importButton.setBounds (row1.removeFromRight (72));
    row1.removeFromRight (5);
    saveAsButton.setBounds (row1.removeFromRight (72));
    row1.removeFromRight (5);
    newPresetButton.setBounds (row1.removeFromRight (84));

    levelMeter.setBounds (header.removeFromTop (32).reduced (0, 3));

    auto row3 = header;
    auto column = [&row3] (juce::Label& caption, juce::Slider& knob)
    {
        auto area = row3.removeFromRight (54);
        caption.setBounds (area.removeFromTop (14));
        knob.setBounds (area);
    };
    column (masterVolumeCaption, masterVolumeKnob);
    row3.removeFromRight (5);
    column (rightVolumeCaption, rightVolumeKnob);
    row3.removeFromRight (5);
    column (leftVolumeCaption, leftVolumeKnob);
    row3.removeFromRight (6);

    if (lockButton.isVisible())
    {
        lockButton.setBounds (row3.removeFromRight (44).reduced (4, 8));
        row3.removeFromRight (6);
    }

    if (resetButton.isVisible())
    {
        resetButton.setBounds (row3.removeFromLeft (58).reduced (0, 6));
        row3.removeFromLeft (5);
    }

    if (outputDeviceBox.isVisible())
    {
        outputDeviceLabel.setBounds (row3.removeFromLeft (56).reduced (0, 6));
        row3.removeFromLeft (4);
        const auto remaining = row3.getWidth();
        auto deviceColumn = row3.removeFromLeft (std::min (remaining, juce::jlimit (120, 240, remaining - 120)));
        outputFormatLabel.setBounds (deviceColumn.removeFromBottom (14).reduced (2, 0));
        outputDeviceBox.setBounds (deviceColumn.reduced (0, 4));
        row3.removeFromLeft (5);
    }

    bypassButton.setBounds (row3.removeFromLeft (50).reduced (0, 6));
    row3.removeFromLeft (12);
    channelLinkControl.setBounds (row3.removeFromLeft (74).reduced (0, 8));

    content.removeFromTop (6);
    auto bandArea = content.removeFromBottom (317);
    content.removeFromBottom (6);
    curveDisplay.setBounds (content);

    auto left = bandArea.removeFromLeft ((bandArea.getWidth() - 3) / 2);
    bandArea.removeFromLeft (3);
    auto right = bandArea;

    for (int c = 0; c < 2; ++c)
    {
        auto col = c == 0 ? left : right;

        for (int r = 0; r < 5; ++r)
        {
            auto cell = r < 4 ? col.removeFromTop (61) : col;
            if (r < 4)
                col.removeFromTop (3);

            if (auto& strip = bandControls[(size_t) (c * 5 + r)])
                strip->setBounds (cell.getX() + 2, cell.getY(), std::max (0, cell.getWidth() - 4), cell.getHeight());
        }
    }

    lockOverlay.setBounds (getLocalBounds());

    if (locked)
        lockButton.toFront (false);
}

void MainComponent::parameterChanged (const juce::String& parameterId, float)
{
    if (shuttingDown.load())
        return;

    const auto onMessage = onMessageThread();
    const auto isMode = parameterId == params::ids::channelMode;
    const auto isBypass = parameterId == params::ids::bypass;

    if (isMode || isBypass || parameterId == params::ids::volume)
        postAutosave();

    if (isBypass)
    {
        if (onMessage)
        {
            updateBypassButton();
            curveDisplay.repaint();
        }
        else
        {
            pendingBypass.store (true);
            offThreadUpdates.signal();
        }
        return;
    }

    if (isMode)
    {
        if (onMessage)
            refreshFromParameters();
        else
        {
            pendingModeRefresh.store (true);
            offThreadUpdates.signal();
        }
        return;
    }

    if (undoStore.isTracked (parameterId))
        undoStore.markChanged();

    if (onMessage)
        scheduleAutosave();
    else
    {
        pendingAutosave.store (true);
        offThreadUpdates.signal();
    }
}

void MainComponent::postAutosave()
{
    // Always after the notification has been handled; off the message thread only a flag.
    if (! onMessageThread())
    {
        pendingAutosave.store (true);
        offThreadUpdates.signal();
        return;
    }

    juce::MessageManager::callAsync ([weak = juce::WeakReference<MainComponent> (this)]
    {
        if (auto* view = weak.get())
            view->scheduleAutosave();
    });
}

void MainComponent::handleOffThreadUpdates()
{
    if (shuttingDown.load())
        return;

    if (pendingModeRefresh.exchange (false))
        refreshFromParameters();

    if (pendingBypass.exchange (false))
    {
        updateBypassButton();
        curveDisplay.repaint();
    }

    if (pendingAutosave.exchange (false))
        scheduleAutosave();
}

void MainComponent::refreshFromParameters()
{
    ++refreshCount;
    const auto mode = DravikAudioProcessor::readChannelMode (tree);
    channelLinkControl.showChannelMode (mode == 0, static_cast<params::ChannelMode> (mode));

    const auto side = mode == 2 ? 2 : 1;

    for (auto& strip : bandControls)
        if (strip != nullptr && strip->getSide() != side)
            strip->setSide (side);

    attachRightVolumeKnob (mode);
}

void MainComponent::attachRightVolumeKnob (int modeIndex)
{
    const auto wanted = modeIndex == 0;

    if (rightKnobFollowsLeft == wanted && rightVolumeAttachment != nullptr)
        return;

    rightVolumeAttachment.reset();
    rightVolumeAttachment = attachSlider (params::makeChannelVolumeParameterId (wanted ? 1 : 2), rightVolumeKnob);
    rightKnobFollowsLeft = wanted;
}

void MainComponent::setChannelMode (int modeIndex)
{
    auto* parameter = findParameter (tree, params::ids::channelMode);

    if (parameter == nullptr)
        return;

    const auto current = juce::jlimit (0, 2, juce::roundToInt (parameter->getValue() * 2.0f));
    const auto choices = params::getChannelModeChoices();

    if (modeIndex != current)
        logToChannel (utf8 ("声道模式 ") + choices[current] + utf8 (" → ") + choices[modeIndex]
                      + utf8 ("（只切模式，不动数据）"));

    parameter->setValueNotifyingHost ((float) modeIndex * 0.5f);
    refreshFromParameters();
}

void MainComponent::toggleChannelLink()
{
    auto* parameter = findParameter (tree, params::ids::channelMode);
    const auto current = parameter != nullptr ? juce::roundToInt (parameter->getValue() * 2.0f) : 1;
    setChannelMode (current == 0 ? 1 : 0);
}

bool MainComponent::readBypass() const
{
    if (auto* parameter = tree.getParameter (params::ids::bypass))
        return parameter->getValue() >= 0.5f;

    return bypassButton.getToggleState();
}

void MainComponent::updateBypassButton()
{
    // The parameter, not the toggle: the tree's listeners run before the button's attachment.
    const auto on = readBypass();
    bypassButton.setButtonText (utf8 (on ? "已旁通" : "旁通"));
    bypassButton.setColour (juce::TextButton::buttonColourId, juce::Colour (on ? 0xbf8a7bf0 : 0xff171b24));
}

void MainComponent::resetAllSettings()
{
    auto options = juce::MessageBoxOptions()
                       .withIconType (juce::MessageBoxIconType::WarningIcon)
                       .withTitle (utf8 ("重置"))
                       .withMessage (utf8 ("恢复为刚插上插件时的状态？") + "\n\n"
                                     + utf8 ("类型、频率、增益、Q、总音量、旁通与限幅都会回到默认；当前设置不会被保存，也无法撤销。"))
                       .withButton (utf8 ("重置"))
                       .withButton (utf8 ("取消"))
                       .withAssociatedComponent (this);

    juce::AlertWindow::showAsync (options, [weak = juce::WeakReference<MainComponent> (this)] (int result)
    {
        if (result == 1)
            if (auto* view = weak.get())
                view->applyResetAll();
    });
}

void MainComponent::applyResetAll()
{
    processor.resetAllParameters();

    if (auto* limiter = findParameter (tree, params::ids::limiter))
        limiter->setValueNotifyingHost (limiter->getDefaultValue());
}

bool MainComponent::undo()
{
    if (locked)
        return false;

    undoStore.commit();
    return undoStore.undoStep();
}

bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    if (locked)
        return true;

    const auto mods = key.getModifiers();
    const auto isZ = key.getKeyCode() == 'z' || key.getKeyCode() == 'Z';
    const auto onlyCtrl = mods.isCtrlDown() && ! mods.isShiftDown() && ! mods.isAltDown();

    if (isZ && onlyCtrl)
        return undo();

    return false;
}

void MainComponent::setLocked (bool value)
{
    if (value == locked)
        return;

    locked = value;
    scheduleAutosave();
    lockButton.setLocked (value, false);

    if (locked)
    {
        undoStore.commit();
        lockOverlay.setBounds (getLocalBounds());
        lockOverlay.setVisible (true);
        lockOverlay.toFront (false);
        lockButton.toFront (false);
        // Shown whenever the view is locked, so a lock that came with a preset can always be undone.
        lockButton.setVisible (true);
        if (lockOverlay.isShowing())
            lockOverlay.grabKeyboardFocus();
    }
    else
    {
        lockOverlay.setVisible (false);
        lockButton.setVisible (standalone);
    }

    resized();
    repaint();
}

void MainComponent::scheduleAutosave()
{
    if (standalone && ! suppressAutosave && activePresetIsUser && activePresetName.isNotEmpty())
        startTimer (autosaveDelayMs);
}

void MainComponent::timerCallback()
{
    stopTimer();

    if (! shuttingDown.load())
        call (services.seams.autosaveActivePreset);
}

void MainComponent::refreshOutputDeviceList()
{
    if (! outputDeviceBox.isVisible() || channel == nullptr)
        return;

    const auto names = channel->getOutputDeviceNames();
    const auto open = channel->getOpenOutputDeviceName();
    outputDeviceBox.clear (juce::dontSendNotification);

    for (int i = 0; i < names.size(); ++i)
        outputDeviceBox.addItem (names[i], i + 1);

    if (const auto index = names.indexOf (open); index >= 0)
        outputDeviceBox.setSelectedId (index + 1, juce::dontSendNotification);

    channel->log (utf8 ("输出设备候选：") + names.joinIntoString (" | "));
}

void MainComponent::updateOutputFormatLabel()
{
    if (outputFormatLabel.isVisible() && channel != nullptr && ! shuttingDown.load())
        outputFormatLabel.setText (channel->getOutputFormatText(), juce::dontSendNotification);
}

void MainComponent::onOutputDeviceChosen()
{
    const auto name = outputDeviceBox.getText();

    if (name.isEmpty() || channel == nullptr)
        return;

    channel->setOutputDeviceByName (name);
    services.getShell().setLastOutputDevice (name);
    scheduleAutosave();
}

void MainComponent::onBandSelected (int bandIndex)
{
    for (int i = 0; i < (int) bandControls.size(); ++i)
        if (bandControls[(size_t) i] != nullptr)
            bandControls[(size_t) i]->setSelected (i == bandIndex);
}

void MainComponent::onRangeBoxChanged()
{
    curveDisplay.setDisplayRange (rangeDb[juce::jlimit (0, 2, rangeBox.getSelectedId() - 1)]);
}

void MainComponent::onRangeBadgeClicked()
{
    rangeBox.setSelectedId ((rangeBox.getSelectedId() % 3) + 1, juce::sendNotificationSync);
}

void MainComponent::onFirBadgeClicked()
{
    firModeButton.setToggleState (! firModeButton.getToggleState(), juce::sendNotificationSync);
}

void MainComponent::onFirModeStateChanged()
{
    if (curveDisplay.isFirBadgeOn() != firModeButton.getToggleState())
        curveDisplay.setFirBadge (firModeButton.getToggleState());
}

} // namespace dravik::gui
