/*
 * Converts text between UTF-8 and UTF-16 with the Windows functions and turns system error codes
 * into readable UTF-8. Each conversion calls its function twice, first for the size and then to
 * fill the string.
 */
#pragma once

// UTF-8 <-> UTF-16 for the Windows sides of the seams (only *_windows.cpp include this).

#if defined(_WIN32)
#include <windows.h>

#include <string>
#include <string_view>

namespace os::win
{

inline std::wstring wide (std::string_view text)
{
    // The Windows function treats a length of zero as an error, so empty text is answered before
    // the call.
    if (text.empty())
        return {};
    // With an explicit length the count holds no terminating NUL. A result of zero means failure
    // and gives an empty string.
    const int n = ::MultiByteToWideChar (CP_UTF8, 0, text.data(), static_cast<int> (text.size()), nullptr, 0);
    std::wstring out (static_cast<std::size_t> (n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar (CP_UTF8, 0, text.data(), static_cast<int> (text.size()), out.data(), n);
    return out;
}

inline std::string narrow (std::wstring_view text)
{
    if (text.empty())
        return {};
    const int n = ::WideCharToMultiByte (CP_UTF8, 0, text.data(), static_cast<int> (text.size()), nullptr, 0, nullptr, nullptr);
    std::string out (static_cast<std::size_t> (n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte (CP_UTF8, 0, text.data(), static_cast<int> (text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's message for an error code, without the trailing line end.
inline std::string errorText (DWORD code)
{
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, which must go back through LocalFree. Ignoring inserts
    // keeps placeholders such as %1 from reading arguments that are not passed.
    const DWORD n = ::FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*> (&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring (buffer, n) : std::wstring();
    if (buffer != nullptr)
        ::LocalFree (buffer);
    // Final full stops and spaces go too, so the message can be put inside a longer sentence.
    while (! text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string (code) : narrow (text);
}

} // namespace os::win
#endif
