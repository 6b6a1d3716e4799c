/*
 * Opens the listening socket, takes connections in a loop and winds everything down when serving
 * ends. One thread runs the io context inside serve, so accept handlers follow one another, while
 * connections work on tasks of their own. Two locks divide the shared state: mu guards the
 * devices, cable claims and published address, connectionsMu the connection list. Stopping goes
 * through shutdown, which ends the context's run; serve then closes the listener and stops and
 * joins the connections on its own thread. Cable claims are entries in a map by bus ID, with a
 * condition variable to wake a client waiting for one to be released.
 */
#include "internal/usbip/server.h"

#include "internal/base/text.h"
#include "internal/usbip/connection.h"
#include "internal/usbip/server_impl.h"

#include <asio.hpp>
#include <fmt/format.h>

#include <list>
#include <mutex>

namespace lunthe::usbip
{

using asio::ip::tcp;

namespace
{

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:3240" gives host
// "::1" and port 3240. An empty host, as in ":3240", means every IPv4 interface. The host must be
// a numeric address; names are not looked up.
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
        // stoul stops at the first character it cannot use: "80x" leaves used at 2 against a size
        // of 3. The throw joins stoul's own failures (no digits, overflow) in the catch below, and
        // the range check keeps the later cast to 16 bits exact.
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

} // namespace

std::string endpointText (const tcp::endpoint& e)
{
    const auto a = e.address();
    return a.is_v6() ? fmt::format ("[{}]:{}", a.to_string(), e.port()) : fmt::format ("{}:{}", a.to_string(), e.port());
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
        // Set before anything can fail, so a call that ends in a bad address or a port in use also
        // uses up the one permitted serve.
        served = true;
    }
    auto endpoint = parseAddress (address);
    if (! endpoint)
        return endpoint.error();

    // Each step runs only while ec is clear, so the error reported is that of the first step that
    // failed.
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

    // With port 0 the system chooses the port at bind, so the real one is read back from the
    // socket. The configured values stand in if that query fails.
    const auto local = acceptor.local_endpoint (ec);
    std::size_t count = 0;
    {
        const std::lock_guard lock (mu);
        listenAddress = ec ? address : endpointText (local);
        port = ec ? endpoint->port() : local.port();
        count = devices.size();
    }
    // Comes after the address and port are stored, so whoever waits on Ready finds both filled in.
    std::call_once (readyOnce, [this] { readyPromise.set_value(); });
    log (fmt::format ("USB/IP server listening on {} with {} device(s)", listenText(), count));

    startAccept();
    {
        // If stop was already requested, the callback runs right here in the constructor. Its
        // posted handler, like one from a Shutdown before Serve, waits in the queue until run
        // picks it up. Leaving the scope unregisters the callback, waiting for one in progress,
        // before the cleanup starts.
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
    // Only the first caller goes on; later calls return without waiting for the shutdown to
    // finish.
    if (stopping.exchange (true))
        return;
    {
        const std::lock_guard lock (mu); // so a claim waiting for its cable cannot miss it
    }
    cableReleased.notify_all();
    // Posted because the acceptor is not to be used from two threads at once: shutdown may be
    // called from any task, but the close runs on the thread that runs io.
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
    // Each connection's socket lives on an io context of its own that nothing runs: its tasks
    // read and write it directly, and the listener's task is not woken by every record that
    // arrives (a socket of a running reactor is watched for readiness whether or not anything
    // waits on it).
    auto own = std::make_shared<asio::io_context> (1);
    // The handler's copy of own keeps the socket's context alive until the connection takes it
    // over. One accept is outstanding at a time, and each path that keeps serving must call
    // startAccept again, or run would have no more connections to take.
    acceptor.async_accept (
        *own,
        [this, own] (const asio::error_code& ec, tcp::socket socket)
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
                // Kept for serve to return once run has ended.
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
                auto c = std::make_shared<Connection> (*this, own, std::move (socket));
                {
                    const std::lock_guard lock (connectionsMu);
                    // Listed before it starts, so that a reap following at once finds it; added
                    // afterwards, a finished connection would stay in the list.
                    connections.push_back (c);
                }
                c->start();
            }
            startAccept();
        });
}

// Looks up and claims in one step under mu, so two clients cannot both get a cable. try_emplace
// leaves an existing entry untouched, and the holder is read from it. The entry has only a weak
// reference, so silent stays unset when the holding connection is already gone.
bool Server::Impl::claimCable (const std::string& busId, const std::shared_ptr<Connection>& claimant, std::string& holder,
                               std::shared_ptr<Connection>& silent)
{
    const std::lock_guard lock (mu);
    const auto [it, claimed] = importers.try_emplace (busId, Importer { claimant->address(), claimant.get(), claimant });
    if (claimed)
        return true;
    holder = it->second.client;
    if (auto c = it->second.connection.lock(); c && c->silentFor() >= options.importerIdleLimit)
        silent = std::move (c);
    return false;
}

bool Server::Impl::claimCableWhenFree (const std::string& busId, const std::shared_ptr<Connection>& claimant,
                                       std::string& holder, std::chrono::steady_clock::time_point until)
{
    std::unique_lock lock (mu);
    // The wait gives up mu while asleep and holds it again from the last check through the claim,
    // so no other client can slip in between. After a timeout or a shutdown with the cable still
    // held, try_emplace fails and the holder is reported.
    cableReleased.wait_until (lock, until, [&] { return stopping || ! importers.contains (busId); });
    const auto [it, claimed] = importers.try_emplace (busId, Importer { claimant->address(), claimant.get(), claimant });
    if (! claimed)
        holder = it->second.client;
    return claimed;
}

void Server::Impl::reap (const std::shared_ptr<Connection>& c)
{
    // Joined before the lock is taken, so the accept handler is not held up while the connection's
    // tasks end.
    c->join();
    const std::lock_guard lock (connectionsMu);
    connections.remove (c);
}

// Works on a copy of the list, so connectionsMu is free during the joins and a reap can go on
// meanwhile. A second call finds the list empty.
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
    // Taken once for all: the connections share a single end time instead of adding up one grace
    // each.
    const auto until = std::chrono::steady_clock::now() + options.shutdownGrace;
    for (auto& c : all)
        c->finishStop (until);
    for (auto& c : all)
        c->join();

    // Handlers the stopped context still holds keep connections alive; run them out.
    for (auto& c : all)
        c->cancelDeadline();
    // A stopped context runs no handlers until restart. poll runs those that are ready without
    // waiting and returns their number, so the loop ends when none is left.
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

// Defined here because unique_ptr needs the complete Impl to delete it.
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

// Searches go through copies of the list taken under the same lock, so a swap does not disturb one
// in progress.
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
