#pragma once

// The server's state shared by its accept loop and its connections (server.cpp,
// connection.cpp); not part of the server's interface.

#include "internal/uac1/device.h"
#include "internal/usbip/server.h"

#include <asio.hpp>

#include <atomic>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace lunthe::usbip
{

class Connection;

// "address:port", IPv6 addresses in brackets.
std::string endpointText (const asio::ip::tcp::endpoint& e);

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
    asio::ip::tcp::acceptor acceptor { io };
    std::atomic<bool> stopping { false };
    asio::error_code acceptError;

    std::mutex connectionsMu;
    std::list<std::shared_ptr<Connection>> connections;

    std::mutex locksMu;
    std::map<const uac1::Device*, std::pair<std::weak_ptr<uac1::Device>, std::shared_ptr<std::mutex>>> playbackLocks;
};

} // namespace lunthe::usbip
