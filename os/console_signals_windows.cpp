// Console control events arrive on a thread the system makes for them, which may block: the
// handler runs there directly.

#include "console_signals.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace os
{

namespace
{

    // Guards activeHandler and stays held while the handler runs, which is what makes stop wait
    // for a call in progress.
    std::mutex handlerLock;
    std::function<void()>* activeHandler = nullptr;

    BOOL WINAPI onConsoleControl (DWORD type)
    {
        switch (type)
        {
            case CTRL_C_EVENT:
            case CTRL_BREAK_EVENT:
            case CTRL_CLOSE_EVENT:
            case CTRL_LOGOFF_EVENT:
            case CTRL_SHUTDOWN_EVENT:
            {
                std::lock_guard<std::mutex> guard (handlerLock);
                // FALSE passes the event on to the next handler in the process, in the end the
                // system's default.
                if (activeHandler == nullptr || ! *activeHandler)
                    return FALSE;
                (*activeHandler)();
                return TRUE;
            }
            default:
                return FALSE;
        }
    }

} // namespace

struct ConsoleSignals::State
{
    // activeHandler points at this member. State lives on the heap, so the address survives the
    // move of the unique_ptr in start.
    std::function<void()> handler;
};

ConsoleSignals::ConsoleSignals() = default;
ConsoleSignals::~ConsoleSignals() { stop(); }

bool ConsoleSignals::start (std::function<void()> handler)
{
    if (state != nullptr)
        return false;
    auto s = std::make_unique<State>();
    s->handler = std::move (handler);
    {
        std::lock_guard<std::mutex> guard (handlerLock);
        if (activeHandler != nullptr)
            return false;
        // Set before registration, so the first event already finds its handler.
        activeHandler = &s->handler;
    }
    if (! ::SetConsoleCtrlHandler (onConsoleControl, TRUE))
    {
        std::lock_guard<std::mutex> guard (handlerLock);
        activeHandler = nullptr;
        return false;
    }
    state = std::move (s);
    return true;
}

// The pointer is cleared under the lock before State is destroyed. The handler must not call this,
// because its thread already holds that non-recursive lock.
void ConsoleSignals::stop()
{
    if (state == nullptr)
        return;
    ::SetConsoleCtrlHandler (onConsoleControl, FALSE);
    {
        std::lock_guard<std::mutex> guard (handlerLock);
        activeHandler = nullptr;
    }
    state.reset();
}

void ignoreBrokenPipe() {}

} // namespace os
