#pragma once

// Records the largest single allocation made while a probe is alive, so tests can show that
// a peer's length field never becomes a large buffer before the bytes arrive. The test binary
// replaces the global operator new for this (base/tests/replaced_new.cpp).

#include <cstddef>

namespace lunthe::usbip::testing
{

class AllocationProbe
{
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe (const AllocationProbe&) = delete;
    AllocationProbe& operator= (const AllocationProbe&) = delete;

    std::size_t largest() const;
};

// Allocations of this thread while it lives are not counted: the tests' own bookkeeping (the
// collector of the server's log lines) is not what the probe looks for.
class NotCounted
{
public:
    NotCounted();
    ~NotCounted();
    NotCounted (const NotCounted&) = delete;
    NotCounted& operator= (const NotCounted&) = delete;
};

} // namespace lunthe::usbip::testing
