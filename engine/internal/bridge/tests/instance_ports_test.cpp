// The ports record of an engine on system-chosen ports: what parses and what is refused.

#include "internal/bridge/instance_ports.h"

#include <gtest/gtest.h>

namespace lunthe::bridge
{
namespace
{

// Runs each text through ParseInstancePorts, then checks the encoder against the first row. Each
// line must end in a line feed, with at most one carriage return before it.
TEST (InstancePorts, OnlyTheThreeLinesInOrderWithValuesInRangeAreRead)
{
    struct Case
    {
        const char* text;
        bool read;
        InstancePorts ports;
    };
    // The accepted rows mark the edges: 4294967295 is the largest 32-bit pid, 65535 the largest
    // port, and leading zeros are allowed, so "007" reads as 7. Zero is refused for the pid and
    // for the usbip port.
    const Case cases[] = {
        { "pid 4242\nusbip 41931\ncontrol 35395\n", true, { 4242, 41931, 35395 } },
        { "pid 1\r\nusbip 65535\r\ncontrol 1\r\n", true, { 1, 65535, 1 } },
        { "pid 4294967295\nusbip 007\ncontrol 8\n", true, { 4294967295u, 7, 8 } },
        { "pid 4294967296\nusbip 1\ncontrol 2\n", false, {} }, // beyond 32 bits
        { "pid 0\nusbip 1\ncontrol 2\n", false, {} },
        { "pid 1\nusbip 0\ncontrol 2\n", false, {} },
        { "pid 1\nusbip 1\ncontrol 65536\n", false, {} },
        { "pid 1\nusbip 1\ncontrol 2", false, {} },             // the last line unfinished: still being written
        { "pid 1\ncontrol 2\nusbip 1\n", false, {} },
        { "pid 1\nusbip 1\ncontrol 2\nextra 3\n", false, {} },
        { "pid  1\nusbip 1\ncontrol 2\n", false, {} },
        { "pid +1\nusbip 1\ncontrol 2\n", false, {} },
        { "pid 1\nusbip 1\ncontrol -2\n", false, {} },
        { "pid 1\nusbip 1\ncontrol 2\r\r\n", false, {} },
        { "PID 1\nusbip 1\ncontrol 2\n", false, {} },
        { "", false, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto ports = ParseInstancePorts (c.text);
        ASSERT_EQ (ports.has_value(), c.read);
        // A refused text holds no record, so there is nothing to dereference or compare.
        if (! ports)
            continue;
        EXPECT_EQ (ports->pid, c.ports.pid);
        EXPECT_EQ (ports->usbip, c.ports.usbip);
        EXPECT_EQ (ports->control, c.ports.control);
    }
    // Encoding the first row's values gives back its exact text, with plain line feeds.
    EXPECT_EQ (EncodeInstancePorts ({ 4242, 41931, 35395 }), "pid 4242\nusbip 41931\ncontrol 35395\n");
}

} // namespace
} // namespace lunthe::bridge
