#pragma once

// Text helpers behind the engine's messages: duration text, %q quoting.

#include <chrono>
#include <string>
#include <string_view>

namespace lunthe
{

// Duration text: largest units first (1h2m3.5s), below a second one unit of ms, µs or ns,
// fractions as decimals without trailing zeros ("1ms", "125µs", "2.501s", "0s").
std::string durationText (std::chrono::nanoseconds d);

// Double quotes around the text; double quotes, backslashes and unprintable characters
// escaped; printable non-ASCII characters kept; invalid UTF-8 bytes as \xNN.
std::string quoteText (std::string_view text);

} // namespace lunthe
