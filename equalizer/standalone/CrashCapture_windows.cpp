// Windows crash capture: runs in the unhandled-exception filter the framework's hook installs, on
// the crashing thread. The framework's own stack back-trace text is not available in this build
// (its MinGW branch is empty), so the symbol handler gives the same lines here.

#include "CrashCapture.h"
#include "CrashReport.h"

#include <windows.h>
#include <dbghelp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace dravik::crash
{

namespace
{
constexpr int pathCapacity = 4096;

wchar_t targetFile[pathCapacity];
wchar_t temporaryFile[pathCapacity];
volatile LONG prepared = 0;
std::uint64_t executableBase = 0;

ReservedStorage& storage = reservedStorage();
CrashText report (storage.report, sizeof (storage.report));

constexpr std::size_t programLineCapacity = 512;
char programLine[programLineCapacity];

// The symbol handler's result, with room for a name of 255 characters.
union
{
    SYMBOL_INFO info;
    char bytes[sizeof (SYMBOL_INFO) + 256];
} symbol;
IMAGEHLP_MODULE64 moduleInfo;

// The thread writing the report; 0: none yet.
volatile LONG reportingThread = 0;
// Faults on the reporting thread after the first: the first writes what is assembled, any further
// one gives up at once.
volatile LONG nestedFaults = 0;

bool widenPath (wchar_t (&into)[pathCapacity], const char* path)
{
    return *path != '\0' && MultiByteToWideChar (CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, into, pathCapacity) > 0;
}

CrashTime localTimeNow()
{
    SYSTEMTIME now {};
    GetLocalTime (&now);
    return { now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond };
}

void appendSymbolisedBacktrace (CrashText& text)
{
    const auto process = GetCurrentProcess();
    SymInitialize (process, nullptr, TRUE);

    const auto frames = static_cast<int> (CaptureStackBackTrace (0, maxSymbolFrames, storage.symbolFrames, nullptr));
    for (int i = 0; i < frames; ++i)
    {
        ZeroMemory (&symbol, sizeof (symbol));
        symbol.info.SizeOfStruct = sizeof (SYMBOL_INFO);
        symbol.info.MaxNameLen = 255;
        DWORD64 displacement = 0;
        if (! SymFromAddr (process, reinterpret_cast<DWORD64> (storage.symbolFrames[i]), &displacement, &symbol.info))
            continue;

        ZeroMemory (&moduleInfo, sizeof (moduleInfo));
        moduleInfo.SizeOfStruct = sizeof (moduleInfo);
        const char* module = SymGetModuleInfo64 (process, symbol.info.ModBase, &moduleInfo) ? moduleInfo.ModuleName : nullptr;
        appendSymbolFrame (text, i, module, symbol.info.Name, displacement);
    }
}

bool writeAll (void* context, const char* bytes, std::size_t size)
{
    const auto file = static_cast<HANDLE> (context);
    while (size > 0)
    {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD> (size < 0x40000000 ? size : 0x40000000);
        if (! WriteFile (file, bytes, chunk, &written, nullptr) || written == 0)
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}

void writeReport (const CrashText& text)
{
    const auto file = CreateFileW (temporaryFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;

    writeWithCrLf (text.data(), text.size(), storage.writeBuffer, sizeof (storage.writeBuffer), writeAll, file);
    CloseHandle (file);

    if (! MoveFileExW (temporaryFile, targetFile, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        DeleteFileW (temporaryFile);
}

// A fault on the reporting thread while it assembles or writes: the report so far, marked as cut
// short, replaces the file.
void finishAfterNestedFault (const EXCEPTION_POINTERS* pointers)
{
    if (InterlockedIncrement (&nestedFaults) != 1)
        return;
    report.append ("\n（写这份报告时又出错了：异常码 0x");
    report.appendHex (pointers != nullptr && pointers->ExceptionRecord != nullptr
                          ? static_cast<std::uint32_t> (pointers->ExceptionRecord->ExceptionCode) : 0u);
    report.append ("，报告到此为止）\n");
    writeReport (report);
}
} // namespace

bool prepareCrashCapture (const char* targetPath, const char* temporaryPath, const char* programText)
{
    InterlockedExchange (&prepared, 0);
    if (! widenPath (targetFile, targetPath) || ! widenPath (temporaryFile, temporaryPath))
        return false;
    const auto programLength = std::min (std::strlen (programText), programLineCapacity - 1);
    std::memcpy (programLine, programText, programLength);
    programLine[programLength] = '\0';

    executableBase = reinterpret_cast<std::uintptr_t> (GetModuleHandleW (nullptr));
    InterlockedExchange (&reportingThread, 0);
    InterlockedExchange (&nestedFaults, 0);
    InterlockedExchange (&prepared, 1);
    return true;
}

void recordFaultDetails()
{
    // The exception record arrives with the framework's call.
}

void captureAndWriteReport (void* frameworkInfo)
{
    if (prepared == 0)
        return;

    const auto self = static_cast<LONG> (GetCurrentThreadId());
    const auto writer = InterlockedCompareExchange (&reportingThread, self, 0);
    if (writer != 0)
    {
        if (writer == self)
            return finishAfterNestedFault (static_cast<const EXCEPTION_POINTERS*> (frameworkInfo));
        for (;;)
            Sleep (INFINITE); // another thread is writing; the process ends when it is done
    }

    auto& text = report;
    text.clear();

    CrashException exception;
    const auto* pointers = static_cast<const EXCEPTION_POINTERS*> (frameworkInfo);
    const bool hasRecord = pointers != nullptr && pointers->ExceptionRecord != nullptr;
    if (hasRecord)
        exception = { static_cast<std::uint32_t> (pointers->ExceptionRecord->ExceptionCode),
                      reinterpret_cast<std::uintptr_t> (pointers->ExceptionRecord->ExceptionAddress) };

    appendReportHead (text, localTimeNow(), programLine, hasRecord ? &exception : nullptr);
    appendSymbolisedBacktrace (text);

    const auto count = static_cast<int> (CaptureStackBackTrace (0, maxRawFrames, storage.rawFrames, nullptr));
    for (int i = 0; i < count; ++i)
        storage.rawAddresses[i] = reinterpret_cast<std::uintptr_t> (storage.rawFrames[i]);
    appendReportTail (text, executableBase, storage.rawAddresses, count);

    writeReport (text);
}

} // namespace dravik::crash
