#pragma once

// A server on 127.0.0.1 (a port of its own) that answers every connection with the same bytes:
// it reads the request's header, sends the bytes, ends its side and closes once the client has.
// The update check's tests and the fuzz target over its whole request use it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace dravik::test
{

class ScriptedHttpServer
{
public:
    ScriptedHttpServer()
    {
        listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);
        if (listener < 0 || ::bind (listener, reinterpret_cast<sockaddr*> (&address), length) != 0 || ::listen (listener, 16) != 0
            || ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            return;
        port = ntohs (address.sin_port);
        thread = std::thread ([this] { serve(); });
    }

    ~ScriptedHttpServer()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (listener >= 0)
            ::close (listener);
    }

    void answerWith (std::string bytes)
    {
        const std::lock_guard guard (lock);
        answer = std::move (bytes);
    }

    int requests() const { return served.load(); }

    std::string address (const std::string& path = "/mornell/version.txt") const
    {
        return "http://127.0.0.1:" + std::to_string (port) + path;
    }

    int port = 0;

private:
    // Waits for `fd` to become readable, checking for the end every 50 ms.
    bool readable (int fd)
    {
        pollfd entry { fd, POLLIN, 0 };
        while (! stopping)
            if (::poll (&entry, 1, 50) > 0)
                return true;
        return false;
    }

    void serve()
    {
        while (readable (listener))
        {
            const int connection = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::string request;
            char buffer[4096];
            while (request.find ("\r\n\r\n") == std::string::npos && request.size() < 65536 && readable (connection))
            {
                const auto n = ::recv (connection, buffer, sizeof (buffer), 0);
                if (n <= 0)
                    break;
                request.append (buffer, static_cast<std::size_t> (n));
            }
            ++served;
            std::string bytes;
            {
                const std::lock_guard guard (lock);
                bytes = answer;
            }
            for (std::size_t sent = 0; sent < bytes.size();)
            {
                const auto n = ::send (connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t> (n);
            }
            // Ending our side first and reading until the client closes keeps the client's
            // unread bytes from turning the close into a reset.
            ::shutdown (connection, SHUT_WR);
            while (readable (connection) && ::recv (connection, buffer, sizeof (buffer), 0) > 0)
            {
            }
            ::close (connection);
        }
    }

    int listener = -1;
    std::thread thread;
    std::atomic<bool> stopping { false };
    std::atomic<int> served { 0 };
    std::mutex lock;
    std::string answer;
};

} // namespace dravik::test
