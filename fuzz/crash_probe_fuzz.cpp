// A target that crashes on an input beginning with "crash": the runner's check that a finding
// fails the test (and is not taken for a skip).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size >= 5 && std::memcmp (data, "crash", 5) == 0)
        std::abort();
    return 0;
}
