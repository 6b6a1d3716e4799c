#pragma once

// The transfer phase of one imported connection: reads CMD_SUBMIT and CMD_UNLINK records,
// answers control and other non-isochronous transfers at once on the reading task, and holds
// isochronous transfers until the wall-clock time their packets span (IsoSchedule), when a
// completion task of the connection answers them. Playback payloads go to the device as they
// arrive, through the connection's own reorder buffer; capture data is read at completion.
//
// Unlink follows the kernel's protocol description: a transfer unlinked while held gets only
// the RET_UNLINK (-ECONNRESET), never a RET_SUBMIT; an unlink that comes after the RET_SUBMIT
// gets status 0. Both replies decide under the write lock whether the transfer is still held,
// so the RET_SUBMIT of a transfer always leaves before an unlink's status 0 for it.
//
// Replies are written whole, at once, by the task that decides them: the reading task for
// control and other immediate transfers and for unlinks, the completion task for held
// isochronous transfers. Nothing hands a reply to a third task, so a paced completion costs one
// wake-up, not three. A reply is written under writeMu together with the decision that its
// transfer is still held, so an unlink's status 0 never leaves before the RET_SUBMIT it races
// with. A client that stops reading blocks the writing task in its write; the reading task then
// stops too once the held transfers fill their limits.
//
// Locks: writeMu for the socket's writing side; mu for the held transfers and the schedule.
// writeMu may be held while mu is taken, never the other way round.

#include "internal/base/error.h"
#include "internal/uac1/packets.h"
#include "internal/usbip/diagnostics.h"
#include "internal/usbip/held_transfers.h"
#include "internal/usbip/iso_stats.h"
#include "internal/usbip/logger.h"
#include "internal/usbip/reorder_buffer.h"
#include "internal/usbip/stream.h"
#include "internal/usbip/urb.h"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lunthe::uac1
{
class Device;
}

namespace lunthe::usbip
{

class TransferSession
{
public:
    using Clock = std::chrono::steady_clock;

    struct Context
    {
        Reader& reader;
        Writer& writer;
        std::shared_ptr<uac1::Device> device;
        Logger log;
        ServerDiagnostics& diagnostics;
        // Serialises the playback writes of every connection that imported this device.
        std::shared_ptr<std::mutex> playbackLock;
        // Ends the connection: called when a reply could not be written whole, since the
        // stream can no longer be framed.
        std::function<void()> abortConnection;
        SessionLimits limits;
    };

    explicit TransferSession (Context context);
    ~TransferSession();

    TransferSession (const TransferSession&) = delete;
    TransferSession& operator= (const TransferSession&) = delete;

    // handleURBs: returns when the client closes, a read or synchronous reply fails, or a
    // malformed or unsupported record arrives. Held transfers are then dropped unanswered.
    void run();

    // The server is shutting down: every held transfer, and every one that still arrives,
    // is answered at once with -ECONNRESET. Does not wait.
    void cancelAll();
    // After cancelAll: true once those answers are written or the session has ended; false
    // when the deadline came first (a client that does not read).
    bool waitQuiet (Clock::time_point deadline);

    // The client is gone for good (another took its cable): the playback its reorder buffers
    // hold is dropped at the end instead of handed to the device.
    void abandon() { abandoned = true; }

private:
    struct Reply
    {
        std::int32_t status = statusOk;
        std::uint32_t actual = 0;
        std::vector<std::uint8_t> data;
        std::uint32_t errorCount = 0;
    };

    bool handleSubmit (const BasicHeader& basic);
    bool handleUnlink (const BasicHeader& basic);

    // processSubmit's branches; each fills the reply (and the submit's packets).
    Reply processControl (ParsedSubmit& s);
    Reply processPlayback (ParsedSubmit& s);
    Reply processCapture (ParsedSubmit& s);
    static Reply failIso (ParsedSubmit& s, std::int32_t status);

    bool servesIsochronous (const ParsedSubmit& s) const;
    // Whether the transfer fits the endpoint's time bound; logs the first refusal. Reading task.
    bool withinTimeBound (const ParsedSubmit& s);
    bool fitsEndpoint (const ParsedSubmit& s) const;
    void holdIsochronous (ParsedSubmit s);
    void completionLoop();
    void complete (std::uint64_t id, ParsedSubmit s, std::uint64_t statBytes, bool cancelled);

    // Told once a queued reply was written (ok) or could not be (its error).
    using WriteDone = std::function<void (const Status&)>;

    // writeSubmit: writes one RET_SUBMIT. With a held id it is written only while the transfer
    // is still held (not unlinked). Fails at once when the record cannot be built or the
    // connection is closing; done is called, with the write's outcome, only for a reply that
    // was written.
    Status writeSubmit (const ParsedSubmit& s, const Reply& r, const std::uint64_t* heldId, WriteDone done);
    // Caller holds writeMu (as lock), which it waited lockWait for.
    Status writeReply (std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> bytes,
                       Clock::duration lockWait, const WriteDone& done);

    // Takes a held transfer out (answered or unlinked); false when it was gone already.
    bool release (std::uint64_t id);

    ReorderBuffer& playbackReorder (std::uint32_t endpoint);
    // Hands the device every playback payload the reorder buffers hold: before a request
    // that stops or starts a stream, and when the connection ends.
    void flushPlayback();

    Context ctx;
    const std::string label; // the bus ID
    const std::chrono::nanoseconds packetDuration;
    const bool highSpeed;
    const int isoInterval;
    const std::uint64_t outPacketBytes; // the playback endpoint's largest packet, 0 for no bound
    const bool noPacing; // TESK_PLAYBACK_NO_PACING, read once per session: not per transfer

    std::mutex writeMu; // the writing side, broken, writerEnding
    bool broken = false; // a reply failed, so the stream cannot be framed any more
    bool writerEnding = false;
    std::atomic<int> unwritten { 0 }; // being written

    std::mutex mu;
    std::condition_variable wake;      // the completion task: an earlier transfer, cancel, end
    std::condition_variable room;      // the reading task: a held transfer was answered
    std::condition_variable quiet;     // cancelAll: nothing held or being answered
    HeldTransfers held;
    int answering = 0; // completions taken from the schedule and not yet written
    // When the sleeping completion task wakes by itself (max: not before a notify); min while it
    // is awake, as it looks at the schedule again before it sleeps. A new transfer wakes it
    // only when it falls due earlier.
    Clock::time_point completerWakesAt = Clock::time_point::min();
    bool cancelling = false;
    bool ending = false;
    std::atomic<bool> abandoned { false };
    bool refusalLogged = false; // reading task only

    // Per capture endpoint: the fraction of a frame carried from one transfer to the next.
    // Used by the completion task only (and by the reading task for non-isochronous ones).
    std::map<std::uint32_t, uac1::CaptureFrameClock> captureClocks;

    // One per endpoint, made at the endpoint's first payload, gone with the connection.
    std::map<std::uint32_t, std::shared_ptr<ReorderBuffer>> reorder;

    IsoStatistics stats;
    std::unique_ptr<IsoStatsTask> statsTask;
    std::thread completer;
};

} // namespace lunthe::usbip
