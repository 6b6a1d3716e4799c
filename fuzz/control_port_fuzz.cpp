// libFuzzer target: the control port as a local client reaches it, the input sent on one
// connection to a running control server (loopback, a free port), which is then read until the
// server closes it. Every request gets at most one reply line, of the documented forms, and the
// server keeps serving the next connection.

#include "control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{

std::atomic<int> quits { 0 };

lunthe::ControlServer& server()
{
    static auto instance = [] {
        lunthe::ControlActions actions;
        actions.setRate = [] (std::uint32_t rate) -> lunthe::Result<std::string> {
            if (rate % 2 != 0)
                return lunthe::Error ("odd rate");
            return std::string ("rebuilt");
        };
        actions.forceRate = [] (std::uint32_t) { return std::string ("forced"); };
        actions.quit = [] { ++quits; };
        lunthe::ControlLimits limits;
        limits.deadline = std::chrono::milliseconds (1000);
        auto s = std::make_unique<lunthe::ControlServer> ("127.0.0.1:0", [] (const std::string&) {}, actions, limits);
        if (! s->start (std::uint16_t { 0 }))
            std::abort();
        return s;
    }();
    return *instance;
}

bool startsWith (const std::string& s, const char* prefix) { return s.rfind (prefix, 0) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto port = server().port();
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons (port);
    to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    int fd = -1;
    // Thousands of connections a second use up the loopback's local ports for a moment, and the
    // run's timer signal interrupts calls: that is the machine, not the server, so such a connect
    // is tried again. A refusal means the server stopped listening.
    for (int attempt = 0; fd < 0; ++attempt)
    {
        fd = ::socket (AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            std::abort();
        if (::connect (fd, reinterpret_cast<const sockaddr*> (&to), sizeof to) == 0)
            break;
        const int error = errno;
        ::close (fd);
        fd = -1;
        if ((error != EADDRNOTAVAIL && error != EAGAIN && error != EINTR) || attempt == 1000)
        {
            std::fprintf (stderr, "connect: %s\n", std::strerror (error));
            std::abort();
        }
        ::usleep (1000);
    }

    // The server may close early (a line too long): a failed send is an answer too.
    std::size_t sent = 0;
    while (sent < size)
    {
        const auto n = ::send (fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<std::size_t> (n);
    }
    ::shutdown (fd, SHUT_WR);

    std::string reply;
    char buffer[512];
    for (;;)
    {
        // A server that neither answers nor closes is a hang: the run's per-input limit reports it.
        const auto n = ::recv (fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append (buffer, static_cast<std::size_t> (n));
    }
    ::close (fd);

    if (! reply.empty())
    {
        const bool known = startsWith (reply, "ok ") || startsWith (reply, "error ");
        const auto lineFeed = reply.find ('\n');
        if (! known || lineFeed != reply.size() - 1)
            std::abort(); // one reply line of the documented forms
    }
    return 0;
}
