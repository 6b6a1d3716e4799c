#pragma once

// The user-visible texts in our sources (the Chinese captions among them) and the texts of the
// framework-free code are UTF-8; a framework string made from a plain char* would read them as ASCII.

#include <juce_core/juce_core.h>

#include <string>

namespace dravik
{
inline juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }
inline juce::String fromUtf8 (const std::string& text) { return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())); }
} // namespace dravik
