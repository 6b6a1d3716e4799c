#pragma once

// Ctrl+Z history over the 83 sound-shaping parameters: a baseline snapshot of their normalised
// values and up to 100 earlier snapshots. Changes only mark the store dirty (any thread, lock-free);
// the view's tick commits a step once they have paused, and undo writes the newest snapshot back.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

namespace dravik::gui
{

class ParameterUndoStore
{
public:
    using Snapshot = std::vector<float>;
    using Clock = std::function<uint32_t()>; // milliseconds, wrapping; called on any thread

    static constexpr size_t maxHistory = 100;
    static constexpr uint32_t quietMs = 400;

    // An empty clock is the framework's millisecond counter.
    explicit ParameterUndoStore (juce::AudioProcessorValueTreeState& tree, Clock clock = {});

    Snapshot captureValues() const;
    bool isTracked (const juce::String& parameterId) const;

    // Any thread, never blocks or allocates: the audio thread and host threads call it.
    void markChanged() noexcept;

    // Message thread.
    bool commit();
    bool undoStep();
    // The tick: commits at once while locked, else once the changes have paused for quietMs.
    bool tick (bool viewLocked);
    // Takes the current values as the baseline without storing a step (end of the view's build).
    void resetBaseline();

    bool isDirty() const noexcept { return dirty.load(); }
    size_t getHistorySize() const;
    const juce::StringArray& getTrackedIds() const noexcept { return trackedIds; }

private:
    void applyValues (const Snapshot& snapshot);
    uint32_t now() const;

    juce::AudioProcessorValueTreeState& tree;
    const Clock clock;
    const juce::StringArray trackedIds;
    const std::set<juce::String> trackedIdSet;

    // Written from any thread; the stamp is stored before the flag, so a reader that sees the
    // flag sees the stamp of that change or a later one.
    std::atomic<bool> dirty { false };
    std::atomic<bool> applying { false };
    std::atomic<uint32_t> lastChangeMs { 0 };

    // Message thread only; the lock keeps history and baseline whole for any reader.
    juce::CriticalSection lock;
    Snapshot baseline;
    std::vector<Snapshot> history;
};

} // namespace dravik::gui
