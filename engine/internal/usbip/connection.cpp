#include "internal/usbip/connection.h"

#include "internal/base/free_memory.h"
#include "internal/base/text.h"
#include "internal/base/thread_name.h"
#include "internal/uac1/device.h"
#include "internal/usbip/management.h"
#include "os/thread_priority.h"

#include <fmt/format.h>

namespace lunthe::usbip
{

namespace
{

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

void Connection::run()
{
    // handleConnection: one request of the management phase, under the deadline.
    SocketStream stream (socket, &heardAt);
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
    std::shared_ptr<Connection> silent;
    const auto self = shared_from_this();
    bool claimed = server.claimCable (device->BusID, self, holder, silent);
    if (! claimed && silent)
    {
        const auto silence = std::chrono::floor<std::chrono::milliseconds> (silent->silentFor());
        server.log (fmt::format ("import of {} from {}: its importer {} sent nothing for {}; its connection is closed",
                                 device->BusID, peer, holder, durationText (silence)));
        silent->giveUpCable();
        // Its session ends at once (held transfers dropped), so the wait is short; the bound
        // is for a connection that could not be woken.
        claimed = server.claimCableWhenFree (device->BusID, self, holder, std::chrono::steady_clock::now() + std::chrono::seconds (5));
    }
    if (! claimed)
    {
        (void) writeImportReply (stream, nullptr, opStatusBusy);
        server.log (fmt::format ("import of {} from {} refused: the cable is in use by {}", device->BusID, peer, holder));
        return;
    }
    struct Claim
    {
        Server::Impl& server;
        const std::string& busId;
        const Connection* owner;
        ~Claim() { server.releaseCable (busId, owner); }
    } const claim { server, device->BusID, this };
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
    // From here on this task carries the host's audio: a busy machine must not stall it.
    (void) os::raiseThreadForAudio();
    s->run();
    {
        const std::lock_guard lock (socketMu);
        session.reset();
    }
    s.reset();
    // What the session held goes back to the system, not only to the allocator's free lists.
    base::ReturnFreeMemory();
}

void Connection::endManagement()
{
    {
        const std::lock_guard lock (socketMu);
        managementOver = true;
    }
    asio::post (server.io, [self = shared_from_this()] { self->cancelDeadline(); });
}

} // namespace lunthe::usbip
