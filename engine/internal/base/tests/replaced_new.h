#pragma once

// The test executables that count allocations link replaced_new.cpp: it replaces every form of
// the global operator new and delete (a sanitizer runtime brings its own array, aligned and
// nothrow forms, which would bypass a counter that replaced only the scalar one), and reports
// each allocation to the hook a counter installs, before it is made.

#include <cstddef>

namespace lunthe::testing
{

using AllocationHook = void (*) (std::size_t size) noexcept;

// One hook per executable; null reports nothing.
void setAllocationHook (AllocationHook hook) noexcept;

// True on this thread while operator new runs its own malloc, so a wrapped malloc does not
// count that allocation a second time.
bool insideOperatorNew() noexcept;

} // namespace lunthe::testing
