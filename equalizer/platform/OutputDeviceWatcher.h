#pragma once

// The output device: reopened after an audio service restart, closed while it is missing from the
// list and switched back when it returns, its hardware rate kept to the processing rate, the
// view's output device box refilled and its format label written.
//
// Threads: message thread only (ticks, the view's calls); it holds no lock and calls nothing of
// the other parts.

#include "ChannelCommon.h"
#include "EndpointSnapshot.h"

namespace dravik::platform
{

class OutputDeviceWatcher
{
public:
    OutputDeviceWatcher (const ChannelControllerServices& services, EndpointSnapshot& endpoints);

    // Supervisor, in this order, once the processor is prepared.
    void reopenOutputAfterServiceRestart();
    void watchOutputDevice();
    void checkHardwareRate();

    // The remembered device came back after it had been closed; the capture chain holds audio
    // from before, so it is rebuilt (and this forgotten) once.
    bool hasOutputComeBack() const { return outputCameBack; }
    void forgetOutputComeBack() { outputCameBack = false; }

    void refreshOutputDeviceList();
    // The user picked an output device (the view's box or the framework's device dialog).
    void chooseOutputDevice (const juce::String& name);
    // channelRate: the rate the channel runs at now. A failure text, while there is one, is shown
    // in place of the rates: the channel is not running at them.
    void updateOutputFormatLabel (double channelRate, const juce::String& failure = {});
    const juce::String& getOutputFormatLabelText() const { return outputFormatLabelText; }

    // "2- Speakers (USB Audio)" -> "Speakers (USB Audio)": the prefixes Windows adds when it
    // enumerates a device again.
    static juce::String stripEnumerationPrefix (const juce::String& name);
    // "--" for 0 or less, "48k", "44.1k".
    static juce::String formatRateKHz (double rate);

    // Reopening an output that is not there fails every time, and every attempt tells the device
    // manager's listeners that the setup changed. A failed attempt is therefore repeated only after
    // a pause that doubles from the first to the last (the next attempt comes at once again when
    // the list of devices changes).
    static constexpr int firstReopenPauseMs = 500, lastReopenPauseMs = 4000;

private:
    void showOutputFormatLabel (const juce::String& text);
    bool isReopenDue (const juce::StringArray& names);
    void noteReopen (bool opened);

    const ChannelControllerServices& services;
    EndpointSnapshot& endpoints;

    bool outputClosedWhileMissing = false, outputCameBack = false;
    // The "output still missing after a service restart" line was written and nothing changed since.
    bool outputStillMissingLogged = false;
    double lastHardwareRate = 0.0;
    int rateCheckCount = 0;
    juce::uint32 lastRateCheckMs = 0;
    juce::String outputFormatLabelText;
    // The pause before the next reopen attempt (0: none), counted from the last failed one, and
    // the device list it was made with.
    int reopenPauseMs = 0;
    juce::uint32 lastReopenMs = 0;
    juce::StringArray reopenNames;
};

} // namespace dravik::platform
