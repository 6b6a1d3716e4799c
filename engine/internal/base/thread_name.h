#pragma once

// Names for the engine's own threads, so a debugger, the system's tools and the tests can
// tell them from the threads of a runtime (a sanitizer's background thread, for one).

#include <string_view>
#include <thread>

namespace lunthe
{

// Names a thread that the caller just started; at most 15 characters are kept. Where the
// platform offers no names this does nothing.
void nameThread (std::thread& t, std::string_view name);
void nameThread (std::jthread& t, std::string_view name);

// Threads of this process whose name starts with prefix; -1 where the platform cannot tell.
int threadsNamed (std::string_view prefix);

} // namespace lunthe
