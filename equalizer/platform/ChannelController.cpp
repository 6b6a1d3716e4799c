#include "ChannelController.h"

#include "ChannelLog.h"
#include "OutputDevices.h"
#include "ThreadStop.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace dravik::platform
{

namespace
{
    juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }

    juce::String format (const char* pattern, double v)
    {
        char text[64];
        std::snprintf (text, sizeof text, pattern, v);
        return text;
    }

    // Rates and other measured numbers in log lines: up to six significant digits.
    juce::String generalNumber (double v) { return format ("%g", v); }
    juce::String wholeNumber (double v) { return juce::String (static_cast<juce::int64> (std::llround (v))); }

    // Within 2^-52 of the larger magnitude, or within the smallest normal double.
    bool sameRate (double a, double b)
    {
        const auto difference = std::abs (a - b);
        return difference <= std::numeric_limits<double>::min()
            || difference <= std::numeric_limits<double>::epsilon() * std::max (std::abs (a), std::abs (b));
    }

    const ChannelEndpoint* findByExactName (const std::vector<ChannelEndpoint>& endpoints, const juce::String& name)
    {
        for (const auto& e : endpoints)
            if (e.name == name)
                return &e;
        return nullptr;
    }

    const ChannelEndpoint* findChannel (const std::vector<ChannelEndpoint>& endpoints)
    {
        for (const auto& e : endpoints)
            if (isChannelName (e.name))
                return &e;
        return nullptr;
    }

    // Owned by a posted message until it is handled; a message that finds no owner destroys it.
    using SourceBox = std::shared_ptr<std::unique_ptr<LoopbackCaptureSource>>;
} // namespace

//==============================================================================
class ChannelController::FormatSync : public juce::Timer
{
public:
    explicit FormatSync (ChannelController& o) : owner (o) {}
    ~FormatSync() override { stopTimer(); }
    void timerCallback() override { owner.supervisorTick(); }

private:
    ChannelController& owner;
};

//==============================================================================
class ChannelController::ChannelBootJob : public juce::Thread
{
public:
    explicit ChannelBootJob (ChannelController& o) : juce::Thread (u8 ("KELVRA 校准通道启动")), owner (o) {}
    // The owner has stopped it (stopBootJob); never killed by force, never destroyed running.
    ~ChannelBootJob() override { stopThreadBeforeDestroying (*this, 0, {}); }

    void run() override
    {
        auto& engine = owner.services.engine;
        auto& endpoints = owner.services.endpoints;
        auto& reader = owner.bridgeReader;
        const StopAwareWait wait = [this] (int ms) { return owner.services.clock.pause (*this, ms); };
        juce::String error;

        // 1. The engine and the channel's endpoint.
        if (stopped())
            return;
        if (! engine.startEngine (error, wait) || stopped() || ! engine.waitForChannelEndpoint (error, wait))
        {
            if (! stopped())
                fail (error);
            return;
        }

        // 2.
        if (stopped())
            return;
        const auto endpointId = engine.findChannelEndpointId();
        if (endpointId.isEmpty())
            return fail (u8 ("端点出现了但拿不到设备 id"));

        // 3. Read once: a rate change during the boot is the supervisor's to follow.
        if (stopped())
            return;
        const double rate = owner.services.processor.getCurrentSampleRate();
        const int block = owner.services.processor.getBlockSize();
        if (! (rate > 0.0) || block < 1)
            return fail (u8 ("处理链还没就绪（采样率/块长为 0）"));

        // 4. Warm-up, once per run, never reported.
        if (stopped())
            return;
        if (! owner.state.warmupDone)
        {
            const double warmupRate = sameRate (rate, 96000.0) ? 48000.0 : 96000.0;
            juce::String ignored;
            if (endpoints.setEndpointDeviceFormat (endpointId, warmupRate, ignored))
            {
                (void) engine.forceEngineRate (static_cast<int> (warmupRate), ignored);
                if (! wait (400))
                    return;
                log (u8 ("预热：端点先切到 ") + wholeNumber (warmupRate) + u8 (" Hz 再切回"));
            }
            owner.state.warmupDone = true;
        }

        // 5. Align the rates; failures leave the resampling to the capture source.
        if (stopped())
            return;
        alignRates (endpointId, rate, true);

        // 6.
        if (stopped())
            return;
        const int bufferMs = owner.services.holder.getChannelBufferMs();
        owner.state.channelBufferMsInUse = bufferMs;
        const int prefill = static_cast<int> (bufferMs * rate / 1000.0);
        const auto sectionName = engine.getBridgeSectionName();

        // 7. A section that does not open (a damaged header, or none although the engine
        // answers) is made again by a new engine: the one restart of this boot, as in step 9,
        // and a failed boot waits its 3 s before the next one tries again.
        if (stopped())
            return;
        if (! openReader (sectionName, prefill, block, error))
        {
            if (! restartEngine (u8 ("桥接段打不开（") + error + u8 ("），重启引擎后重试"), rate, prefill, block))
                return;
        }
        else
        {
            // 8. The section must follow the rate, and the engine behind it must be alive: an engine
            // that answers its control port but no longer beats would otherwise be reused by every boot.
            if (! waitForSection (rate))
                return;

            // 9. One engine restart when either is not so.
            if (! sectionReady (rate) && ! restartEngine (whySectionIsNotReady (rate), rate, prefill, block))
                return;
        }

        // 10.
        if (stopped())
            return;
        if (! reader.isOpen())
            return fail (u8 ("桥接段打不开"));
        if (! reader.isWriterAlive())
        {
            reader.close();
            return fail (u8 ("引擎没有心跳（桥接段不再更新），稍后重试"));
        }

        // 11.
        if (stopped())
            return;
        auto source = std::make_unique<LoopbackCaptureSource> (&reader);
        if (! source->start (sectionName, rate, block, error))
        {
            reader.close();
            return fail (error);
        }
        if (stopped())
            return;

        // 12.
        auto box = std::make_shared<std::unique_ptr<LoopbackCaptureSource>> (std::move (source));
        juce::WeakReference<ChannelController> weak (&owner);
        owner.services.post ([weak, box, endpointId]
                             {
                                 if (auto* o = weak.get())
                                     o->installCaptureChain (std::move (*box), endpointId);
                             });
    }

private:
    bool stopped() const { return threadShouldExit(); }
    void log (const juce::String& text) { owner.log (text); }

    void fail (const juce::String& error)
    {
        juce::WeakReference<ChannelController> weak (&owner);
        owner.services.post ([weak, error]
                             {
                                 if (auto* o = weak.get())
                                     o->reportChannelBootFailure (error);
                             });
    }

    void alignRates (const juce::String& endpointId, double rate, bool logFailures)
    {
        juce::String error;
        if (! owner.services.endpoints.setEndpointDeviceFormat (endpointId, rate, error))
        {
            if (logFailures)
                log (u8 ("改端点格式失败，继续用重采样：") + error);
            return;
        }
        if (! owner.services.engine.forceEngineRate (static_cast<int> (std::llround (rate)), error) && logFailures)
            log (u8 ("force-rate 失败，继续用重采样：") + error);
    }

    bool openReader (const juce::String& sectionName, int prefill, int block, juce::String& error)
    {
        std::string text;
        if (owner.bridgeReader.open (sectionName.toStdString(), prefill, block, text))
            return true;
        error = juce::String::fromUTF8 (text.c_str());
        return false;
    }

    bool sectionReady (double rate) const
    {
        return sameRate (owner.bridgeReader.getSampleRate(), rate) && owner.bridgeReader.isWriterAlive();
    }

    // Up to 40 checks 50 ms apart; false only when a stop was requested. Nothing reads meanwhile,
    // so the reader's slot is kept live by hand.
    bool waitForSection (double rate)
    {
        for (int i = 0; i < 40 && ! sectionReady (rate); ++i)
        {
            owner.bridgeReader.renewSlot();
            if (! owner.services.clock.pause (*this, 50))
                return false;
        }
        return ! stopped();
    }

    juce::String whySectionIsNotReady (double rate) const
    {
        auto& reader = owner.bridgeReader;
        const double sectionRate = reader.getSampleRate();
        if (sameRate (sectionRate, rate))
            return u8 ("引擎心跳停了（") + format ("%.1f", reader.getWriterHeartbeatAge() / 1000.0) + u8 (" 秒未更新），重启引擎后重试");
        return u8 ("段速率没对齐（段=") + wholeNumber (sectionRate) + u8 (" 目标=") + wholeNumber (rate) + u8 ("），重启引擎后重试");
    }

    // Logs why, then restarts the engine and reopens its section. False only when a stop was requested.
    bool restartEngine (const juce::String& why, double rate, int prefill, int block)
    {
        auto& engine = owner.services.engine;
        auto& reader = owner.bridgeReader;
        const StopAwareWait wait = [this] (int ms) { return owner.services.clock.pause (*this, ms); };

        if (stopped())
            return false;
        log (why);
        reader.close();
        engine.stopEngine (wait);
        if (stopped() || ! wait (800))
            return false;

        juce::String error;
        if (! engine.startEngine (error, wait) || stopped() || ! engine.waitForChannelEndpoint (error, wait))
        {
            if (stopped())
                return false;
            log (u8 ("重启引擎失败：") + error);
            return true;
        }
        if (stopped())
            return false;
        const auto endpointId = engine.findChannelEndpointId();
        if (endpointId.isNotEmpty())
            alignRates (endpointId, rate, false);

        if (stopped())
            return false;
        if (openReader (engine.getBridgeSectionName(), prefill, block, error) && ! waitForSection (rate))
            return false;

        if (sectionReady (rate))
            log (u8 ("重启引擎后速率已对齐"));
        else if (reader.isOpen() && reader.isWriterAlive())
            log (u8 ("重启后仍未对齐，继续用重采样"));
        return true;
    }

    ChannelController& owner;
};

//==============================================================================
ChannelController::ChannelController (Services s) : services (std::move (s)), bridgeReader (services.bridgeClock)
{
    if (! services.logChannel)
        services.logChannel = [] (const juce::String& text) { logChannel (text); };
    if (! services.logCapture)
        services.logCapture = [] (const juce::String& text) { logCapture (text); };

    const auto current = services.endpoints.getDefaultRenderEndpoint();
    if (! isChannelName (current.name))
        state.previousDefaultEndpointId = current.id;
}

ChannelController::~ChannelController()
{
    state.shuttingDown = true;
    formatSync.reset();
    stopBootJob (3000);
    services.processor.setCaptureSource (nullptr);
    if (state.captureSource != nullptr)
        state.captureSource->stop();
    state.captureSource.reset();
    bridgeReader.close();
    restoreDefaultPlaybackDevice();
}

void ChannelController::startSupervisor (int intervalMs)
{
    if (formatSync == nullptr)
        formatSync = std::make_unique<FormatSync> (*this);
    formatSync->startTimer (intervalMs);
}

void ChannelController::stopBootJob (int timeoutMs)
{
    if (bootJob == nullptr)
        return;
    // A job stuck in a step past the wait is waited for, not killed: the log says so.
    stopThreadBeforeDestroying (*bootJob, timeoutMs, [this] (const juce::String& text) { log (text); });
    bootJob.reset();
}

bool ChannelController::isBootJobRunning() const { return bootJob != nullptr && bootJob->isThreadRunning(); }

bool ChannelController::waitForBootJob (int timeoutMs)
{
    return bootJob == nullptr || bootJob->waitForThreadToExit (timeoutMs);
}

//==============================================================================
// Installation and the boot failure report.

void ChannelController::installCaptureChain (std::unique_ptr<LoopbackCaptureSource> source, const juce::String& endpointId)
{
    if (state.shuttingDown)
    {
        source->stop();
        state.bootInProgress = false;
        return;
    }
    if (state.captureSource != nullptr)
    {
        services.processor.setCaptureSource (nullptr);
        state.captureSource->stop();
        state.captureSource.reset();
    }
    state.channelEndpointId = endpointId;
    state.captureSource = std::move (source);
    services.processor.setCaptureSource (state.captureSource.get());

    const double sectionRate = bridgeReader.getSampleRate();
    state.statusText = u8 ("运行中 · ") + wholeNumber (sectionRate) + " Hz";
    state.bootInProgress = false;
    log (u8 ("取声链已接上：段=") + services.engine.getBridgeSectionName() + u8 (" 端点=") + endpointId + u8 (" 段速率=")
         + wholeNumber (sectionRate) + u8 (" 取声源=") + wholeNumber (state.captureSource->getSourceRate()) + u8 (" 重采样目标=")
         + wholeNumber (state.captureSource->getTargetRate()) + u8 (" 处理链=") + wholeNumber (services.processor.getCurrentSampleRate())
         + u8 (" 输出设备=") + services.holder.getOpenDeviceName() + u8 (" 目标延迟=") + juce::String (state.channelBufferMsInUse) + " ms");
    setChannelAsDefaultPlaybackDevice();
}

void ChannelController::reportChannelBootFailure (const juce::String& error)
{
    // 0 means "never failed": a failure at counter 0 is stamped 1 ms later.
    state.lastBootFailureMs = std::max<juce::uint32> (1, services.clock.getMillisecondCounter());
    state.bootInProgress = false;
    state.statusText = u8 ("启动失败：") + error;
    log (state.statusText);
}

void ChannelController::setChannelAsDefaultPlaybackDevice()
{
    if (state.channelEndpointId.isEmpty())
        return;
    const bool on = services.holder.readSetChannelAsDefault();
    const auto current = services.endpoints.getDefaultRenderEndpoint();

    if (on)
    {
        if (current.id == state.channelEndpointId)
        {
            state.channelIsDefault = true;
            return;
        }
        if (! state.channelIsDefault)
            state.previousDefaultEndpointId = current.id;
        juce::String error;
        if (services.endpoints.setDefaultPlaybackEndpoint (state.channelEndpointId, error))
        {
            state.channelIsDefault = true;
            log (u8 ("已把默认播放设备设为校准通道（原设备：") + current.name + u8 ("）"));
        }
        else
        {
            log (u8 ("设为默认播放设备失败：") + error);
        }
        return;
    }

    if (state.channelIsDefault)
        restoreDefaultPlaybackDevice();
    else if (current.id == state.channelEndpointId && state.previousDefaultEndpointId.isNotEmpty())
    {
        state.channelIsDefault = true;
        log (u8 ("检测到系统自动把默认设备切到了校准通道，退出时会恢复"));
    }
}

void ChannelController::restoreDefaultPlaybackDevice()
{
    if (! state.channelIsDefault)
        return;
    state.channelIsDefault = false;
    const auto current = services.endpoints.getDefaultRenderEndpoint();
    if ((state.channelEndpointId.isEmpty() || state.channelEndpointId == current.id) && state.previousDefaultEndpointId.isNotEmpty())
    {
        juce::String error;
        if (services.endpoints.setDefaultPlaybackEndpoint (state.previousDefaultEndpointId, error))
            log (u8 ("已恢复原默认播放设备"));
        else
            log (u8 ("恢复默认播放设备失败：") + error);
    }
}

juce::String ChannelController::formatRateKHz (double rate)
{
    if (! (rate > 0.0))
        return "--";
    const double k = rate / 1000.0;
    if (sameRate (k, std::round (k)))
        return wholeNumber (k) + "k";
    return format ("%.1f", k) + "k";
}

void ChannelController::updateOutputFormatLabel()
{
    // The reader belongs to a running boot job until a chain is installed: it opens and closes
    // the section meanwhile, so its header is read here only while a chain exists.
    const bool readerIsOurs = state.captureSource != nullptr && bridgeReader.isOpen();
    const double channelRate = readerIsOurs ? bridgeReader.getSampleRate() : services.processor.getCurrentSampleRate();
    double hardwareRate = 0.0;
    const auto selected = services.holder.getSelectedOutputDeviceName();
    const auto endpointList = services.endpoints.listRenderEndpoints();
    if (const auto* e = findByExactName (endpointList, selected))
        hardwareRate = services.endpoints.getEndpointSampleRate (e->id);
    outputFormatLabelText = getChannelName() + u8 ("（") + formatRateKHz (channelRate) + u8 ("）→ 当前硬件通道（")
                          + formatRateKHz (hardwareRate) + u8 ("）");
    if (services.view != nullptr && services.view->isOutputFormatLabelVisible())
        services.view->setOutputFormatLabelText (outputFormatLabelText);
}

//==============================================================================
// Output device list.

void ChannelController::refreshOutputDeviceList()
{
    auto* view = services.view;
    if (view == nullptr || ! view->isOutputDeviceBoxVisible())
        return;
    view->clearOutputDeviceBox();
    const auto current = services.holder.getSelectedOutputDeviceName();
    const auto names = services.holder.getOutputDeviceNames();
    juce::String listed;
    int selected = 0;
    for (int i = 0; i < names.size(); ++i)
    {
        view->addOutputDeviceItem (names[i], i + 1);
        listed << "\n    " << names[i];
        if (names[i] == current)
            selected = i + 1;
    }
    log (u8 ("输出设备候选（") + juce::String (names.size()) + u8 ("）：") + listed);
    if (selected == 0 && view->getNumOutputDeviceItems() > 0)
        selected = 1;
    if (selected != 0)
        view->selectOutputDeviceItem (selected);
}

void ChannelController::chooseOutputDevice (const juce::String& name)
{
    services.holder.setOutputDeviceByName (name);
    services.holder.setLastOutputDevice (name);
}

//==============================================================================
// Supervisor.

void ChannelController::supervisorTick()
{
    tendBridgeReader();
    superviseChannel();
    logCaptureStatistics();
    updateOutputFormatLabel();
}

// The reader is the message thread's only while a chain exists (a boot job's otherwise). Nothing
// reads while the output is closed, so the ticks keep its slot live; a damaged position the audio
// thread met is logged here.
void ChannelController::tendBridgeReader()
{
    if (state.captureSource == nullptr || state.bootInProgress.load())
        return;
    bridgeReader.renewSlot();
    if (bridgeReader.takePositionDamage())
        log (u8 ("桥接段的读写位置不是整帧（段已损坏）：错位的音频已丢掉，已重新对齐到整帧"));
}

void ChannelController::superviseChannel()
{
    if (state.shuttingDown)
        return;
    if (! (services.processor.getCurrentSampleRate() > 0.0) || services.processor.getBlockSize() <= 0)
        return;

    reopenOutputAfterServiceRestart();
    watchOutputDevice();
    checkHardwareRate();
    reapplyChannelAsDefault();

    if (! state.bootInProgress.load() && state.captureSource != nullptr && checkCaptureChain())
        tearDownCaptureChain();

    if (state.captureSource == nullptr || state.bootInProgress.load())
        return startBootJob();

    checkProcessingStall();
}

void ChannelController::reopenOutputAfterServiceRestart()
{
    auto& holder = services.holder;
    if (holder.getSelectedOutputDeviceName().isNotEmpty())
        return;
    if (const auto last = holder.getLastOutputDevice(); last.isNotEmpty())
        holder.setOutputDeviceByName (last);
    if (holder.getSelectedOutputDeviceName().isEmpty())
        if (const auto fallback = holder.findFallbackOutputDevice(); fallback.isNotEmpty())
            holder.setOutputDeviceByName (fallback);

    if (const auto opened = holder.getSelectedOutputDeviceName(); opened.isNotEmpty())
    {
        state.outputStillMissingLogged = false;
        log (u8 ("音频服务重启后已重新打开输出设备：") + opened);
    }
    else if (! state.outputStillMissingLogged)
    {
        // Once per absence: the retry runs every tick, the line would flood the log.
        state.outputStillMissingLogged = true;
        log (u8 ("音频服务重启后输出设备还没回来，下一轮继续重试"));
    }
}

void ChannelController::watchOutputDevice()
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
    if (! state.outputClosedWhileMissing && current.isNotEmpty() && current != last && names.contains (current)
        && names.contains (last) && ! isChannelName (current))
    {
        holder.setLastOutputDevice (current);
        log (u8 ("记住的输出设备名已更新：") + current);
        last = current;
    }

    juce::String match;
    const auto strippedLast = stripEnumerationPrefix (last);
    for (const auto& name : names)
    {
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
        if (! state.outputClosedWhileMissing)
        {
            holder.closeOutputDevice();
            state.outputClosedWhileMissing = true;
            log (u8 ("输出设备不在列表里（多半正在重新枚举），先关掉输出保持静音，等它回来：") + last);
        }
        return;
    }
    if (match == current && ! state.outputClosedWhileMissing)
        return;

    holder.setOutputDeviceByName (match);
    if (holder.getSelectedOutputDeviceName() != match)
        return;
    log (u8 ("输出设备已重新出现，切回：") + match);
    if (match != last)
    {
        holder.setLastOutputDevice (match);
        log (u8 ("记住的输出设备名已更新：") + match);
    }
    state.outputClosedWhileMissing = false;
    state.outputCameBack = true;
}

void ChannelController::checkHardwareRate()
{
    const auto name = services.holder.getSelectedOutputDeviceName();
    if (name.isEmpty())
        return;
    const auto endpointList = services.endpoints.listRenderEndpoints();
    const auto* endpoint = findByExactName (endpointList, name);
    if (endpoint == nullptr)
        return;
    const double hw = services.endpoints.getEndpointSampleRate (endpoint->id);
    const double proc = services.processor.getCurrentSampleRate();
    if (! (hw > 0.0) || ! (proc > 0.0) || sameRate (hw, proc))
        return;
    if (! sameRate (hw, state.lastHardwareRate))
    {
        state.lastHardwareRate = hw;
        state.rateCheckCount = 0;
    }
    const auto now = services.clock.getMillisecondCounter();
    if (state.rateCheckCount < 3 && now - state.lastRateCheckMs >= 5000)
    {
        state.lastRateCheckMs = now;
        ++state.rateCheckCount;
        log (u8 ("硬件端点 ") + generalNumber (hw) + u8 (" Hz 与处理链 ") + generalNumber (proc) + u8 (" Hz 不一致，请设备按硬件速率重开"));
        (void) services.holder.setDeviceSampleRate (hw);
    }
}

void ChannelController::reapplyChannelAsDefault()
{
    if (services.holder.hasSettings() && ! services.holder.readSetChannelAsDefault())
        return;
    const auto endpointList = services.endpoints.listRenderEndpoints();
    const auto* channel = findChannel (endpointList);
    if (channel == nullptr)
    {
        state.channelPresent = false;
        return;
    }
    if (state.channelPresent)
        return;
    state.channelPresent = true;
    if (channel->id.isEmpty() || isChannelName (services.endpoints.getDefaultRenderEndpoint().name))
        return;
    juce::String error;
    if (services.endpoints.setDefaultPlaybackEndpoint (channel->id, error))
    {
        // This program made the switch, so quitting gives the previous default back, also when
        // no capture chain was installed in between (a quit during the boot, or boots that fail).
        state.channelIsDefault = true;
        log (u8 ("校准通道刚重新出现，把默认播放设备补回它"));
    }
    else
        log (u8 ("把默认设备补回校准通道失败：") + error);
}

// True when the chain must be rebuilt; logs why.
bool ChannelController::checkCaptureChain()
{
    auto& source = *state.captureSource;
    const double proc = services.processor.getCurrentSampleRate();
    const int block = services.processor.getBlockSize();

    if (! bridgeReader.isWriterAlive())
    {
        state.statusText = u8 ("引擎已退出，正在重启");
        log (u8 ("引擎心跳丢失（") + format ("%.1f", bridgeReader.getWriterHeartbeatAge() / 1000.0) + u8 (" 秒未更新），重开取声链"));
        return true;
    }
    const double sectionRate = bridgeReader.getSampleRate();
    if (source.needsRestart (proc, services.engine.getBridgeSectionName(), sectionRate))
    {
        log (u8 ("取声链需要重开：处理链=") + generalNumber (proc) + u8 (" 取声源=") + generalNumber (source.getSourceRate())
             + u8 (" 目标=") + generalNumber (source.getTargetRate()) + u8 (" 段=") + generalNumber (sectionRate));
        return true;
    }
    // A device that now asks for larger blocks than the source was started for would get every
    // block refused: silence, or the device's own input passed through.
    if (block > source.getMaxBlock())
    {
        log (u8 ("输出块长变大（") + juce::String (block) + u8 (" > 取声源 ") + juce::String (source.getMaxBlock())
             + u8 ("），重开取声链"));
        return true;
    }
    if (state.outputCameBack)
    {
        log (u8 ("输出设备恢复，重开取声链清掉积压的旧音频"));
        return true;
    }
    if (const int wanted = services.holder.getChannelBufferMs(); wanted != state.channelBufferMsInUse)
    {
        log (u8 ("取声缓冲改成 ") + juce::String (wanted) + u8 (" ms，重开取声链"));
        return true;
    }
    return false;
}

void ChannelController::tearDownCaptureChain()
{
    state.outputCameBack = false;
    services.processor.setCaptureSource (nullptr);
    state.captureSource->stop();
    state.captureSource.reset();
    bridgeReader.close();
}

void ChannelController::startBootJob()
{
    if (state.bootInProgress.exchange (true))
        return;
    if (state.lastBootFailureMs != 0 && services.clock.getMillisecondCounter() - state.lastBootFailureMs < 3000)
    {
        state.bootInProgress = false;
        return;
    }
    stopBootJob (2000);
    bootJob = std::make_unique<ChannelBootJob> (*this);
    bootJob->startThread();
}

void ChannelController::checkProcessingStall()
{
    const auto count = services.processor.getProcessedBlockCount();
    if (count != state.lastProcessedBlockCount)
    {
        state.lastProcessedBlockCount = count;
        state.stallLogCount = 0;
        return;
    }
    if (bridgeReader.getAvailableFrames() > 0 && state.stallLogCount < 3)
    {
        ++state.stallLogCount;
        log (u8 ("取声源已接上但处理块没有前进（设备=") + services.holder.getOpenDeviceName() + u8 ("，xrun=")
             + juce::String (services.holder.getDeviceXRunCount()) + u8 ("，块长=") + juce::String (services.processor.getBlockSize())
             + u8 ("）"));
    }
}

juce::String ChannelController::stripEnumerationPrefix (const juce::String& name)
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

//==============================================================================
// Statistics.

void ChannelController::logCaptureStatistics()
{
    const int xruns = services.holder.getDeviceXRunCount();
    if (xruns != state.lastXrunCount)
    {
        services.logCapture (u8 ("设备 xrun：合计 ") + juce::String (xruns) + u8 (" 次（设备=") + services.holder.getOpenDeviceName() + u8 ("）"));
        state.lastXrunCount = xruns;
    }
    if (state.captureSource == nullptr)
        return;
    const float level = services.processor.getOutputLevelDb();
    if (! (level > -60.0f))
        return;
    const auto now = services.clock.getMillisecondCounter();
    if (now - state.lastStatisticsMs <= 4999)
        return;
    state.lastStatisticsMs = now;

    auto& source = *state.captureSource;
    const auto counters = source.takeCounters();
    const auto steps = bridgeReader.takeStepStatistics();
    auto* provider = source.getProvider();

    juce::String line;
    line << u8 ("输出峰值 ") << format ("%.1f", level) << " dBFS"
         << u8 (" · 环填充 ") << bridgeReader.getAvailableFrames() << "/" << bridgeReader.getCapacityFrames()
         << u8 (" 帧 · 取声欠载 0 溢出 0")
         << u8 (" · 设备 xrun ") << (xruns >= 0 ? juce::String (xruns) : u8 ("未知"))
         << u8 (" · 取声跳变 ") << juce::String (static_cast<juce::int64> (bridgeReader.getJumpCount()))
         << u8 (" 细爆音 ") << juce::String (static_cast<juce::int64> (bridgeReader.getPopCount()))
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
         << u8 (" 产速 ") << generalNumber (provider != nullptr ? provider->getMeasuredRate() : 0.0);
    log (line);
}

juce::String ChannelController::describeCaptureHealth() const
{
    const int xruns = services.holder.getDeviceXRunCount();
    juce::String text = state.captureSource != nullptr ? u8 ("loopback 取声：欠载 0 帧 / 溢出 0 帧") : u8 ("线缆录制端直采（无本机缓冲）");
    return text + u8 (" · 设备 xrun ") + (xruns >= 0 ? juce::String (xruns) : u8 ("未知"));
}

} // namespace dravik::platform
