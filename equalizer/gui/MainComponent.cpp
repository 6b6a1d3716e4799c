/*
 * Lays out the equalizer's sections and keeps them in step with the processor's parameters.
 * Changes arrive in parameterChanged on whichever thread made them: on the message thread they act
 * directly, elsewhere they set a pending flag and signal, and handleOffThreadUpdates does the work
 * later. They lead to a redraw of mode or bypass, to the undo store and to the autosave in
 * presets. The locked flag gates undo, keys and the tray menu; shuttingDown stops late callbacks
 * once destruction begins. Construction order matters: channel, output row, preset load,
 * listeners, and last the watchers that can pause the polls.
 */
#include "gui/MainComponent.h"

#include "gui/TrayPresetMenu.h"

#include "params/Parameters.h"
#include "params/Utf8Literal.h"
#include "platform/ShellServices.h"
#include "processor/PluginProcessor.h"

namespace dravik::gui
{

namespace
{
// The same ARGB value as Palette::background.
constexpr juce::uint32 viewBackground = 0xff0f1117;
constexpr int undoTickMs = 200;
constexpr int showingCheckMs = 1000;

// Calling an empty std::function throws, so a seam the program left unset is skipped here.
void call (const std::function<void()>& function)
{
    if (function)
        function();
}

// Takes the modification time of the running module's file; in a plug-in JUCE gives the plug-in's
// own binary here, not the host's. Empty when that file can't be found, and the caller then shows
// the version alone.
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
    // Null for an unknown ID, so callers test the result before using it.
    return tree.getParameter (id);
}
} // namespace

// Usable before the channel exists and in the plug-in, where there is none: a temporary NoChannel
// over the shell then takes the one line.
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
    // Takes the clicks itself, so the sections under the overlay don't get them.
    setInterceptsMouseClicks (true, true);
    // With the focus here, key presses end in the overlay's keyPressed, which reports them all as
    // handled.
    setWantsKeyboardFocus (true);
    setVisible (false);
}

// Alpha 0x40 is 64 of 255, about a quarter black: the settings look dimmed but stay readable.
void MainComponent::LockOverlay::paint (juce::Graphics& g) { g.fillAll (juce::Colour (0x40000000)); }

void MainComponent::tickUndo()
{
    if (shuttingDown.load())
        return;

    undoStore.tick (locked);
}

MainComponent::MainComponent (DravikAudioProcessor& processorToUse, LookAndFeel* lookAndFeelToUse, ViewServices servicesToUse)
    : MainComponent (processorToUse, lookAndFeelToUse, std::move (servicesToUse), Options {})
{
}

// Members initialise in declaration order, not in the order written. servicesToUse has been moved
// from by the time presetRow is built, hence services.seams there. makePresetLinks runs while
// presets is being built, before later members such as shuttingDown exist, so it may only store
// lambdas that read them, not read them itself.
MainComponent::MainComponent (DravikAudioProcessor& processorToUse, LookAndFeel* lookAndFeelToUse, ViewServices servicesToUse,
                              Options options)
    : services (std::move (servicesToUse)),
      processor (processorToUse),
      tree (processorToUse.getParameterTree()),
      standalone (processorToUse.wrapperType == juce::AudioProcessor::wrapperType_Standalone),
      undoStore (processorToUse.getParameterTree(), std::move (options.undoClock)),
      lookAndFeel (lookAndFeelToUse),
      presetRow (services.seams, standalone),
      presets (processorToUse, presetRow.getPresetBox(), makePresetLinks(), std::move (options.presetPrompts),
               options.presetsFolder, std::move (options.autosaveClock)),
      levelMeter ([&p = processorToUse] { return p.getOutputLevelDb(); }),
      bandSection (processorToUse.getParameterTree(), [&p = processorToUse] { return p.getCurrentSampleRate(); },
                   lookAndFeelToUse),
      volumeSection (processorToUse.getParameterTree(), lookAndFeelToUse,
                     DravikAudioProcessor::readChannelMode (processorToUse.getParameterTree())),
      resetButton (utf8 ("重置")),
      bypassButton (utf8 ("旁通")),
      offThreadUpdates ([this] { handleOffThreadUpdates(); })
{
    setComponentID ("mainComponent");
    const auto& seams = services.seams;

    // Has to precede the output row, which is given its text colour from getLookAndFeel() below.
    if (lookAndFeelToUse != nullptr)
        setLookAndFeel (lookAndFeelToUse);

    presetRow.onNewPreset = [this] { presets.showNewPresetDialog(); };
    presetRow.onSaveAs = [this] { presets.showSaveAsDialog(); };
    presetRow.onImport = [this] { presets.importFromFile(); };
    presetRow.onExport = [this] { presets.exportToFile(); };
    addAndMakeVisible (presetRow);

    if (standalone)
    {
        services.getShell().ensureInputNotMuted();

        call (seams.ensureTrayIcon);
        call (seams.ensureAutostartOnFirstRun);
        call (seams.raiseProcessPriority);

        // The channel exists before anything may log to it.
        juce::WeakReference<MainComponent> weak (this);
        // The callbacks hold a weak reference, so one that runs after the view has gone does
        // nothing, and a view that has gone counts as shutting down.
        ViewChannelHost host;
        host.updateOutputFormatLabel = [weak] { if (auto* view = weak.get()) view->updateOutputFormatLabel(); };
        host.isShuttingDown = [weak] { return weak == nullptr || weak->shuttingDown.load(); };
        channel = services.makeChannel (processor, std::move (host));

        // Shown at the end of the construction, with the padlock.
        outputRow = std::make_unique<OutputRow> (*channel, services.getShell(), getLookAndFeel().findColour (juce::Label::textColourId));
        outputRow->onDeviceChosen = [this] { scheduleAutosave(); };
        addChildComponent (*outputRow);

        if (seams.ensureLinkedConnections)
            if (const auto text = seams.ensureLinkedConnections(); text.isNotEmpty())
                channel->log (text);

        call (seams.scheduleUpdateCheck);

        if (seams.installTrayPresetMenu)
            seams.installTrayPresetMenu ([weak]
                                         {
                                             // The tray can ask for the menu after the view was
                                             // destroyed; it then gets an empty one.
                                             if (auto* view = weak.get())
                                                 return view->buildTrayPresetMenu();
                                             return juce::PopupMenu();
                                         });

        // Started only now that outputRow exists: updateOutputFormatLabel returns early without a
        // row, and would then not pass a channel problem on to the tray either.
        channel->start();
    }

    addAndMakeVisible (bandSection);

    presets.refreshPresetBox ({});
    // Runs before registerListeners, so values a preset sets here don't come through
    // parameterChanged; the refreshFromParameters call further down brings the sections up to
    // date. It can also lock the view, which is why the padlock's visibility is settled after it.
    presets.initialisePresetSelection();

    bypassButton.setComponentID ("bypassButton");
    bypassButton.setClickingTogglesState (true);
    bypassButton.setTooltip (utf8 ("完全干通：EQ 与音量都不施加"));
    if (auto* bypass = findParameter (tree, params::ids::bypass))
        bypassAttachment = std::make_unique<ButtonAttachment> (*bypass, bypassButton);
    // Without a bypass parameter there is no attachment, and readBypass falls back on the toggle
    // state, so the caption still follows the click.
    bypassButton.onClick = [this] { updateBypassButton(); };
    addAndMakeVisible (bypassButton);

    channelLinkControl.setComponentID ("channelLinkControl");
    channelLinkControl.leftButton.setComponentID ("channelModeLeft");
    channelLinkControl.linkButton.setComponentID ("channelModeButton");
    channelLinkControl.rightButton.setComponentID ("channelModeRight");
    channelLinkControl.onSideSelected = [this] (params::ChannelMode mode) { setChannelMode ((int) mode); };
    channelLinkControl.onLinkClicked = [this] { toggleChannelLink(); };
    addAndMakeVisible (channelLinkControl);

    addAndMakeVisible (volumeSection);

    // Listening starts before the first refresh: a mode change that falls between the two is at
    // worst shown twice, not missed.
    registerListeners (true);
    refreshFromParameters();

    auto versionText = juce::String ("v") + JucePlugin_VersionString;
    if (const auto stamp = moduleTimeText(); stamp.isNotEmpty())
        versionText << utf8 ("  ·  ") << stamp;
    versionLabel.setComponentID ("versionLabel");
    versionLabel.setText (versionText, juce::dontSendNotification);
    versionLabel.setFont (juce::Font (11.0f));
    versionLabel.setColour (juce::Label::textColourId, juce::Colour (0xff8b93a7));
    versionLabel.setJustificationType (juce::Justification::centredLeft);
    versionLabel.setTooltip (utf8 ("用来判断当前运行的是不是最新构建"));
    versionLabel.setInterceptsMouseClicks (false, false);
    addChildComponent (versionLabel);

    levelMeter.setComponentID ("levelMeter");
    addAndMakeVisible (levelMeter);

    resetButton.setComponentID ("resetButton");
    resetButton.setTooltip (utf8 ("恢复为刚插上插件时的状态：类型、频率、增益、Q、总音量、旁通与限幅全部回到默认"));
    resetButton.onClick = [this] { resetAllSettings(); };
    addAndMakeVisible (resetButton);

    lockButton.setComponentID ("lockButton");
    lockButton.onLockChanged = [this] (bool value) { setLocked (value); };
    addChildComponent (lockButton);
    addChildComponent (lockOverlay);

    // setPaused and the destructor use this timer without a null check, so it must exist before
    // the showing watchers below are made.
    undoTimer = std::make_unique<UndoTimer> (*this);
    undoTimer->startTimer (undoTickMs);

    // A lock the active preset brought along stays undoable in the plug-in too.
    lockButton.setVisible (standalone || locked);

    if (outputRow != nullptr)
    {
        outputRow->setVisible (true);
        outputRow->refreshDeviceList();
    }

    // Whatever the construction loaded (the active preset) is where undo starts, not a step.
    undoStore.resetBaseline();

    // The layout gives the padlock and the output row space only while they are visible, so it has
    // to run after their visibility was set above.
    resized();
    updateBypassButton();

    // Made last because both of these call updateShowing, which can reach nearly every poll in the
    // view through setPaused.
    showingWatcher = std::make_unique<ShowingWatcher> (*this);
    showingCheck = std::make_unique<ShowingCheck> (*this);
    showingCheck->startTimer (showingCheckMs);
}

void MainComponent::updateShowing()
{
    if (shuttingDown.load())
        return;
    // Not before the window was first shown: a view that is still being set up keeps polling.
    if (isShowing())
    {
        hasShown = true;
        setPaused (false);
    }
    else if (hasShown)
    {
        setPaused (true);
    }
}

// Stops or restarts the polls together. Calls with the current state return at once, which matters
// because ShowingCheck leads here once a second.
void MainComponent::setPaused (bool shouldPause)
{
    if (shouldPause == paused)
        return;
    paused = shouldPause;
    bandSection.setCurvePolling (! paused);
    levelMeter.setPaused (paused);
    pollPresence.setPaused (paused);
    if (paused)
    {
        undoTimer->stopTimer();
    }
    else
    {
        undoTimer->startTimer (undoTickMs);
        // Ticks at once on return, so changes made while hidden don't wait for the next 200 ms
        // interval.
        tickUndo();
    }
    // Called after the view's own state has switched, so isPaused() already gives the new value
    // inside the callback.
    if (onPausedChanged)
        onPausedChanged (paused);
}

// Takes things down in the reverse sense of the constructor: first the watchers, which could
// restart the polls, then the flag that turns late callbacks away, then the listeners and the
// channel. The preset save follows while the members it reads are still alive.
MainComponent::~MainComponent()
{
    showingCheck.reset();
    showingWatcher.reset();
    shuttingDown.store (true);
    // Listeners first: no other thread may reach this view once its members start to go.
    registerListeners (false);

    if (channel != nullptr)
        channel->shutdown();

    // Its own routine: the autosave does nothing once shuttingDown is set.
    presets.saveOnClose();

    undoTimer->stopTimer();

    if (standalone)
        call (services.seams.clearTrayPresetMenu);

    setLookAndFeel (nullptr);
    bypassAttachment.reset();
}

juce::PopupMenu MainComponent::buildTrayPresetMenu()
{
    juce::WeakReference<MainComponent> weak (this);

    // The item chooses as the preset box does, by id; a menu left open while the view went, the
    // library shrank or the view was locked loads nothing.
    return makeTrayPresetMenu (presets.getLibrary().entries, locked, presetRow.getPresetBox().getSelectedId(),
                               [weak] (int position)
                               {
                                   // Positions count from 0 and the box's ids from 1, as JUCE
                                   // keeps id 0 for "nothing selected". Position 2 selects id 3;
                                   // if the library has shrunk to two entries, 2 >= 2 and the
                                   // choice is dropped.
                                   auto* view = weak.get();
                                   if (view == nullptr || view->locked || position >= (int) view->presets.getLibrary().entries.size())
                                       return;

                                   // Set silently and followed by an explicit load: the box's
                                   // change handler doesn't run as well, and choosing the preset
                                   // that is already selected still loads it.
                                   view->presetRow.getPresetBox().setSelectedId (position + 1, juce::dontSendNotification);
                                   view->presets.loadPreset();
                               });
}

// Adding and removing walk the same list of IDs, so an ID added here is also taken off again in
// the destructor.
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

void MainComponent::paint (juce::Graphics& g) { g.fillAll (juce::Colour (viewBackground)); }

void MainComponent::resized()
{
    auto content = getLocalBounds().reduced (6);
    // The 132 pixels split into 48 for the preset row and 32 for the meter, which leaves 52 for
    // row3.
    auto header = content.removeFromTop (132);

    presetRow.setBounds (header.removeFromTop (48).reduced (0, 5));
    levelMeter.setBounds (header.removeFromTop (32).reduced (0, 3));

    auto row3 = header;
    volumeSection.setBounds (row3.removeFromRight (VolumeSection::preferredWidth));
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

    if (outputRow != nullptr && outputRow->isVisible())
    {
        // The row is offered what remains after the volume section, padlock and reset button. What
        // getWidthFor leaves must still hold the bypass button, a gap and the link control: 50 +
        // 12 + 74 = 136 pixels, after a gap of 5. JUCE cuts a strip to the width available, so a
        // short row shrinks the last controls.
        outputRow->setBounds (row3.removeFromLeft (OutputRow::getWidthFor (row3.getWidth())));
        row3.removeFromLeft (5);
    }

    bypassButton.setBounds (row3.removeFromLeft (50).reduced (0, 6));
    row3.removeFromLeft (12);
    channelLinkControl.setBounds (row3.removeFromLeft (74).reduced (0, 8));

    content.removeFromTop (6);
    bandSection.setBounds (content);

    lockOverlay.setBounds (getLocalBounds());

    // The overlay covers the whole view; the padlock must stay above it or nobody could click it
    // to unlock.
    if (locked)
        lockButton.toFront (false);
}

// Runs on the thread that changed the parameter, possibly the audio thread, so off the message
// thread it touches no component.
void MainComponent::parameterChanged (const juce::String& parameterId, float)
{
    if (shuttingDown.load())
        return;

    const auto onMessage = onMessageThread();
    const auto isMode = parameterId == params::ids::channelMode;
    const auto isBypass = parameterId == params::ids::bypass;

    // Mode and bypass return further down before the general autosave, so they ask for theirs
    // here. Volume asks here too and then goes on to the undo check.
    if (isMode || isBypass || parameterId == params::ids::volume)
        postAutosave();

    if (isBypass)
    {
        if (onMessage)
        {
            updateBypassButton();
            bandSection.repaintCurve();
        }
        else
        {
            // The flag is stored before the signal, so the handler the signal wakes finds it set.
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

    // Runs on the notifying thread, before the split by thread below, so markChanged has to stay
    // callable from the audio thread. Mode and bypass have already returned and don't mark the
    // undo store here.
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

    // The weak reference covers a view that is destroyed while the call is still queued.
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

    // exchange reads and clears in one step. Several changes before this run collapse into one
    // refresh, and a change that lands just after it sets the flag and signals again, so it isn't
    // lost.
    if (pendingModeRefresh.exchange (false))
        refreshFromParameters();

    if (pendingBypass.exchange (false))
    {
        updateBypassButton();
        bandSection.repaintCurve();
    }

    if (pendingAutosave.exchange (false))
        scheduleAutosave();
}

void MainComponent::refreshFromParameters()
{
    ++refreshCount;
    const auto mode = DravikAudioProcessor::readChannelMode (tree);
    channelLinkControl.showChannelMode (mode == 0, static_cast<params::ChannelMode> (mode));
    // Modes 0 and 1 both show side 1; only mode 2 shows side 2.
    bandSection.showSide (mode == 2 ? 2 : 1);
    volumeSection.followChannelMode (mode);
}

// Expects 0, 1 or 2. Only a real change is logged, but the parameter is set and the sections are
// refreshed either way.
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

    // The parameter takes a value from 0 to 1, so the three modes lie at 0, 0.5 and 1. Mode 1 is
    // stored as 0.5 and read back as round (0.5 * 2) = 1.
    parameter->setValueNotifyingHost ((float) modeIndex * 0.5f);
    // Not left to the listener alone: the tree doesn't notify when the value is unchanged, and
    // during construction a preset can set the mode before the listeners are registered.
    refreshFromParameters();
}

void MainComponent::toggleChannelLink()
{
    auto* parameter = findParameter (tree, params::ids::channelMode);
    const auto current = parameter != nullptr ? juce::roundToInt (parameter->getValue() * 2.0f) : 1;
    // Mode 0 goes to 1, while 1 and 2 both go to 0. The earlier side isn't remembered: 2, toggled
    // twice, ends at 1. A missing parameter counts as 1, and setChannelMode then returns without
    // doing anything.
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
    // Bypassed uses the accent colour at alpha 0xbf, about three quarters opaque; otherwise the
    // panel colour.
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

    // Returns at once and the answer comes later, by when the view may be gone. Result 1 is the
    // first button added, the reset; any other result changes nothing.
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

    // Set separately, so the limiter ends at its default whatever the processor's own reset
    // covers. getDefaultValue is already in the 0 to 1 form that setValueNotifyingHost takes.
    if (auto* limiter = findParameter (tree, params::ids::limiter))
        limiter->setValueNotifyingHost (limiter->getDefaultValue());
}

bool MainComponent::undo()
{
    if (locked)
        return false;

    // Edits the timer hasn't committed yet become a step of their own first; otherwise undo would
    // go back to the step before them.
    undoStore.commit();
    return undoStore.undoStep();
}

bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    // Reports the key as handled, so while locked it doesn't travel on to a parent component
    // either.
    if (locked)
        return true;

    const auto mods = key.getModifiers();
    const auto isZ = key.getKeyCode() == 'z' || key.getKeyCode() == 'Z';
    const auto onlyCtrl = mods.isCtrlDown() && ! mods.isShiftDown() && ! mods.isAltDown();

    // Passes undo's result on: when it is false, the key counts as unhandled and goes on to the
    // parent.
    if (isZ && onlyCtrl)
        return undo();

    return false;
}

void MainComponent::setLocked (bool value)
{
    // Also ends the round trip if setting the padlock leads back here with the same value.
    if (value == locked)
        return;

    locked = value;
    scheduleAutosave();
    lockButton.setLocked (value, false);

    if (locked)
    {
        // Closes the pending edits as an undo step before the lock takes hold.
        undoStore.commit();
        lockOverlay.setBounds (getLocalBounds());
        lockOverlay.setVisible (true);
        lockOverlay.toFront (false);
        lockButton.toFront (false);
        // Shown whenever the view is locked, so a lock that came with a preset can always be undone.
        lockButton.setVisible (true);
        // JUCE expects a component to be showing when it grabs the focus, and a lock that comes
        // with a preset during construction arrives before that.
        if (lockOverlay.isShowing())
            lockOverlay.grabKeyboardFocus();
    }
    else
    {
        lockOverlay.setVisible (false);
        // In the plug-in the padlock was shown only because of the lock, so it goes away with it.
        lockButton.setVisible (standalone);
    }

    // The padlock may have appeared or vanished, which moves the other controls in its row.
    resized();
    repaint();
}

PresetViewLinks MainComponent::makePresetLinks()
{
    PresetViewLinks links;
    links.stateTarget.openOutputDevice = [this] (const juce::String& name)
    {
        // The desktop program only: a plug-in has no output device of its own.
        if (channel != nullptr)
        {
            // Opens the device and also records it in the shell as the last one used.
            channel->setOutputDeviceByName (name);
            services.getShell().setLastOutputDevice (name);
        }
    };
    links.stateTarget.log = [this] (const juce::String& text) { logToChannel (text); };
    links.stateTarget.setChannelMode = [this] (int mode) { setChannelMode (mode); };
    links.stateTarget.setLocked = [this] (bool value) { setLocked (value); };
    links.isLocked = [this] { return locked; };
    links.selectedOutputDevice = [this] { return standalone ? services.getShell().getSelectedOutputDeviceName() : juce::String(); };
    links.isShuttingDown = [this] { return shuttingDown.load(); };
    links.dialogOwner = this;
    // Left empty in the plug-in, as is the device name above.
    if (standalone)
        links.storeProgramState = [this] { services.getShell().storeProcessorState(); };
    return links;
}

void MainComponent::refreshOutputDeviceList()
{
    if (outputRow != nullptr)
        outputRow->refreshDeviceList();
}

void MainComponent::updateOutputFormatLabel()
{
    if (outputRow == nullptr || shuttingDown.load())
        return;

    outputRow->updateFormatLabel();

    // Also while the window is hidden in the tray: there the icon is all the user sees.
    if (const auto problem = channel != nullptr ? channel->getProblemText() : juce::String(); problem != shownChannelProblem)
    {
        // Remembering the text means the tray hears of changes only. A problem that clears is a
        // change too: the empty text is passed on, whereas a channel without trouble from the
        // start sends nothing.
        shownChannelProblem = problem;
        if (services.seams.showChannelProblem)
            services.seams.showChannelProblem (problem);
    }
}

} // namespace dravik::gui
