#pragma once

// Named mutexes used as single-instance guards ("one engine per name", "one Mornell per
// machine"). Only existence matters: whoever creates the name first holds it until it
// releases it or dies; everyone else learns that it already exists. On Linux the stand-in is
// a lock file in the user's runtime folder with a non-blocking exclusive flock, which the
// kernel drops with the process, like a handle.

#include <string>
#include <string_view>

namespace os
{

class NamedMutex
{
public:
    enum class Outcome
    {
        created,       // this object now holds the name
        alreadyExists, // another holder (another process, or another object here) has it
        failed,        // the name cannot be used or the system refused; nothing is held
    };

    NamedMutex() = default;
    ~NamedMutex() { release(); }
    NamedMutex (const NamedMutex&) = delete;
    NamedMutex& operator= (const NamedMutex&) = delete;

    // Creates (or opens) the named mutex without taking ownership of it. `error` gets the
    // system's text for a failure.
    Outcome create (std::string_view name, std::string* error = nullptr);

    // Gives the name up; does nothing when nothing is held.
    void release();

    bool held() const;

private:
#if defined(_WIN32)
    void* handle = nullptr;
#else
    int fd = -1;
#endif
};

#if ! defined(_WIN32)
// The lock file's name for a mutex name: every byte outside [A-Za-z0-9_-] written as %XX, so
// no name reaches another folder. Empty for a name with a zero character.
std::string mutexFileName (std::string_view name);

// What a failed open of the lock file means: a file that exists but is refused to us was made
// by a holder with other rights (an elevated engine against one at limited rights), so the name
// is taken; anything else is a failure.
NamedMutex::Outcome mutexOpenFailure (int errorNumber);
#endif

} // namespace os
