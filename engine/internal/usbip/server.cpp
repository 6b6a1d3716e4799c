#include "internal/usbip/server.h"

#include "internal/base/thread_name.h"
#include "internal/uac1/device.h"
#include "internal/base/text.h"
#include "internal/usbip/management.h"
#include "internal/usbip/socket_stream.h"

#include <asio.hpp>
#include <fmt/format.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace lunthe::usbip
{

namespace
{

using asio::ip::tcp;

Result<tcp::endpoint> parseAddress (const std::string& address)
{
    const auto colon = address.rfind (':');
    if (colon == std::string::npos)
        return errorf ("listen address {} has no port", quoteText (address));
    auto host = address.substr (0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr (1, host.size() - 2);
    const auto portText = address.substr (colon + 1);
    unsigned long port = 0;
    try
    {
        std::size_t used = 0;
        port = std::stoul (portText, &used);
        if (used != portText.size() || port > 65535)
            throw std::out_of_range ("port");
    }
    catch (const std::exception&)
    {
        return errorf ("listen address {} has no valid port", quoteText (address));
    }
    asio::error_code ec;
    const auto ip = asio::ip::make_address (host.empty() ? "0.0.0.0" : host, ec);
    if (ec)
        return errorf ("listen address {}: {}", quoteText (address), ec.message());
    return tcp::endpoint (ip, static_cast<std::uint16_t> (port));
}

std::string endpointText (const tcp::endpoint& e)
{
    const auto a = e.address();
    return a.is_v6() ? fmt::format ("[{}]:{}", a.to_string(), e.port()) : fmt::format ("{}:{}", a.to_string(), e.port());
}

Result<ExportedDevice> exportOf (const uac1::Device& d)
{
    DeviceFacts f;
    f.busId = d.BusID;
    f.number = static_cast<std::uint32_t> (d.Number);
    f.highSpeed = d.HighSpeed();
    f.deviceDescriptor = d.Descriptors.Device;
    f.hasPlayback = d.Descriptors.Config.HasPlayback();
    f.hasCapture = d.Descriptors.Config.HasCapture();
    return exportDevice (f);
}

} // namespace

class Connection;

class Server::Impl
{
public:
    Impl (std::string addr, DeviceList list, Logger logger, ServerOptions opts)
        : address (std::move (addr)),
          log (std::move (logger)),
          options (opts),
          diagnostics (log),
          devices (std::move (list)),
          ready (readyPromise.get_future().share())
    {
    }

    ~Impl();

    Status serve (std::stop_token stop);
    void shutdown();
    void startAccept();
    void closeListener();
    void reap (const std::shared_ptr<Connection>& c);
    void stopConnections();

    std::shared_ptr<uac1::Device> findDevice (std::string_view busId) const
    {
        for (auto& d : deviceList())
            if (d && d->BusID == busId)
                return d;
        return nullptr;
    }

    std::string listenText() const
    {
        const std::lock_guard lock (mu);
        return listenAddress;
    }

    DeviceList deviceList() const
    {
        const std::lock_guard lock (mu);
        return devices;
    }

    // One importer per cable, as a USB/IP host's exporter allows: a second connection's
    // transfers would wreck the first one's stream. False, with the holder's address, when
    // another connection holds busId.
    bool claimCable (const std::string& busId, const std::string& client, std::string& holder)
    {
        const std::lock_guard lock (mu);
        const auto [it, claimed] = importers.emplace (busId, client);
        if (! claimed)
            holder = it->second;
        return claimed;
    }

    void releaseCable (const std::string& busId)
    {
        const std::lock_guard lock (mu);
        importers.erase (busId);
    }

    // One lock per device object, shared by every connection that imported it, so its
    // playback writes never overlap.
    std::shared_ptr<std::mutex> playbackLock (const std::shared_ptr<uac1::Device>& d)
    {
        const std::lock_guard lock (locksMu);
        std::erase_if (playbackLocks, [] (const auto& e) { return e.second.first.expired(); });
        auto& entry = playbackLocks[d.get()];
        if (! entry.second)
            entry = { d, std::make_shared<std::mutex>() };
        return entry.second;
    }

    const std::string address;
    const Logger log;
    const ServerOptions options;
    ServerDiagnostics diagnostics;

    mutable std::mutex mu; // devices, importers, listenAddress, served
    DeviceList devices;
    std::map<std::string, std::string> importers; // bus ID to the address of the client holding it
    std::string listenAddress;
    std::uint16_t port = 0;
    bool served = false;

    std::promise<void> readyPromise;
    std::shared_future<void> ready;
    std::once_flag readyOnce;

    asio::io_context io;
    tcp::acceptor acceptor { io };
    std::atomic<bool> stopping { false };
    asio::error_code acceptError;

    std::mutex connectionsMu;
    std::list<std::shared_ptr<Connection>> connections;

    std::mutex locksMu;
    std::map<const uac1::Device*, std::pair<std::weak_ptr<uac1::Device>, std::shared_ptr<std::mutex>>> playbackLocks;
};

// One TCP connection: the management phase on a task of its own, then the transfer phase.
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    Connection (Server::Impl& s, tcp::socket sock) : server (s), socket (std::move (sock)), deadline (s.io)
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
        socket.shutdown (tcp::socket::shutdown_both, ignored);
        return true;
    }

    bool counts()
    {
        const std::lock_guard lock (socketMu);
        return ! done && ! evicted;
    }

    const std::string& address() const { return peer; }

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
            socket.shutdown (tcp::socket::shutdown_both, ignored);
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
            socket.shutdown (tcp::socket::shutdown_both, ignored);
        }
    }

    void closeSocket()
    {
        const std::lock_guard lock (socketMu);
        closed = true;
        asio::error_code ignored;
        socket.shutdown (tcp::socket::shutdown_both, ignored);
        socket.close (ignored);
    }

    Server::Impl& server;
    tcp::socket socket;
    asio::steady_timer deadline;
    std::string peer;

    std::mutex socketMu; // closed, managementOver, evicted, session; socket shutdown and close
    bool closed = false;
    bool managementOver = false;
    bool evicted = false;
    bool holdsCable = false; // from the claim on, before the import reply leaves
    std::shared_ptr<TransferSession> session;

    std::atomic<bool> done { false };
    std::thread thread;
};

void Connection::run()
{
    // handleConnection: one request of the management phase, under the deadline.
    SocketStream stream (socket);
    auto header = readOpHeader (stream);
    if (! header)
        server.log (fmt::format ("management handshake from {} failed: {}", peer, header.error().message()));
    else if (header->Code == opReqImport)
        handleImport (stream);
    else if (header->Code == opReqDevlist)
    {
        server.log (fmt::format ("device-list request from {}", peer));
        // writeDeviceList: one copy of the list, each device with its interface records.
        std::vector<ExportedDevice> list;
        Status st;
        for (const auto& d : server.deviceList())
        {
            auto x = exportOf (*d);
            if (! x)
            {
                st = x.error();
                break;
            }
            list.push_back (std::move (*x));
        }
        if (st)
            st = writeDeviceList (stream, list);
        if (! st)
            server.log (fmt::format ("device-list reply failed: {}", st.error().message()));
    }
    else
        server.log (fmt::format ("unsupported management opcode 0x{:04x} from {}", header->Code, peer));

    endManagement();
    closeSocket();
    done = true;
    asio::post (server.io, [self = shared_from_this()] { self->server.reap (self); });
}

void Connection::handleImport (SocketStream& stream)
{
    auto busId = readImportBusID (stream);
    if (! busId)
    {
        server.log (fmt::format ("import request failed: {}", busId.error().message()));
        return;
    }
    auto device = server.findDevice (*busId);
    std::optional<ExportedDevice> exported;
    if (device)
    {
        if (auto x = exportOf (*device))
            exported = std::move (*x);
    }
    if (! exported)
    {
        (void) writeImportReply (stream, nullptr);
        server.log (fmt::format ("client requested unknown bus ID {}", quoteText (*busId)));
        return;
    }
    std::string holder;
    if (! server.claimCable (device->BusID, peer, holder))
    {
        (void) writeImportReply (stream, nullptr, opStatusBusy);
        server.log (fmt::format ("import of {} from {} refused: the cable is in use by {}", device->BusID, peer, holder));
        return;
    }
    struct Claim
    {
        Server::Impl& server;
        const std::string& busId;
        ~Claim() { server.releaseCable (busId); }
    } const claim { server, device->BusID };
    {
        const std::lock_guard lock (socketMu);
        holdsCable = true;
    }

    if (! writeImportReply (stream, &exported->device))
        return;

    endManagement();
    server.log (fmt::format ("import accepted: {} ({}) {} Hz/{} bit, client {}", device->BusID, device->Product(),
                             device->SampleRate(), device->Format().BitDepth, peer));

    auto s = std::make_shared<TransferSession> (TransferSession::Context {
        stream, stream, device, server.log, server.diagnostics, server.playbackLock (device),
        [this] { shutdownSocket(); }, server.options.limits });
    {
        const std::lock_guard lock (socketMu);
        session = s;
    }
    // A shutdown that began before the session was visible closed the socket already; the
    // session then ends at its first read.
    if (server.stopping)
        s->cancelAll();
    s->run();
    const std::lock_guard lock (socketMu);
    session.reset();
}

void Connection::endManagement()
{
    {
        const std::lock_guard lock (socketMu);
        managementOver = true;
    }
    asio::post (server.io, [self = shared_from_this()] { self->cancelDeadline(); });
}

Server::Impl::~Impl()
{
    // Serve joins its connections; this covers a server that was never served.
    stopConnections();
}

Status Server::Impl::serve (std::stop_token stop)
{
    {
        const std::lock_guard lock (mu);
        if (served)
            return errorf ("USB/IP server already served");
        served = true;
    }
    auto endpoint = parseAddress (address);
    if (! endpoint)
        return endpoint.error();

    asio::error_code ec;
    acceptor.open (endpoint->protocol(), ec);
#if ! defined(_WIN32)
    // On Windows this option would let another program take the port from under us.
    if (! ec)
        acceptor.set_option (tcp::acceptor::reuse_address (true), ec);
#endif
    if (! ec)
        acceptor.bind (*endpoint, ec);
    if (! ec)
        acceptor.listen (asio::socket_base::max_listen_connections, ec);
    if (ec)
    {
        asio::error_code ignored;
        acceptor.close (ignored);
        return errorf ("listen on {}: {}", address, ec.message());
    }

    const auto local = acceptor.local_endpoint (ec);
    std::size_t count = 0;
    {
        const std::lock_guard lock (mu);
        listenAddress = ec ? address : endpointText (local);
        port = ec ? endpoint->port() : local.port();
        count = devices.size();
    }
    std::call_once (readyOnce, [this] { readyPromise.set_value(); });
    log (fmt::format ("USB/IP server listening on {} with {} device(s)", listenText(), count));

    startAccept();
    {
        const std::stop_callback onStop (stop, [this] { shutdown(); });
        io.run();
    }
    closeListener();
    stopConnections();

    if (acceptError)
        return errorf ("accept on {}: {}", listenText(), acceptError.message());
    return {};
}

void Server::Impl::shutdown()
{
    if (stopping.exchange (true))
        return;
    asio::post (io, [this]
                {
                    closeListener();
                    io.stop();
                });
}

void Server::Impl::closeListener()
{
    asio::error_code ignored;
    acceptor.close (ignored);
}

void Server::Impl::startAccept()
{
    acceptor.async_accept (
        [this] (const asio::error_code& ec, tcp::socket socket)
        {
            if (ec)
            {
                if (stopping || ec == asio::error::operation_aborted || ! acceptor.is_open())
                    return;
                // A client that gave up before its connection was taken is no reason to stop.
                if (ec == asio::error::connection_aborted || ec == asio::error::would_block
                    || ec == asio::error::try_again)
                {
                    startAccept();
                    return;
                }
                acceptError = ec;
                closeListener();
                io.stop();
                return;
            }

            if (stopping)
                return;
            std::size_t live = 0;
            std::shared_ptr<Connection> evicted;
            {
                const std::lock_guard lock (connectionsMu);
                for (auto& c : connections)
                    live += c->counts() ? 1 : 0;
                // At the limit the oldest connection that holds no cable makes room: peers
                // that connect and wait cannot lock a client out for their whole deadline.
                if (live >= options.maxConnections)
                    for (auto& c : connections)
                        if (c->holdsNothing() && c->evict())
                        {
                            evicted = c;
                            --live;
                            break;
                        }
            }
            if (evicted)
                log (fmt::format ("USB/IP connection from {} closed to make room: it holds no cable",
                                  evicted->address()));
            if (live >= options.maxConnections)
            {
                asio::error_code ignored;
                const auto remote = socket.remote_endpoint (ignored);
                log (fmt::format ("USB/IP connection from {} refused: {} connections open", endpointText (remote), live));
                socket.close (ignored);
            }
            else
            {
                tuneSocket (socket);
                auto c = std::make_shared<Connection> (*this, std::move (socket));
                {
                    const std::lock_guard lock (connectionsMu);
                    connections.push_back (c);
                }
                c->start();
            }
            startAccept();
        });
}

void Server::Impl::reap (const std::shared_ptr<Connection>& c)
{
    c->join();
    const std::lock_guard lock (connectionsMu);
    connections.remove (c);
}

void Server::Impl::stopConnections()
{
    std::list<std::shared_ptr<Connection>> all;
    {
        const std::lock_guard lock (connectionsMu);
        all = connections;
    }
    // Every connection is asked first, so their graces run side by side.
    for (auto& c : all)
        c->requestStop();
    const auto until = std::chrono::steady_clock::now() + options.shutdownGrace;
    for (auto& c : all)
        c->finishStop (until);
    for (auto& c : all)
        c->join();

    // Handlers the stopped context still holds keep connections alive; run them out.
    for (auto& c : all)
        c->cancelDeadline();
    io.restart();
    while (io.poll() > 0)
    {
    }
    const std::lock_guard lock (connectionsMu);
    connections.clear();
}

Server::Server (std::string address, DeviceList devices, Logger logger, ServerOptions options)
    : impl (std::make_unique<Impl> (std::move (address), std::move (devices), std::move (logger), options))
{
}

Server::~Server() = default;

Status Server::Serve (std::stop_token stop) { return impl->serve (std::move (stop)); }

std::shared_future<void> Server::Ready() const { return impl->ready; }

std::string Server::ListenAddress() const
{
    const std::lock_guard lock (impl->mu);
    return impl->listenAddress;
}

std::uint16_t Server::Port() const
{
    const std::lock_guard lock (impl->mu);
    return impl->port;
}

void Server::SetDevices (DeviceList devices)
{
    const std::lock_guard lock (impl->mu);
    impl->devices = std::move (devices);
}

DeviceList Server::deviceList() const { return impl->deviceList(); }

std::shared_ptr<uac1::Device> Server::findDevice (std::string_view busId) const { return impl->findDevice (busId); }

void Server::Shutdown() { impl->shutdown(); }

ServerDiagnostics& Server::Diagnostics() { return impl->diagnostics; }

} // namespace lunthe::usbip
