#pragma once

// Keeps a flood of alike lines out of the engine log: hostile USB/IP traffic makes one line
// per control transfer. Lines are alike when they differ only in their numbers ("CTRL seq=7"
// and "CTRL seq=8"). Of each kind, the first `burst` lines of a window pass; the rest are
// counted, and when the window ends one summary line gives their number and the last of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lunthe
{

class FloodGuard
{
public:
    using Clock = std::chrono::steady_clock;

    struct Limits
    {
        // Room for one statistics line per cable every 2 s with 32 cables (160 per window);
        // a flood of one kind is cut to 200 lines per 10 s.
        std::size_t burst = 200;
        Clock::duration window = std::chrono::seconds (10);
        std::size_t kinds = 1024; // kinds tracked at once; lines of further kinds share one count
    };

    FloodGuard() = default;
    explicit FloodGuard (Limits l) : limits (l) {}

    // Whether the line is written. Summaries of windows that ended before `now` are added to
    // `due` first, so they keep their place before the line.
    bool admit (std::string_view line, Clock::time_point now, std::vector<std::string>& due);

    // Adds the summaries of windows that ended before `now`; with `all`, of every window.
    void collect (Clock::time_point now, bool all, std::vector<std::string>& due);

    // The kind of a line: every run of digits becomes "#".
    static std::string kindOf (std::string_view line);

private:
    struct Window
    {
        Clock::time_point start;
        std::size_t passed = 0;
        std::uint64_t suppressed = 0;
        std::string last;
    };

    static std::string summary (const Window& w);

    Limits limits;
    std::unordered_map<std::string, Window> windows;
};

} // namespace lunthe
