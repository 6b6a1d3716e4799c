#pragma once

// One desktop program per machine: the first start holds a named lock for its whole run; a later
// start finds it taken and hands over to the running one.

#include "os/named_mutex.h"

#include <string>

namespace dravik
{

inline constexpr const char* programInstanceLockName = "MornellStandaloneInstance";

class InstanceLock
{
public:
    enum class Outcome
    {
        entered,       // this object holds the lock
        heldElsewhere, // another instance holds it (still so at the end of the wait)
        unavailable,   // the system refused the name in both namespaces: nobody can hold it
    };

    explicit InstanceLock (std::string name);

    // Takes "Global\" + name, or "Local\" + name when the global namespace refuses the name. A lock
    // held elsewhere is tried again until timeoutMs have passed (0: once), so a start that replaces
    // a quitting instance gets the lock as soon as that instance ends.
    Outcome enter (int timeoutMs);

    bool held() const { return mutex.held(); }

private:
    Outcome tryOnce();

    std::string name;
    os::NamedMutex mutex;
};

// The program's own lock, held from here until the process exits (on Linux its lock file lives in
// the per-user runtime folder, $XDG_RUNTIME_DIR, which tests point at a folder of their own).
InstanceLock::Outcome enterProgramInstanceLock (int timeoutMs);

} // namespace dravik
