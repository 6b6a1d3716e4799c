#pragma once

// The lines an operation logs, collected for comparison (from any thread).

#include "internal/usbip/logger.h"

#include <mutex>
#include <string>
#include <vector>

namespace lunthe::testing
{

struct Lines
{
    std::mutex mu;
    std::vector<std::string> lines;

    usbip::Logger logger()
    {
        return [this] (const std::string& l) {
            std::lock_guard lock (mu);
            lines.push_back (l);
        };
    }

    std::string all() const
    {
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }
};

} // namespace lunthe::testing
