#include "CpuBrand.h"

#include "os/text.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
  #include <cpuid.h>
  #define MORNELL_HAS_CPUID 1
#elif defined(_M_X64) || defined(_M_IX86)
  #include <intrin.h>
  #define MORNELL_HAS_CPUID 1
#endif

namespace dravik::platform
{

namespace
{
#if MORNELL_HAS_CPUID
void identify (std::uint32_t leaf, std::uint32_t* out)
{
  #if defined(__GNUC__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid (leaf, a, b, c, d);
    out[0] = a, out[1] = b, out[2] = c, out[3] = d;
  #else
    int r[4] {};
    __cpuid (r, static_cast<int> (leaf));
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint32_t> (r[i]);
  #endif
}
#endif
} // namespace

std::string cpuBrandFromLeaves (std::uint32_t highestExtendedLeaf, const std::array<std::uint32_t, 12>& registers)
{
    if (highestExtendedLeaf < 0x80000004u)
        return {};

    // The registers hold the text in little-endian byte order, as this processor stores them.
    char bytes[48];
    for (std::size_t i = 0; i < registers.size(); ++i)
        for (std::size_t k = 0; k < 4; ++k)
            bytes[i * 4 + k] = static_cast<char> ((registers[i] >> (8 * k)) & 0xffu);

    return os::trimBlank (std::string_view (bytes, strnlen (bytes, sizeof bytes)));
}

std::string readCpuBrand()
{
#if MORNELL_HAS_CPUID
    std::uint32_t highest[4] {};
    identify (0x80000000u, highest);
    std::array<std::uint32_t, 12> registers {};
    if (highest[0] >= 0x80000004u)
        for (std::uint32_t leaf = 0; leaf < 3; ++leaf)
            identify (0x80000002u + leaf, registers.data() + 4 * leaf);
    return cpuBrandFromLeaves (highest[0], registers);
#else
    return {};
#endif
}

} // namespace dravik::platform
