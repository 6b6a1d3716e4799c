/*
 * Keeps sliders, combo boxes and toggle buttons in step with audio parameters in both directions.
 * A parameter change reaches ParameterFollower on the writer's thread: on the message thread it is
 * applied at once, elsewhere the value is stored and a flag set for the shared PollTimer to find.
 * The attachments give the follower a function that moves their control, and pass user edits back
 * through its gesture methods. Each raises ignoreCallbacks while it moves the control, so an
 * update is not written back as an edit. The view counts decide whether the timer runs.
 */
#include "gui/ParameterBinding.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace dravik::gui
{

// Asks for the manager without creating one, because this is also called from audio and host
// threads, which must not bring a message manager into being.
bool onMessageThread()
{
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager != nullptr && manager->isThisTheMessageThread();
}

namespace
{
// The views that use the polls, and how many of them are paused. Message thread only.
int views = 0, pausedViews = 0;

// The one timer of every live SharedPoll; it exists while there are any. Message thread only.
class PollTimer : private juce::Timer
{
public:
    // The first poll creates the timer. The list holds plain pointers, so a poll has to take
    // itself out before it dies, as ~SharedPoll does.
    static void add (SharedPoll& poll)
    {
        if (instance == nullptr)
            instance.reset (new PollTimer());

        instance->polls.push_back (&poll);
    }

    static void remove (SharedPoll& poll)
    {
        if (instance == nullptr)
            return;

        auto& polls = instance->polls;
        polls.erase (std::remove (polls.begin(), polls.end(), &poll), polls.end());

        // The last poll takes the timer with it, possibly from inside that timer's own callback;
        // the loop in timerCallback tests for this.
        if (polls.empty())
            instance.reset();
    }

    // The views changed: stop while all of them are paused; on starting again, catch up at once.
    static void viewsChanged()
    {
        if (instance == nullptr)
            return;

        // With no views the timer runs; with two views it runs while one is paused and stops when
        // both are. The constructor applies the same test, so a timer first created while all
        // views are paused stays stopped.
        const bool run = views == 0 || pausedViews < views;

        // A change in the counts that leaves the answer the same must not restart the interval or
        // cause an extra round of calls.
        if (run == instance->isTimerRunning())
            return;

        if (! run)
            return instance->stopTimer();

        // Started before the catch-up round, since a callback may destroy the last poll and this
        // timer with it; the object must not be touched after that round.
        instance->startTimer (SharedPoll::pollIntervalMs);
        instance->timerCallback();
    }

    static bool running() { return instance != nullptr && instance->isTimerRunning(); }

private:
    PollTimer()
    {
        if (views == 0 || pausedViews < views)
            startTimer (SharedPoll::pollIntervalMs);
    }

    // Indexes instead of iterators, because push_back or erase during a tick would invalidate an
    // iterator.
    void timerCallback() override
    {
        // A call may create or destroy polls (this timer too, with the last one): each turn looks
        // the list up afresh, and a poll removed meanwhile is at worst skipped until the next tick.
        for (size_t i = 0; instance.get() == this && i < polls.size(); ++i)
            polls[i]->tick();
    }

    std::vector<SharedPoll*> polls;
    static inline std::unique_ptr<PollTimer> instance;
};
} // namespace

SharedPoll::SharedPoll (std::function<void()> callbackToUse) : callback (std::move (callbackToUse))
{
    PollTimer::add (*this);
}

SharedPoll::~SharedPoll() { PollTimer::remove (*this); }

bool SharedPoll::isTimerRunning() { return PollTimer::running(); }

SharedPoll::ViewPresence::ViewPresence()
{
    ++views;
    PollTimer::viewsChanged();
}

// A paused view leaves both counts, or pausedViews would stay too high and stop the timer for
// views still showing. Closing the only visible view while another is paused gives 1 of 1 paused,
// so the timer stops.
SharedPoll::ViewPresence::~ViewPresence()
{
    --views;
    if (paused)
        --pausedViews;
    PollTimer::viewsChanged();
}

// Repeating the current state returns early; otherwise one view could be counted as paused twice.
void SharedPoll::ViewPresence::setPaused (bool shouldPause)
{
    if (shouldPause == paused)
        return;
    paused = shouldPause;
    pausedViews += paused ? 1 : -1;
    PollTimer::viewsChanged();
}

MessageThreadSignal::MessageThreadSignal (std::function<void()> callbackToUse) : callback (std::move (callbackToUse)) {}

// Withdraws a queued asynchronous call, so it cannot arrive at a destroyed object.
MessageThreadSignal::~MessageThreadSignal() { cancelPendingUpdate(); }

// The first caller to set the flag arranges the call and later ones join it. Off the message
// thread the flag is all that is left behind, and the next poll tick flushes it; posting a message
// there could allocate or block.
void MessageThreadSignal::signal() noexcept
{
    if (pending.exchange (true))
        return;

    if (onMessageThread())
        triggerAsyncUpdate();
}

void MessageThreadSignal::flush()
{
    // The flag is cleared before the callback runs, so a change made during the call sets it again
    // and gets a call of its own. Whichever of the poll and the asynchronous update comes second
    // finds it cleared and does nothing.
    if (pending.exchange (false) && callback)
        callback();
}

void MessageThreadSignal::handleAsyncUpdate() { flush(); }

ParameterFollower::ParameterFollower (juce::RangedAudioParameter& parameterToFollow, std::function<void (float)> apply)
    : parameter (parameterToFollow), applyValue (std::move (apply)), pendingUpdate ([this] { applyLatest(); })
{
    parameter.addListener (this);
}

ParameterFollower::~ParameterFollower() { parameter.removeListener (this); }

// Takes the same path as a real change without writing the parameter. Called on the message
// thread, it has set the control by the time it returns, which the attachment constructors rely
// on.
void ParameterFollower::sendInitialUpdate() { parameterValueChanged (parameter.getParameterIndex(), parameter.getValue()); }

void ParameterFollower::parameterValueChanged (int, float newValue)
{
    // Stored before the signal, so the flush that follows reads this value or a newer one. Values
    // in between are dropped: 0.2, 0.3 and 0.4 written within one tick reach the control as 0.4.
    latest.store (newValue);

    if (onMessageThread())
        applyLatest();
    else
        pendingUpdate.signal();
}

void ParameterFollower::applyLatest()
{
    if (applyValue)
        applyValue (parameter.convertFrom0to1 (latest.load()));
}

// For one-shot edits such as a click: begin, write and end together form one host gesture. An
// unchanged value opens no gesture, so choosing the current setting again leaves no empty
// automation step.
void ParameterFollower::setValueAsCompleteGesture (float plainValue)
{
    const auto normalised = parameter.convertTo0to1 (plainValue);

    if (parameter.getValue() != normalised)
    {
        parameter.beginChangeGesture();
        parameter.setValueNotifyingHost (normalised);
        parameter.endChangeGesture();
    }
}

void ParameterFollower::beginGesture() { parameter.beginChangeGesture(); }

// Opens no gesture itself; during a drag the caller brackets the writes with beginGesture and
// endGesture. The comparison is between normalised values, so slider movements that map to the
// same value notify the host once.
void ParameterFollower::setValueAsPartOfGesture (float plainValue)
{
    const auto normalised = parameter.convertTo0to1 (plainValue);

    if (parameter.getValue() != normalised)
        parameter.setValueNotifyingHost (normalised);
}

void ParameterFollower::endGesture() { parameter.endChangeGesture(); }

SliderAttachment::SliderAttachment (juce::RangedAudioParameter& parameter, juce::Slider& sliderToUse)
    : slider (sliderToUse),
      follower (parameter,
                [this] (float value)
                {
                    const juce::ScopedValueSetter<bool> ignore (ignoreCallbacks, true);
                    // The notification must be synchronous: it then reaches sliderValueChanged
                    // while ignoreCallbacks is still true. An asynchronous one would arrive after
                    // the flag was restored and write the value back to the host.
                    slider.setValue (value, juce::sendNotificationSync);
                })
{
    // Both text functions hold the parameter by reference and stay in the slider after this
    // attachment is gone, so the parameter must outlive the slider's use of them.
    slider.valueFromTextFunction = [&parameter] (const juce::String& text)
    { return (double) parameter.convertFrom0to1 (parameter.getValueForText (text)); };
    slider.textFromValueFunction = [&parameter] (double value)
    { return parameter.getText (parameter.convertTo0to1 ((float) value), 0); };
    slider.setDoubleClickReturnValue (true, parameter.convertFrom0to1 (parameter.getDefaultValue()));

    // The slider works in doubles over the parameter's own float range, so both round the same way.
    const auto range = parameter.getNormalisableRange();
    // Copies the parameter's range, keeping its skew, interval and any conversion functions of its
    // own, and puts in the bounds the slider asks for.
    auto withBounds = [range] (double start, double end)
    {
        auto bounded = range;
        bounded.start = (float) start;
        bounded.end = (float) end;
        return bounded;
    };

    juce::NormalisableRange<double> sliderRange {
        (double) range.start, (double) range.end,
        [withBounds] (double start, double end, double proportion)
        { return (double) withBounds (start, end).convertFrom0to1 ((float) proportion); },
        [withBounds] (double start, double end, double value)
        { return (double) withBounds (start, end).convertTo0to1 ((float) value); },
        [withBounds] (double start, double end, double value)
        { return (double) withBounds (start, end).snapToLegalValue ((float) value); }
    };
    // A range built from conversion functions starts with default interval and skew, so they are
    // copied over; the slider takes its step and number of decimal places from the interval.
    sliderRange.interval = range.interval;
    sliderRange.skew = range.skew;
    sliderRange.symmetricSkew = range.symmetricSkew;
    slider.setNormalisableRange (sliderRange);

    follower.sendInitialUpdate();
    // setValue stays silent if the slider already holds the value, so valueChanged is called
    // directly for slider classes that override it. The listener is added last, keeping this setup
    // from counting as a user edit.
    slider.valueChanged();
    slider.addListener (this);
}

SliderAttachment::~SliderAttachment() { slider.removeListener (this); }

void SliderAttachment::sliderValueChanged (juce::Slider*)
{
    if (! ignoreCallbacks)
        follower.setValueAsPartOfGesture ((float) slider.getValue());
}

ComboBoxAttachment::ComboBoxAttachment (juce::RangedAudioParameter& parameter, juce::ComboBox& box)
    : comboBox (box), follower (parameter, [this] (float value) { setIndexFromParameter (value); })
{
    follower.sendInitialUpdate();
    comboBox.addListener (this);
}

ComboBoxAttachment::~ComboBoxAttachment() { comboBox.removeListener (this); }

void ComboBoxAttachment::setIndexFromParameter (float plainValue)
{
    // Spreads the items evenly over 0 to 1: with four items, choice 2 has the normalised value
    // 0.667, and 0.667 * 3 rounds to index 2. The items must therefore be in the box before it is
    // attached.
    const auto normalised = follower.parameter.convertTo0to1 (plainValue);
    const auto index = juce::roundToInt (normalised * (float) (comboBox.getNumItems() - 1));

    if (index == comboBox.getSelectedItemIndex())
        return;

    const juce::ScopedValueSetter<bool> ignore (ignoreCallbacks, true);
    comboBox.setSelectedItemIndex (index, juce::sendNotificationSync);
}

void ComboBoxAttachment::comboBoxChanged (juce::ComboBox*)
{
    if (ignoreCallbacks)
        return;

    const auto numItems = comboBox.getNumItems();
    const auto selected = (float) comboBox.getSelectedItemIndex();
    // The inverse of setIndexFromParameter: index 2 of four gives 2 / 3. A box with one item would
    // divide by zero, so it maps to 0.
    const auto normalised = numItems > 1 ? selected / (float) (numItems - 1) : 0.0f;
    follower.setValueAsCompleteGesture (follower.parameter.convertFrom0to1 (normalised));
}

ButtonAttachment::ButtonAttachment (juce::RangedAudioParameter& parameter, juce::Button& buttonToUse)
    : button (buttonToUse),
      follower (parameter,
                [this] (float value)
                {
                    const juce::ScopedValueSetter<bool> ignore (ignoreCallbacks, true);
                    // Anything from 0.5 up counts as on. The synchronous notification also calls
                    // buttonClicked, which the flag silences.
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

} // namespace dravik::gui
