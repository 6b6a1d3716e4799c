#pragma once

// Tests reach the view's controls by their component IDs, wherever a section has put them.

#include <juce_gui_basics/juce_gui_basics.h>

#include <stdexcept>

namespace dravik::test
{

// The first component under `root`, depth first, whose ID is `id`; null when there is none.
inline juce::Component* findComponentById (juce::Component& root, const juce::String& id)
{
    for (auto* c : root.getChildren())
    {
        if (c->getComponentID() == id)
            return c;
        if (auto* found = findComponentById (*c, id))
            return found;
    }
    return nullptr;
}

// The component `id` as a T; throws (failing the test that asked) when it is missing or another kind.
template <typename T = juce::Component>
T& getComponentById (juce::Component& root, const juce::String& id)
{
    if (auto* found = dynamic_cast<T*> (findComponentById (root, id)))
        return *found;

    throw std::runtime_error (("no component \"" + id + "\" of the asked kind").toStdString());
}

// Where `c` sits in `root`'s coordinates.
inline juce::Rectangle<int> boundsIn (juce::Component& root, juce::Component& c)
{
    return root.getLocalArea (&c, c.getLocalBounds());
}

} // namespace dravik::test
