#pragma once

// The USB/IP server that presents the engine's virtual sound devices over TCP (protocol
// version 0x0111). A connection makes one management request: the device list, or the import
// of one device by its bus ID, after which it carries that device's transfers until it ends
// (TransferSession). Tasks: Serve's thread runs the listener and the management deadlines;
// each connection has a task of its own and, once it imported a device, a completion task.
//
// Shutdown is a path of its own: the listener closes, held isochronous transfers are answered
// with -ECONNRESET, every connection is closed and every task joined before Serve returns.

#include "internal/base/error.h"
#include "internal/usbip/diagnostics.h"
#include "internal/usbip/logger.h"
#include "internal/usbip/transfer_session.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace lunthe::uac1
{
class Device;
}

namespace lunthe::usbip
{

using DeviceList = std::vector<std::shared_ptr<uac1::Device>>;

struct ServerOptions
{
    // A connection must make its management request (and take the reply) within this time.
    std::chrono::milliseconds managementDeadline { 30000 };
    // More connections than any set of cables needs; beyond it new ones are closed at once,
    // so a client cannot make the server start tasks without bound.
    std::size_t maxConnections = 64;
    // At shutdown, how long held transfers may take to be answered before connections close.
    std::chrono::milliseconds shutdownGrace { 1000 };
    // An importer that sent nothing for this long gives its cable up when another client asks
    // for it: a stopped client still answers keep-alive, so its connection would hold the
    // cable for ever. A streaming host sends every few milliseconds.
    std::chrono::milliseconds importerIdleLimit { 10000 };
    SessionLimits limits;
};

class Server
{
public:
    // address: "host:port"; port 0 picks a free port (see ListenAddress).
    Server (std::string address, DeviceList devices, Logger logger, ServerOptions options = {});
    // Serve must have returned (or never run) before the server is destroyed.
    ~Server();

    Server (const Server&) = delete;
    Server& operator= (const Server&) = delete;

    // Listens and serves until stop is requested or Shutdown is called; returns the listen
    // error, or an accept error the server cannot go on from. Serves once.
    Status Serve (std::stop_token stop = {});

    // Raised once the listener is open.
    std::shared_future<void> Ready() const;
    // The listener's address with its actual port once Ready; empty before.
    std::string ListenAddress() const;
    std::uint16_t Port() const;

    // Connections that already imported a device keep it; later requests see the new list.
    void SetDevices (DeviceList devices);
    DeviceList deviceList() const;
    // The first device whose bus ID is exactly busId, or null.
    std::shared_ptr<uac1::Device> findDevice (std::string_view busId) const;

    // Ends Serve from any task; also before Serve, which then returns at once.
    void Shutdown();

    ServerDiagnostics& Diagnostics();

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace lunthe::usbip
