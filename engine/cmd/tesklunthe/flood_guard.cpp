/*
 * Counts lines per kind within a time window and decides for each whether it passes. admit first
 * lets collect close the windows that have run out, then finds or opens the line's window and
 * spends its burst before it suppresses. The windows live in one map without a lock, so calls must
 * not overlap.
 */
#include "flood_guard.h"

#include <fmt/format.h>

namespace lunthe
{

std::string FloodGuard::kindOf (std::string_view line)
{
    std::string kind;
    kind.reserve (line.size());
    for (std::size_t i = 0; i < line.size(); ++i)
    {
        if (line[i] >= '0' && line[i] <= '9')
        {
            // The whole run is skipped, so "seq=7" and "seq=1234" both become "seq=#".
            while (i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9')
                ++i;
            kind += '#';
        }
        else
        {
            kind += line[i];
        }
    }
    return kind;
}

std::string FloodGuard::summary (const Window& w)
{
    return fmt::format ("suppressed {} more line(s) like: {}", w.suppressed, w.last);
}

void FloodGuard::collect (Clock::time_point now, bool all, std::vector<std::string>& due)
{
    for (auto it = windows.begin(); it != windows.end();)
    {
        // A window runs from its first line, not from a fixed beat, and is dropped even when it
        // suppressed nothing.
        if (all || now - it->second.start >= limits.window)
        {
            if (it->second.suppressed > 0)
                due.push_back (summary (it->second));
            it = windows.erase (it);
        }
        else
        {
            ++it;
        }
    }
}

bool FloodGuard::admit (std::string_view line, Clock::time_point now, std::vector<std::string>& due)
{
    collect (now, false, due);
    auto kind = kindOf (line);
    auto it = windows.find (kind);
    if (it == windows.end())
    {
        // Beyond the tracked kinds, every further kind shares one window, so lines made
        // different on purpose are held to the same limit.
        if (windows.size() >= limits.kinds)
            kind = std::string();
        it = windows.try_emplace (std::move (kind), Window { now, 0, 0, {} }).first;
    }
    auto& w = it->second;
    if (w.passed < limits.burst)
    {
        ++w.passed;
        return true;
    }
    ++w.suppressed;
    w.last.assign (line);
    return false;
}

} // namespace lunthe
