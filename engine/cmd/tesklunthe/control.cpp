#include "control.h"

#include <asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace lunthe
{
namespace
{

std::string trimmed (std::string_view s)
{
    const auto first = s.find_first_not_of (" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of (" \t\r\n");
    return std::string (s.substr (first, last - first + 1));
}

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

std::optional<std::uint32_t> parseControlRate (std::string_view word)
{
    bool negative = false;
    if (! word.empty() && (word[0] == '+' || word[0] == '-'))
    {
        negative = word[0] == '-';
        word.remove_prefix (1);
    }
    if (word.empty() || word.size() > 12)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [p, ec] = std::from_chars (word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || p != word.data() + word.size() || negative || value < 8000 || value > 384000)
        return std::nullopt;
    return static_cast<std::uint32_t> (value);
}

class ControlServer::Impl
{
public:
    Impl (std::string l, usbip::Logger lg, ControlActions a, ControlLimits lim)
        : listen (std::move (l)), log (std::move (lg)), actions (std::move (a)), limits (lim), acceptor (io)
    {
    }

    class Connection : public std::enable_shared_from_this<Connection>
    {
    public:
        Connection (Impl* owner, asio::ip::tcp::socket s)
            : impl (owner), socket (std::move (s)), timer (impl->io), buffer (impl->limits.maxLine)
        {
        }

        ~Connection() { --impl->connections; }

        void start()
        {
            timer.expires_after (impl->limits.deadline);
            timer.async_wait ([self = shared_from_this()] (const asio::error_code& ec) {
                if (! ec)
                    self->close();
            });
            asio::async_read_until (socket, buffer, '\n', [self = shared_from_this()] (const asio::error_code& ec, std::size_t n) {
                if (ec)
                {
                    self->close(); // deadline, end of data, or a line longer than allowed
                    return;
                }
                std::string line (asio::buffers_begin (self->buffer.data()), asio::buffers_begin (self->buffer.data()) + static_cast<std::ptrdiff_t> (n));
                self->impl->dispatch (self, trimmed (line));
            });
        }

        // Writes the reply, then runs `after` (on a task of its own) and closes.
        void reply (std::string text, std::function<void()> after = {})
        {
            auto message = std::make_shared<std::string> (std::move (text));
            asio::async_write (socket, asio::buffer (*message),
                               [self = shared_from_this(), message, after] (const asio::error_code&, std::size_t) {
                                   if (after)
                                       self->impl->spawn (after);
                                   self->close();
                               });
        }

        void close()
        {
            asio::error_code ignored;
            timer.cancel();
            socket.shutdown (asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close (ignored);
        }

        Impl* impl; // outlives every connection: its io_context owns their handlers
        asio::ip::tcp::socket socket;
        asio::steady_timer timer;
        asio::streambuf buffer;
    };

    void dispatch (const std::shared_ptr<Connection>& c, const std::string& line)
    {
        const auto w = words (line);
        if (w.size() == 1 && w[0] == "quit")
        {
            c->reply ("ok quitting\n", actions.quit);
            return;
        }
        if (w.size() != 2 || (w[0] != "force-rate" && w[0] != "set-rate"))
        {
            c->reply ("error unknown command\n");
            return;
        }
        const auto rate = parseControlRate (w[1]);
        if (! rate)
        {
            c->reply ("error bad rate\n");
            return;
        }
        if (w[0] == "force-rate")
        {
            c->reply (fmt::format ("ok {} scheduled\n", *rate), [this, r = *rate] {
                const auto start = std::chrono::steady_clock::now();
                const auto result = actions.forceRate ? actions.forceRate (r) : std::string ("no devices");
                const double ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
                log (fmt::format ("force-rate {}: {} ({:.1f} ms)", r, result, ms));
            });
            return;
        }
        // set-rate: the rebuild runs off the network task; the reply follows it.
        spawn ([this, c, r = *rate] {
            const auto start = std::chrono::steady_clock::now();
            auto result = actions.setRate ? actions.setRate (r) : Result<std::string> (Error ("engine is still starting"));
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
            std::string text;
            if (! result)
            {
                log (fmt::format ("set-rate {} failed: {}", r, result.error().message()));
                text = fmt::format ("error {}\n", result.error().message());
            }
            else
            {
                log (fmt::format ("set-rate {} done in {} ms: {}", r, ms, *result));
                text = fmt::format ("ok {} {}ms {}\n", r, ms, *result);
            }
            asio::post (io, [c, text] { c->reply (text); });
        });
    }

    void accept()
    {
        acceptor.async_accept ([self = this] (const asio::error_code& ec, asio::ip::tcp::socket socket) {
            if (ec)
                return; // closed
            if (self->connections.load() >= self->limits.maxConnections)
            {
                asio::error_code ignored;
                socket.close (ignored);
            }
            else
            {
                ++self->connections;
                std::make_shared<Connection> (self, std::move (socket))->start();
            }
            self->accept();
        });
    }

    void spawn (std::function<void()> fn)
    {
        const std::lock_guard lock (tasksMu);
        if (stopping)
            return;
        // Tasks that have ended are joined now: an unjoined thread keeps its stack, so a stream
        // of requests would otherwise grow the engine until no thread could be made.
        std::erase_if (tasks, [this] (std::thread& t) {
            if (std::find (finished.begin(), finished.end(), t.get_id()) == finished.end())
                return false;
            t.join(); // it has only to return: its last step was marking itself under this lock
            return true;
        });
        finished.clear();
        tasks.emplace_back ([this, fn = std::move (fn)] {
            fn();
            const std::lock_guard done (tasksMu);
            finished.push_back (std::this_thread::get_id());
        });
    }

    const std::string listen;
    const usbip::Logger log;
    const ControlActions actions;
    const ControlLimits limits;
    std::atomic<std::size_t> connections { 0 }; // before io: its handlers' connections count down
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor;
    std::thread runner;
    std::mutex tasksMu;
    std::vector<std::thread> tasks;
    std::vector<std::thread::id> finished; // tasks that have ended, not joined yet
    bool stopping = false;
    std::uint16_t boundPort = 0;
};

ControlServer::ControlServer (std::string listen, usbip::Logger log, ControlActions actions, ControlLimits limits)
    : impl (std::make_unique<Impl> (std::move (listen), std::move (log), std::move (actions), limits))
{
}

ControlServer::~ControlServer() { stop(); }

Status ControlServer::start (std::optional<std::uint16_t> portOverride)
{
    const auto port = portOverride.value_or (controlPort (impl->listen));
    const auto address = fmt::format ("127.0.0.1:{}", port);
    asio::error_code ec;
    const asio::ip::tcp::endpoint at (asio::ip::make_address_v4 ("127.0.0.1"), port);
    impl->acceptor.open (at.protocol(), ec);
#if ! defined(_WIN32)
    // The connections of an engine that just ended wait out their close on this port; without
    // the option an engine started again within that minute could not listen. On Windows it
    // would let another program take the port from under us.
    if (! ec)
        impl->acceptor.set_option (asio::ip::tcp::acceptor::reuse_address (true), ec);
#endif
    if (! ec)
        impl->acceptor.bind (at, ec);
    if (! ec)
        impl->acceptor.listen (asio::socket_base::max_listen_connections, ec);
    if (ec)
    {
        impl->log (fmt::format ("control port {} unavailable: {}", address, ec.message()));
        asio::error_code ignored;
        impl->acceptor.close (ignored);
        return errorf ("control port {} unavailable: {}", address, ec.message());
    }
    impl->boundPort = impl->acceptor.local_endpoint().port();
    impl->log (fmt::format ("control port listening on 127.0.0.1:{}", impl->boundPort));
    impl->accept();
    impl->runner = std::thread ([i = impl.get()] { i->io.run(); });
    return {};
}

void ControlServer::stop()
{
    if (! impl)
        return;
    asio::post (impl->io, [i = impl.get()] {
        asio::error_code ignored;
        i->acceptor.close (ignored);
    });
    std::vector<std::thread> done;
    {
        const std::lock_guard lock (impl->tasksMu);
        impl->stopping = true;
        done.swap (impl->tasks);
    }
    for (auto& t : done)
        if (t.get_id() != std::this_thread::get_id())
            t.join();
        else
            t.detach();
    impl->io.stop();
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
    io.restart();
    const auto request = fmt::format ("set-rate {}\n", rate);
    asio::streambuf buffer;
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
    if (io_error)
        return errorf ("{}: {}", address, io_error.message());
    const std::string line (asio::buffers_begin (buffer.data()), asio::buffers_begin (buffer.data()) + static_cast<std::ptrdiff_t> (got));
    return trimmed (line);
}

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
