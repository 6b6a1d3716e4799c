/*
 * Turns the counters of the capture chain, its reader and the output device into log lines and a
 * short health text. On each call the logging path first reports a changed xrun count, then writes
 * the long line only if there is a chain, audible output and enough time since the last one. The
 * health text has no such gates and changes no state here. Its member version gathers the numbers
 * and the free function words them.
 */
#include "ChannelStatistics.h"

namespace dravik::platform
{

using channel::format;
using channel::u8;

ChannelStatistics::ChannelStatistics (const ChannelControllerServices& s) : services (s) {}

void ChannelStatistics::logCaptureStatistics (LoopbackCaptureSource* captureSource, BridgeFrameProvider& reader)
{
    const int xruns = services.holder.getDeviceXRunCount();
    // The remembered count starts at -1, which is also the value for no holder, so nothing is
    // logged until a real count arrives; a first 0 is logged once. A count that falls is logged
    // too.
    if (xruns != lastXrunCount)
    {
        services.logCapture (u8 ("设备 xrun：合计 ") + juce::String (xruns) + u8 (" 次（设备=") + services.holder.getOpenDeviceName() + u8 ("）"));
        lastXrunCount = xruns;
    }
    if (captureSource == nullptr)
        return;
    const float level = services.processor.getOutputLevelDb();
    // Written as a negation so that a NaN level also returns here.
    if (! (level > -60.0f))
        return;
    const auto now = services.clock.getMillisecondCounter();
    // Unsigned subtraction stays right when the 32-bit counter wraps: from 0xFFFFFF00 to 0x1400
    // gives 0x1500, which is 5376 ms, so a line is due.
    if (now - lastStatisticsMs <= 4999)
        return;
    lastStatisticsMs = now;

    auto& source = *captureSource;
    // Both are taken only after the early returns, so a tick that writes no line does not call
    // them.
    const auto counters = source.takeCounters();
    const auto steps = reader.takeStepStatistics();
    auto* provider = source.getProvider();

    juce::String line;
    line << u8 ("输出峰值 ") << format ("%.1f", level) << " dBFS"
         << u8 (" · 环填充 ") << reader.getAvailableFrames() << "/" << reader.getCapacityFrames()
         << u8 (" 帧 · 取声欠载 0 溢出 0")
         << u8 (" · 设备 xrun ") << (xruns >= 0 ? juce::String (xruns) : u8 ("未知"))
         << u8 (" · 取声跳变 ") << juce::String (static_cast<juce::int64> (reader.getJumpCount()))
         << u8 (" 细爆音 ") << juce::String (static_cast<juce::int64> (reader.getPopCount()))
         << u8 (" 最大台阶 ") << format ("%.4f", steps.maxStep) << "@" << steps.frame << "/" << steps.readFrames
         << u8 (" 淡入 ") << steps.fadeFrames
         << u8 (" 环回断点 0")
         << u8 (" 目标 ") << (provider != nullptr ? provider->getPreferredFill() : 0)
         << u8 (" 比例 ") << format ("%.6f", source.getCurrentRatio())
         << u8 (" 裁剪 ") << juce::String (static_cast<juce::int64> (source.getTotalSkippedFrames()))
         << u8 (" 段欠载 ") << juce::String (static_cast<juce::int64> (provider != nullptr ? provider->getUnderrunFrames() : 0))
         << u8 (" 本窗 块 ") << counters.blocks << u8 (" 要 ") << juce::String (static_cast<juce::int64> (counters.framesRead))
         << u8 (" 消费 ") << juce::String (static_cast<juce::int64> (counters.framesConsumed))
         << u8 (" 回退 ") << juce::String (static_cast<juce::int64> (counters.framesRewound))
         << u8 (" 兜底 ") << counters.overflowEvents << "/" << juce::String (static_cast<juce::int64> (counters.framesSkipped))
         << u8 (" 填充 ") << counters.minFill << "~" << counters.maxFill
         << u8 (" 产速 ") << channel::generalNumber (provider != nullptr ? provider->getMeasuredRate() : 0.0);
    services.logChannel (line);
}

juce::String ChannelStatistics::describeCaptureHealth (const LoopbackCaptureSource* source, const BridgeFrameProvider& reader) const
{
    const auto xruns = services.holder.getDeviceXRunCount();
    if (source == nullptr)
        return platform::describeCaptureHealth (nullptr, xruns);

    // The same counters as the statistics line's 段欠载, 裁剪 and 取声跳变.
    CaptureDropouts chain;
    // Without a provider the underrun count keeps its initial 0, while the skipped frames and
    // jumps are still filled in.
    if (const auto* provider = source->getProvider())
        chain.underrunFrames = provider->getUnderrunFrames();
    chain.skippedFrames = source->getTotalSkippedFrames();
    chain.jumps = reader.getJumpCount();
    return platform::describeCaptureHealth (&chain, xruns);
}

// For 480 underrun frames, 0 skipped, 2 jumps and -1 xruns the text is "取声：欠载 480 帧 · 裁剪 0 帧 · 跳变
// 2 次 · 设备 xrun 未知".
juce::String describeCaptureHealth (const CaptureDropouts* chain, int deviceXruns)
{
    const auto count = [] (std::uint64_t n) { return juce::String (static_cast<juce::int64> (n)); };
    juce::String text = chain != nullptr ? u8 ("取声：欠载 ") + count (chain->underrunFrames) + u8 (" 帧 · 裁剪 ") + count (chain->skippedFrames)
                                               + u8 (" 帧 · 跳变 ") + count (chain->jumps) + u8 (" 次")
                                         : u8 ("线缆录制端直采（无本机缓冲）");
    return text + u8 (" · 设备 xrun ") + (deviceXruns >= 0 ? juce::String (deviceXruns) : u8 ("未知"));
}

} // namespace dravik::platform
