#pragma once

// The channel log ("Mornell-channel.log") and the capture log ("Mornell-capture.log") in the
// shell's log folder. One entry per event: a local time stamp, two blanks, the text, "\r\n"
// line ends. Every writer of this process is serialised, so a rotation never loses or
// interleaves an entry. None of them is ever called on the audio thread.

#include <juce_core/juce_core.h>

namespace dravik::platform
{

inline constexpr juce::int64 logSizeLimit = 4 * 1024 * 1024;

// "14 Dec 2026 7:05:09pm": the framework's twelve-hour local date and time with seconds.
juce::String formatLogTimeStamp (const juce::Time& time);

// The time stamp + two blanks + text.
juce::String formatLogEntry (const juce::Time& time, const juce::String& text);

// Appends line (each "\n" written as "\r\n") to file; a file above 4 MiB is first moved to
// its ".1.log" name. Entries that cannot be written are lost without a message.
void appendLogLine (const juce::File& file, const juce::String& line);
// The same without the size check.
void appendLogLineUnlimited (const juce::File& file, const juce::String& line);

void logChannel (const juce::String& text);
void logCapture (const juce::String& text);
void appendCaptureLog (const juce::String& text);

// "channelBufferMs" kept to 20 .. 200; 50 without settings (no shell, or a shell without them).
int getChannelBufferMs (juce::PropertySet* settings);
int clampChannelBufferMs (int ms);

} // namespace dravik::platform
