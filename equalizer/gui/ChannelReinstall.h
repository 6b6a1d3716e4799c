#pragma once

// The channel reinstall from the settings page: a modal progress dialog with four steps over a
// job thread that rebuilds usbip-win2's device node and restarts the engine
// (system/ChannelRebuild.h). One reinstall at a time; the program's shutdown can wait for a
// running one with waitForChannelRebuild.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace dravik::gui
{

using RebuildFinished = std::function<void (bool ok, const std::string& message)>;

// Message thread. Calls `onFinished` at once with the error when the tool or the driver file is
// missing or a reinstall already runs; otherwise shows the dialog and starts the job, which
// calls `onFinished` later on the message thread.
void startChannelRebuild (RebuildFinished onFinished);

// The settings page button's action.
void onReinstallChannel();

// The dialog's content: the four steps on a rail, the current one pulsing, a status line; it
// closes its dialog 3 s after success.
class RebuildStepper : public juce::Component, private juce::Timer
{
public:
    RebuildStepper();
    ~RebuildStepper() override;

    void setStep (int step);
    void markDone();
    int getStep() const { return currentStep; }

    juce::String getStatusLine() const;
    static juce::String getStepLabel (int step);

    void paint (juce::Graphics& g) override;

private:
    void timerCallback() override;

    int currentStep = -1;
    float phase = 0.0f;
    float pulse = 1.0f;
    double closeAtMs = 0.0;
};

} // namespace dravik::gui
