/*
 * Records undo steps by comparing whole snapshots of the tracked parameters, not by logging single
 * edits. Parameter changes call markChanged, which leaves a time stamp and a flag; tick later
 * turns them into a commit, which moves the old baseline into the history and takes the current
 * values as the new one. undoStep writes the newest history entry back and makes it the baseline,
 * with the applying flag keeping those writes from being marked as fresh edits.
 */
#include "gui/ParameterUndoStore.h"

#include "params/Parameters.h"

namespace dravik::gui
{

// markChanged runs on the audio thread: these must never fall back to a lock.
static_assert (std::atomic<bool>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

namespace
{
std::set<juce::String> toSet (const juce::StringArray& ids) { return { ids.begin(), ids.end() }; }
} // namespace

// captureValues already runs in this initialiser list, so tree and trackedIds must stay declared
// before baseline.
ParameterUndoStore::ParameterUndoStore (juce::AudioProcessorValueTreeState& treeToUse, Clock clockToUse)
    : tree (treeToUse),
      clock (std::move (clockToUse)),
      trackedIds (params::getWatchedParameterIds()),
      trackedIdSet (toSet (trackedIds)),
      baseline (captureValues())
{
}

uint32_t ParameterUndoStore::now() const { return clock ? clock() : juce::Time::getMillisecondCounter(); }

ParameterUndoStore::Snapshot ParameterUndoStore::captureValues() const
{
    Snapshot values;
    values.reserve ((size_t) trackedIds.size());

    for (const auto& id : trackedIds)
    {
        auto* parameter = tree.getParameter (id);
        // An id without a parameter still takes a slot, because applyValues matches values to ids
        // by position.
        values.push_back (parameter != nullptr ? parameter->getValue() : 0.0f);
    }

    return values;
}

bool ParameterUndoStore::isTracked (const juce::String& parameterId) const { return trackedIdSet.count (parameterId) != 0; }

void ParameterUndoStore::markChanged() noexcept
{
    if (applying.load())
        return;

    lastChangeMs.store (now());
    dirty.store (true);
}

// Returns true only if a step was stored. With baseline A and current values B, A goes into the
// history and B becomes the baseline; a value moved and then put back stores nothing.
bool ParameterUndoStore::commit()
{
    const juce::ScopedLock scoped (lock);

    // Cleared before the values are read: a change made meanwhile marks the store again and is
    // taken by the next commit instead of being lost.
    if (! dirty.exchange (false))
        return false;

    auto current = captureValues();

    if (current == baseline)
        return false;

    history.push_back (std::move (baseline));

    // The 101st step pushes out the oldest.
    if (history.size() > maxHistory)
        history.erase (history.begin());

    baseline = std::move (current);
    return true;
}

bool ParameterUndoStore::undoStep()
{
    // An edit still waiting for its quiet time becomes a step first, so undo takes back that edit
    // and not the one before it.
    commit();
    Snapshot snapshot;

    {
        const juce::ScopedLock scoped (lock);

        if (history.empty())
            return false;

        snapshot = std::move (history.back());
        history.pop_back();
    }

    applyValues (snapshot);

    const juce::ScopedLock scoped (lock);
    baseline = std::move (snapshot);
    // The parameters now match the baseline, so no change is left to commit.
    dirty.store (false);
    return true;
}

void ParameterUndoStore::applyValues (const Snapshot& snapshot)
{
    // No lock while writing: the writes notify listeners, which call markChanged.
    applying.store (true);

    for (int i = 0; i < trackedIds.size() && (size_t) i < snapshot.size(); ++i)
        if (auto* parameter = tree.getParameter (trackedIds[i]))
            parameter->setValueNotifyingHost (snapshot[(size_t) i]);

    applying.store (false);
}

bool ParameterUndoStore::tick (bool viewLocked)
{
    if (viewLocked)
        return commit();

    // Unsigned subtraction stays right when the millisecond counter wraps: a stamp 200 ms before
    // the wrap and a reading of 250 after it give 450, which passes the 400 ms limit.
    if (dirty.load() && now() - lastChangeMs.load() >= quietMs)
        return commit();

    return false;
}

void ParameterUndoStore::resetBaseline()
{
    const juce::ScopedLock scoped (lock);
    // Cleared before the capture, as in commit, so a change arriving during it is marked again.
    // Steps already in the history stay.
    dirty.store (false);
    baseline = captureValues();
}

size_t ParameterUndoStore::getHistorySize() const
{
    const juce::ScopedLock scoped (lock);
    return history.size();
}

} // namespace dravik::gui
