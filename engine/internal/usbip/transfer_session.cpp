#include "internal/usbip/transfer_session.h"

#include "internal/base/thread_name.h"
#include "internal/uac1/device.h"
#include "internal/uac1/packets.h"
#include "internal/usbip/playback_urb_log.h"
#include "os/thread_priority.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace lunthe::usbip
{

namespace
{

constexpr std::uint32_t playbackEndpoint = 1;
constexpr std::uint32_t captureEndpoint = 2;

// Bytes one packet of the endpoint may carry: wMaxPacketSize with its high-bandwidth
// transactions counted; 0 when the format gives none (then no bound is applied).
std::uint64_t maxPacketBytes (const uac1::Device& d)
{
    auto v = d.Format().MaxPacketSize (d.HighSpeed(), d.Descriptors.Config.IsoInterval);
    if (! v)
        return 0;
    return static_cast<std::uint64_t> (uac1::maxPacketPayload (*v));
}

// markIsoPackets: the OUT payload spread over the packets in order.
void markIsoPackets (std::vector<IsoPacket>& packets, std::uint64_t actual)
{
    auto remaining = actual;
    for (auto& p : packets)
    {
        const auto n = std::min<std::uint64_t> (p.Length, remaining);
        p.ActualLength = static_cast<std::uint32_t> (n);
        p.Status = statusOk;
        remaining -= n;
    }
}

// responsePayloadLength: what an IN transfer may carry.
std::uint64_t responsePayloadLength (const ParsedSubmit& s)
{
    if (s.packets.empty())
        return s.req.TransferBufferLength;
    std::uint64_t sum = 0;
    for (const auto& p : s.packets)
        sum += p.Length;
    if (s.req.TransferBufferLength != 0 && s.req.TransferBufferLength < sum)
        sum = s.req.TransferBufferLength;
    return std::min<std::uint64_t> (sum, maxTransferLength);
}

Error connectionClosing() { return Error ("connection is closing"); }

std::uint64_t wholeFrames (std::uint64_t bytes, int frame)
{
    return frame > 0 ? bytes / static_cast<std::uint64_t> (frame) * static_cast<std::uint64_t> (frame) : bytes;
}

} // namespace

TransferSession::TransferSession (Context context)
    : ctx (std::move (context)),
      label (ctx.device->BusID),
      packetDuration (ctx.device->PacketCadence()),
      highSpeed (ctx.device->HighSpeed()),
      isoInterval (ctx.device->Descriptors.Config.IsoInterval),
      outPacketBytes (maxPacketBytes (*ctx.device)),
      noPacing (diagnosticEnabled ("TESK_PLAYBACK_NO_PACING")),
      held (ctx.limits, packetDuration),
      stats (label)
{
}

TransferSession::~TransferSession()
{
    if (completer.joinable())
        completer.join();
}

void TransferSession::run()
{
    statsTask = IsoStatsTask::startIfEnabled (stats, ctx.log);
    completer = std::thread ([this] { completionLoop(); });
    nameThread (completer, "usbip-complete");

    for (;;)
    {
        auto basic = readBasicHeader (ctx.reader);
        if (! basic)
        {
            if (! isEndOfStream (basic.error()))
                ctx.log (fmt::format ("{} disconnected: {}", label, basic.error().message()));
            break;
        }
        bool keepGoing = false;
        if (basic->Command == cmdSubmit)
            keepGoing = handleSubmit (*basic);
        else if (basic->Command == cmdUnlink)
            keepGoing = handleUnlink (*basic);
        else
            ctx.log (fmt::format ("{} unsupported URB command 0x{:08x}", label, basic->Command));
        if (! keepGoing)
            break;
    }

    // The host counted the transfers it saw completed as played: what waits behind a gap
    // still goes to the device.
    if (! abandoned)
        flushPlayback();
    {
        const std::lock_guard lock (mu);
        ending = true;
    }
    wake.notify_all();
    room.notify_all();
    quiet.notify_all();
    // A completion blocked in a write to a client that stopped reading is released here;
    // the connection is over either way.
    ctx.abortConnection();
    completer.join();
    {
        const std::lock_guard w (writeMu);
        writerEnding = true;
    }
    statsTask.reset();
    ctx.log (fmt::format ("USB/IP session closed for {}", label));
}

void TransferSession::cancelAll()
{
    {
        const std::lock_guard lock (mu);
        cancelling = true;
    }
    wake.notify_all();
    room.notify_all();
}

bool TransferSession::waitQuiet (Clock::time_point deadline)
{
    std::unique_lock lock (mu);
    return quiet.wait_until (lock, deadline, [this] { return ending || (held.empty() && answering == 0 && unwritten == 0); });
}

bool TransferSession::handleSubmit (const BasicHeader& basic)
{
    auto sub = readSubmit (ctx.reader, basic);
    if (! sub)
    {
        ctx.log (fmt::format ("{} could not parse SUBMIT seq={}: {}", label, basic.Sequence, sub.error().message()));
        return false;
    }
    ctx.diagnostics.traceSubmit (label, sub->req);
    const auto& req = sub->req;

    if (req.IsIsochronous() && req.Basic.Endpoint != 0)
    {
        ctx.diagnostics.noteIsoParams (label, req, packetDuration, highSpeed, isoInterval);
        if (servesIsochronous (*sub) && withinTimeBound (*sub))
        {
            holdIsochronous (std::move (*sub));
            return true;
        }
    }

    Reply r;
    const auto ep = req.Basic.Endpoint;
    const auto dir = req.Basic.Direction;
    if (req.IsIsochronous() && ep != 0 && servesIsochronous (*sub))
        r = failIso (*sub, statusTooBig); // beyond the time bound: refused, never held or played
    else if (ep == 0)
        r = processControl (*sub);
    else if (ep == playbackEndpoint && dir == dirOut && fitsEndpoint (*sub))
        r = processPlayback (*sub);
    else if (ep == captureEndpoint && dir == dirIn)
        r = processCapture (*sub);
    else
        r = failIso (*sub, statusPipe);

    auto failed = [this, seq = req.Basic.Sequence] (const Status& st)
    {
        if (! st)
            ctx.log (fmt::format ("{} SUBMIT seq={} failed: {}", label, seq, st.error().message()));
    };
    const auto st = writeSubmit (*sub, r, nullptr, failed);
    failed (st);
    return st.ok();
}

bool TransferSession::withinTimeBound (const ParsedSubmit& s)
{
    {
        const std::lock_guard lock (mu);
        if (held.withinTimeBound (s.req))
            return true;
    }
    if (! refusalLogged)
    {
        refusalLogged = true;
        ctx.log (fmt::format ("{} refused an isochronous transfer on ep={}: more than {} ms of packets held", label,
                              s.req.Basic.Endpoint,
                              std::chrono::duration_cast<std::chrono::milliseconds> (ctx.limits.maxInFlight).count()));
    }
    return false;
}

bool TransferSession::servesIsochronous (const ParsedSubmit& s) const
{
    const auto ep = s.req.Basic.Endpoint;
    const auto dir = s.req.Basic.Direction;
    return (ep == playbackEndpoint && dir == dirOut && fitsEndpoint (s)) || (ep == captureEndpoint && dir == dirIn);
}

bool TransferSession::fitsEndpoint (const ParsedSubmit& s) const
{
    // A payload no packet of the endpoint could carry is refused before it reaches the reorder
    // buffer, which would otherwise keep up to 17 of them for a client that leaves gaps.
    if (outPacketBytes == 0)
        return true;
    const std::uint64_t packets = std::max<std::size_t> (s.packets.size(), 1);
    return s.out.size() <= packets * outPacketBytes;
}

void TransferSession::holdIsochronous (ParsedSubmit s)
{
    const bool in = s.req.Basic.Direction == dirIn;
    const auto packets = s.packets.size();
    {
        std::unique_lock lock (mu);
        room.wait (lock, [&] { return cancelling || held.hasRoom (packets); });
        s.completeAt = held.reserve (s.req);
    }

    std::uint64_t statBytes = 0;
    auto dueAt = s.completeAt;
    if (! in)
    {
        // The payload reaches the device as it arrives; only the completion is held back.
        processPlayback (s);
        statBytes = std::uint64_t { s.req.TransferBufferLength };
        if (noPacing)
            dueAt = Clock::now();
    }

    bool sooner = false;
    {
        const std::lock_guard lock (mu);
        (void) held.hold (std::move (s), statBytes, dueAt, cancelling);
        const auto next = held.nextDue();
        sooner = cancelling || (next && *next < completerWakesAt);
    }
    if (sooner)
        wake.notify_all();
}

void TransferSession::completionLoop()
{
    // The completions pace the host's stream.
    (void) os::raiseThreadForAudio();
    std::unique_lock lock (mu);
    for (;;)
    {
        if (ending)
            return;
        auto next = held.takeDue (cancelling);
        if (! next)
        {
            if (const auto at = held.nextDue())
            {
                completerWakesAt = *at;
                wake.wait_until (lock, *at);
            }
            else
            {
                quiet.notify_all();
                completerWakesAt = Clock::time_point::max();
                wake.wait (lock);
            }
            completerWakesAt = Clock::time_point::min();
            continue;
        }
        ++answering;
        lock.unlock();
        complete (next->id, std::move (next->submit), next->statBytes, next->cancelled);
        lock.lock();
        --answering;
        room.notify_all();
        if (held.empty() && answering == 0)
            quiet.notify_all();
    }
}

void TransferSession::complete (std::uint64_t id, ParsedSubmit s, std::uint64_t statBytes, bool cancelled)
{
    const bool in = s.req.Basic.Direction == dirIn;
    Reply r;
    if (cancelled)
        r = failIso (s, statusConnReset);
    else if (in)
    {
        // The capture data is read only now, at the completion time.
        r = processCapture (s);
        statBytes = std::uint64_t (std::max (ctx.device->BytesPerInterval(), 0)) * s.packets.size();
    }
    // An OUT reply was made when the payload arrived: its packets are already marked.

    const auto seq = s.req.Basic.Sequence;
    auto failed = [this, seq, cancelled] (const Status& st)
    {
        if (! st && ! cancelled)
            ctx.log (fmt::format ("{} asynchronous SUBMIT seq={} failed: {}", label, seq, st.error().message()));
    };
    const auto st = writeSubmit (s, r, &id,
                                 [this, failed, ep = s.req.Basic.Endpoint, statBytes, at = s.completeAt] (const Status& w)
                                 {
                                     if (w)
                                         stats.recordIso (ep, statBytes, at, Clock::now());
                                     failed (w);
                                 });
    failed (st);
}

bool TransferSession::handleUnlink (const BasicHeader& basic)
{
    auto u = readUnlinkBody (ctx.reader, basic);
    if (! u)
    {
        if (! isEndOfStream (u.error()))
            ctx.log (fmt::format ("{} disconnected: {}", label, u.error().message()));
        return false;
    }

    bool found = false;
    Status st;
    {
        // Under the queue's lock, so a completion cannot decide to answer the transfer between
        // this check and queuing the RET_UNLINK: either its reply is queued before, or never.
        const auto asked = Clock::now();
        std::unique_lock w (writeMu);
        std::optional<std::uint64_t> id;
        {
            const std::lock_guard lock (mu);
            id = held.find (u->Target);
        }
        found = id && release (*id);
        VectorWriter record;
        st = writeRetUnlink (record, basic, found ? statusConnReset : statusOk);
        if (st)
            st = writeReply (w, record.bytes, Clock::now() - asked, [&st] (const Status& written) { st = written; });
    }
    if (found)
    {
        room.notify_all();
        quiet.notify_all();
    }
    ctx.log (fmt::format ("{} UNLINK seq={} target={} found={}", label, basic.Sequence, u->Target, found));
    if (! st)
    {
        ctx.abortConnection();
        return false;
    }
    return true;
}

TransferSession::Reply TransferSession::processControl (ParsedSubmit& s)
{
    Reply r;
    auto setup = uac1::ParseSetup (s.req.Setup);
    if (! setup)
    {
        r.status = statusInvalid;
        return r;
    }
    // SET_CONFIGURATION and SET_INTERFACE stop or start streams: the playback that arrived
    // before them reaches the device while its stream is still on.
    constexpr std::uint8_t setConfiguration = 9, setInterface = 11;
    if ((setup->RequestType & 0x60) == 0 && (setup->Request == setConfiguration || setup->Request == setInterface))
        flushPlayback();
    auto answer = ctx.device->HandleControl (*setup, s.out);
    if (answer.Status != statusOk)
    {
        ctx.log (fmt::format ("{} CTRL STALL {}", label, describeSetup (s.req.Setup)));
        r.status = answer.Status;
        return r;
    }
    if (s.req.Basic.Direction == dirOut)
    {
        r.actual = static_cast<std::uint32_t> (s.out.size());
        return r;
    }
    if (answer.Data.size() > s.req.TransferBufferLength)
        answer.Data.resize (s.req.TransferBufferLength);
    r.actual = static_cast<std::uint32_t> (answer.Data.size());
    r.data = std::move (answer.Data);
    return r;
}

TransferSession::Reply TransferSession::processPlayback (ParsedSubmit& s)
{
    Reply r;
    const auto actual = s.out.size();
    if (ctx.device->PlaybackActive())
    {
        ctx.diagnostics.playbackDiagnostics (label, s.out);
        const auto seq = s.req.Basic.Sequence;
        playbackReorder (s.req.Basic.Endpoint).push (seq, std::move (s.out));
        notePlaybackURB (actual, s.req.NumberOfPackets, seq);
    }
    s.out = {};
    markIsoPackets (s.packets, actual);
    r.actual = static_cast<std::uint32_t> (actual);
    return r;
}

TransferSession::Reply TransferSession::processCapture (ParsedSubmit& s)
{
    Reply r;
    auto& dev = *ctx.device;
    // Frames of the capture stream; while capture is off, those of the stream in use, so the
    // host still gets silence of the size it expects.
    int frame = dev.CaptureFrameSize();
    if (frame <= 0)
        frame = dev.FrameSize();

    auto budget = responsePayloadLength (s);
    std::uint64_t bytes = budget;
    if (s.packets.empty())
    {
        // Without packets the request is one transaction of the endpoint, which carries one
        // packet at most, whatever length the request declares.
        const auto packet = static_cast<std::uint64_t> (std::max (dev.CaptureMaxPacketBytes(), 0));
        bytes = std::min<std::uint64_t> (budget, wholeFrames (packet, frame));
    }
    else
    {
        // The reply carries the packets back to back by their actual lengths, so the actual
        // length is their sum and a packet of length 0 takes no room.
        const auto sizes = captureClocks[s.req.Basic.Endpoint]
                               .next (dev.CaptureRate(), packetDuration, frame, static_cast<int> (s.packets.size()))
                               .bytes;
        bytes = 0;
        for (std::size_t i = 0; i < s.packets.size(); ++i)
        {
            auto& p = s.packets[i];
            std::uint64_t size = i < sizes.size() ? static_cast<std::uint64_t> (std::max (sizes[i], 0)) : 0;
            if (p.Length != 0 && p.Length < size)
                size = wholeFrames (p.Length, frame);
            auto n = std::min<std::uint64_t> (p.Length, size);
            if (n > budget)
                n = wholeFrames (budget, frame);
            budget -= n;
            bytes += n;
            p.ActualLength = static_cast<std::uint32_t> (n);
            p.Status = statusOk;
        }
    }

    r.data.assign (static_cast<std::size_t> (bytes), 0);
    const auto got = dev.ReadCapture (r.data);
    ctx.diagnostics.captureDiagnostics ({ label, static_cast<int> (dev.SampleRate()), frame, r.data,
                                          static_cast<std::size_t> (std::max (got, 0)), s.packets.size() });
    r.actual = static_cast<std::uint32_t> (bytes);
    return r;
}

TransferSession::Reply TransferSession::failIso (ParsedSubmit& s, std::int32_t status)
{
    for (auto& p : s.packets)
    {
        p.ActualLength = 0;
        p.Status = status;
    }
    Reply r;
    r.status = status;
    r.errorCount = static_cast<std::uint32_t> (s.packets.size());
    return r;
}

Status TransferSession::writeSubmit (const ParsedSubmit& s, const Reply& r, const std::uint64_t* heldId, WriteDone done)
{
    auto bytes = encodeRetSubmit (s.req, r.status, r.actual, r.data, s.packets, r.errorCount);
    if (! bytes)
    {
        if (heldId != nullptr)
            (void) release (*heldId);
        return bytes.error();
    }
    const auto asked = Clock::now();
    std::unique_lock w (writeMu);
    // Unlinked while it was being built: the RET_UNLINK answered it.
    if (heldId != nullptr && ! release (*heldId))
        return {};
    return writeReply (w, *bytes, Clock::now() - asked, done);
}

Status TransferSession::writeReply (std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> bytes,
                                    Clock::duration lockWait, const WriteDone& done)
{
    (void) lock;
    if (broken || writerEnding)
        return connectionClosing(); // a reply failed before: nothing more can be framed
    ++unwritten;
    const auto start = Clock::now();
    const auto st = writeAll (ctx.writer, bytes);
    stats.noteReplyWrite (lockWait, Clock::now() - start);
    if (! st)
    {
        broken = true;
        // Part of the record may be out: the stream can no longer be framed.
        ctx.abortConnection();
    }
    done (st);
    --unwritten;
    {
        const std::lock_guard m (mu); // so waitQuiet cannot miss the change
    }
    quiet.notify_all();
    return {};
}

bool TransferSession::release (std::uint64_t id)
{
    const std::lock_guard lock (mu);
    return held.release (id);
}

ReorderBuffer& TransferSession::playbackReorder (std::uint32_t endpoint)
{
    auto& slot = reorder[endpoint];
    if (! slot)
    {
        slot = newReorderBuffer (
            [device = ctx.device, lock = ctx.playbackLock] (std::span<const std::uint8_t> p)
            {
                const std::lock_guard g (*lock);
                device->WritePlayback (p);
            },
            ctx.limits.maxReorderBytes);
    }
    return *slot;
}

void TransferSession::flushPlayback()
{
    for (auto& [endpoint, buffer] : reorder)
        buffer->flush();
}

} // namespace lunthe::usbip
