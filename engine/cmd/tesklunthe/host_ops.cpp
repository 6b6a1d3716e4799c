/*
 * Accepts a script's output as a count only if, once trimmed, it is wholly one non-negative
 * number: "3 nodes" gives -1.
 */
#include "host_ops.h"

#include "os/text.h"

#include <charconv>

namespace lunthe
{

int countFromOutput (std::string_view output)
{
    const auto text = os::trimBlank (output);
    int n = -1;
    const auto [end, ec] = std::from_chars (text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0)
        return -1;
    return n;
}

} // namespace lunthe
