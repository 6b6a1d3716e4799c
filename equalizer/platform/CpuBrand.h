#pragma once

// The processor's brand string from the identification instruction (extended leaves 0x80000002
// to 0x80000004). Without the framework, so the Windows check compiles it with mingw.

#include <array>
#include <cstdint>
#include <string>

namespace dravik::platform
{

// The 48 bytes of the three brand leaves (each leaf's EAX, EBX, ECX, EDX) cut at the first zero
// byte and trimmed of blanks at both ends; empty when the highest extended leaf is below 0x80000004.
std::string cpuBrandFromLeaves (std::uint32_t highestExtendedLeaf, const std::array<std::uint32_t, 12>& registers);

// This processor's brand. Processors without the instruction (not x86) report none, as an x86
// processor without the brand leaves does.
std::string readCpuBrand();

} // namespace dravik::platform
