/*
 * Keeps the output on the remembered device while devices vanish, return under a renumbered name
 * or change rate. A supervisor tick first fills an empty selection, then compares the remembered
 * name with the device list to close, match or switch, and last asks the device to follow its
 * hardware rate. Both reopening paths share one retry pause, so a failure in the first also holds
 * back the second until the pause ends or the list changes. The closed flag carries an absence
 * from tick to tick.
 */
#include "OutputDeviceWatcher.h"

#include "dsp/ApproximatelyEqual.h"

#include <algorithm>

namespace dravik::platform
{

using channel::u8;

OutputDeviceWatcher::OutputDeviceWatcher (const ChannelControllerServices& s, EndpointSnapshot& e) : services (s), endpoints (e) {}

void OutputDeviceWatcher::reopenOutputAfterServiceRestart()
{
    auto& holder = services.holder;
    if (holder.getSelectedOutputDeviceName().isNotEmpty())
        return;
    if (! isReopenDue (holder.getOutputDeviceNames()))
        return;
    if (const auto last = holder.getLastOutputDevice(); last.isNotEmpty())
        holder.setOutputDeviceByName (last);
    // setOutputDeviceByName returns no result, so success is read back from the selected name. The
    // fallback is tried only when the remembered device did not open.
    if (holder.getSelectedOutputDeviceName().isEmpty())
        if (const auto fallback = holder.findFallbackOutputDevice(); fallback.isNotEmpty())
            holder.setOutputDeviceByName (fallback);

    const auto opened = holder.getSelectedOutputDeviceName();
    noteReopen (opened.isNotEmpty());
    if (opened.isNotEmpty())
    {
        outputStillMissingLogged = false;
        services.logChannel (u8 ("音频服务重启后已重新打开输出设备：") + opened);
    }
    else if (! outputStillMissingLogged)
    {
        // Once per absence: the retry runs every tick, the line would flood the log.
        outputStillMissingLogged = true;
        services.logChannel (u8 ("音频服务重启后输出设备还没回来，下一轮继续重试"));
    }
}

void OutputDeviceWatcher::watchOutputDevice()
{
    auto& holder = services.holder;
    auto last = holder.getLastOutputDevice();
    if (last.isEmpty())
        return;

    const auto names = holder.getOutputDeviceNames();
    const auto current = holder.getSelectedOutputDeviceName();

    // A device the user picked in the framework's device dialog becomes the remembered one,
    // instead of being switched back to the old choice. Only while the remembered device is
    // listed: when it vanishes the framework opens a default device by itself, and that is no
    // choice of the user's.
    if (! outputClosedWhileMissing && current.isNotEmpty() && current != last && names.contains (current)
        && names.contains (last) && ! isChannelName (current))
    {
        holder.setLastOutputDevice (current);
        services.logChannel (u8 ("记住的输出设备名已更新：") + current);
        last = current;
    }

    juce::String match;
    const auto strippedLast = stripEnumerationPrefix (last);
    for (const auto& name : names)
    {
        // An exact name ends the search, while a name that is equal only after stripping is held
        // as second best. With "2- Speakers (USB Audio)" remembered and "3- Speakers (USB Audio)"
        // listed, both strip to "Speakers (USB Audio)" and the listed one is taken.
        if (name == last)
        {
            match = name;
            break;
        }
        if (match.isEmpty() && stripEnumerationPrefix (name) == strippedLast)
            match = name;
    }

    if (match.isEmpty())
    {
        // The output is closed and the line logged once per absence. The flag stays set until a
        // switch succeeds, and meanwhile it keeps the step above from remembering another device.
        if (! outputClosedWhileMissing)
        {
            holder.closeOutputDevice();
            outputClosedWhileMissing = true;
            services.logChannel (u8 ("输出设备不在列表里（多半正在重新枚举），先关掉输出保持静音，等它回来：") + last);
        }
        return;
    }
    // After a close, even a matching current name goes on to the reopen, because only a completed
    // reopen clears the flag.
    if (match == current && ! outputClosedWhileMissing)
        return;
    if (! isReopenDue (names))
        return;

    holder.setOutputDeviceByName (match);
    // The open counts only when the selection carries the requested name. Otherwise the flags stay
    // as they are and a later tick tries again.
    noteReopen (holder.getSelectedOutputDeviceName() == match);
    if (holder.getSelectedOutputDeviceName() != match)
        return;
    services.logChannel (u8 ("输出设备已重新出现，切回：") + match);
    // A match found by stripping has a new prefix; storing it makes the next tick's comparison
    // exact.
    if (match != last)
    {
        holder.setLastOutputDevice (match);
        services.logChannel (u8 ("记住的输出设备名已更新：") + match);
    }
    outputClosedWhileMissing = false;
    outputCameBack = true;
}

// Not a plain query: a changed device list is stored and cancels the pause, so the attempt that
// follows runs at once.
bool OutputDeviceWatcher::isReopenDue (const juce::StringArray& names)
{
    if (names != reopenNames)
    {
        reopenNames = names;
        reopenPauseMs = 0;
    }
    // The unsigned difference stays right when the millisecond counter wraps: from 4294967290 to
    // 10 it gives 16.
    return reopenPauseMs == 0 || services.clock.getMillisecondCounter() - lastReopenMs >= (juce::uint32) reopenPauseMs;
}

void OutputDeviceWatcher::noteReopen (bool opened)
{
    if (opened)
    {
        reopenPauseMs = 0;
        return;
    }
    lastReopenMs = services.clock.getMillisecondCounter();
    // Failures in a row give pauses of 500, 1000, 2000 and 4000 ms, then 4000 ms each time.
    reopenPauseMs = reopenPauseMs == 0 ? firstReopenPauseMs : std::min (reopenPauseMs * 2, lastReopenPauseMs);
}

void OutputDeviceWatcher::checkHardwareRate()
{
    const auto name = services.holder.getSelectedOutputDeviceName();
    if (name.isEmpty())
        return;
    const auto* endpoint = channel::findByExactName (endpoints.getRenderEndpoints(), name);
    if (endpoint == nullptr)
        return;
    const double hw = endpoints.getSampleRate (endpoint->id);
    const double proc = services.processor.getCurrentSampleRate();
    // The negated comparisons also turn away NaN, which a test for zero or less would let through.
    if (! (hw > 0.0) || ! (proc > 0.0) || approximatelyEqual (hw, proc))
        return;
    if (! approximatelyEqual (hw, lastHardwareRate))
    {
        lastHardwareRate = hw;
        rateCheckCount = 0;
    }
    const auto now = services.clock.getMillisecondCounter();
    // One hardware rate gets at most three requests, at least 5000 ms apart, so a device that
    // refuses it is not asked on every tick. A new hardware rate restarts the count but not the
    // interval.
    if (rateCheckCount < 3 && now - lastRateCheckMs >= 5000)
    {
        lastRateCheckMs = now;
        ++rateCheckCount;
        services.logChannel (u8 ("硬件端点 ") + channel::generalNumber (hw) + u8 (" Hz 与处理链 ") + channel::generalNumber (proc)
                      + u8 (" Hz 不一致，请设备按硬件速率重开"));
        (void) services.holder.setDeviceSampleRate (hw);
    }
}

void OutputDeviceWatcher::refreshOutputDeviceList()
{
    if (services.view != nullptr)
        fillOutputDeviceBox (*services.view, services.holder.getOutputDeviceNames(), services.holder.getSelectedOutputDeviceName(),
                             services.logChannel);
}

void OutputDeviceWatcher::chooseOutputDevice (const juce::String& name)
{
    services.holder.setOutputDeviceByName (name);
    services.holder.setLastOutputDevice (name);
}

void OutputDeviceWatcher::updateOutputFormatLabel (double channelRate, const juce::String& failure)
{
    if (failure.isNotEmpty())
        return showOutputFormatLabel (failure);

    // Stays 0 when no endpoint has the selected name, which formatRateKHz turns into "--".
    double hardwareRate = 0.0;
    const auto selected = services.holder.getSelectedOutputDeviceName();
    if (const auto* e = channel::findByExactName (endpoints.getRenderEndpoints(), selected))
        hardwareRate = endpoints.getSampleRate (e->id);
    showOutputFormatLabel (getChannelName() + u8 ("（") + formatRateKHz (channelRate) + u8 ("）→ 当前硬件通道（")
                           + formatRateKHz (hardwareRate) + u8 ("）"));
}

void OutputDeviceWatcher::showOutputFormatLabel (const juce::String& text)
{
    // The text is kept even without a visible label, so getOutputFormatLabelText still returns the
    // latest one.
    outputFormatLabelText = text;
    if (services.view != nullptr && services.view->isOutputFormatLabelVisible())
        services.view->setOutputFormatLabelText (outputFormatLabelText);
}

juce::String OutputDeviceWatcher::stripEnumerationPrefix (const juce::String& name)
{
    const auto text = name.toUTF32();
    const auto length = static_cast<int> (std::char_traits<juce::juce_wchar>::length (text.getAddress()));
    juce::String out;
    for (int i = 0; i < length;)
    {
        const bool atWordStart = i == 0 || text[i - 1] == '(' || text[i - 1] == ' ';
        if (atWordStart && juce::CharacterFunctions::isDigit (text[i]))
        {
            int k = i;
            while (k < length && juce::CharacterFunctions::isDigit (text[k]))
                ++k;
            // Digits are dropped only when "- " follows them: "Speakers (2- USB Audio)" becomes
            // "Speakers (USB Audio)", while the 7 in "Speakers 7.1" is copied.
            if (k + 1 < length && text[k] == '-' && text[k + 1] == ' ')
            {
                i = k + 2;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

juce::String OutputDeviceWatcher::formatRateKHz (double rate)
{
    if (! (rate > 0.0))
        return "--";
    const double k = rate / 1000.0;
    if (approximatelyEqual (k, std::round (k)))
        return channel::wholeNumber (k) + "k";
    return channel::format ("%.1f", k) + "k";
}

} // namespace dravik::platform
