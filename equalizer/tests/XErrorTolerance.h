#pragma once

#include <dlfcn.h>

namespace dravik::test
{

// Xlib's default error handler ends the process. The framework installs a lenient one only in
// its own applications and leaves it to the host otherwise, so a test program does what a host
// does: a bare X server without a window manager rejects some window-manager properties.
inline void tolerateXErrors()
{
    using ErrorHandler = int (*) (void*, void*);
    using SetErrorHandler = ErrorHandler (*) (ErrorHandler);

    if (void* xlib = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL))
        if (auto setHandler = reinterpret_cast<SetErrorHandler> (dlsym (xlib, "XSetErrorHandler")))
            setHandler ([] (void*, void*) { return 0; });
}

} // namespace dravik::test
