/*
 * Claims a name by keeping a handle to a named mutex open; the mutex itself is never waited on.
 * create() stores the handle only when it made the mutex, and release() closes it.
 */
#include "named_mutex.h"

#include "win_text.h"

namespace os
{

NamedMutex::Outcome NamedMutex::create (std::string_view name, std::string* error)
{
    release();
    const auto fail = [error] (std::string text) {
        if (error != nullptr)
            *error = std::move (text);
        return Outcome::failed;
    };
    if (name.find ('\0') != std::string_view::npos)
        return fail ("the name holds a zero character");

    const auto wideName = win::wide (name);
    HANDLE h = ::CreateMutexW (nullptr, FALSE, wideName.c_str());
    // Read before any other call can change it: success also reports through this code whether the
    // mutex was already there.
    const DWORD code = ::GetLastError();
    // A mutex made by an elevated holder refuses a process at limited rights: the name is taken.
    if (h == nullptr && code == ERROR_ACCESS_DENIED)
        return Outcome::alreadyExists;
    if (h == nullptr)
        return fail (win::errorText (code));
    // The handle is valid here too, but keeping it would hold the name alive after its real holder
    // had gone.
    if (code == ERROR_ALREADY_EXISTS)
    {
        ::CloseHandle (h);
        return Outcome::alreadyExists;
    }
    handle = h;
    return Outcome::created;
}

void NamedMutex::release()
{
    if (handle != nullptr)
        ::CloseHandle (static_cast<HANDLE> (handle));
    handle = nullptr;
}

bool NamedMutex::held() const { return handle != nullptr; }

} // namespace os
