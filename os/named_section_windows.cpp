// Named sections as page-file-backed file mappings. Windows itself keeps a section while any
// process maps it, so there is nothing to emulate here.

#include "named_section.h"

#include <windows.h>

#include <string>
#include <utility>

namespace os
{

namespace
{

    std::string utf8 (const wchar_t* text, int length)
    {
        // The first call only measures. With an explicit length no terminator is counted, so the
        // string gets exactly n bytes; a failed conversion gives an empty string.
        const int n = ::WideCharToMultiByte (CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
        std::string out (static_cast<std::size_t> (n > 0 ? n : 0), '\0');
        if (n > 0)
            ::WideCharToMultiByte (CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
        return out;
    }

    SectionError systemError (SectionStep step, DWORD code)
    {
        wchar_t* buffer = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address
        // into buffer, hence the cast of a pointer to a pointer and the LocalFree below.
        const DWORD n = ::FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, code, 0, reinterpret_cast<wchar_t*> (&buffer), 0, nullptr);
        std::string text;
        if (n > 0 && buffer != nullptr)
        {
            text = utf8 (buffer, static_cast<int> (n));
            // System messages end in a full stop and a line break; both go so the text can sit
            // inside a caller's sentence.
            while (! text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
                text.pop_back();
        }
        if (buffer != nullptr)
            ::LocalFree (buffer);
        // A code without a system text still gets a message, such as "error 1234".
        if (text.empty())
            text = "error " + std::to_string (code);
        return { step, static_cast<std::uint32_t> (code), text };
    }

    // A zero character or invalid UTF-8 makes the name unusable; Windows limits object names
    // to MAX_PATH characters.
    bool wideName (std::string_view name, std::wstring& out, SectionError& error)
    {
        if (name.empty() || name.find ('\0') != std::string_view::npos)
        {
            error = { SectionStep::name, ERROR_INVALID_NAME, "invalid section name" };
            return false;
        }
        // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail here; otherwise it would be replaced,
        // and different bad names could end up as the same section. n counts UTF-16 units without
        // a terminator, so a name of 260 units still passes.
        const int n = ::MultiByteToWideChar (CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                             static_cast<int> (name.size()), nullptr, 0);
        if (n <= 0 || n > MAX_PATH)
        {
            error = systemError (SectionStep::name, n <= 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE);
            error.step = SectionStep::name;
            return false;
        }
        out.assign (static_cast<std::size_t> (n), L'\0');
        ::MultiByteToWideChar (CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int> (name.size()), out.data(), n);
        return true;
    }

} // namespace

NamedSection::~NamedSection() { release(); }

// The source is left without view or handle, so its destructor releases nothing and the mapping
// has one owner.
NamedSection::NamedSection (NamedSection&& other) noexcept
    : view (std::exchange (other.view, nullptr)),
      viewSize (std::exchange (other.viewSize, 0)),
      foundExisting (other.foundExisting),
      handle (std::exchange (other.handle, nullptr))
{
}

NamedSection& NamedSection::operator= (NamedSection&& other) noexcept
{
    // Without this check a self-move would unmap the very view it is meant to keep.
    if (this != &other)
    {
        release();
        view = std::exchange (other.view, nullptr);
        viewSize = std::exchange (other.viewSize, 0);
        foundExisting = other.foundExisting;
        handle = std::exchange (other.handle, nullptr);
    }
    return *this;
}

void NamedSection::release() { close (nullptr); }

bool NamedSection::close (SectionError* error)
{
    if (view != nullptr)
        ::UnmapViewOfFile (view);
    // The members are cleared before the handle is closed, so the object counts as closed even
    // when CloseHandle fails, and a second close() returns true.
    view = nullptr;
    viewSize = 0;
    HANDLE h = std::exchange (handle, nullptr);
    if (h != nullptr && ! ::CloseHandle (h))
    {
        if (error != nullptr)
            *error = systemError (SectionStep::open, ::GetLastError());
        return false;
    }
    return true;
}

// Serves both create() and open(). The old section is released first, and the members for the new
// one are set only after mapping succeeds, so a failure at any step leaves the object closed.
bool NamedSection::attach (std::string_view name, std::size_t size, bool creating, SectionError& error)
{
    release();
    foundExisting = false;
    std::wstring wide;
    if (! wideName (name, wide, error))
        return false;

    HANDLE h = nullptr;
    if (creating)
    {
        // Zero must be refused here because MapViewOfFile below reads it as "the whole section", a
        // meaning reserved for open().
        if (size == 0)
        {
            error = { SectionStep::open, ERROR_INVALID_PARAMETER, "invalid section size" };
            return false;
        }
        // The size is passed as two 32-bit halves: 0x100001000 gives 1 and 0x1000. Widening first
        // keeps the shift by 32 valid where size_t has only 32 bits.
        const auto size64 = static_cast<unsigned long long> (size);
        h = ::CreateFileMappingW (INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD> (size64 >> 32),
                                  static_cast<DWORD> (size64 & 0xFFFFFFFFull), wide.c_str());
        // For a name already in use the call succeeds and returns the existing section at its old
        // size; only the last error, read at once, tells the two cases apart.
        foundExisting = h != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS;
    }
    else
        h = ::OpenFileMappingW (FILE_MAP_ALL_ACCESS, FALSE, wide.c_str());
    if (h == nullptr)
    {
        error = systemError (SectionStep::open, ::GetLastError());
        return false;
    }

    // Fails when an existing section of that name is smaller than the view.
    void* mapped = ::MapViewOfFile (h, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (mapped == nullptr)
    {
        // The error is recorded before CloseHandle, which could replace the code.
        error = systemError (SectionStep::map, ::GetLastError());
        ::CloseHandle (h);
        return false;
    }
    std::size_t mappedSize = size;
    // A whole-section view has no size from the caller, so it is taken from the mapped region.
    // That counts full pages: with 4096-byte pages, a 5000-byte section reports 8192.
    if (size == 0)
    {
        MEMORY_BASIC_INFORMATION info {};
        mappedSize = ::VirtualQuery (mapped, &info, sizeof info) != 0 ? info.RegionSize : 0;
    }
    view = static_cast<std::uint8_t*> (mapped);
    viewSize = mappedSize;
    handle = h;
    return true;
}

} // namespace os
