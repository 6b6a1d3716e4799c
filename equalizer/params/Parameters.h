#pragma once

#include "params/EqTypes.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>

namespace dravik::params
{

// The host-visible parameter set. IDs, order, ranges and defaults are what hosts and saved
// states store, so they never change.
inline constexpr int numParameters = 107;
inline constexpr int fieldsPerBand = 5;
inline constexpr int parametersPerSide = numBands * fieldsPerBand;

enum BandField : int
{
    typeField = 0,
    freqField = 1,
    gainField = 2,
    qField = 3,
    bypassField = 4
};

enum GlobalParameterIndex : int
{
    channelVolumeLeftIndex = 100,
    channelVolumeRightIndex = 101,
    channelModeIndex = 102,
    volumeIndex = 103,
    bypassIndex = 104,
    limiterIndex = 105,
    firModeIndex = 106
};

namespace ids
{
inline constexpr const char* channelMode = "channelMode";
inline constexpr const char* volume = "volume";
inline constexpr const char* bypass = "bypass";
inline constexpr const char* limiter = "limiter";
inline constexpr const char* firMode = "firMode";
} // namespace ids

inline constexpr float minChannelVolumeDb = -12.0f;
inline constexpr float maxChannelVolumeDb = 12.0f;
inline constexpr float minVolumeDb = -24.0f;
inline constexpr float maxVolumeDb = 24.0f;

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

juce::StringArray getFilterTypeChoices();
juce::StringArray getChannelModeChoices();

// Band index counts from 0; any side other than 2 is side 1.
juce::String makeBandParameterId (int bandIndex, const juce::String& field, int side);
juce::String makeBandTypeParameterId (int bandIndex, int side);
juce::String makeBandFreqParameterId (int bandIndex, int side);
juce::String makeBandGainParameterId (int bandIndex, int side);
juce::String makeBandQParameterId (int bandIndex, int side);
juce::String makeBandBypassParameterId (int bandIndex, int side);
juce::String makeChannelVolumeParameterId (int side);

// The IDs the editor's undo history records.
juce::StringArray getWatchedParameterIds();

// Band IDs of the earlier single-side parameter set ("band3_gain"), migrated on state load.
bool isLegacyBandParameterId (const juce::String& parameterId);

juce::String frequencyToText (float value, int maximumLength);
juce::String decibelsToText (float value, int maximumLength);
juce::String qToText (float value, int maximumLength);

// Lock-free views of the tree's current plain values, indexed in parameter order. Each read is
// one atomic load; several reads together are no consistent snapshot.
struct ParameterPointers
{
    static constexpr int bandParameterIndex (int side, int bandIndex, BandField field) noexcept
    {
        return (side == 2 ? parametersPerSide : 0) + bandIndex * fieldsPerBand + field;
    }

    BandArray getBandSettings (int side) const noexcept;
    ChannelMode getChannelMode() const noexcept;
    int getEditedChannel() const noexcept;
    float getVolumeDb() const noexcept;
    float getChannelVolumeDb (int side) const noexcept;
    bool isBypassed() const noexcept;
    bool isLimiterOn() const noexcept;
    bool isFirModeOn() const noexcept;

    std::array<std::atomic<float>*, numParameters> values {};

private:
    // A missing parameter, or one whose stored value is not finite (a hand-edited state can
    // carry "nan"), reads as the fallback.
    float read (int index, float fallback) const noexcept;
};

void bindParameterPointers (ParameterPointers& pointers, const juce::AudioProcessorValueTreeState& tree);

} // namespace dravik::params
