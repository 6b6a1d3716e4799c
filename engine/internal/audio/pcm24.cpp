/*
 * Sums and scales packed 24-bit samples, eight at a time with AVX2 or one at a time in portable
 * code. SumPcm24 and ScalePcm24 run the chosen vector loop first; it returns the number of groups
 * it finished, and the portable loop continues from there to the last whole group. Both paths have
 * to use equivalent arithmetic, since one block may pass through both. Passing avx2 explicitly
 * requires that Pcm24KernelSupported accepts it, because neither entry point checks the CPU.
 */
#include "internal/audio/pcm24.h"

#include <algorithm>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
 #include <immintrin.h>
 #define LUNTHE_PCM24_AVX2 1
#endif

namespace lunthe::audio
{
namespace
{

// Starts from the min and max already in s, so it can finish a block the vector loop began.
void sumPortable (const std::uint8_t* p, std::size_t groups, Pcm24Sums& s)
{
    std::uint64_t squares = 0;
    std::int32_t lo = s.min, hi = s.max;
    for (std::size_t g = 0; g < groups; ++g)
    {
        // Widened to 64 bits before multiplying, as v² can reach 2^46.
        const std::int64_t v = readS24 (p + 3 * g);
        squares += static_cast<std::uint64_t> (v * v);
        lo = std::min (lo, static_cast<std::int32_t> (v));
        hi = std::max (hi, static_cast<std::int32_t> (v));
    }
    s.squares += squares;
    s.min = lo;
    s.max = hi;
}

void scalePortable (const std::uint8_t* in, std::uint8_t* out, std::size_t groups, double gain)
{
    for (std::size_t g = 0; g < groups; ++g)
        writeS24 (out + 3 * g, scaledS24 (readS24 (in + 3 * g), gain));
}

#if LUNTHE_PCM24_AVX2

// Eight groups (24 bytes) at a time: each 128-bit half holds four groups, and the shuffle puts
// every group in the top three bytes of a 32-bit lane, so an arithmetic shift sign-extends it.
// The loads read 28 bytes, so the vector loops stop 28 bytes before the end.
constexpr std::size_t vectorBytes = 24;
// The second 16-byte load starts at byte 12, hence 12 + 16.
constexpr std::size_t vectorReach = 28;

__attribute__ ((target ("avx2"))) inline __m256i load8 (const std::uint8_t* p)
{
    // An index of -1 gives a zero byte. The group FF FF FF becomes the lane 0xFFFFFF00, which the
    // shift by 8 turns into -1.
    const __m256i spread = _mm256_setr_epi8 (-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                             -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i lo = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p));
    const __m128i hi = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p + 12));
    const __m256i both = _mm256_inserti128_si256 (_mm256_castsi128_si256 (lo), hi, 1);
    return _mm256_srai_epi32 (_mm256_shuffle_epi8 (both, spread), 8);
}

// Stores exactly 24 bytes, so in-place scaling never overwrites groups not yet loaded.
__attribute__ ((target ("avx2"))) inline void store8 (std::uint8_t* p, __m256i v)
{
    // Drops the top byte of each lane, which is only sign once the value fits 24 bits. The shuffle
    // works within 128-bit halves, so each half ends up with 12 packed bytes, stored as 8 + 4.
    const __m256i pack = _mm256_setr_epi8 (0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i packed = _mm256_shuffle_epi8 (v, pack);
    const __m128i lo = _mm256_castsi256_si128 (packed);
    const __m128i hi = _mm256_extracti128_si256 (packed, 1);
    _mm_storel_epi64 (reinterpret_cast<__m128i*> (p), lo);
    const auto loTail = static_cast<std::uint32_t> (_mm_extract_epi32 (lo, 2));
    std::memcpy (p + 8, &loTail, 4);
    _mm_storel_epi64 (reinterpret_cast<__m128i*> (p + 12), hi);
    const auto hiTail = static_cast<std::uint32_t> (_mm_extract_epi32 (hi, 2));
    std::memcpy (p + 20, &hiTail, 4);
}

// Four samples as doubles: the product is exact, then clamped and truncated like scaledS24.
__attribute__ ((target ("avx2"))) inline __m128i scale4 (__m128i v, __m256d gain)
{
    const __m256d x = _mm256_mul_pd (_mm256_cvtepi32_pd (v), gain);
    // Clamping has to come before the conversion: a product outside the 32-bit range would convert
    // to the most negative integer, even for a loud positive sample.
    return _mm256_cvttpd_epi32 (_mm256_max_pd (_mm256_min_pd (x, _mm256_set1_pd (pcm24Max)), _mm256_set1_pd (pcm24Min)));
}

__attribute__ ((target ("avx2"))) std::size_t sumAvx2 (const std::uint8_t* p, std::size_t bytes, Pcm24Sums& s)
{
    __m256i squares = _mm256_setzero_si256();
    // Zero as the start value matches Pcm24Sums, where min is never above 0 and max never below
    // it.
    __m256i lo = _mm256_setzero_si256();
    __m256i hi = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + vectorReach <= bytes; i += vectorBytes)
    {
        const __m256i v = load8 (p + i);
        lo = _mm256_min_epi32 (lo, v);
        hi = _mm256_max_epi32 (hi, v);
        // Signed 32 × 32 → 64-bit products of the even lanes, then of the odd ones.
        squares = _mm256_add_epi64 (squares, _mm256_mul_epi32 (v, v));
        // The multiply reads only the low 32 bits of each 64-bit lane, so the zeros shifted in
        // above do not affect the sign.
        const __m256i odd = _mm256_srli_epi64 (v, 32);
        squares = _mm256_add_epi64 (squares, _mm256_mul_epi32 (odd, odd));
    }
    alignas (32) std::uint64_t sq[4];
    alignas (32) std::int32_t mins[8], maxs[8];
    _mm256_store_si256 (reinterpret_cast<__m256i*> (sq), squares);
    _mm256_store_si256 (reinterpret_cast<__m256i*> (mins), lo);
    _mm256_store_si256 (reinterpret_cast<__m256i*> (maxs), hi);
    s.squares += sq[0] + sq[1] + sq[2] + sq[3];
    s.min = std::min (s.min, *std::min_element (mins, mins + 8));
    s.max = std::max (s.max, *std::max_element (maxs, maxs + 8));
    // The count of groups done. For 60 bytes the loop runs at 0 and 24, and stops at 48 because 48
    // + 28 > 60: 16 groups are done and 4 remain.
    return i / 3;
}

__attribute__ ((target ("avx2"))) std::size_t scaleAvx2 (const std::uint8_t* in, std::uint8_t* out, std::size_t bytes, double gain)
{
    const __m256d g = _mm256_set1_pd (gain);
    std::size_t i = 0;
    for (; i + vectorReach <= bytes; i += vectorBytes)
    {
        const __m256i v = load8 (in + i);
        const __m128i a = scale4 (_mm256_castsi256_si128 (v), g);
        const __m128i b = scale4 (_mm256_extracti128_si256 (v, 1), g);
        store8 (out + i, _mm256_inserti128_si256 (_mm256_castsi128_si256 (a), b, 1));
    }
    return i / 3;
}

#endif

} // namespace

bool Pcm24KernelSupported (Pcm24Kernel kernel)
{
#if LUNTHE_PCM24_AVX2
    if (kernel == Pcm24Kernel::avx2)
        return __builtin_cpu_supports ("avx2");
#endif
    return kernel == Pcm24Kernel::portable;
}

Pcm24Kernel BestPcm24Kernel()
{
    // The CPU is queried on the first call only; later calls reuse the answer.
    static const Pcm24Kernel best = Pcm24KernelSupported (Pcm24Kernel::avx2) ? Pcm24Kernel::avx2 : Pcm24Kernel::portable;
    return best;
}

Pcm24Sums SumPcm24 (std::span<const std::uint8_t> p, Pcm24Kernel kernel)
{
    Pcm24Sums s;
    const std::size_t groups = p.size() / 3;
    std::size_t done = 0;
#if LUNTHE_PCM24_AVX2
    if (kernel == Pcm24Kernel::avx2)
        done = sumAvx2 (p.data(), p.size(), s);
#else
    (void) kernel;
#endif
    sumPortable (p.data() + 3 * done, groups - done, s);
    s.samples = groups;
    return s;
}

void ScalePcm24 (std::span<const std::uint8_t> in, std::span<std::uint8_t> out, double gain, Pcm24Kernel kernel)
{
    const std::size_t groups = in.size() / 3;
    std::size_t done = 0;
#if LUNTHE_PCM24_AVX2
    if (kernel == Pcm24Kernel::avx2)
        done = scaleAvx2 (in.data(), out.data(), in.size(), gain);
#else
    (void) kernel;
#endif
    scalePortable (in.data() + 3 * done, out.data() + 3 * done, groups - done, gain);
    // Copies the 1 or 2 leftover bytes; when scaling in place they are already there.
    if (in.size() > 3 * groups && in.data() != out.data())
        std::memmove (out.data() + 3 * groups, in.data() + 3 * groups, in.size() - 3 * groups);
}

} // namespace lunthe::audio
