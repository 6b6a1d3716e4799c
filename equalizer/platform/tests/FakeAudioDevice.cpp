/*
 * Plays audio on demand: the test's call to advance or renderBlocks runs the callback on the
 * test's own thread, so nothing here takes a lock. A device holds no settings of its own but looks
 * up its script by name in the type, so a script changed by the test takes effect on the next
 * query. open settles rate and block size, start attaches the callback, and rendering needs both.
 * The type points back at the device opened last, so it must outlive its devices.
 */
#include "FakeAudioDevice.h"

#include <cmath>

namespace dravik::test
{

FakeAudioDevice::FakeAudioDevice (FakeAudioDeviceType& t, const juce::String& deviceName) : juce::AudioIODevice (deviceName, "Fake"), type (t) {}

FakeAudioDevice::~FakeAudioDevice()
{
    // Also clears the type's pointer to this device, which would otherwise dangle.
    close();
}

juce::Array<double> FakeAudioDevice::getAvailableSampleRates() { return type.script (getName()).rates; }
juce::Array<int> FakeAudioDevice::getAvailableBufferSizes() { return type.script (getName()).bufferSizes; }
int FakeAudioDevice::getDefaultBufferSize() { return type.script (getName()).defaultBufferSize; }

juce::String FakeAudioDevice::open (const juce::BigInteger&, const juce::BigInteger& outputs, double rate, int bufferSize)
{
    // A reopen stops the running callback before rate and block size change under it; a failed one
    // leaves the device closed.
    close();
    const auto& script = type.script (getName());
    if (script.failToOpen || ! type.names.contains (getName()))
        return lastError = "device is gone";
    // A rate the script does not list falls back to its first: with the default script 0 gives
    // 44100, while 96000 stays.
    sampleRate = script.rates.contains (rate) ? rate : script.rates.getFirst();
    blockSize = bufferSize > 0 ? bufferSize : script.defaultBufferSize;
    activeOutputs = outputs;
    // Clears bits 2 to 63: of a request for channels 0 to 7 only left and right stay active.
    activeOutputs.setRange (2, 62, false);
    opened = true;
    elapsedFrames = 0.0;
    framesAsked = 0;
    type.openDevice = this;
    lastError = {};
    return {};
}

void FakeAudioDevice::close()
{
    stop();
    opened = false;
    // Another device may have been opened since; its entry must survive.
    if (type.openDevice == this)
        type.openDevice = nullptr;
}

void FakeAudioDevice::start (juce::AudioIODeviceCallback* cb)
{
    if (! opened || cb == nullptr)
        return;
    cb->audioDeviceAboutToStart (this);
    callback = cb;
}

void FakeAudioDevice::stop()
{
    // The pointer is emptied before the call, so a second stop, such as the one in close, does not
    // notify again.
    if (auto* cb = std::exchange (callback, nullptr))
        cb->audioDeviceStopped();
}

int FakeAudioDevice::getXRunCount() const noexcept
{
    // Uses find because script() would insert an entry for an unknown name.
    const auto it = type.scripts.find (getName());
    return it != type.scripts.end() ? it->second.xruns : 0;
}

int FakeAudioDevice::advance (double seconds)
{
    if (! opened)
        return 0;
    // A block is asked for when it starts to play, like a device's period: output frame j
    // sounds at device time j.
    elapsedFrames += seconds * sampleRate * (1.0 + type.script (getName()).ppm * 1e-6);
    int blocks = 0;
    // At 48000 Hz with blocks of 512, two steps of 10 ms reach 480 and 960 frames: block 0 falls
    // due in the first, block 512 in the second. Blocks due while no callback is attached are
    // counted as asked for and not made up later.
    while (static_cast<double> (framesAsked) <= elapsedFrames)
    {
        framesAsked += static_cast<std::uint64_t> (blockSize);
        ++blocks;
    }
    return renderBlocks (blocks);
}

int FakeAudioDevice::renderBlocks (int count)
{
    if (! opened || callback == nullptr)
        return 0;
    scratch.setSize (2, blockSize, false, false, true);
    played.resize (2);
    for (int b = 0; b < count; ++b)
    {
        // Channels the callback leaves untouched play silence, not the previous block.
        scratch.clear();
        callback->audioDeviceIOCallbackWithContext (nullptr, 0, scratch.getArrayOfWritePointers(), 2, blockSize, {});
        for (int c = 0; c < 2 && keepPlayed; ++c)
            played[(size_t) c].insert (played[(size_t) c].end(), scratch.getReadPointer (c), scratch.getReadPointer (c) + blockSize);
        framesPlayed += (std::uint64_t) blockSize;
    }
    return count;
}

FakeAudioDeviceType::FakeAudioDeviceType() : juce::AudioIODeviceType ("Fake") {}

void FakeAudioDeviceType::setDevices (const juce::StringArray& newNames)
{
    names = newNames;
    callDeviceChangeListeners();
}

juce::StringArray FakeAudioDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames ? juce::StringArray() : names;
}

int FakeAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    return device != nullptr && ! asInput ? names.indexOf (device->getName()) : -1;
}

juce::AudioIODevice* FakeAudioDeviceType::createDevice (const juce::String& outputName, const juce::String&)
{
    ++createCount;
    if (! names.contains (outputName))
        return nullptr;
    return new FakeAudioDevice (*this, outputName);
}

FakeDeviceManager::FakeDeviceManager()
{
    (void) getAvailableDeviceTypes(); // makes the types
    // Finds the type by name, so the types must exist by now.
    setCurrentAudioDeviceType ("Fake", false);
}

void FakeDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    // The array owns the type; fakeType only borrows it.
    fakeType = new FakeAudioDeviceType();
    types.add (fakeType);
}

juce::String FakeDeviceManager::openOutput (const juce::String& name, double rate, int block)
{
    auto setup = getAudioDeviceSetup();
    setup.outputDeviceName = name;
    setup.inputDeviceName = {};
    setup.useDefaultOutputChannels = true;
    setup.useDefaultInputChannels = false;
    setup.inputChannels.clear();
    setup.sampleRate = rate;
    setup.bufferSize = block;
    return setAudioDeviceSetup (setup, true);
}

} // namespace dravik::test
