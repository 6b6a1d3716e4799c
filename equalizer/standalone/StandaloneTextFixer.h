#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <span>

namespace dravik::gui
{

// A framework text that the standalone wrapper shows without passing it through its translation
// function, and what to show instead.
struct TextReplacement
{
    juce::String frameworkText;
    juce::String replacement;
};

std::span<const TextReplacement> getTextReplacements();

// Replaces the framework texts in a component and everything below it: button texts and label
// texts that equal a framework text exactly (labels change without notifying their listeners).
void replaceTextsRecursively (juce::Component&);

// Starts the fixer that renames those texts in every top-level window four times a second for
// its first 12 ticks (about 3 s), then stops and deletes itself. Call on the message thread;
// nobody keeps the fixer.
void startStandaloneTextFixer();

} // namespace dravik::gui
