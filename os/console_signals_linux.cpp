// Signals reach the listener through a self-pipe: the signal handler only writes one byte,
// the listener thread reads it and calls the handler.

#include "console_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace os
{

namespace
{

    // Write end of the active listener's pipe, or -1 when there is none. It also serves as the
    // claim that limits the process to one listener.
    std::atomic<int> signalWriteFd { -1 };

    extern "C" void onConsoleSignal (int)
    {
        // The signal may land between a failed call and the check of its errno, so write must not
        // leave its own value behind.
        const int saved = errno;
        const int fd = signalWriteFd.load();
        if (fd >= 0)
        {
            const char byte = 1;
            [[maybe_unused]] const auto n = ::write (fd, &byte, 1);
        }
        errno = saved;
    }

} // namespace

struct ConsoleSignals::State
{
    // Both ends are non-blocking: a full pipe cannot stall the signal handler, and the listener's
    // drain loop ends once the pipe is empty.
    int pipe[2] = { -1, -1 };
    int stopPipe[2] = { -1, -1 };
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
    std::thread listener;
};

ConsoleSignals::ConsoleSignals() = default;
ConsoleSignals::~ConsoleSignals() { stop(); }

bool ConsoleSignals::start (std::function<void()> handler)
{
    if (state != nullptr)
        return false;
    auto s = std::make_unique<State>();
    if (::pipe2 (s->pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    if (::pipe2 (s->stopPipe, O_CLOEXEC) != 0)
    {
        ::close (s->pipe[0]);
        ::close (s->pipe[1]);
        return false;
    }
    int expected = -1;
    // Succeeds only while the value is still -1, so a second listener closes its pipes and leaves
    // the signal actions untouched.
    if (! signalWriteFd.compare_exchange_strong (expected, s->pipe[1]))
    {
        for (int fd : { s->pipe[0], s->pipe[1], s->stopPipe[0], s->stopPipe[1] })
            ::close (fd);
        return false;
    }

    struct sigaction action {};
    action.sa_handler = onConsoleSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction (SIGINT, &action, &s->oldInt);
    ::sigaction (SIGTERM, &action, &s->oldTerm);

    // The thread captures the descriptors and the handler by value and does not touch State, which
    // is moved into the member below.
    s->listener = std::thread ([readFd = s->pipe[0], stopFd = s->stopPipe[0], h = std::move (handler)] {
        while (true)
        {
            pollfd fds[2] = { { readFd, POLLIN, 0 }, { stopFd, POLLIN, 0 } };
            if (::poll (fds, 2, -1) < 0)
            {
                // poll is not restarted after a signal, even with SA_RESTART.
                if (errno == EINTR)
                    continue;
                return;
            }
            // Stop is checked first, so a signal still waiting at that moment gets no handler
            // call.
            if (fds[1].revents != 0)
                return;
            char buffer[64];
            bool got = false;
            // Takes all waiting bytes: three signals that arrive during a handler call lead to one
            // further call.
            while (::read (readFd, buffer, sizeof buffer) > 0)
                got = true;
            if (got && h)
                h();
        }
    });
    state = std::move (s);
    return true;
}

// The order matters: the old actions return first, then the thread is woken and joined, and only
// then are its descriptors closed. The handler must not call this, as the thread would join
// itself.
void ConsoleSignals::stop()
{
    if (state == nullptr)
        return;
    ::sigaction (SIGINT, &state->oldInt, nullptr);
    ::sigaction (SIGTERM, &state->oldTerm, nullptr);
    signalWriteFd.store (-1);
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write (state->stopPipe[1], &byte, 1);
    if (state->listener.joinable())
        state->listener.join();
    for (int fd : { state->pipe[0], state->pipe[1], state->stopPipe[0], state->stopPipe[1] })
        ::close (fd);
    state.reset();
}

void ignoreBrokenPipe() { ::signal (SIGPIPE, SIG_IGN); }

} // namespace os
