/*
 * Imports one device from a USB/IP server and then carries its transfers over the same socket. The
 * import runs on the calling thread; after that a reader thread owns the receiving side. submit
 * files a callback under a sequence number and sends, and the reader matches each reply to its
 * entry and runs the callback. mu guards the two maps and the numbering, writeMu the sending side
 * and the closing of the socket. When the connection ends, the entries still waiting are answered
 * with a shutdown status.
 */
#include "host_connection.h"

#include "os/thread_priority.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin::usbip
{
namespace
{

// These statuses are made on this side, for transfers that the server did not answer.
constexpr std::int32_t statusShutdown = -108;
constexpr std::int32_t statusTimedOut = -110;

// False covers the end of the stream, an error and a receive timeout. Bytes already read are gone
// by then, so the stream cannot be taken up again after a failure.
bool readAll (int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0)
    {
        const auto got = ::recv (fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t> (got);
    }
    return true;
}

int connectTo (const std::string& host, const std::string& port, std::string& error)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo (host.c_str(), port.c_str(), &hints, &found); rc != 0)
    {
        error = "cannot resolve " + host + ": " + ::gai_strerror (rc);
        return -1;
    }
    int fd = -1;
    // Each resolved address is tried until one connects. The error text of a failed attempt stays
    // set even if a later address works, so the descriptor decides success.
    for (auto* a = found; a != nullptr && fd < 0; a = a->ai_next)
    {
        fd = ::socket (a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect (fd, a->ai_addr, a->ai_addrlen) != 0)
        {
            error = "cannot connect to " + host + ":" + port + ": " + std::strerror (errno);
            ::close (fd);
            fd = -1;
        }
    }
    ::freeaddrinfo (found);
    if (fd >= 0)
    {
        // Without this, small requests could be held back to be sent together, which would delay
        // transfers.
        const int one = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

void setReceiveTimeout (int fd, std::chrono::milliseconds t)
{
    timeval tv {};
    tv.tv_sec = static_cast<time_t> (t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t> ((t.count() % 1000) * 1000);
    ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

} // namespace

// No reader thread exists yet, so the replies are read straight from the socket. Each failure
// closes the descriptor here, since no object owns it before the last line.
std::unique_ptr<HostConnection> HostConnection::open (const std::string& host, const std::string& port,
                                                      const std::string& busID, std::string& error)
{
    const int fd = connectTo (host, port, error);
    if (fd < 0)
        return nullptr;
    // Keeps a silent server from blocking the import forever.
    setReceiveTimeout (fd, std::chrono::seconds (10));
    const auto request = encodeImportRequest (busID);
    std::uint8_t head[opHeaderSize];
    std::uint8_t raw[deviceRecordSize];
    std::uint32_t status = 0;
    if (::send (fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t> (request.size())
        || ! readAll (fd, head, sizeof head))
    {
        error = "import of " + busID + ": no reply from " + host + ":" + port;
        ::close (fd);
        return nullptr;
    }
    if (auto bad = checkOpHeader (std::span<const std::uint8_t, opHeaderSize> (head), opRepImport, status); ! bad.empty())
    {
        error = "import of " + busID + ": " + bad;
        ::close (fd);
        return nullptr;
    }
    // Tested before the record is read, because a refusal is not followed by one.
    if (status != 0)
    {
        error = "import of " + busID + " refused by the server (status " + std::to_string (status) + ")";
        ::close (fd);
        return nullptr;
    }
    if (! readAll (fd, raw, sizeof raw))
    {
        error = "import of " + busID + ": device record cut short";
        ::close (fd);
        return nullptr;
    }
    auto record = decodeDeviceRecord (raw);
    if (! record || record->busID != busID)
    {
        error = "import of " + busID + ": the server answered for another device";
        ::close (fd);
        return nullptr;
    }
    // Zero means no limit. With the limit left on, ten quiet seconds would look like a lost
    // connection to the reader.
    setReceiveTimeout (fd, std::chrono::milliseconds (0));
    return std::unique_ptr<HostConnection> (new HostConnection (fd, std::move (*record)));
}

HostConnection::HostConnection (int f, DeviceRecord r) : fd (f), record (std::move (r))
{
    // Started in the body, when the descriptor and the record are already in place for the loop.
    reader = std::thread ([this] { readLoop(); });
}

HostConnection::~HostConnection() { close(); }

// The order matters: shutdown wakes a blocked recv, the join waits for the reader, and then the
// descriptor is closed. Closed earlier, its number could be reused while the reader still reads
// from it.
void HostConnection::close()
{
    if (! closed.exchange (true))
        ::shutdown (fd, SHUT_RDWR);
    // A callback runs on the reader thread, and a thread cannot join itself.
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id())
        reader.join();
    failPending();
    // Waits for a send in progress to finish; the -1 makes a second close skip the descriptor.
    const std::lock_guard lock (writeMu);
    if (fd >= 0)
    {
        ::close (fd);
        fd = -1;
    }
}

void HostConnection::failPending()
{
    std::map<std::uint32_t, Pending> left;
    {
        const std::lock_guard lock (mu);
        // The entries are taken out under the lock and answered without it, so a callback may call
        // back into this object. An entry removed here cannot be answered twice.
        left.swap (pending);
    }
    for (auto& [seq, p] : left)
    {
        Reply r;
        r.command = retSubmit;
        r.seq = seq;
        r.status = statusShutdown;
        if (p.cb)
            p.cb (r);
    }
}

void HostConnection::readLoop()
{
    // Each completion read here submits the next transfer of a playing stream, as the system's
    // audio engine does from its own real-time thread.
    (void) os::raiseThreadForAudio();
    const ReadExact readExact = [this] (std::uint8_t* p, std::size_t n) { return readAll (fd, p, n); };
    // A reply can be decoded only with the direction, length and packet count of its submit. The
    // entry stays in the map until the reply has been read completely.
    const FindSent sentFor = [this] (std::uint32_t seq) -> std::optional<SentSubmit> {
        const std::lock_guard lock (mu);
        const auto it = pending.find (seq);
        if (it == pending.end())
            return std::nullopt;
        return it->second.sent;
    };
    for (;;)
    {
        Reply reply;
        std::string error;
        if (! readReply (readExact, sentFor, reply, error))
            break;
        std::uint32_t answered = reply.seq;
        if (reply.command == retUnlink)
        {
            // Status 0: the submit had completed and got its own reply. Otherwise the unlink
            // reply is the submit's only answer.
            const std::lock_guard lock (mu);
            const auto u = unlinks.find (reply.seq);
            if (u == unlinks.end())
                continue;
            answered = u->second;
            unlinks.erase (u);
            if (reply.status == 0)
                continue;
            // If unlink 8 was sent for submit 7, its reply comes as 8 and is turned into a submit
            // reply for 7, so the callback sees its own number.
            reply.seq = answered;
            reply.command = retSubmit;
        }
        Callback cb;
        {
            const std::lock_guard lock (mu);
            const auto it = pending.find (answered);
            if (it == pending.end())
                continue;
            // Removed under the lock but called after it is released, because the callback often
            // submits the next transfer, which takes the same lock.
            cb = std::move (it->second.cb);
            pending.erase (it);
        }
        if (cb)
            cb (reply);
    }
    // Set before the waiting entries are failed, so that a callback which submits again is turned
    // away.
    closed.store (true);
    ::shutdown (fd, SHUT_RDWR);
    failPending();
}

// The lock covers the whole message, so messages from two threads cannot mix in the stream. A
// short send goes on from where it stopped.
bool HostConnection::send (const Bytes& b)
{
    const std::lock_guard lock (writeMu);
    std::size_t done = 0;
    while (done < b.size())
    {
        const auto n = ::send (fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t> (n);
    }
    return true;
}

// Returns the sequence number, or 0 on failure. On a connection already closed the callback is
// dropped; after a failed send it still runs, with the shutdown status.
std::uint32_t HostConnection::submit (Submit s, Callback cb)
{
    if (closed.load())
        return 0;
    {
        const std::lock_guard lock (mu);
        s.seq = nextSeq++;
        // After 4294967295 the number goes on at 1, which keeps 0 free to mean failure.
        if (nextSeq == 0)
            nextSeq = 1;
        // Filed before sending, because the reply can reach the reader before send returns.
        pending[s.seq] = Pending { SentSubmit { s.direction, s.bufferLength, s.numberOfPackets }, std::move (cb) };
    }
    if (! send (encodeSubmit (s)))
    {
        closed.store (true);
        ::shutdown (fd, SHUT_RDWR);
        return 0; // the reader fails the pending entry when it stops
    }
    return s.seq;
}

// True means that the request was sent, not that the transfer was stopped; the outcome comes
// through the callback of the submit.
bool HostConnection::unlink (std::uint32_t target)
{
    if (closed.load())
        return false;
    std::uint32_t seq = 0;
    {
        const std::lock_guard lock (mu);
        if (pending.find (target) == pending.end())
            return false; // already answered
        seq = nextSeq++;
        if (nextSeq == 0)
            nextSeq = 1;
        unlinks[seq] = target;
    }
    return send (encodeUnlink (seq, (record.busNum << 16) | record.devNum, target));
}

// Blocks until the reply or the timeout. It must not be called from a callback: that would hold up
// the reader thread, which has to deliver the reply.
std::int32_t HostConnection::control (const std::array<std::uint8_t, 8>& setup, const Bytes& outData,
                                      std::uint16_t inLength, Bytes& in, std::chrono::milliseconds timeout)
{
    const bool isIn = (setup[0] & 0x80) != 0;
    Submit s;
    // Bus 1 and device 2 give 0x00010002.
    s.devID = (record.busNum << 16) | record.devNum;
    s.direction = isIn ? dirIn : dirOut;
    s.endpoint = 0;
    s.flags = isIn ? urbDirIn : 0;
    s.bufferLength = isIn ? inLength : static_cast<std::uint32_t> (outData.size());
    s.setup = setup;
    if (! isIn)
        s.data = outData;
    // Shared with the callback, because the reply may still come after a timeout, when this
    // function has returned.
    auto done = std::make_shared<std::promise<Reply>>();
    auto future = done->get_future();
    const auto seq = submit (std::move (s), [done] (const Reply& r) { done->set_value (r); });
    if (seq == 0)
        return statusShutdown;
    if (future.wait_for (timeout) != std::future_status::ready)
    {
        // The entry stays pending until the server answers or the connection ends.
        unlink (seq);
        return statusTimedOut;
    }
    const auto reply = future.get();
    in = reply.data;
    return reply.status;
}

// Counts the submits still without an answer, those being unlinked included.
std::size_t HostConnection::pendingCount() const
{
    const std::lock_guard lock (mu);
    return pending.size();
}

} // namespace standin::usbip
