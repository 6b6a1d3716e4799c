#pragma once

// One TCP connection of the server: the management phase (one request under a deadline) on a
// task of its own, then, after an accepted import, the transfer phase (TransferSession). At the
// connection limit one that holds no cable can be closed to make room.

#include "internal/base/thread_name.h"
#include "internal/usbip/server_impl.h"
#include "internal/usbip/socket_stream.h"
#include "internal/usbip/transfer_session.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lunthe::usbip
{

class Connection : public std::enable_shared_from_this<Connection>
{
public:
    // sock belongs to socketContext, which the connection keeps as long as the socket.
    Connection (Server::Impl& s, std::shared_ptr<asio::io_context> socketContext, asio::ip::tcp::socket sock)
        : server (s), context (std::move (socketContext)), socket (std::move (sock)), deadline (s.io)
    {
        asio::error_code ec;
        const auto remote = socket.remote_endpoint (ec);
        peer = ec ? std::string ("unknown peer") : endpointText (remote);
    }

    void start()
    {
        armDeadline();
        thread = std::thread ([self = shared_from_this()] { self->run(); });
        nameThread (thread, "usbip-conn");
    }

    // Shutdown, first step: held transfers are answered with -ECONNRESET.
    void requestStop()
    {
        if (auto s = currentSession())
            s->cancelAll();
    }

    // Shutdown, second step: waits for those answers up to the deadline, then closes.
    void finishStop (std::chrono::steady_clock::time_point until)
    {
        if (auto s = currentSession())
            s->waitQuiet (until);
        shutdownSocket();
    }

    void join()
    {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    }

    // Still in the management phase: it holds no cable and can make its request again.
    bool holdsNothing()
    {
        const std::lock_guard lock (socketMu);
        return ! managementOver && ! holdsCable && ! closed && ! evicted;
    }

    // Closed to make room for a new connection; it no longer counts against the limit.
    bool evict()
    {
        const std::lock_guard lock (socketMu);
        if (managementOver || holdsCable || closed || evicted)
            return false;
        evicted = true;
        asio::error_code ignored;
        socket.shutdown (asio::ip::tcp::socket::shutdown_both, ignored);
        return true;
    }

    bool counts()
    {
        const std::lock_guard lock (socketMu);
        return ! done && ! evicted;
    }

    const std::string& address() const { return peer; }

    // Since the connection last brought bytes (or opened).
    std::chrono::steady_clock::duration silentFor() const
    {
        const std::chrono::steady_clock::duration heard { heardAt.load (std::memory_order_relaxed) };
        return std::chrono::steady_clock::now().time_since_epoch() - heard;
    }

    // Another client takes the cable of this silent importer: the connection ends, and what
    // its playback reorder buffers hold is not handed to the device.
    void giveUpCable()
    {
        if (auto s = currentSession())
            s->abandon();
        shutdownSocket();
    }

    // Drops a deadline still waiting; called with the io context not running or on it.
    void cancelDeadline() { deadline.cancel(); }

private:
    void run();
    void handleImport (SocketStream& stream);
    void endManagement();

    std::shared_ptr<TransferSession> currentSession()
    {
        const std::lock_guard lock (socketMu);
        return session;
    }

    // The deadline lives on the server's io context; every use of it is posted there.
    void armDeadline()
    {
        asio::post (server.io, [self = shared_from_this()]
                    {
                        if (self->server.stopping)
                            return;
                        self->deadline.expires_after (self->server.options.managementDeadline);
                        self->deadline.async_wait ([self] (const asio::error_code& ec)
                                                   {
                                                       if (! ec)
                                                           self->deadlineExpired();
                                                   });
                    });
    }

    void deadlineExpired()
    {
        const std::lock_guard lock (socketMu);
        if (! managementOver && ! closed)
        {
            asio::error_code ignored;
            socket.shutdown (asio::ip::tcp::socket::shutdown_both, ignored);
        }
    }

    // From any task: wakes the connection's reads and writes; the socket stays open (and its
    // number reserved) until the connection's own task closes it.
    void shutdownSocket()
    {
        const std::lock_guard lock (socketMu);
        if (! closed)
        {
            asio::error_code ignored;
            socket.shutdown (asio::ip::tcp::socket::shutdown_both, ignored);
        }
    }

    void closeSocket()
    {
        const std::lock_guard lock (socketMu);
        closed = true;
        asio::error_code ignored;
        socket.shutdown (asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close (ignored);
    }

    Server::Impl& server;
    const std::shared_ptr<asio::io_context> context;
    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
    std::string peer;

    std::mutex socketMu; // closed, managementOver, evicted, session; socket shutdown and close
    bool closed = false;
    bool managementOver = false;
    bool evicted = false;
    bool holdsCable = false; // from the claim on, before the import reply leaves
    std::shared_ptr<TransferSession> session;

    std::atomic<bool> done { false };
    // The steady clock's time (its ticks) of the last read that brought bytes.
    std::atomic<std::int64_t> heardAt { std::chrono::steady_clock::now().time_since_epoch().count() };
    std::thread thread;
};

} // namespace lunthe::usbip
