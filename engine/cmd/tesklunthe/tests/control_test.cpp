// The control port over loopback: the request table, line and connection limits, the deadline,
// and the client mode.

#include "control.h"
#include "loopback_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace lunthe
{
namespace
{

using namespace std::chrono_literals;

using test_support::connectTo;

// Everything the server sends until it closes (or the wait ends); nullopt when it never closed.
std::optional<std::string> readToEnd (int fd, std::chrono::milliseconds wait)
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - std::chrono::steady_clock::now());
        pollfd p { fd, POLLIN, 0 };
        if (left.count() <= 0 || ::poll (&p, 1, static_cast<int> (left.count())) <= 0)
            return std::nullopt;
        char buf[512];
        const auto n = ::recv (fd, buf, sizeof buf, 0);
        if (n <= 0)
            return got;
        got.append (buf, static_cast<std::size_t> (n));
    }
}

// True once the server has read everything a client connected at `fd` sent: the server's end
// of that connection (in the kernel's table of TCP sockets) holds no unread bytes. Waited for
// with a generous deadline, since a busy machine runs the server's task late.
bool serverReadAllFrom (int fd, std::uint16_t serverPort)
{
    sockaddr_in local {};
    socklen_t length = sizeof local;
    if (::getsockname (fd, reinterpret_cast<sockaddr*> (&local), &length) != 0)
        return false;
    const unsigned clientPort = ntohs (local.sin_port);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until)
    {
        std::ifstream table ("/proc/net/tcp");
        std::string line;
        std::getline (table, line); // the heading
        while (std::getline (table, line))
        {
            unsigned slot = 0, localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
            unsigned long txQueue = 0, rxQueue = 0;
            if (std::sscanf (line.c_str(), " %u: %x:%x %x:%x %x %lx:%lx", &slot, &localAddress, &localPort, &remoteAddress,
                             &remotePort, &state, &txQueue, &rxQueue) == 8
                && localPort == serverPort && remotePort == clientPort && rxQueue == 0)
                return true;
        }
        std::this_thread::sleep_for (5ms);
    }
    return false;
}

std::string ask (std::uint16_t port, const std::string& request)
{
    const int fd = connectTo (port);
    EXPECT_GE (fd, 0);
    ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto reply = readToEnd (fd, 5s);
    ::close (fd);
    return reply.value_or ("<no close>");
}

class ControlPort : public ::testing::Test
{
protected:
    void SetUp() override { start ({}); }
    // The server's tasks log into `lines`: they must be joined before the members they use go.
    void TearDown() override { server.reset(); }

    void start (ControlLimits limits)
    {
        ControlActions a;
        a.quit = [this] { ++quits; };
        a.forceRate = [this] (std::uint32_t r) {
            forced = r;
            return std::string ("applied to 1 of 1 devices");
        };
        a.setRate = [] (std::uint32_t r) -> Result<std::string> {
            if (r == 44100)
                return Error ("engine runs a fixed 48000 Hz cable; -set-rate is disabled");
            return std::string ("cable rebuilt at ") + std::to_string (r) + " Hz";
        };
        server = std::make_unique<ControlServer> ("127.0.0.1:3240", [this] (const std::string& l) {
            const std::lock_guard lock (mu);
            lines.push_back (l);
        }, a, limits);
        ASSERT_TRUE (server->start (std::uint16_t { 0 }));
    }

    bool logged (const std::string& prefix)
    {
        for (int i = 0; i < 200; ++i)
        {
            {
                const std::lock_guard lock (mu);
                for (const auto& l : lines)
                    if (l.rfind (prefix, 0) == 0)
                        return true;
            }
            std::this_thread::sleep_for (5ms);
        }
        return false;
    }

    std::unique_ptr<ControlServer> server;
    std::atomic<int> quits { 0 };
    std::atomic<std::uint32_t> forced { 0 };
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST_F (ControlPort, AnswersEachRequestAsTheProtocolSays)
{
    struct Case
    {
        std::string request, reply;
    };
    const Case cases[] = {
        { "force-rate 8000\n", "ok 8000 scheduled\n" },
        { "force-rate 384000\n", "ok 384000 scheduled\n" },
        { "force-rate +48000\n", "ok 48000 scheduled\n" },
        { "  force-rate   96000  \r\n", "ok 96000 scheduled\n" },
        { "force-rate 7999\n", "error bad rate\n" },
        { "force-rate 384001\n", "error bad rate\n" },
        { "force-rate abc\n", "error bad rate\n" },
        { "force-rate -48000\n", "error bad rate\n" },
        { "force-rate 99999999999999999999\n", "error bad rate\n" },
        { "force-rate\n", "error unknown command\n" },
        { "set-rate 48000\n", "ok 48000 *ms cable rebuilt at 48000 Hz\n" }, // * the rebuild's milliseconds
        { "set-rate 44100\n", "error engine runs a fixed 48000 Hz cable; -set-rate is disabled\n" },
        { "set-rate x\n", "error bad rate\n" },
        { "QUIT\n", "error unknown command\n" },
        { "quit now\n", "error unknown command\n" },
        { "\n", "error unknown command\n" },
        { "hello\n", "error unknown command\n" },
        { "line without end", "" }, // the client closes first: no reply
    };
    for (const auto& c : cases)
    {
        const int fd = connectTo (server->port());
        ASSERT_GE (fd, 0);
        ::send (fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
        if (c.reply.empty())
            ::shutdown (fd, SHUT_WR);
        const auto reply = readToEnd (fd, 5s);
        ::close (fd);
        // "*" in a reply stands for the rebuild's milliseconds.
        const auto got = std::regex_replace (reply.value_or ("<no close>"), std::regex ("^ok 48000 [0-9]+ms"), "ok 48000 *ms");
        EXPECT_EQ (got, c.reply) << c.request;
    }
    EXPECT_EQ (quits.load(), 0);
    EXPECT_TRUE (logged ("force-rate 96000: applied to 1 of 1 devices ("));
    EXPECT_TRUE (logged ("set-rate 48000 done in "));
    EXPECT_TRUE (logged ("set-rate 44100 failed: engine runs a fixed"));
}

TEST_F (ControlPort, QuitRepliesBeforeItStops)
{
    EXPECT_EQ (ask (server->port(), "quit\r\n"), "ok quitting\n");
    for (int i = 0; i < 200 && quits.load() == 0; ++i)
        std::this_thread::sleep_for (5ms);
    EXPECT_EQ (quits.load(), 1);
}

// The server closes each answered connection first, so its side waits out the close on the port
// after the engine ends: an engine started again at once must still get its port.
TEST_F (ControlPort, EngineStartedAgainAtOnceGetsThePortItsPredecessorAnsweredOn)
{
    const auto port = server->port();
    EXPECT_EQ (ask (port, "force-rate 48000\n"), "ok 48000 scheduled\n");
    EXPECT_EQ (ask (port, "quit\n"), "ok quitting\n");
    server.reset();
    ControlActions actions;
    actions.forceRate = [] (std::uint32_t) { return std::string ("applied"); };
    ControlServer again ("127.0.0.1:3240", [] (const std::string&) {}, actions);
    const auto started = again.start (port);
    ASSERT_TRUE (started.ok()) << started.error().message();
    EXPECT_EQ (ask (port, "force-rate 44100\n"), "ok 44100 scheduled\n");
}

TEST_F (ControlPort, ALongLineWithoutLineFeedIsCutOffAndMemoryStaysFlat)
{
    const int fd = connectTo (server->port());
    ASSERT_GE (fd, 0);
    const std::string chunk (64 * 1024, 'x');
    std::size_t sent = 0;
    for (int i = 0; i < 16; ++i) // 1 MiB, most of which the server never reads
    {
        const auto n = ::send (fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t> (n);
    }
    EXPECT_GT (sent, 256u);
    EXPECT_EQ (readToEnd (fd, 5s).value_or ("<no close>"), "");
    ::close (fd);
    // Still serving.
    EXPECT_EQ (ask (server->port(), "force-rate 48000\n"), "ok 48000 scheduled\n");
}

// Thread stacks the process holds: writable mappings of exactly the default stack size, from the
// kernel's own account (a thread that ended but was never joined keeps its stack).
int threadStacks()
{
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (::pthread_getattr_default_np (&attr) != 0 || ::pthread_attr_getstacksize (&attr, &stack) != 0)
        return -1;
    ::pthread_attr_destroy (&attr);
    int count = 0;
    std::ifstream maps ("/proc/self/maps");
    for (std::string line; std::getline (maps, line);)
    {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf (line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && to - from == stack && std::string (perms) == "rw-p")
            ++count;
    }
    return count;
}

// Each request that runs a task (force-rate, set-rate, quit) used to keep that task's thread
// until the server stopped, with the thread's whole stack: a local client's stream of requests
// grew the engine without bound until no thread could be made.
TEST_F (ControlPort, ManyRequestsDoNotPileUpFinishedTasks)
{
    const int before = threadStacks();
    ASSERT_GE (before, 0);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ (ask (server->port(), i % 2 == 0 ? "force-rate 48000\n" : "set-rate 96000\n").substr (0, 3), "ok ");
    // A few stay: the last tasks, and the stacks the C library keeps for reuse.
    EXPECT_LT (threadStacks(), before + 20) << "finished tasks keep their threads";
}

// Sixteen clients that connect and say nothing: the next one still gets its answer, and the
// oldest silent one makes room for it.
TEST_F (ControlPort, SilentConnectionsMakeRoomForANewClient)
{
    std::vector<int> idle;
    for (int i = 0; i < 16; ++i)
        idle.push_back (connectTo (server->port()));
    // The server takes connections in the order they came, so the 16 are in before the next.
    EXPECT_EQ (ask (server->port(), "force-rate 48000\n"), "ok 48000 scheduled\n");
    EXPECT_EQ (readToEnd (idle.front(), 5s).value_or ("<no close>"), "") << "the oldest silent connection";
    EXPECT_TRUE (logged ("control connection closed to make room: it sent no request"));
    // The others stay open until their own deadline.
    pollfd p { idle.back(), POLLIN, 0 };
    EXPECT_EQ (::poll (&p, 1, 200), 0);
    for (int fd : idle)
        ::close (fd);
}

// Connections that wait for a rebuild's reply are not silent: with all of them busy, a newcomer
// is closed, and the busy ones still get their replies.
TEST_F (ControlPort, ConnectionsWaitingForARebuildAreNeverClosedForANewcomer)
{
    server.reset();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    ControlActions a;
    a.setRate = [&] (std::uint32_t r) -> Result<std::string> {
        std::unique_lock lock (m);
        cv.wait (lock, [&] { return release; });
        return "cable rebuilt at " + std::to_string (r) + " Hz";
    };
    server = std::make_unique<ControlServer> ("127.0.0.1:3240", [] (const std::string&) {}, a);
    ASSERT_TRUE (server->start (std::uint16_t { 0 }));
    std::vector<int> busy;
    for (int i = 0; i < 16; ++i)
    {
        busy.push_back (connectTo (server->port()));
        ::send (busy.back(), "set-rate 48000\n", 15, MSG_NOSIGNAL);
    }
    // Each has been read: none of them is silent any more.
    for (int fd : busy)
        ASSERT_TRUE (serverReadAllFrom (fd, server->port()));
    const int extra = connectTo (server->port());
    ASSERT_GE (extra, 0);
    EXPECT_EQ (readToEnd (extra, 5s).value_or ("<no close>"), "");
    ::close (extra);
    {
        const std::lock_guard lock (m);
        release = true;
    }
    cv.notify_all();
    for (int fd : busy)
    {
        EXPECT_TRUE (std::regex_match (readToEnd (fd, 10s).value_or ("<no close>"), std::regex ("ok 48000 [0-9]+ms cable rebuilt at 48000 Hz\n")));
        ::close (fd);
    }
}

// The actions run one after the other on one task; "force-rate" requests that wait there give
// way to the newest.
TEST_F (ControlPort, WaitingForceRatesGiveWayToTheNewest)
{
    server.reset();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::uint32_t> ran;
    std::atomic<int> running { 0 }, most { 0 };
    ControlActions a;
    a.forceRate = [&] (std::uint32_t r) {
        most = std::max (most.load(), ++running);
        std::unique_lock lock (m);
        ran.push_back (r);
        cv.wait (lock, [&] { return release; });
        --running;
        return std::string ("applied to 1 of 1 devices");
    };
    server = std::make_unique<ControlServer> ("127.0.0.1:3240", [] (const std::string&) {}, a);
    ASSERT_TRUE (server->start (std::uint16_t { 0 }));
    EXPECT_EQ (ask (server->port(), "force-rate 44100\n"), "ok 44100 scheduled\n");
    for (int i = 0; i < 200; ++i) // the first one runs, and holds the task
    {
        if (const std::lock_guard lock (m); ! ran.empty())
            break;
        std::this_thread::sleep_for (5ms);
    }
    for (const auto* r : { "48000", "88200", "96000" })
        EXPECT_EQ (ask (server->port(), std::string ("force-rate ") + r + "\n"), std::string ("ok ") + r + " scheduled\n");
    {
        const std::lock_guard lock (m);
        release = true;
    }
    cv.notify_all();
    for (int i = 0; i < 400; ++i)
    {
        if (const std::lock_guard lock (m); ran.size() >= 2)
            break;
        std::this_thread::sleep_for (5ms);
    }
    std::this_thread::sleep_for (50ms);
    server.reset();
    EXPECT_EQ (ran, (std::vector<std::uint32_t> { 44100, 96000 }));
    EXPECT_EQ (most.load(), 1);
}

// A "set-rate" that comes while the server stops is answered, not dropped: the one running gets
// its result, those waiting and those that arrive then get an error.
TEST_F (ControlPort, SetRateDuringShutdownIsAnsweredWithAnError)
{
    server.reset();
    std::mutex m;
    std::condition_variable cv;
    bool release = false, entered = false;
    ControlActions a;
    a.setRate = [&] (std::uint32_t r) -> Result<std::string> {
        std::unique_lock lock (m);
        entered = true;
        cv.notify_all();
        cv.wait (lock, [&] { return release; });
        return "cable rebuilt at " + std::to_string (r) + " Hz";
    };
    server = std::make_unique<ControlServer> ("127.0.0.1:3240", [] (const std::string&) {}, a);
    ASSERT_TRUE (server->start (std::uint16_t { 0 }));
    const auto port = server->port();
    const int first = connectTo (port);
    ::send (first, "set-rate 48000\n", 15, MSG_NOSIGNAL);
    {
        std::unique_lock lock (m);
        ASSERT_TRUE (cv.wait_for (lock, 5s, [&] { return entered; }));
    }
    const int waiting = connectTo (port);
    ::send (waiting, "set-rate 44100\n", 15, MSG_NOSIGNAL);
    ASSERT_TRUE (serverReadAllFrom (waiting, port)); // it waits behind the running one
    std::thread stopper ([&] { server->stop(); });
    EXPECT_EQ (readToEnd (waiting, 5s).value_or ("<no close>"), "error engine is stopping\n");
    // The port still reads requests while the running rebuild finishes.
    EXPECT_EQ (ask (port, "set-rate 96000\n"), "error engine is stopping\n");
    {
        const std::lock_guard lock (m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE (std::regex_match (readToEnd (first, 5s).value_or ("<no close>"), std::regex ("ok 48000 [0-9]+ms cable rebuilt at 48000 Hz\n")));
    stopper.join();
    ::close (first);
    ::close (waiting);
}

// An action that throws is logged (and is the reply of "set-rate"); the port goes on serving.
TEST_F (ControlPort, ActionsThatThrowAreLoggedAndThePortServesOn)
{
    server.reset();
    ControlActions a;
    a.forceRate = [] (std::uint32_t) -> std::string { throw std::runtime_error ("device gone"); };
    a.setRate = [] (std::uint32_t) -> Result<std::string> { throw std::runtime_error ("no memory for the cable"); };
    a.quit = [] { throw std::runtime_error ("quit failed"); };
    server = std::make_unique<ControlServer> ("127.0.0.1:3240", [this] (const std::string& l) {
        const std::lock_guard lock (mu);
        lines.push_back (l);
    }, a);
    ASSERT_TRUE (server->start (std::uint16_t { 0 }));
    EXPECT_EQ (ask (server->port(), "force-rate 48000\n"), "ok 48000 scheduled\n");
    EXPECT_TRUE (logged ("force-rate 48000 failed: device gone"));
    EXPECT_EQ (ask (server->port(), "set-rate 48000\n"), "error no memory for the cable\n");
    EXPECT_TRUE (logged ("set-rate 48000 failed: no memory for the cable"));
    EXPECT_EQ (ask (server->port(), "quit\n"), "ok quitting\n");
    EXPECT_TRUE (logged ("control port: quit failed"));
    EXPECT_EQ (ask (server->port(), "force-rate 44100\n"), "ok 44100 scheduled\n");
}

// A port that is taken when the engine starts: tried again until the limit, then an error; a
// port that comes free within the limit is used.
TEST (ControlPortStart, RetriesATakenPortThenGivesUp)
{
    ControlServer holder ("127.0.0.1:3240", [] (const std::string&) {}, {});
    ASSERT_TRUE (holder.start (std::uint16_t { 0 }));
    const auto port = holder.port();
    std::vector<std::string> lines;
    std::mutex mu;
    const usbip::Logger log = [&] (const std::string& l) {
        const std::lock_guard lock (mu);
        lines.push_back (l);
    };
    {
        ControlServer second ("127.0.0.1:3240", log, {});
        const auto begin = std::chrono::steady_clock::now();
        const auto s = second.startRetrying (1000ms, 100ms, {}, port);
        ASSERT_FALSE (s);
        EXPECT_GE (std::chrono::steady_clock::now() - begin, 1000ms);
        EXPECT_EQ (s.error().message().rfind ("could not open control port 127.0.0.1:" + std::to_string (port) + " after retrying for 1s: ", 0), 0u)
            << s.error().message();
        ASSERT_EQ (lines.size(), 1u); // the first failure only
        EXPECT_EQ (lines[0].rfind ("control port 127.0.0.1:" + std::to_string (port) + " unavailable: ", 0), 0u) << lines[0];
        std::stop_source quit;
        quit.request_stop();
        EXPECT_EQ (second.startRetrying (10s, 100ms, quit.get_token(), port).error().message(), "engine is stopping");
    }
    ControlActions actions;
    actions.forceRate = [] (std::uint32_t) { return std::string ("applied"); };
    ControlServer third ("127.0.0.1:3240", [] (const std::string&) {}, actions);
    std::thread freeLater ([&] {
        std::this_thread::sleep_for (300ms);
        holder.stop();
    });
    const auto s = third.startRetrying (20s, 50ms, {}, port);
    freeLater.join();
    ASSERT_TRUE (s) << s.error().message();
    EXPECT_EQ (ask (port, "force-rate 48000\n"), "ok 48000 scheduled\n");
}

TEST_F (ControlPort, ASilentClientIsDisconnectedAtTheDeadlineWithoutReply)
{
    server.reset();
    ControlLimits limits;
    limits.deadline = 300ms;
    start (limits);
    const int fd = connectTo (server->port());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ (readToEnd (fd, 5s).value_or ("<no close>"), "");
    EXPECT_LT (std::chrono::steady_clock::now() - begin, 3s);
    ::close (fd);
}

TEST_F (ControlPort, ClientModeExitCodes)
{
    std::string out, err;
    const std::string listen = "127.0.0.1:" + std::to_string (server->port() - 1);
    EXPECT_EQ (runSetRateClient (listen, 48000, out, err), 0);
    EXPECT_TRUE (std::regex_match (out, std::regex ("ok 48000 [0-9]+ms cable rebuilt at 48000 Hz\n"))) << out;
    out.clear();
    EXPECT_EQ (runSetRateClient (listen, 44100, out, err), 1);
    EXPECT_EQ (out, "error engine runs a fixed 48000 Hz cable; -set-rate is disabled\n");
    const auto port = server->port();
    server.reset();
    err.clear();
    EXPECT_EQ (runSetRateClient ("127.0.0.1:" + std::to_string (port - 1), 48000, out, err), 1);
    EXPECT_EQ (err.rfind ("set-rate failed: no running engine on 127.0.0.1:" + std::to_string (port) + " (is the service running?): ", 0), 0u)
        << err;
}

TEST (ControlPortNumber, FollowsTheListenPort)
{
    EXPECT_EQ (controlPort ("127.0.0.1:3240"), 3241);
    EXPECT_EQ (controlPort ("127.0.0.1:3251"), 3252);
    EXPECT_EQ (controlPort ("127.0.0.1:65534"), 65535);
    EXPECT_EQ (controlPort ("127.0.0.1:65535"), 3241);
    EXPECT_EQ (controlPort ("127.0.0.1:0"), 3241);
    EXPECT_EQ (controlPort ("127.0.0.1:"), 3241);
    EXPECT_EQ (controlPort ("127.0.0.1"), 3241);
    EXPECT_EQ (controlPort ("127.0.0.1:+3240"), 3241);
}

} // namespace
} // namespace lunthe
