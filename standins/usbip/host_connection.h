#pragma once

// One imported USB/IP device seen from the host: the TCP connection, a reader thread that matches
// replies to their submits, synchronous control transfers and asynchronous isochronous ones.

#include "wire.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace standin::usbip
{

class HostConnection
{
public:
    using Callback = std::function<void (const Reply&)>;

    // Connects, imports busID and starts reading replies; nullptr with error set on failure
    // (error says whether the server refused the import or could not be reached).
    static std::unique_ptr<HostConnection> open (const std::string& host, const std::string& port,
                                                 const std::string& busID, std::string& error);
    ~HostConnection();

    HostConnection (const HostConnection&) = delete;
    HostConnection& operator= (const HostConnection&) = delete;

    const DeviceRecord& device() const { return record; }

    // Sends a submit (its seq is assigned here) and returns the seq, or 0 once the connection is
    // closed. cb runs on the reader thread with the reply; a connection that ends first answers
    // every pending submit with status -108. A submit unlinked before it completed is answered
    // by the server's RET_UNLINK alone (status -104), which cb then gets.
    std::uint32_t submit (Submit s, Callback cb);
    bool unlink (std::uint32_t target);

    // A control transfer on endpoint 0, waited for; returns the reply status (-110 on timeout,
    // -108 when the connection ended).
    std::int32_t control (const std::array<std::uint8_t, 8>& setup, const Bytes& outData, std::uint16_t inLength,
                          Bytes& in, std::chrono::milliseconds timeout = std::chrono::seconds (5));

    std::size_t pendingCount() const;
    bool isOpen() const { return ! closed.load(); }
    // Shuts the socket down and joins the reader; pending callbacks get -108.
    void close();

private:
    HostConnection (int fd, DeviceRecord record);
    void readLoop();
    bool send (const Bytes& b);
    void failPending();

    int fd;
    DeviceRecord record;
    std::atomic<bool> closed { false };
    std::mutex writeMu;
    mutable std::mutex mu;
    struct Pending
    {
        SentSubmit sent;
        Callback cb;
    };
    std::map<std::uint32_t, Pending> pending;
    std::map<std::uint32_t, std::uint32_t> unlinks; // unlink seq -> the submit it targets
    std::uint32_t nextSeq = 1;
    std::thread reader;
};

} // namespace standin::usbip
