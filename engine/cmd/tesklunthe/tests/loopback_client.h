#pragma once
// A TCP client of a server on this machine, for the control port's tests.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lunthe::test_support
{
// A connected socket to 127.0.0.1:port, or -1.
inline int connectTo (std::uint16_t port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons (port);
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (fd, reinterpret_cast<sockaddr*> (&a), sizeof a) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}
} // namespace lunthe::test_support
