/*
 * Turns a fault's details into report text and streams that text to a sink, using buffers the
 * caller supplies. The head comes first, then a line for each symbolised frame, then the tail, all
 * appended to one CrashText; writeWithCrLf sends the finished text out afterwards. Truncation is
 * silent: once the text is full, further appends copy zero bytes and the builders simply run on.
 */
#include "CrashReport.h"

#include <cstring>

namespace dravik::crash
{

CrashText::CrashText (char* storageToUse, std::size_t capacityOfStorage) noexcept
    : storage (storageToUse), capacity (capacityOfStorage)
{
}

void CrashText::append (const char* text) noexcept
{
    if (text != nullptr)
        append (text, std::strlen (text));
}

void CrashText::append (const char* text, std::size_t size) noexcept
{
    // length never passes capacity, so this cannot wrap. With 3 bytes of room, a 5-byte text keeps
    // its first 3, which may cut a UTF-8 character in two.
    const auto room = capacity - length;
    const auto taken = size < room ? size : room;
    std::memcpy (storage + length, text, taken);
    length += taken;
}

void CrashText::appendDecimal (std::uint64_t value) noexcept
{
    // The largest 64-bit value has 20 decimal digits. They come out lowest first and fill the
    // array from its end: 407 stores 7, 0, 4, and the last three bytes are appended. Testing after
    // the step lets 0 print as one digit.
    char digits[20];
    std::size_t count = 0;
    do
    {
        digits[sizeof (digits) - ++count] = static_cast<char> ('0' + value % 10);
        value /= 10;
    } while (value != 0);
    append (digits + sizeof (digits) - count, count);
}

void CrashText::appendHex (std::uint64_t value) noexcept
{
    // Four bits a digit, so 16 digits hold any 64-bit value.
    char digits[16];
    std::size_t count = 0;
    do
    {
        digits[sizeof (digits) - ++count] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    append (digits + sizeof (digits) - count, count);
}

namespace
{
void appendTwoDigits (CrashText& text, int value)
{
    const char digits[] = { static_cast<char> ('0' + value / 10 % 10), static_cast<char> ('0' + value % 10) };
    text.append (digits, 2);
}
} // namespace

void appendLogTimeStamp (CrashText& text, const CrashTime& time) noexcept
{
    static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    // Hours 0 and 12 both read 12; 15 reads 3.
    const auto hour12 = time.hour % 12 == 0 ? 12 : time.hour % 12;

    text.appendDecimal (static_cast<std::uint64_t> (time.day));
    text.append (" ");
    text.append (months[(time.month - 1) % 12]);
    text.append (" ");
    text.appendDecimal (static_cast<std::uint64_t> (time.year));
    text.append (" ");
    text.appendDecimal (static_cast<std::uint64_t> (hour12));
    text.append (":");
    appendTwoDigits (text, time.minute);
    text.append (":");
    appendTwoDigits (text, time.second);
    text.append (time.hour < 12 ? "am" : "pm");
}

void appendReportHead (CrashText& text, const CrashTime& time, const char* program, const CrashException* exception) noexcept
{
    text.append ("Mornell 崩溃\n时间：");
    appendLogTimeStamp (text, time);
    text.append ("\n");

    if (program != nullptr && *program != '\0')
    {
        text.append ("版本：");
        text.append (program);
        text.append ("\n");
    }

    if (exception != nullptr)
    {
        text.append ("异常码：0x");
        text.appendHex (exception->code);
        text.append ("\n地址：0x");
        text.appendHex (exception->address);
        text.append ("\n");
    }

    text.append ("回调栈（JUCE，仅供参考：它只给最近的导出符号，名字不可信）：\n");
}

void appendSymbolFrame (CrashText& text, int index, const char* module, const char* symbol, std::uint64_t offset) noexcept
{
    text.appendDecimal (static_cast<std::uint64_t> (index));
    text.append (": ");
    if (module != nullptr)
    {
        text.append (module);
        text.append (": ");
    }
    text.append (symbol);
    text.append (" + 0x");
    text.appendHex (offset);
    text.append ("\r\n");
}

void appendReportTail (CrashText& text, std::uint64_t executableBase, const std::uint64_t* addresses, int count) noexcept
{
    text.append ("\n模块基址：\n  exe        = 0x");
    text.appendHex (executableBase);
    text.append ("\n原始返回地址（");
    text.appendDecimal (static_cast<std::uint64_t> (count));
    text.append (" 帧，自内向外）：\n");

    for (int i = 0; i < count; ++i)
    {
        text.append ("  [");
        text.appendDecimal (static_cast<std::uint64_t> (i));
        text.append ("] 0x");
        text.appendHex (addresses[i]);
        text.append ("\n");
    }
}

ReservedStorage& reservedStorage() noexcept
{
    // The struct has no constructor to run, so this is zeroed static memory that another file's
    // static initialisers can already refer to.
    static ReservedStorage storage;
    return storage;
}

bool writeWithCrLf (const char* text, std::size_t size, char* buffer, std::size_t bufferSize, CrashSink write, void* context) noexcept
{
    std::size_t used = 0;
    const auto put = [&] (char c)
    {
        // A full buffer is flushed only when another byte arrives, so bufferSize must be at least
        // 1.
        if (used == bufferSize)
        {
            if (! write (context, buffer, used))
                return false;
            used = 0;
        }
        buffer[used++] = c;
        return true;
    };

    for (std::size_t i = 0; i < size; ++i)
    {
        // Looks back in the text, not the buffer, so a CR already flushed still counts: "a\nb\r\n"
        // becomes "a\r\nb\r\n".
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r') && ! put ('\r'))
            return false;
        if (! put (text[i]))
            return false;
    }

    // An empty text succeeds without calling the sink.
    return used == 0 || write (context, buffer, used);
}

} // namespace dravik::crash
