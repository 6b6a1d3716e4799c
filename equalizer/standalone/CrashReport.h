#pragma once

// The crash report's text, assembled in storage reserved before the crash: nothing here
// allocates, locks or calls into the framework, so it can run inside a signal handler or an
// unhandled-exception filter while the heap may be broken.

#include <cstddef>
#include <cstdint>

namespace dravik::crash
{

// Text appended into a caller's fixed buffer; what does not fit is dropped (the report is cut
// short rather than lost).
class CrashText
{
public:
    CrashText (char* storage, std::size_t capacity) noexcept;

    void append (const char* text) noexcept;
    void append (const char* text, std::size_t length) noexcept;
    void appendDecimal (std::uint64_t value) noexcept;
    void appendHex (std::uint64_t value) noexcept; // lower case, no leading zeros, no "0x"

    const char* data() const noexcept { return storage; }
    std::size_t size() const noexcept { return length; }
    void clear() noexcept { length = 0; }

private:
    char* storage;
    std::size_t capacity;
    std::size_t length = 0;
};

// Local wall-clock time, month 1 to 12, hour 0 to 23.
struct CrashTime
{
    int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// What the system tells about the fault: its code and the address of the failing instruction.
struct CrashException
{
    std::uint32_t code = 0;
    std::uint64_t address = 0;
};

// "5 Mar 2025 3:04:09pm", the framework's twelve-hour date-and-time text every log line begins with.
void appendLogTimeStamp (CrashText& text, const CrashTime& time) noexcept;

// The report up to the heading of the symbolised back trace: the program's version line when
// given (not empty), the exception lines only with an exception.
void appendReportHead (CrashText& text, const CrashTime& time, const char* program, const CrashException* exception) noexcept;

// One line of the symbolised back trace ("3: module: symbol + 0x1f", CR LF); module may be null.
void appendSymbolFrame (CrashText& text, int index, const char* module, const char* symbol, std::uint64_t offset) noexcept;

// The executable's load address and the raw return addresses, innermost first.
void appendReportTail (CrashText& text, std::uint64_t executableBase, const std::uint64_t* addresses, int count) noexcept;

// Writes text through `buffer` to `write`, every LF not preceded by CR as CR LF (a CR LF in the
// text stays as it is); the sink gets whole buffers and a last partial one. Stops at the first
// failed write and says whether every write worked.
using CrashSink = bool (*) (void* context, const char* bytes, std::size_t size);
bool writeWithCrLf (const char* text, std::size_t size, char* buffer, std::size_t bufferSize, CrashSink write, void* context) noexcept;

inline constexpr std::size_t reportCapacity = 128 * 1024;
inline constexpr std::size_t writeBufferSize = 16384;
inline constexpr int maxSymbolFrames = 128;
inline constexpr int maxRawFrames = 40;

// Everything one report needs, in static memory: the text, the file buffer, both back traces.
struct ReservedStorage
{
    char report[reportCapacity];
    char writeBuffer[writeBufferSize];
    void* symbolFrames[maxSymbolFrames];
    void* rawFrames[maxRawFrames];
    std::uint64_t rawAddresses[maxRawFrames];
};
ReservedStorage& reservedStorage() noexcept;

} // namespace dravik::crash
