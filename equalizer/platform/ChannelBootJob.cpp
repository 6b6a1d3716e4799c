#include "ChannelBootJob.h"

#include "ThreadStop.h"
#include "dsp/ApproximatelyEqual.h"

#include <algorithm>

namespace dravik::platform
{

using channel::format;
using channel::u8;
using channel::wholeNumber;

//==============================================================================
class ChannelBootJob::Worker : public juce::Thread
{
public:
    explicit Worker (ChannelBootJob& o) : juce::Thread (u8 ("KELVRA 校准通道启动")), owner (o) {}
    // The owner has stopped it (stop); never killed by force, never destroyed running.
    ~Worker() override { stopThreadBeforeDestroying (*this, 0, {}); }

    void run() override
    {
        auto& engine = owner.services.engine;
        auto& endpoints = owner.services.endpoints;
        auto& reader = owner.reader;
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
        if (! owner.isWarmupDone())
        {
            const double warmupRate = approximatelyEqual (rate, 96000.0) ? 48000.0 : 96000.0;
            juce::String ignored;
            if (endpoints.setEndpointDeviceFormat (endpointId, warmupRate, ignored))
            {
                (void) engine.forceEngineRate (static_cast<int> (warmupRate), ignored);
                if (! wait (400))
                    return;
                log (u8 ("预热：端点先切到 ") + wholeNumber (warmupRate) + u8 (" Hz 再切回"));
            }
            owner.markWarmupDone();
        }

        // 5. Align the rates; failures leave the resampling to the capture source.
        if (stopped())
            return;
        alignRates (endpointId, rate, true);

        // 6.
        if (stopped())
            return;
        const int bufferMs = owner.services.holder.getChannelBufferMs();
        {
            const std::lock_guard guard (owner.lock);
            owner.bufferMsInUse = bufferMs;
        }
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

        // 12. Owned by the posted message until it is handled; a message that finds no owner destroys it.
        auto box = std::make_shared<std::unique_ptr<LoopbackCaptureSource>> (std::move (source));
        juce::WeakReference<ChannelBootJob> weak (&owner);
        owner.services.post ([weak, box, endpointId]
                             {
                                 if (auto* o = weak.get())
                                     o->handleInstall (std::move (*box), endpointId);
                             });
    }

private:
    bool stopped() const { return threadShouldExit(); }
    void log (const juce::String& text) { owner.services.logChannel (text); }

    void fail (const juce::String& error)
    {
        juce::WeakReference<ChannelBootJob> weak (&owner);
        owner.services.post ([weak, error]
                             {
                                 if (auto* o = weak.get())
                                     o->handleFailure (error);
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
        if (owner.reader.open (sectionName.toStdString(), prefill, block, text))
            return true;
        error = juce::String::fromUTF8 (text.c_str());
        return false;
    }

    bool sectionReady (double rate) const
    {
        return approximatelyEqual (owner.reader.getSampleRate(), rate) && owner.reader.isWriterAlive();
    }

    // Up to 40 checks 50 ms apart; false only when a stop was requested. Nothing reads meanwhile,
    // so the reader's slot is kept live by hand.
    bool waitForSection (double rate)
    {
        for (int i = 0; i < 40 && ! sectionReady (rate); ++i)
        {
            owner.reader.renewSlot();
            if (! owner.services.clock.pause (*this, 50))
                return false;
        }
        return ! stopped();
    }

    juce::String whySectionIsNotReady (double rate) const
    {
        auto& reader = owner.reader;
        const double sectionRate = reader.getSampleRate();
        if (approximatelyEqual (sectionRate, rate))
            return u8 ("引擎心跳停了（") + format ("%.1f", reader.getWriterHeartbeatAge() / 1000.0) + u8 (" 秒未更新），重启引擎后重试");
        return u8 ("段速率没对齐（段=") + wholeNumber (sectionRate) + u8 (" 目标=") + wholeNumber (rate) + u8 ("），重启引擎后重试");
    }

    // Logs why, then restarts the engine and reopens its section. False only when a stop was requested.
    bool restartEngine (const juce::String& why, double rate, int prefill, int block)
    {
        auto& engine = owner.services.engine;
        auto& reader = owner.reader;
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

    ChannelBootJob& owner;
};

//==============================================================================
ChannelBootJob::ChannelBootJob (const ChannelControllerServices& s, BridgeFrameProvider& r, Outcome o)
    : services (s), reader (r), outcome (std::move (o))
{
}

ChannelBootJob::~ChannelBootJob() { stop (3000); }

void ChannelBootJob::start()
{
    if (inProgress.exchange (true))
        return;
    if (lastFailureMs != 0 && services.clock.getMillisecondCounter() - lastFailureMs < 3000)
    {
        inProgress = false;
        return;
    }
    stop (2000);
    worker = std::make_unique<Worker> (*this);
    worker->startThread();
}

void ChannelBootJob::stop (int timeoutMs)
{
    if (worker == nullptr)
        return;
    stopThreadBeforeDestroying (*worker, timeoutMs, [this] (const juce::String& text) { services.logChannel (text); });
    worker.reset();
}

bool ChannelBootJob::isRunning() const { return worker != nullptr && worker->isThreadRunning(); }

bool ChannelBootJob::waitUntilEnded (int timeoutMs) { return worker == nullptr || worker->waitForThreadToExit (timeoutMs); }

bool ChannelBootJob::isWarmupDone() const
{
    const std::lock_guard guard (lock);
    return warmupDone;
}

void ChannelBootJob::markWarmupDone()
{
    const std::lock_guard guard (lock);
    warmupDone = true;
}

int ChannelBootJob::getBufferMsInUse() const
{
    const std::lock_guard guard (lock);
    return bufferMsInUse;
}

void ChannelBootJob::handleInstall (std::unique_ptr<LoopbackCaptureSource> source, const juce::String& endpointId)
{
    inProgress = false;
    outcome.installed (std::move (source), endpointId);
}

void ChannelBootJob::handleFailure (const juce::String& error)
{
    // 0 means "never failed": a failure at counter 0 is stamped 1 ms later.
    lastFailureMs = std::max<juce::uint32> (1, services.clock.getMillisecondCounter());
    inProgress = false;
    outcome.failed (error);
}

} // namespace dravik::platform
