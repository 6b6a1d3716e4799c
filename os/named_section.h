#pragma once

// Named sections of shared memory ("Local\" + name on Windows), created by the cable engine
// and opened by the equalizer's bridge reader. Both sides use this one module.
//
// Windows keeps a section while any process maps it and destroys it with the last mapping;
// the Linux stand-in keeps exactly that lifetime on POSIX shared memory (see
// named_section_linux.cpp), so the code above cannot tell which platform it got.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace os
{

// The step that failed, so callers can word their own messages the way each step fails.
enum class SectionStep
{
    name, // the name cannot be used (a zero character, invalid UTF-8, too long)
    open, // the section could not be created or was not found
    map,  // the view could not be mapped (also: an existing section is smaller than asked)
};

struct SectionError
{
    SectionStep step = SectionStep::open;
    std::uint32_t code = 0; // the system's error code (GetLastError, or errno on Linux)
    std::string text;       // the system's text for it
};

class NamedSection
{
public:
    NamedSection() = default;
    ~NamedSection();
    NamedSection (NamedSection&& other) noexcept;
    NamedSection& operator= (NamedSection&& other) noexcept;
    NamedSection (const NamedSection&) = delete;
    NamedSection& operator= (const NamedSection&) = delete;

    // Creates the section with `size` bytes or, when one of that name exists, opens that one
    // and keeps its contents; then maps its first `size` bytes. A new section is zero-filled.
    // Fails at the map step when an existing section is smaller than `size`.
    bool create (std::string_view name, std::size_t size, SectionError& error)
    {
        return attach (name, size, true, error);
    }

    // Opens an existing section and maps its first `size` bytes, or all of it when `size`
    // is 0. Fails at the open step when no section of that name exists.
    bool open (std::string_view name, std::size_t size, SectionError& error)
    {
        return attach (name, size, false, error);
    }

    // Unmaps the view and releases the handle; the section lives on while another process
    // still maps it. Returns false (with the error) only when releasing the handle failed.
    // Does nothing when already closed.
    bool close (SectionError* error = nullptr);

    bool isOpen() const { return view != nullptr; }

    // The mapped bytes. size() is what was asked for; for a whole-section open it is the
    // section's size (on Windows rounded up to whole pages).
    std::uint8_t* data() const { return view; }
    std::size_t size() const { return viewSize; }

    // True when create() found an existing section rather than making a new one.
    bool existed() const { return foundExisting; }

private:
    void release();
    bool attach (std::string_view name, std::size_t size, bool creating, SectionError& error);

    std::uint8_t* view = nullptr;
    std::size_t viewSize = 0;
    bool foundExisting = false;
#if defined(_WIN32)
    void* handle = nullptr;
#else
    int fd = -1;
    std::string objectName;
#endif
};

#if ! defined(_WIN32)
// The POSIX shared-memory object name that stands for a section name: per user, with every
// byte outside [A-Za-z0-9_-] written as %XX, so no name can reach another path or user.
// Empty when the name is unusable (zero character, invalid UTF-8, too long).
std::string sharedMemoryName (std::string_view sectionName);
#endif

} // namespace os
