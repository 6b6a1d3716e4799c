#pragma once

// Console control: the interrupt and termination requests (Ctrl+C, Ctrl+Break, closing the
// console, log-off and shut-down on Windows; SIGINT and SIGTERM on Linux) reach one handler,
// which runs on a thread of its own, never inside a signal handler, so it may lock and log.

#include <functional>
#include <memory>

namespace os
{

class ConsoleSignals
{
public:
    ConsoleSignals();
    ~ConsoleSignals();
    ConsoleSignals (const ConsoleSignals&) = delete;
    ConsoleSignals& operator= (const ConsoleSignals&) = delete;

    // Starts listening; `handler` runs once per request. Only one listener can be active in a
    // process; false (and nothing changes) when another one is, or the system refused.
    bool start (std::function<void()> handler);

    // Stops listening and gives the requests back to the system's default handling. Waits
    // until a handler call in progress has returned.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state;
};

// A write to a pipe whose reader is gone fails with an error instead of ending the process
// (SIGPIPE is ignored). Nothing to do on Windows.
void ignoreBrokenPipe();

} // namespace os
