#pragma once

// For the section fuzz tests: the bytes after a mapping's end, up to its page boundary, poisoned
// under AddressSanitizer, and a guard page after that where the address is free; both undone when
// the guard goes. A read past the section's end then stops the test.

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

// GCC says AddressSanitizer with __SANITIZE_ADDRESS__, clang (the fuzz targets) with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
 #define MORNELL_MAPPING_GUARD_POISONS 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer)
  #define MORNELL_MAPPING_GUARD_POISONS 1
 #endif
#endif
#if defined(MORNELL_MAPPING_GUARD_POISONS)
 #include <sanitizer/asan_interface.h>
#endif

namespace dravik::test
{

class MappingGuard
{
public:
    MappingGuard (const std::uint8_t* data, std::size_t size)
        : page (static_cast<std::size_t> (::sysconf (_SC_PAGESIZE))),
          end (const_cast<std::uint8_t*> (data) + size),
          pageEnd (reinterpret_cast<std::uint8_t*> ((reinterpret_cast<std::uintptr_t> (end) + page - 1) / page * page))
    {
#if defined(MORNELL_MAPPING_GUARD_POISONS)
        ASAN_POISON_MEMORY_REGION (end, static_cast<std::size_t> (pageEnd - end));
#endif
        guard = ::mmap (pageEnd, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }

    ~MappingGuard()
    {
#if defined(MORNELL_MAPPING_GUARD_POISONS)
        ASAN_UNPOISON_MEMORY_REGION (end, static_cast<std::size_t> (pageEnd - end));
#endif
        if (guard != MAP_FAILED)
            ::munmap (guard, page);
    }

    MappingGuard (const MappingGuard&) = delete;
    MappingGuard& operator= (const MappingGuard&) = delete;

private:
    std::size_t page;
    std::uint8_t* end;
    std::uint8_t* pageEnd;
    void* guard = MAP_FAILED;
};

} // namespace dravik::test
