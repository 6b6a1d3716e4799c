/*
 * Sets thread names on Linux through pthread_setname_np and counts them by reading
 * /proc/self/task.
 */
#include "internal/base/thread_name.h"

#include <string>

#if defined(__linux__)
#include <dirent.h>
#include <pthread.h>

#include <fstream>
#endif

namespace lunthe
{

namespace
{

#if defined(__linux__)
void setName (pthread_t t, std::string_view name)
{
    // Linux refuses names over 15 characters instead of cutting them. The copy also adds the
    // terminating null a view may lack.
    const std::string cut (name.substr (0, 15));
    (void) pthread_setname_np (t, cut.c_str());
}
#endif

} // namespace

void nameThread ([[maybe_unused]] std::thread& t, [[maybe_unused]] std::string_view name)
{
#if defined(__linux__)
    // A joined or detached thread no longer has a handle to name.
    if (t.joinable())
        setName (t.native_handle(), name);
#endif
}

void nameThread ([[maybe_unused]] std::jthread& t, [[maybe_unused]] std::string_view name)
{
#if defined(__linux__)
    if (t.joinable())
        setName (t.native_handle(), name);
#endif
}

int threadsNamed ([[maybe_unused]] std::string_view prefix)
{
#if defined(__linux__)
    int n = 0;
    DIR* d = opendir ("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (const dirent* e = readdir (d))
    {
        // Skips the . and .. entries.
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm (std::string ("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // A thread that ended since the listing cannot be read and is not counted.
        if (std::getline (comm, name) && name.starts_with (prefix))
            ++n;
    }
    closedir (d);
    return n;
#else
    return -1;
#endif
}

} // namespace lunthe
