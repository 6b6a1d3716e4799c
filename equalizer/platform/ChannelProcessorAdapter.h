/*
 * Passes each ChannelProcessor call straight on to a DravikAudioProcessor, so channel code can
 * depend on the interface alone.
 */
#pragma once

// The channel's view of the equalizer's processor.

#include "ChannelServices.h"
#include "processor/PluginProcessor.h"

namespace dravik::platform
{

class ChannelProcessorAdapter : public ChannelProcessor
{
public:
    explicit ChannelProcessorAdapter (DravikAudioProcessor& p) : processor (p) {}
    double getCurrentSampleRate() override { return processor.getCurrentSampleRate(); }
    int getBlockSize() override { return processor.getBlockSize(); }
    std::uint64_t getProcessedBlockCount() override { return processor.getProcessedBlockCount(); }
    float getOutputLevelDb() override { return processor.getOutputLevelDb(); }
    void setCaptureSource (AudioCaptureSource* source) override { processor.setCaptureSource (source); }

private:
    // Not owned: the processor must outlive this adapter. The adapter keeps no capture source
    // either, so a source's lifetime stays with the caller.
    DravikAudioProcessor& processor;
};

} // namespace dravik::platform
