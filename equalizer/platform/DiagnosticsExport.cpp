#include "DiagnosticsExport.h"

#include "ChannelLog.h"
#include "CpuBrand.h"

#include "platform/LogFolder.h"

#include "os/append_file.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>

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

std::filesystem::path fsPath (const juce::File& file) { return std::filesystem::u8path (file.getFullPathName().toStdString()); }
std::filesystem::path fsPath (const juce::String& relative) { return std::filesystem::u8path (relative.toStdString()); }

// A regular file, reached from its base through real folders only (no link on the way).
bool isPlainFileBelow (const juce::File& base, const juce::String& relative)
{
    if (base == juce::File())
        return false;
    std::error_code ec;
    auto path = fsPath (base);
    const auto parts = fsPath (relative);
    for (auto part = parts.begin(); part != parts.end(); ++part)
    {
        path /= *part;
        const auto type = std::filesystem::symlink_status (path, ec).type();
        const bool last = std::next (part) == parts.end();
        if (ec || type != (last ? std::filesystem::file_type::regular : std::filesystem::file_type::directory))
            return false;
    }
    return true;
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
    bool stopped = false;
};

class SourceStream final : public juce::InputStream
{
public:
    SourceStream (SourceRecord& recordToUse, const DiagnosticsEntry& entry, const std::function<bool()>& stopRequestedToUse)
        : record (recordToUse), stopRequested (stopRequestedToUse), in (os::openRegularFileBelow (fsPath (entry.base), fsPath (entry.relative)))
    {
        if (in != nullptr && std::fseek (in.get(), 0, SEEK_END) == 0)
        {
            length = std::max<juce::int64> (0, static_cast<juce::int64> (std::ftell (in.get())));
            std::rewind (in.get());
        }
    }

    bool openedOk() const { return in != nullptr; }

    juce::int64 getTotalLength() override { return length; }
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64) override { return false; }
    bool isExhausted() override { return record.failed || position >= length; }

    int read (void* destination, int maxBytes) override
    {
        if (stopRequested && stopRequested())
        {
            record.failed = record.stopped = true;
            return -1;
        }
        const auto wanted = static_cast<int> (std::min<juce::int64> (maxBytes, length - position));
        if (wanted <= 0 || in == nullptr)
            return 0;
        const auto got = static_cast<int> (std::fread (destination, 1, static_cast<std::size_t> (wanted), in.get()));
        if (std::ferror (in.get()))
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
    struct Close
    {
        void operator() (std::FILE* f) const { std::fclose (f); }
    };
    SourceRecord& record;
    const std::function<bool()>& stopRequested;
    std::unique_ptr<std::FILE, Close> in;
    juce::int64 length = 0;
    juce::int64 position = 0;
};

juce::Result failure (const char* what, const juce::File& file) { return juce::Result::fail (text (what) + file.getFullPathName()); }

// "\n" written as CR LF; a CR LF already there stays as it is.
juce::MemoryBlock crLfBytes (const juce::String& text)
{
    const auto converted = text.replace ("\r\n", "\n").replace ("\n", "\r\n").toStdString();
    return { converted.data(), converted.size() };
}

} // namespace

DiagnosticsSources currentDiagnosticsSources()
{
    return { dravik::getLogFolder(), juce::SystemStats::getEnvironmentVariable ("LOCALAPPDATA", {}),
             juce::SystemStats::getEnvironmentVariable ("APPDATA", {}) };
}

std::vector<DiagnosticsEntry> findDiagnosticsSources (const DiagnosticsSources& sources)
{
    std::vector<DiagnosticsEntry> candidates;
    const auto below = [&] (const char* name, const juce::File& base, const char* relative) {
        if (base != juce::File())
            candidates.push_back ({ name, base.getChildFile (relative), base, relative });
    };
    for (const auto* log : { "Mornell-channel.log", "Mornell-capture.log", "Mornell-crash.log" })
        below (log, sources.logFolder, log);
    const auto local = folderFrom (sources.localAppData);
    below ("engine/lunthe.log", local, "Dravik/VirtualChannel/lunthe.log");
    below ("engine/bridge.json", local, "Dravik/VirtualChannel/bridge.json");
    below ("Mornell.settings", folderFrom (sources.roamingAppData), "Mornell/Mornell.settings");

    std::vector<DiagnosticsEntry> present;
    for (auto& entry : candidates)
        if (isPlainFileBelow (entry.base, entry.relative))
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

juce::Result writeDiagnosticsArchive (const juce::File& target, const DiagnosticsSources& sources, const juce::String& systemInfo,
                                      std::function<bool()> stopRequested)
{
    juce::ZipFile::Builder builder;
    std::deque<SourceRecord> records; // the streams point into it

    for (const auto& entry : findDiagnosticsSources (sources))
    {
        auto& record = records.emplace_back (SourceRecord { entry.source });
        auto stream = std::make_unique<SourceStream> (record, entry, stopRequested);
        if (stream->openedOk())
            builder.addEntry (stream.release(), deflateLevel, entry.name, zipEntryTime (entry.source.getLastModificationTime()));
        // One that vanished or was swapped for a link since it was found is left out like a
        // missing one; a plain file that cannot be opened is a failure.
        else if (isPlainFileBelow (entry.base, entry.relative))
            return failure ("无法读取文件：", entry.source);
    }

    // The description goes in from memory: nothing of it passes through a shared folder.
    const auto systemBytes = crLfBytes (systemInfo);
    builder.addEntry (new juce::MemoryInputStream (systemBytes, true), deflateLevel, "system.txt",
                      zipEntryTime (juce::Time::getCurrentTime()));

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
                if (record.stopped)
                    return juce::Result::fail (text ("导出已中止"));
                else if (record.failed)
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

namespace
{
// One worker for every export of the run, so exports follow each other; its end (at the end of
// the program) asks a running export to stop and waits for it.
class ExportJob final : public juce::ThreadPoolJob
{
public:
    ExportJob (juce::File targetToUse, DiagnosticsSources sourcesToUse, juce::String systemInfoToUse,
               std::function<void (const juce::Result&)> doneToUse)
        : juce::ThreadPoolJob ("diagnostics export"), target (std::move (targetToUse)), sources (std::move (sourcesToUse)),
          systemInfo (std::move (systemInfoToUse)), done (std::move (doneToUse))
    {
    }

    JobStatus runJob() override
    {
        const auto result = writeDiagnosticsArchive (target, sources, systemInfo, [this] { return shouldExit(); });
        if (done != nullptr && ! shouldExit())
            juce::MessageManager::callAsync ([done = std::move (done), result] { done (result); });
        return jobHasFinished;
    }

private:
    juce::File target;
    DiagnosticsSources sources;
    juce::String systemInfo;
    std::function<void (const juce::Result&)> done;
};

juce::ThreadPool& exportWorker()
{
    static juce::ThreadPool worker (1);
    return worker;
}
} // namespace

void writeDiagnosticsArchiveInBackground (const juce::File& target, const DiagnosticsSources& sources,
                                          const juce::String& systemInfo, std::function<void (const juce::Result&)> done)
{
    exportWorker().addJob (new ExportJob (target, sources, systemInfo, std::move (done)), true);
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
