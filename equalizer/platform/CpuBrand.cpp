/*
 * Gets the processor's brand text in separate steps: one function asks the hardware for a leaf,
 * one decides which leaves to ask for, and one decodes the registers. The middle step takes the
 * leaf source as a parameter, so it runs with made-up answers too.
 */
#include "CpuBrand.h"

#include "os/text.h"

#include <algorithm>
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
CpuLeaf identify (std::uint32_t leaf)
{
  #if defined(__GNUC__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid (leaf, a, b, c, d);
    return { a, b, c, d };
  #else
    int r[4] {};
    __cpuid (r, static_cast<int> (leaf));
    return { static_cast<std::uint32_t> (r[0]), static_cast<std::uint32_t> (r[1]),
             static_cast<std::uint32_t> (r[2]), static_cast<std::uint32_t> (r[3]) };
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
    // The lowest byte comes first: 0x20555043 gives 0x43, 0x50, 0x55, 0x20, which reads "CPU ".
    for (std::size_t i = 0; i < registers.size(); ++i)
        for (std::size_t k = 0; k < 4; ++k)
            bytes[i * 4 + k] = static_cast<char> ((registers[i] >> (8 * k)) & 0xffu);

    // The length is bounded because a text that fills all 48 bytes has no zero at its end.
    return os::trimBlank (std::string_view (bytes, strnlen (bytes, sizeof bytes)));
}

std::string readCpuBrand (const std::function<CpuLeaf (std::uint32_t leaf)>& identify)
{
    const auto highest = identify (0x80000000u)[0];
    std::array<std::uint32_t, 12> registers {};
    if (highest >= 0x80000004u)
        for (std::uint32_t leaf = 0; leaf < 3; ++leaf)
        {
            const auto answer = identify (0x80000002u + leaf);
            // Each leaf fills its own four places: leaf 1 goes to indexes 4 to 7.
            std::copy (answer.begin(), answer.end(), registers.begin() + 4 * leaf);
        }
    return cpuBrandFromLeaves (highest, registers);
}

std::string readCpuBrand()
{
#if MORNELL_HAS_CPUID
    return readCpuBrand (identify);
#else
    return {};
#endif
}

} // namespace dravik::platform
