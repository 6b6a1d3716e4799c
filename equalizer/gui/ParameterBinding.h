#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>

namespace dravik::gui
{

// Whether the caller runs on the framework's message thread; false while there is none.
bool onMessageThread();

// Carries "something changed" from any thread to one call on the message thread. Parameter
// listeners run on whatever thread wrote the parameter (the audio thread, a host's automation
// thread, the processor's L+R copy), so off the message thread a change only sets a flag: no
// message is posted and nothing is allocated there. A message-thread timer picks the flag up, so
// any number of changes coalesce into at most one call per tick; all signals share that one timer,
// which would otherwise wake the message thread at as many moments as there are controls. On the
// message thread the call is made on the next turn of the loop.
// Calls a function on the message thread every pollIntervalMs, on the one timer that every
// SharedPoll (and so every MessageThreadSignal) shares. Construct, and destroy, on the message
// thread.
class SharedPoll
{
public:
    static constexpr int pollIntervalMs = 30;

    explicit SharedPoll (std::function<void()> callbackToUse);
    ~SharedPoll();

    void tick() { callback(); }

    // A view that uses the polls. While every such view is hidden or minimised the shared timer
    // stands still (nobody sees a control catch up); when one shows again, every poll runs at once
    // and the timer starts again. Without any view, the timer runs while there are polls.
    class ViewPresence
    {
    public:
        ViewPresence();
        ~ViewPresence();
        void setPaused (bool paused);
        bool isPaused() const noexcept { return paused; }

    private:
        bool paused = false;
        JUCE_DECLARE_NON_COPYABLE (ViewPresence)
    };

    // Tests: whether the shared timer runs.
    static bool isTimerRunning();

private:
    std::function<void()> callback;

    JUCE_DECLARE_NON_COPYABLE (SharedPoll)
};

class MessageThreadSignal : private juce::AsyncUpdater
{
public:
    static constexpr int pollIntervalMs = SharedPoll::pollIntervalMs;

    // Construct on the message thread.
    explicit MessageThreadSignal (std::function<void()> callbackToUse);
    ~MessageThreadSignal() override;

    void signal() noexcept; // any thread

    // Runs a pending call now (message thread).
    void flush();

private:
    void handleAsyncUpdate() override;

    std::function<void()> callback;
    std::atomic<bool> pending { false };
    SharedPoll poll { [this] { flush(); } };
};

// Keeps a control in step with one parameter and writes the control's changes to it with host
// notification. A parameter change on the message thread reaches the control at once; one on any
// other thread is stored atomically and applied by a MessageThreadSignal.
class ParameterFollower : private juce::AudioProcessorParameter::Listener
{
public:
    // `apply` receives the parameter's plain value, on the message thread.
    ParameterFollower (juce::RangedAudioParameter& parameterToFollow, std::function<void (float)> apply);
    ~ParameterFollower() override;

    void sendInitialUpdate();

    void setValueAsCompleteGesture (float plainValue);
    void beginGesture();
    void setValueAsPartOfGesture (float plainValue);
    void endGesture();

    juce::RangedAudioParameter& parameter;

private:
    void parameterValueChanged (int, float newValue) override;
    void parameterGestureChanged (int, bool) override {}
    void applyLatest();

    std::function<void (float)> applyValue;
    std::atomic<float> latest { 0.0f };
    MessageThreadSignal pendingUpdate;
};

// A slider bound to a parameter: the parameter's range (skew and interval included), its value
// texts and its default as the double-click value.
class SliderAttachment : private juce::Slider::Listener
{
public:
    SliderAttachment (juce::RangedAudioParameter&, juce::Slider&);
    ~SliderAttachment() override;

private:
    void sliderValueChanged (juce::Slider*) override;
    void sliderDragStarted (juce::Slider*) override { follower.beginGesture(); }
    void sliderDragEnded (juce::Slider*) override { follower.endGesture(); }

    juce::Slider& slider;
    ParameterFollower follower;
    bool ignoreCallbacks = false;
};

// A combo box bound to a choice parameter: item index = choice index.
class ComboBoxAttachment : private juce::ComboBox::Listener
{
public:
    ComboBoxAttachment (juce::RangedAudioParameter&, juce::ComboBox&);
    ~ComboBoxAttachment() override;

private:
    void comboBoxChanged (juce::ComboBox*) override;
    void setIndexFromParameter (float plainValue);

    juce::ComboBox& comboBox;
    ParameterFollower follower;
    bool ignoreCallbacks = false;
};

// A toggle button bound to a switch parameter; a click writes it as one gesture.
class ButtonAttachment : private juce::Button::Listener
{
public:
    ButtonAttachment (juce::RangedAudioParameter&, juce::Button&);
    ~ButtonAttachment() override;

private:
    void buttonClicked (juce::Button*) override;

    juce::Button& button;
    ParameterFollower follower;
    bool ignoreCallbacks = false;
};

} // namespace dravik::gui
