/*
 * Takes one-line text commands on a loopback TCP port and runs them, and holds the client that
 * sends such a command. A network thread accepts connections, reads one line from each, parses it
 * and writes the reply. Slow actions go to a second thread through ActionQueue, so the port keeps
 * answering while one runs; "force-rate" is answered before its action and "set-rate" after it.
 * Connections belong to the network thread, so the action thread posts its answers there. Stopping
 * goes in the same order: first the queue, then the sockets, then the network thread.
 */
#include "control.h"

#include "wait_clock.h"

#include "os/text.h"

#include <asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace lunthe
{
namespace
{

// Splits at runs of whitespace; a blank line gives an empty list.
std::vector<std::string> words (std::string_view line)
{
    std::vector<std::string> out;
    std::istringstream in { std::string (line) };
    for (std::string w; in >> w;)
        out.push_back (w);
    return out;
}

} // namespace

std::uint16_t controlPort (std::string_view listen)
{
    const auto colon = listen.rfind (':');
    if (colon != std::string_view::npos)
    {
        const auto text = listen.substr (colon + 1);
        unsigned value = 0;
        const auto [p, ec] = std::from_chars (text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && p == text.data() + text.size() && ! text.empty() && value >= 1 && value <= 65534)
            return static_cast<std::uint16_t> (value + 1);
    }
    return 3241;
}

bool listensOnSystemPort (std::string_view listen)
{
    const auto colon = listen.rfind (':');
    return colon != std::string_view::npos && listen.substr (colon + 1) == "0";
}

std::optional<std::uint32_t> parseControlRate (std::string_view word)
{
    bool negative = false;
    // from_chars takes no sign for an unsigned value, so one sign is removed by hand. "+48000"
    // gives 48000, "-48000" is refused below, and "++48000" fails because the second sign is still
    // there.
    if (! word.empty() && (word[0] == '+' || word[0] == '-'))
    {
        negative = word[0] == '-';
        word.remove_prefix (1);
    }
    // Twelve digits always fit in 64 bits, so the conversion below cannot overflow.
    if (word.empty() || word.size() > 12)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [p, ec] = std::from_chars (word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || p != word.data() + word.size() || negative || value < 8000 || value > 384000)
        return std::nullopt;
    return static_cast<std::uint32_t> (value);
}

// The word count is judged before the number: "set-rate" alone and "quit now" are unknown
// commands, while "set-rate fast" and "set-rate 500" are bad rates. The rate is filled in for the
// two rate commands only.
ControlRequest parseControlRequest (std::string_view line)
{
    const auto w = words (os::trimBlank (line));
    ControlRequest r;
    if (w.size() == 1 && w[0] == "quit")
        r.kind = ControlRequest::Kind::quit;
    else if (w.size() != 2 || (w[0] != "force-rate" && w[0] != "set-rate"))
        r.kind = ControlRequest::Kind::unknown;
    else if (const auto rate = parseControlRate (w[1]))
    {
        r.kind = w[0] == "force-rate" ? ControlRequest::Kind::forceRate : ControlRequest::Kind::setRate;
        r.rate = *rate;
    }
    else
        r.kind = ControlRequest::Kind::badRate;
    return r;
}

namespace
{

// Must be given a captured exception: rethrowing it is the way to get at its type and text.
std::string exceptionText (std::exception_ptr e)
{
    try
    {
        std::rethrow_exception (e);
    }
    catch (const std::exception& x)
    {
        return x.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

// The actions' one task. Items run in order; at most one "force-rate" waits (a newer one takes
// its place at the end), and the "set-rate" items are bounded by the open connections, so the
// queue stays short whatever a client sends.
class ActionQueue
{
public:
    // `run` and `refuse` exclude each other: an item taken by the worker is run, one still queued
    // at stop() is refused. An empty `refuse` drops the item silently.
    struct Item
    {
        bool forceRate = false;
        std::function<void()> run;
        std::function<void()> refuse; // when the queue stops before the item ran
    };

    explicit ActionQueue (usbip::Logger l) : log (std::move (l)) {}
    ~ActionQueue() { stop(); }

    void start()
    {
        worker = std::thread ([this] { loop(); });
    }

    // False once the queue is stopping: the caller answers for the item.
    bool push (Item item)
    {
        {
            const std::lock_guard lock (mu);
            if (stopping)
                return false;
            // With set-rate A, force-rate 44100 and set-rate B waiting, a new force-rate 96000
            // leaves A, B, force-rate 96000. An item that is already running has left the list and
            // is not affected.
            if (item.forceRate)
                items.erase (std::remove_if (items.begin(), items.end(), [] (const Item& i) { return i.forceRate; }), items.end());
            items.push_back (std::move (item));
        }
        wake.notify_one();
        return true;
    }

    // The flag and the emptying of the list share one lock, so no item can slip in between and be
    // neither run nor refused. The refusals run on the calling thread after the lock is released.
    // An action in progress is not interrupted; the join waits for its end. A second call finds an
    // empty list and nothing to join.
    void stop()
    {
        std::deque<Item> left;
        {
            const std::lock_guard lock (mu);
            stopping = true;
            left.swap (items);
        }
        wake.notify_all();
        for (auto& i : left)
            if (i.refuse)
                guarded (i.refuse);
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
            worker.join();
    }

private:
    void loop()
    {
        for (;;)
        {
            Item item;
            {
                std::unique_lock lock (mu);
                wake.wait (lock, [this] { return stopping || ! items.empty(); });
                // Woken with nothing to do means stopping, as stop() has taken away whatever was
                // queued.
                if (items.empty())
                    return;
                item = std::move (items.front());
                items.pop_front();
            }
            // Runs without the lock, so push() does not wait for an action that takes seconds.
            guarded (item.run);
        }
    }

    // An exception that left the worker's thread function would end the whole process, so it ends
    // here as a log line.
    void guarded (const std::function<void()>& fn)
    {
        try
        {
            fn();
        }
        catch (...)
        {
            log ("control action failed: " + exceptionText (std::current_exception()));
        }
    }

    const usbip::Logger log;
    // Guards `items` and `stopping`; the worker and the threads that push or stop share them.
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Item> items;
    bool stopping = false;
    std::thread worker;
};

} // namespace

class ControlServer::Impl
{
public:
    Impl (std::string l, usbip::Logger lg, ControlActions a, ControlLimits lim)
        : listen (std::move (l)), log (std::move (lg)), actions (std::move (a)), limits (lim), acceptor (io), queue (log)
    {
    }

    // Lives on the network task: everything but its destruction happens there.
    class Connection : public std::enable_shared_from_this<Connection>
    {
    public:
        // The buffer's maximum size is what limits the length of a request: once it is full
        // without a line end, the read fails.
        Connection (Impl* owner, asio::ip::tcp::socket s)
            : impl (owner), socket (std::move (s)), timer (impl->io), buffer (impl->limits.maxLine)
        {
        }

        void start()
        {
            // One deadline runs from here until close() and is not started anew when the request
            // arrives. The cancel in close() reaches the handler as an error, which it ignores.
            timer.expires_after (impl->limits.deadline);
            timer.async_wait ([self = shared_from_this()] (const asio::error_code& ec) {
                if (! ec)
                    self->close();
            });
            // The handlers hold the connection alive through shared_from_this(), while the
            // server's list has weak pointers only. This is why start() is separate from the
            // constructor: the object must already belong to a shared_ptr.
            asio::async_read_until (socket, buffer, '\n', [self = shared_from_this()] (const asio::error_code& ec, std::size_t n) {
                if (ec)
                {
                    self->close(); // deadline, end of data, or a line longer than allowed
                    return;
                }
                // Cleared before the dispatch: from now on admit() does not pick this connection
                // to make room.
                self->awaitingRequest = false;
                // `n` counts up to and including the line end. Bytes that came after it stay in
                // the buffer unread, so a connection carries one request.
                const std::string line (asio::buffers_begin (self->buffer.data()),
                                        asio::buffers_begin (self->buffer.data()) + static_cast<std::ptrdiff_t> (n));
                self->impl->guarded ([&] { self->impl->dispatch (self, parseControlRequest (line)); });
            });
        }

        // Writes the reply, then runs `after` (on this task) and closes.
        void reply (std::string text, std::function<void()> after = {})
        {
            // asio::buffer only points at the text, so the handler shares ownership of it until
            // the write has ended.
            auto message = std::make_shared<std::string> (std::move (text));
            asio::async_write (socket, asio::buffer (*message),
                               [self = shared_from_this(), message, after = std::move (after)] (const asio::error_code&, std::size_t) {
                                   // The write error is not looked at: `after` runs even when the
                                   // client has gone, so a "quit" or "force-rate" that was
                                   // received still takes effect.
                                   if (after)
                                       self->impl->guarded (after);
                                   self->close();
                               });
        }

        // Can run more than once: closing the socket makes a pending read or write end with an
        // error, and its handler calls close() again. Errors from the repeated calls are ignored.
        void close()
        {
            closed = true;
            asio::error_code ignored;
            timer.cancel();
            socket.shutdown (asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close (ignored);
        }

        Impl* impl; // outlives every connection: its io_context owns their handlers
        asio::ip::tcp::socket socket;
        asio::steady_timer timer;
        asio::streambuf buffer;
        bool awaitingRequest = true; // no complete line yet
        bool closed = false;
    };

    // A handler that throws must not end the network task: the request is lost, the port stays.
    void guarded (const std::function<void()>& fn)
    {
        // Without this the exception would leave io.run() and be caught in run(), after cutting
        // short the rest of the handler, such as the next accept().
        try
        {
            fn();
        }
        catch (...)
        {
            log ("control port: " + exceptionText (std::current_exception()));
        }
    }

    void dispatch (const std::shared_ptr<Connection>& c, const ControlRequest& request)
    {
        switch (request.kind)
        {
            case ControlRequest::Kind::quit:
                // The action is run from the reply's completion handler, so the answer is sent
                // before the engine begins to stop.
                c->reply ("ok quitting\n", actions.quit);
                return;
            case ControlRequest::Kind::unknown: c->reply ("error unknown command\n"); return;
            case ControlRequest::Kind::badRate: c->reply ("error bad rate\n"); return;
            case ControlRequest::Kind::forceRate:
                // The switch runs after the reply.
                c->reply (fmt::format ("ok {} scheduled\n", request.rate), [this, r = request.rate] { scheduleForceRate (r); });
                return;
            case ControlRequest::Kind::setRate: scheduleSetRate (c, request.rate); return;
        }
    }

    // The client has its "scheduled" reply by now, so the outcome is only logged. Exceptions are
    // caught here rather than left to the queue, so that the log line names the rate.
    void scheduleForceRate (std::uint32_t r)
    {
        ActionQueue::Item item;
        item.forceRate = true;
        item.run = [this, r] {
            const auto start = std::chrono::steady_clock::now();
            std::string result;
            try
            {
                result = actions.forceRate ? actions.forceRate (r) : std::string ("no devices");
            }
            catch (...)
            {
                log (fmt::format ("force-rate {} failed: {}", r, exceptionText (std::current_exception())));
                return;
            }
            const double ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
            log (fmt::format ("force-rate {}: {} ({:.1f} ms)", r, result, ms));
        };
        if (! queue.push (std::move (item)))
            log (fmt::format ("force-rate {} dropped: engine is stopping", r));
    }

    // The rebuild runs on the action task; the reply follows it.
    void scheduleSetRate (const std::shared_ptr<Connection>& c, std::uint32_t r)
    {
        // Called on the action thread or by whoever stops the queue, so it does not touch the
        // socket but posts the reply to the network thread. The copy of `c` keeps the connection
        // object alive while the rebuild runs.
        const auto answer = [this, c] (std::string text) { asio::post (io, [c, text = std::move (text)] { c->reply (text); }); };
        ActionQueue::Item item;
        item.run = [this, answer, r] {
            const auto start = std::chrono::steady_clock::now();
            // This error is what the client gets if no setRate action was supplied.
            Result<std::string> result = Error ("engine is still starting");
            try
            {
                if (actions.setRate)
                    result = actions.setRate (r);
            }
            catch (...)
            {
                result = Error (exceptionText (std::current_exception()));
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
            if (! result)
            {
                log (fmt::format ("set-rate {} failed: {}", r, result.error().message()));
                answer (fmt::format ("error {}\n", result.error().message()));
            }
            else
            {
                log (fmt::format ("set-rate {} done in {} ms: {}", r, ms, *result));
                // For a rebuild of 850 ms with the result "cable rebuilt at 48000 Hz" the line
                // reads "ok 48000 850ms cable rebuilt at 48000 Hz". The client tells success by
                // the leading "ok".
                answer (fmt::format ("ok {} {}ms {}\n", r, ms, *result));
            }
        };
        item.refuse = [answer] { answer ("error engine is stopping\n"); };
        // A refused push does not call `refuse`, so the answer is given here. It can go out
        // directly, as this already runs on the network thread.
        if (! queue.push (std::move (item)))
            c->reply ("error engine is stopping\n");
    }

    // Keeps one accept pending and renews it from its own handler. That pending accept is also
    // what keeps io.run() from returning while the port is idle.
    void accept()
    {
        acceptor.async_accept ([this] (const asio::error_code& ec, asio::ip::tcp::socket socket) {
            if (ec == asio::error::operation_aborted || ! acceptor.is_open())
                return; // closed
            if (! ec)
                guarded ([&] { admit (std::move (socket)); });
            if (! ec || ec == asio::error::connection_aborted || ec == asio::error::try_again || ec == asio::error::would_block)
            {
                accept();
                return;
            }
            // Out of descriptors or the like: try again shortly rather than spin or stop for good.
            log ("control port: accept failed: " + ec.message());
            acceptPause.expires_after (std::chrono::milliseconds (100));
            acceptPause.async_wait ([this] (const asio::error_code& e) {
                if (! e && acceptor.is_open())
                    accept();
            });
        });
    }

    // At the limit the oldest connection that has not sent its request makes room: clients that
    // connect and say nothing cannot lock the port for their whole deadline. Connections waiting
    // for a "set-rate" reply are never closed; with all of them busy the newcomer is.
    void admit (asio::ip::tcp::socket socket)
    {
        // Finished connections are removed here, on the next arrival, not when they close, so the
        // size tested below counts live ones.
        open.remove_if ([] (const std::weak_ptr<Connection>& w) {
            const auto c = w.lock();
            return ! c || c->closed;
        });
        // The list is in order of arrival, so the first match is the oldest silent client. With a
        // limit of 2, one client waiting for "set-rate" and one silent, the silent one is closed
        // and the newcomer takes its place.
        if (open.size() >= limits.maxConnections)
            for (auto it = open.begin(); it != open.end(); ++it)
                if (const auto c = it->lock(); c && c->awaitingRequest)
                {
                    c->close();
                    open.erase (it);
                    log ("control connection closed to make room: it sent no request");
                    break;
                }
        if (open.size() >= limits.maxConnections)
        {
            asio::error_code ignored;
            socket.close (ignored);
            return;
        }
        auto c = std::make_shared<Connection> (this, std::move (socket));
        open.push_back (c);
        c->start();
    }

    // Must run on the network thread. With the acceptor, the pause timer and the connections
    // closed, no handler remains to wait for, and io.run() returns.
    void closeEverything()
    {
        asio::error_code ignored;
        acceptor.close (ignored);
        acceptPause.cancel();
        for (const auto& w : open)
            if (const auto c = w.lock())
                c->close();
        open.clear();
    }

    void run()
    {
        for (;;)
        {
            try
            {
                // Returns normally when no work is left. After an exception from a handler it can
                // be called again without restart(), and the remaining handlers go on.
                io.run();
                return;
            }
            catch (...)
            {
                log ("control port: " + exceptionText (std::current_exception()));
            }
        }
    }

    const std::string listen;
    const usbip::Logger log;
    const ControlActions actions;
    const ControlLimits limits;
    // Declared before the acceptor and the timer, which are built on it and must be destroyed
    // first.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer acceptPause { io };
    ActionQueue queue; // stopped before the network task ends: its replies go out there
    std::list<std::weak_ptr<Connection>> open; // in the order they came; network task only
    std::thread runner;
    bool started = false;
    // Written before the network thread starts; 0 until the port is listening.
    std::uint16_t boundPort = 0;
};

ControlServer::ControlServer (std::string listen, usbip::Logger log, ControlActions actions, ControlLimits limits)
    : impl (std::make_unique<Impl> (std::move (listen), std::move (log), std::move (actions), limits))
{
}

ControlServer::~ControlServer() { stop(); }

namespace
{

// One attempt at the listening socket; closed again when it fails.
asio::error_code listenAt (asio::ip::tcp::acceptor& acceptor, std::uint16_t port)
{
    asio::error_code ec;
    // Bound to the loopback address, so only programs on this machine can connect.
    const asio::ip::tcp::endpoint at (asio::ip::make_address_v4 ("127.0.0.1"), port);
    acceptor.open (at.protocol(), ec);
#if ! defined(_WIN32)
    // The connections of an engine that just ended wait out their close on this port; without
    // the option an engine started again within that minute could not listen. On Windows it
    // would let another program take the port from under us.
    if (! ec)
        acceptor.set_option (asio::ip::tcp::acceptor::reuse_address (true), ec);
#endif
    if (! ec)
        acceptor.bind (at, ec);
    if (! ec)
        acceptor.listen (asio::socket_base::max_listen_connections, ec);
    // An acceptor left open would make the next attempt's open() fail, so a failed one is closed
    // and can be used again. The close has its own error code, so `ec` keeps the first failure.
    if (ec)
    {
        asio::error_code ignored;
        acceptor.close (ignored);
    }
    return ec;
}

} // namespace

Status ControlServer::start (std::optional<std::uint16_t> portOverride)
{
    // A limit of zero means a single attempt.
    return startRetrying (std::chrono::milliseconds (0), std::chrono::milliseconds (0), {}, portOverride);
}

Status ControlServer::startRetrying (std::chrono::milliseconds limit, std::chrono::milliseconds pause, std::stop_token stop,
                                     std::optional<std::uint16_t> portOverride)
{
    // A second call reports success without looking at its arguments; the port already open stays.
    if (impl->started)
        return {};
    // An override of 0 lets the system choose a port; the number it chose is read back below.
    const auto port = portOverride.value_or (controlPort (impl->listen));
    const auto address = fmt::format ("127.0.0.1:{}", port);
    const auto first = std::chrono::steady_clock::now();
    for (bool logged = false;;)
    {
        const auto ec = listenAt (impl->acceptor, port);
        if (! ec)
            break;
        // Only the first failure is logged, not one line for each retry.
        if (! logged)
            impl->log (fmt::format ("control port {} unavailable: {}", address, ec.message()));
        logged = true;
        if (limit.count() <= 0)
            return errorf ("control port {} unavailable: {}", address, ec.message());
        // Tested after a failed attempt and before the pause. With a limit of 2 s and a pause of
        // 500 ms, attempts come at about 0, 0.5, 1, 1.5 and 2 s, and the last one returns the
        // error.
        if (std::chrono::steady_clock::now() - first >= limit)
            return errorf ("could not open control port {} after retrying for {}s: {}", address,
                           std::chrono::duration_cast<std::chrono::seconds> (limit).count(), ec.message());
        if (! steadyWaitClock().sleepFor (pause, stop))
            return Error ("engine is stopping");
    }
    impl->boundPort = impl->acceptor.local_endpoint().port();
    impl->log (fmt::format ("control port listening on 127.0.0.1:{}", impl->boundPort));
    impl->queue.start();
    // The first accept is queued before the thread exists. Without it io.run() would find no work
    // and return at once, and the port would be open with nobody serving it.
    impl->accept();
    // The thread has a plain pointer to the Impl, so it must be joined before the Impl is
    // destroyed; stop() does this from the destructor.
    impl->runner = std::thread ([i = impl.get()] { i->run(); });
    impl->started = true;
    return {};
}

void ControlServer::stop()
{
    if (! impl)
        return;
    // Queued "set-rate" requests are answered on the network task, which still runs.
    impl->queue.stop();
    // Sockets and the connection list belong to the network thread, so the closing is posted to it
    // instead of done here. The join is left out when stop() is called on that same thread, for
    // instance by the quit action.
    asio::post (impl->io, [i = impl.get()] { i->closeEverything(); });
    if (impl->runner.joinable() && impl->runner.get_id() != std::this_thread::get_id())
        impl->runner.join();
}

std::uint16_t ControlServer::port() const { return impl->boundPort; }

Result<std::string> requestSetRate (std::string_view listen, std::uint32_t rate, std::chrono::milliseconds connectLimit,
                                    std::chrono::milliseconds deadline)
{
    const auto address = fmt::format ("127.0.0.1:{}", controlPort (listen));
    asio::io_context io;
    asio::ip::tcp::socket socket (io);
    // Stands if run_for() ends before the handler was called, so running out of time is reported
    // like any other connect error.
    asio::error_code result = asio::error::timed_out;
    socket.async_connect ({ asio::ip::make_address_v4 ("127.0.0.1"), controlPort (listen) },
                          [&] (const asio::error_code& ec) { result = ec; });
    io.run_for (connectLimit);
    if (result)
    {
        asio::error_code ignored;
        socket.close (ignored);
        return errorf ("no running engine on {} (is the service running?): {}", address, result.message());
    }
    // The first run ended for lack of work, which leaves the context stopped; without restart()
    // the next run_for() would return at once.
    io.restart();
    const auto request = fmt::format ("set-rate {}\n", rate);
    asio::streambuf buffer;
    // Again the value for a handler that never ran. One deadline covers sending the request and
    // waiting for the reply, so it has to be long enough for the whole rebuild.
    asio::error_code io_error = asio::error::timed_out;
    std::size_t got = 0;
    asio::async_write (socket, asio::buffer (request), [&] (const asio::error_code& ec, std::size_t) {
        if (ec)
        {
            io_error = ec;
            return;
        }
        asio::async_read_until (socket, buffer, '\n', [&] (const asio::error_code& e, std::size_t n) {
            io_error = e;
            got = n;
        });
    });
    io.run_for (deadline);
    asio::error_code ignored;
    socket.close (ignored);
    // A connection closed before a full line came also ends here, as the read then reports end of
    // file.
    if (io_error)
        return errorf ("{}: {}", address, io_error.message());
    const std::string line (asio::buffers_begin (buffer.data()), asio::buffers_begin (buffer.data()) + static_cast<std::ptrdiff_t> (got));
    return os::trimBlank (line);
}

// Returns the exit code. `err` is used only when no reply came; a refusal such as "error bad rate"
// is a reply, so it goes to `out` and still gives 1.
int runSetRateClient (std::string_view listen, std::uint32_t rate, std::string& out, std::string& err)
{
    const auto reply = requestSetRate (listen, rate);
    if (! reply)
    {
        err += "set-rate failed: " + reply.error().message() + "\n";
        return 1;
    }
    out += *reply + "\n";
    // The reply is printed as it came; only an "ok" reply counts as success.
    return reply->rfind ("ok", 0) == 0 ? 0 : 1;
}

} // namespace lunthe
