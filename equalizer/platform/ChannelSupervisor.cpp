/*
 * Keeps a capture chain attached to the processor for as long as the program runs. Each tick looks
 * after the reader, lets the watcher and the keeper do their work, then checks the chain; a chain
 * that no longer fits is torn down and a boot job is started in the same tick. The job's outcome
 * comes back through installCaptureChain or reportBootFailure, which set the status that
 * getProblemText and the format label use. On the way out, shutDown stops the ticks and
 * removeCaptureChain detaches what is left.
 */
#include "ChannelSupervisor.h"

#include <cmath>

namespace dravik::platform
{

using channel::format;
using channel::generalNumber;
using channel::u8;
using channel::wholeNumber;

class ChannelSupervisor::Ticker : public juce::Timer
{
public:
    explicit Ticker (ChannelSupervisor& o) : owner (o) {}
    // Stopped before the object goes, so no callback can reach a half-destroyed ticker.
    ~Ticker() override { stopTimer(); }
    void timerCallback() override { owner.tick(); }

private:
    ChannelSupervisor& owner;
};

ChannelSupervisor::ChannelSupervisor (const ChannelControllerServices& s, Parts p) : services (s), parts (p) {}

// Defaulted here, where Ticker is a complete type, because its unique_ptr has to delete it.
ChannelSupervisor::~ChannelSupervisor() = default;

void ChannelSupervisor::start (int intervalMs)
{
    // A second start keeps the ticker and only restarts it with the new interval.
    if (ticker == nullptr)
        ticker = std::make_unique<Ticker> (*this);
    ticker->startTimer (intervalMs);
}

void ChannelSupervisor::shutDown()
{
    // The flag outlasts the timer: a direct call to superviseChannel or a late installCaptureChain
    // still sees it. An installed chain stays until removeCaptureChain.
    shuttingDown = true;
    ticker.reset();
}

void ChannelSupervisor::tick()
{
    // The reader comes first because supervision may close it. Statistics and label come last, so
    // they show the chain as this tick left it.
    tendBridgeReader();
    superviseChannel();
    logCaptureStatistics();
    updateOutputFormatLabel();
}

// The reader is the message thread's only while a chain exists (a boot job's otherwise). Nothing
// reads while the output is closed, so the ticks keep its slot live; a damaged position the audio
// thread met is logged here.
void ChannelSupervisor::tendBridgeReader()
{
    if (captureSource == nullptr || parts.bootJob.isInProgress())
        return;
    parts.reader.renewSlot();
    if (parts.reader.takePositionDamage())
        services.logChannel (u8 ("桥接段的读写位置不是整帧（段已损坏）：错位的音频已丢掉，已重新对齐到整帧"));
}

void ChannelSupervisor::superviseChannel()
{
    if (shuttingDown)
        return;
    // Waits until the processor is prepared; the negated test also turns away a NaN rate.
    if (! (services.processor.getCurrentSampleRate() > 0.0) || services.processor.getBlockSize() <= 0)
        return;

    // The watcher runs before the chain check, which asks it whether the output has come back.
    parts.watcher.reopenOutputAfterServiceRestart();
    parts.watcher.watchOutputDevice();
    parts.watcher.checkHardwareRate();
    parts.keeper.reapplyChannelAsDefault();

    // The order of the conditions matters: while a job is in progress the reader belongs to it, so
    // checkCaptureChain must not run.
    if (! parts.bootJob.isInProgress() && captureSource != nullptr && checkCaptureChain())
        tearDownCaptureChain();

    // After a teardown the source is null, so the replacement boot starts at once. start() is also
    // reached while a job is in progress.
    if (captureSource == nullptr || parts.bootJob.isInProgress())
        return parts.bootJob.start();

    checkProcessingStall();
}

// True when the chain must be rebuilt; logs why.
bool ChannelSupervisor::checkCaptureChain()
{
    auto& source = *captureSource;
    auto& reader = parts.reader;
    const double proc = services.processor.getCurrentSampleRate();
    const int block = services.processor.getBlockSize();

    // Checked first, since a dead writer explains the silence better than any mismatch below. Only
    // this cause sets restarting, which lets getProblemText show the text once the chain is gone.
    if (! reader.isWriterAlive())
    {
        statusText = u8 ("引擎已退出，正在重启");
        restarting = true;
        services.logChannel (u8 ("引擎心跳丢失（") + format ("%.1f", reader.getWriterHeartbeatAge() / 1000.0) + u8 (" 秒未更新），重开取声链"));
        return true;
    }
    const double sectionRate = reader.getSampleRate();
    if (source.needsRestart (proc, services.engine.getBridgeSectionName(), sectionRate))
    {
        services.logChannel (u8 ("取声链需要重开：处理链=") + generalNumber (proc) + u8 (" 取声源=") + generalNumber (source.getSourceRate())
                      + u8 (" 目标=") + generalNumber (source.getTargetRate()) + u8 (" 段=") + generalNumber (sectionRate));
        return true;
    }
    // A device that now asks for larger blocks than the source was started for would get every
    // block refused: silence, or the device's own input passed through.
    if (block > source.getMaxBlock())
    {
        // A source started for 512 frames is rebuilt when the device asks for 1024; a smaller
        // block needs no rebuild.
        services.logChannel (u8 ("输出块长变大（") + juce::String (block) + u8 (" > 取声源 ") + juce::String (source.getMaxBlock())
                      + u8 ("），重开取声链"));
        return true;
    }
    if (parts.watcher.hasOutputComeBack())
    {
        services.logChannel (u8 ("输出设备恢复，重开取声链清掉积压的旧音频"));
        return true;
    }
    // Compared with the value the boot job used, so a changed setting takes effect by rebuilding
    // the chain.
    if (const int wanted = services.holder.getChannelBufferMs(); wanted != parts.bootJob.getBufferMsInUse())
    {
        services.logChannel (u8 ("取声缓冲改成 ") + juce::String (wanted) + u8 (" ms，重开取声链"));
        return true;
    }
    return false;
}

void ChannelSupervisor::tearDownCaptureChain()
{
    // Cleared so that a come-back already dealt with is not held against the next chain.
    parts.watcher.forgetOutputComeBack();
    // The processor must let go first: once this returns, the audio thread no longer touches the
    // source and it can be stopped and destroyed. The reader is closed last, when the chain is
    // gone.
    services.processor.setCaptureSource (nullptr);
    captureSource->stop();
    captureSource.reset();
    parts.reader.close();
}

// Logs a stall when frames are waiting but the block count stands still between two calls. At most
// three lines are written per stall; the first progress resets the limit.
void ChannelSupervisor::checkProcessingStall()
{
    const auto count = services.processor.getProcessedBlockCount();
    if (count != lastProcessedBlockCount)
    {
        lastProcessedBlockCount = count;
        stallLogCount = 0;
        return;
    }
    if (parts.reader.getAvailableFrames() > 0 && stallLogCount < 3)
    {
        ++stallLogCount;
        services.logChannel (u8 ("取声源已接上但处理块没有前进（设备=") + services.holder.getOpenDeviceName() + u8 ("，xrun=")
                      + juce::String (services.holder.getDeviceXRunCount()) + u8 ("，块长=")
                      + juce::String (services.processor.getBlockSize()) + u8 ("）"));
    }
}

void ChannelSupervisor::logCaptureStatistics() { parts.statistics.logCaptureStatistics (captureSource.get(), parts.reader); }

juce::String ChannelSupervisor::describeCaptureHealth() const { return parts.statistics.describeCaptureHealth (captureSource.get(), parts.reader); }

void ChannelSupervisor::updateOutputFormatLabel()
{
    // The reader belongs to a running boot job until a chain is installed: it opens and closes
    // the section meanwhile, so its header is read here only while a chain exists.
    const bool readerIsOurs = captureSource != nullptr && parts.reader.isOpen();
    // The status text is passed only after a failed boot; otherwise the label gets an empty
    // string.
    parts.watcher.updateOutputFormatLabel (readerIsOurs ? parts.reader.getSampleRate() : services.processor.getCurrentSampleRate(),
                                           bootFailed ? statusText : juce::String());
}

void ChannelSupervisor::installCaptureChain (std::unique_ptr<LoopbackCaptureSource> source, const juce::String& endpointId)
{
    // A chain that arrives during shutdown is stopped here and destroyed on return, without
    // reaching the processor.
    if (shuttingDown)
    {
        source->stop();
        return;
    }
    // Unlike tearDownCaptureChain, this leaves the reader open, because its sample rate is read
    // below for the new chain.
    if (captureSource != nullptr)
    {
        services.processor.setCaptureSource (nullptr);
        captureSource->stop();
        captureSource.reset();
    }
    // Ownership moves here before the processor gets the raw pointer.
    captureSource = std::move (source);
    services.processor.setCaptureSource (captureSource.get());
    bootFailed = false;
    restarting = false;

    const double sectionRate = parts.reader.getSampleRate();
    statusText = u8 ("运行中 · ") + wholeNumber (sectionRate) + " Hz";
    services.logChannel (u8 ("取声链已接上：段=") + services.engine.getBridgeSectionName() + u8 (" 端点=") + endpointId + u8 (" 段速率=")
                  + wholeNumber (sectionRate) + u8 (" 取声源=") + wholeNumber (captureSource->getSourceRate()) + u8 (" 重采样目标=")
                  + wholeNumber (captureSource->getTargetRate()) + u8 (" 处理链=") + wholeNumber (services.processor.getCurrentSampleRate())
                  + u8 (" 输出设备=") + services.holder.getOpenDeviceName() + u8 (" 目标延迟=") + juce::String (parts.bootJob.getBufferMsInUse())
                  + " ms");
    parts.keeper.channelInstalled (endpointId);
}

void ChannelSupervisor::reportBootFailure (const juce::String& error)
{
    statusText = u8 ("启动失败：") + error;
    // Stays set until a chain is installed, so the failure remains visible during retries.
    bootFailed = true;
    restarting = false;
    services.logChannel (statusText);
    // Shows the failure at once instead of at the next tick.
    updateOutputFormatLabel();
}

juce::String ChannelSupervisor::getProblemText() const
{
    if (bootFailed || (restarting && captureSource == nullptr))
        return statusText;
    // The chain gives up on the engine after 6 s without a heartbeat; until then the sound is
    // gone already, and the user is told why.
    if (captureSource != nullptr && ! parts.bootJob.isInProgress() && parts.reader.isOpen())
        if (const double age = parts.reader.getWriterHeartbeatAge(); age >= stalledHeartbeatMs)
            return u8 ("虚拟声卡引擎没有响应（") + format ("%.0f", std::floor (age / 1000.0)) + u8 (" 秒），等它恢复或重启");
    return {};
}

// Works without a chain too, so it can be called again. It does not close the reader.
void ChannelSupervisor::removeCaptureChain()
{
    services.processor.setCaptureSource (nullptr);
    if (captureSource != nullptr)
        captureSource->stop();
    captureSource.reset();
}

} // namespace dravik::platform
