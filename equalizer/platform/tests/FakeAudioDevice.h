#pragma once

// A scripted audio device type for the framework's device manager: device names that come, go
// and come back renamed, the rates the hardware offers, an xrun counter, and an output clock
// with a ppm skew. Nothing plays by itself: the test moves the device's clock, the device renders
// as many blocks as that clock asks for and keeps what it was given to play.

#include <juce_audio_devices/juce_audio_devices.h>

#include <map>
#include <vector>

namespace dravik::test
{

struct FakeDeviceScript
{
    juce::Array<double> rates { 44100.0, 48000.0, 96000.0 };
    juce::Array<int> bufferSizes { 256, 512, 1024 };
    int defaultBufferSize = 512;
    double ppm = 0.0;    // the device clock against the test's clock
    int xruns = 0;       // -1: the device cannot count
    bool failToOpen = false;
};

class FakeAudioDeviceType;

class FakeAudioDevice : public juce::AudioIODevice
{
public:
    FakeAudioDevice (FakeAudioDeviceType& type, const juce::String& deviceName);
    ~FakeAudioDevice() override;

    juce::StringArray getOutputChannelNames() override { return { "Left", "Right" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;
    juce::String open (const juce::BigInteger& inputs, const juce::BigInteger& outputs, double rate, int bufferSize) override;
    void close() override;
    bool isOpen() override { return opened; }
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return lastError; }
    int getCurrentBufferSizeSamples() override { return blockSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 24; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
    int getXRunCount() const noexcept override;

    // Lets `seconds` of the test's clock pass on the device's own (skewed) clock: renders every
    // block that starts to play in that time; returns how many.
    int advance (double seconds);
    int renderBlocks (int count);

    // What the callback gave the device to play, channel by channel (unless keepPlayed is off).
    std::vector<std::vector<float>> played;
    bool keepPlayed = true;
    std::uint64_t framesPlayed = 0;

private:
    FakeAudioDeviceType& type;
    bool opened = false;
    double sampleRate = 0.0;
    int blockSize = 0;
    juce::BigInteger activeOutputs;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::String lastError;
    double elapsedFrames = 0.0;
    std::uint64_t framesAsked = 0;
    juce::AudioBuffer<float> scratch;
};

class FakeAudioDeviceType : public juce::AudioIODeviceType
{
public:
    FakeAudioDeviceType();

    // The devices the type reports, in order; listeners (the device manager) hear of the change.
    void setDevices (const juce::StringArray& names);
    FakeDeviceScript& script (const juce::String& name) { return scripts[name]; }

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override { return forInput ? -1 : 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override;

    FakeAudioDevice* getOpenDevice() const { return openDevice; }
    int getCreateCount() const { return createCount; } // devices asked for, made or not

private:
    friend class FakeAudioDevice;
    juce::StringArray names;
    std::map<juce::String, FakeDeviceScript> scripts;
    FakeAudioDevice* openDevice = nullptr;
    int createCount = 0;
};

// A device manager that knows only the fake type (no sound-card scan).
class FakeDeviceManager : public juce::AudioDeviceManager
{
public:
    FakeDeviceManager();
    FakeAudioDeviceType& getFakeType() { return *fakeType; }
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;

    // Opens `name` with two outputs and no inputs; the device manager's error text.
    juce::String openOutput (const juce::String& name, double rate = 0.0, int block = 0);

private:
    FakeAudioDeviceType* fakeType = nullptr;
};

} // namespace dravik::test
