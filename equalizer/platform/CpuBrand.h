#pragma once

// The processor's brand string from the identification instruction (extended leaves 0x80000002
// to 0x80000004). Without the framework, so the Windows check compiles it with mingw.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace dravik::platform
{

// The 48 bytes of the three brand leaves (each leaf's EAX, EBX, ECX, EDX) cut at the first zero
// byte and trimmed of blanks at both ends; empty when the highest extended leaf is below 0x80000004.
std::string cpuBrandFromLeaves (std::uint32_t highestExtendedLeaf, const std::array<std::uint32_t, 12>& registers);

// One identification leaf as the processor answers it: EAX, EBX, ECX, EDX.
using CpuLeaf = std::array<std::uint32_t, 4>;

// The brand through identify, which answers one leaf: the highest extended leaf (0x80000000) first,
// then the three brand leaves only when it reaches them.
std::string readCpuBrand (const std::function<CpuLeaf (std::uint32_t leaf)>& identify);

// This processor's brand. Processors without the instruction (not x86) report none, as an x86
// processor without the brand leaves does.
std::string readCpuBrand();

} // namespace dravik::platform
