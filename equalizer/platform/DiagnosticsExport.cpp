#include "DiagnosticsExport.h"

#include "ChannelLog.h"
#include "CpuBrand.h"

#include "presets/AtomicTextFile.h"
#include "platform/LogFolder.h"

#include <deque>

namespace dravik::platform
{

namespace
{
constexpr int deflateLevel = 9;
constexpr int archiveBufferSize = 32 * 1024;

juce::String text (const char* utf8) { return juce::String::fromUTF8 (utf8); }

// A folder from an environment value; a relative path names no folder.
juce::File folderFrom (const juce::String& value)
{
    return juce::File::isAbsolutePath (value) ? juce::File (value) : juce::File();
}

bool isPlainFile (const juce::File& file)
{
    return file != juce::File() && file.existsAsFile() && ! file.isSymbolicLink();
}

// The framework's archive builder stores the seconds without halving them, as the format's two-second
// field wants, so later seconds spill into the minutes: handing it half the seconds gives the right field.
juce::Time zipEntryTime (const juce::Time& modified)
{
    return juce::Time (modified.getYear(), modified.getMonth(), modified.getDayOfMonth(), modified.getHours(),
                       modified.getMinutes(), modified.getSeconds() / 2, 0, true);
}

// One source as the archive reads it: the bytes present when it was opened (a log that grows
// meanwhile is not chased), a read error remembered so the failure can name the file.
struct SourceRecord
{
    juce::File file;
    bool failed = false;
};

class SourceStream final : public juce::InputStream
{
public:
    SourceStream (SourceRecord& recordToUse) : record (recordToUse), in (record.file), length (in.openedOk() ? record.file.getSize() : 0) {}

    bool openedOk() const { return in.openedOk(); }

    juce::int64 getTotalLength() override { return length; }
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64) override { return false; }
    bool isExhausted() override { return record.failed || position >= length; }

    int read (void* destination, int maxBytes) override
    {
        const auto wanted = static_cast<int> (std::min<juce::int64> (maxBytes, length - position));
        if (wanted <= 0)
            return 0;
        const auto got = in.read (destination, wanted);
        if (in.getStatus().failed() || got < 0)
        {
            record.failed = true;
            return -1;
        }
        if (got == 0)
            length = position; // cut shorter meanwhile: the archive holds what was there
        position += got;
        return got;
    }

private:
    SourceRecord& record;
    juce::FileInputStream in;
    juce::int64 length = 0;
    juce::int64 position = 0;
};

juce::Result failure (const char* what, const juce::File& file) { return juce::Result::fail (text (what) + file.getFullPathName()); }

// Deletes the temporary system description however the export ends.
struct RemoveOnExit
{
    juce::File file;
    ~RemoveOnExit()
    {
        if (file != juce::File())
            (void) file.deleteFile();
    }
};
} // namespace

DiagnosticsSources currentDiagnosticsSources()
{
    return { dravik::getLogFolder(), juce::SystemStats::getEnvironmentVariable ("LOCALAPPDATA", {}),
             juce::SystemStats::getEnvironmentVariable ("APPDATA", {}),
             juce::File::getSpecialLocation (juce::File::tempDirectory) };
}

std::vector<DiagnosticsEntry> findDiagnosticsSources (const DiagnosticsSources& sources)
{
    std::vector<DiagnosticsEntry> candidates;
    if (sources.logFolder != juce::File())
        candidates.push_back ({ "Mornell-channel.log", sources.logFolder.getChildFile ("Mornell-channel.log") });
    if (const auto local = folderFrom (sources.localAppData); local != juce::File())
    {
        const auto engine = local.getChildFile ("Dravik").getChildFile ("VirtualChannel");
        candidates.push_back ({ "engine/lunthe.log", engine.getChildFile ("lunthe.log") });
        candidates.push_back ({ "engine/bridge.json", engine.getChildFile ("bridge.json") });
    }
    if (const auto roaming = folderFrom (sources.roamingAppData); roaming != juce::File())
        candidates.push_back ({ "Mornell.settings", roaming.getChildFile ("Mornell").getChildFile ("Mornell.settings") });

    std::vector<DiagnosticsEntry> present;
    for (auto& entry : candidates)
        if (isPlainFile (entry.source))
            present.push_back (std::move (entry));
    return present;
}

juce::String operatingSystemName (juce::SystemStats::OperatingSystemType type)
{
    switch (type)
    {
        case juce::SystemStats::Win2000: return "Windows 2000";
        case juce::SystemStats::WinXP: return "Windows XP";
        case juce::SystemStats::WinVista: return "Windows Vista";
        case juce::SystemStats::Windows7: return "Windows 7";
        case juce::SystemStats::Windows8_0: return "Windows 8.0";
        case juce::SystemStats::Windows8_1: return "Windows 8.1";
        case juce::SystemStats::Windows10: return "Windows 10";
        case juce::SystemStats::Windows11: return "Windows 11";
        default: return "Unknown OS";
    }
}

SystemDescription describeThisSystem()
{
    return { operatingSystemName (juce::SystemStats::getOperatingSystemType()), readCpuBrand(),
             juce::SystemStats::getNumCpus(), juce::Time::getCurrentTime() };
}

juce::String formatSystemInfo (const SystemDescription& system)
{
    return "Mornell logs\n"
           "OS: " + system.operatingSystem + "\n"
           "CPU: " + juce::String::fromUTF8 (system.cpuBrand.c_str()) + "\n"
           "Logical CPUs: " + juce::String (system.logicalCpus) + "\n"
           "Exported: " + formatLogTimeStamp (system.exportTime) + "\n";
}

juce::Result writeDiagnosticsArchive (const juce::File& target, const DiagnosticsSources& sources, const juce::String& systemInfo)
{
    juce::ZipFile::Builder builder;
    std::deque<SourceRecord> records; // the streams point into it

    auto add = [&] (const juce::String& name, const juce::File& file) {
        auto& record = records.emplace_back (SourceRecord { file });
        auto stream = std::make_unique<SourceStream> (record);
        if (! stream->openedOk())
            return false;
        builder.addEntry (stream.release(), deflateLevel, name, zipEntryTime (file.getLastModificationTime()));
        return true;
    };

    for (const auto& entry : findDiagnosticsSources (sources))
        // One that vanished since it was found (a log moved aside) is left out like a missing one.
        if (! add (entry.name, entry.source) && entry.source.exists())
            return failure ("无法读取文件：", entry.source);

    const auto systemFile = sources.temporaryFolder.getChildFile (systemInfoFileName);
    RemoveOnExit removeSystemFile;
    if (sources.temporaryFolder == juce::File() || ! writeTextFileAtomically (systemFile, systemInfo).wasOk())
        return failure ("无法写入临时文件：", systemFile);
    removeSystemFile.file = systemFile;
    if (! add ("system.txt", systemFile))
        return failure ("无法读取文件：", systemFile);

    // Into a hidden file beside the target, which replaces it only when whole: a failed export
    // leaves no half archive and an existing file as it was.
    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out (temporary.getFile(), archiveBufferSize);
        if (! out.openedOk())
            return failure ("无法创建文件：", target);

        if (! builder.writeToStream (out, nullptr))
        {
            for (const auto& record : records)
                if (record.failed)
                    return failure ("无法读取文件：", record.file);
            return failure ("无法写入文件：", target);
        }

        out.flush();
        // The buffered stream does not report a short last write: the file's size must match.
        if (out.getStatus().failed() || temporary.getFile().getSize() != out.getPosition())
            return failure ("无法写入文件：", target);
    }

    if (! temporary.overwriteTargetFileWithTemporary())
        return failure ("无法写入文件：", target);

    return juce::Result::ok();
}

juce::String suggestedDiagnosticsFileName (juce::Time time)
{
    return text ("Mornell-日志-") + time.formatted ("%Y%m%d-%H%M") + ".zip";
}

MessageBoxRequest describeDiagnosticsExport (const juce::File& target, const juce::Result& result)
{
    MessageBoxRequest box;
    box.title = text ("导出日志");
    if (result.wasOk())
    {
        box.icon = MessageBoxRequest::Icon::info;
        box.message = text ("已导出到：\n") + target.getFullPathName();
    }
    else
    {
        box.icon = MessageBoxRequest::Icon::warning;
        box.message = text ("导出失败。\n") + result.getErrorMessage();
    }
    return box;
}

} // namespace dravik::platform
