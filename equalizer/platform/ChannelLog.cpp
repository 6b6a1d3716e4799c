/*
 * Builds time-stamped entries and appends them to text logs, opening and closing the file for each
 * one. The named writers format the entry, pick a file in the log folder and pass both to one of
 * two append functions. Both of those hold the same process-wide mutex while they work, and one of
 * them also moves an oversized file aside first. logCapture and appendCaptureLog write to the same
 * file and differ only in that size check.
 */
#include "ChannelLog.h"

#include "platform/LogFolder.h"
#include "platform/ShellServices.h"

#include "os/append_file.h"

#include <filesystem>
#include <mutex>

namespace dravik::platform
{

namespace
{
    std::mutex& logMutex()
    {
        // Built on first use, and thread-safely, so logging needs no set-up call.
        static std::mutex m;
        return m;
    }

    // Folding to "\n" first prevents "\r\r\n": "a\r\nb\n" becomes "a\nb\n", then "a\r\nb\r\n".
    juce::String withCrLf (const juce::String& line)
    {
        // "\r\n" already present stays as it is; every other "\n" gets its "\r".
        return line.replace ("\r\n", "\n").replace ("\n", "\r\n");
    }

    // Opened refusing links, FIFOs and second names: see os::openForAppend.
    void writeLocked (const juce::File& file, const juce::String& line)
    {
        if (file == juce::File())
            return;
        auto* out = os::openForAppend (std::filesystem::u8path (file.getFullPathName().toStdString()));
        if (out == nullptr)
            return;
        const auto text = withCrLf (line + "\n").toStdString();
        std::fwrite (text.data(), 1, text.size(), out);
        std::fclose (out);
    }

    juce::File logFile (const char* name) { return dravik::getLogFolder().getChildFile (name); }
} // namespace

juce::String formatLogTimeStamp (const juce::Time& time) { return time.toString (true, true, true, false); }

juce::String formatLogEntry (const juce::Time& time, const juce::String& text)
{
    return formatLogTimeStamp (time) + "  " + text;
}

void appendLogLine (const juce::File& file, const juce::String& line)
{
    // Held over the size check, the move and the write together. writeLocked takes no lock itself,
    // because std::mutex must not be locked twice by one thread.
    const std::lock_guard lock (logMutex());
    if (file.getFullPathName().isNotEmpty() && file.existsAsFile() && file.getSize() > logSizeLimit)
    {
        // One older generation is kept: "x.log" replaces "x.1.log".
        const auto target = file.getSiblingFile (file.getFileNameWithoutExtension() + ".1.log");
        (void) target.deleteFile();
        (void) file.moveFileTo (target);
    }
    writeLocked (file, line);
}

void appendLogLineUnlimited (const juce::File& file, const juce::String& line)
{
    const std::lock_guard lock (logMutex());
    writeLocked (file, line);
}

void logChannel (const juce::String& text)
{
    appendLogLine (logFile ("Mornell-channel.log"), formatLogEntry (juce::Time::getCurrentTime(), text));
}

void logCapture (const juce::String& text)
{
    appendLogLine (logFile ("Mornell-capture.log"), formatLogEntry (juce::Time::getCurrentTime(), text));
}

void appendCaptureLog (const juce::String& text)
{
    appendLogLineUnlimited (logFile ("Mornell-capture.log"), formatLogEntry (juce::Time::getCurrentTime(), text));
}

int clampChannelBufferMs (int ms) { return std::clamp (ms, 20, 200); }

int getChannelBufferMs (juce::PropertySet* settings)
{
    if (settings == nullptr)
        return 50;
    return clampChannelBufferMs (dravik::readChannelBufferMsSetting (settings));
}

} // namespace dravik::platform
