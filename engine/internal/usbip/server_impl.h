#pragma once

// The server's state shared by its accept loop and its connections (server.cpp,
// connection.cpp); not part of the server's interface.

#include "internal/uac1/device.h"
#include "internal/usbip/server.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    // another connection holds busId; silent is then set when that one has sent nothing for
    // the idle limit (its claim may be taken over).
    bool claimCable (const std::string& busId, const std::shared_ptr<Connection>& claimant, std::string& holder,
                     std::shared_ptr<Connection>& silent);

    // After a silent holder was told to give busId up: waits until it has, up to `until`,
    // then claims it; false (with the holder) when the cable was not free by then.
    bool claimCableWhenFree (const std::string& busId, const std::shared_ptr<Connection>& claimant, std::string& holder,
                             std::chrono::steady_clock::time_point until);

    // Releases busId when owner holds it (a claim taken over belongs to the new importer).
    void releaseCable (const std::string& busId, const Connection* owner)
    {
        {
            const std::lock_guard lock (mu);
            if (const auto it = importers.find (busId); it != importers.end() && it->second.owner == owner)
                importers.erase (it);
        }
        cableReleased.notify_all();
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

    struct Importer
    {
        std::string client; // its address
        const Connection* owner = nullptr;
        std::weak_ptr<Connection> connection;
    };

    mutable std::mutex mu; // devices, importers, listenAddress, served
    std::condition_variable cableReleased;
    DeviceList devices;
    std::map<std::string, Importer> importers; // by bus ID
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
