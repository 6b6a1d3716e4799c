#pragma once

// The default playback device to give back, written down before the program makes the
// calibration channel the default and kept until it was given back. A run that ended without its
// quit (a crash, a kill, a power cut) leaves the channel the default; the next run finds the
// channel as "the default of this moment" and would otherwise have nothing to give back.
//
// One small JSON object in one file, replaced as a whole (temporary file, then rename), so a kill
// during the write leaves the old record or the new one, never half of one.
//
// Threads: message thread only.

#include <juce_core/juce_core.h>

namespace dravik::platform
{

class DefaultDeviceRecord
{
public:
    struct Entry
    {
        juce::String id;   // the endpoint id; empty: nothing written down
        juce::String name; // its friendly name, for the log
    };

    // The file "previous-default-device.json" beside the desktop program's settings.
    static juce::File getStandardFile (const juce::File& settingsFolder);

    // An empty file name keeps nothing: every read is empty and every write succeeds.
    explicit DefaultDeviceRecord (juce::File fileToUse) : file (std::move (fileToUse)) {}

    bool isKept() const { return file != juce::File(); }
    const juce::File& getFile() const { return file; }

    Entry read() const;                                  // empty when missing or unreadable
    juce::Result write (const Entry& entry);             // the error names the file
    void clear();                                        // nothing to give back any more

    // The file's text, and reading it back: a text that is not such an object, or whose id is not
    // a non-blank text of at most 1024 printable characters, reads as empty (a name that is not
    // such a text reads as empty).
    static juce::String format (const Entry& entry);
    static Entry parse (const juce::String& text);

private:
    juce::File file;
};

} // namespace dravik::platform
