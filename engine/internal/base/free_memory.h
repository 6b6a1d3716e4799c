#pragma once

namespace lunthe::base
{

// Hands the allocator's free memory back to the system where the allocator keeps it (glibc
// keeps freed blocks, and large ones once a block of their size was freed); elsewhere nothing.
// Costs a walk over the heap: called when a connection ends, not per transfer.
void ReturnFreeMemory();

} // namespace lunthe::base
