// Bounded random mutation of control-port requests: the line reader and the request parser never
// crash, a rate they accept is in range and reads back the same, and the live server answers every
// request with one line of its table or not at all, and goes on serving.

#include "control.h"
#include "loopback_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include "mutation.h"

#include <random>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace lunthe
{
namespace
{

using namespace std::chrono_literals;

using namespace std::string_view_literals;

// The sv suffix on "\0" keeps its length of one; converted from a plain literal it would be an
// empty view and insert nothing. The twenty nines exceed what 64 bits can hold, so they drive the
// overflow path of the number reader.
constexpr std::string_view pieces[] = { " ", "\t", "\r", "\n", "\r\n", "+", "-", "0", "9", "quit", "force-rate", "set-rate",
                                        "8000", "384000", "99999999999999999999", "\xFF", "校", "\0"sv };

std::string mutate (std::string s, std::mt19937& rng, int maxEdits) { return test_support::mutate (std::move (s), rng, maxEdits, pieces); }

// Valid requests and near misses (wrong case, trailing word, sign, tab), so that a few edits are
// enough to cross from one kind to another.
const std::vector<std::string> seeds = { "quit",          "quit\r\n",          "force-rate 48000",  "set-rate 44100",
                                         "force-rate +8000", " set-rate\t384000 ", "force-rate abc",    "QUIT",
                                         "",              "set-rate 48000 x", "force-rate -48000", "hello" };

TEST (ControlFuzz, RequestsParseToAKindAndOnlyRatesInRange)
{
    // The fixed seed repeats the same draws on every run, so a failing line comes back when the
    // test is run again.
    std::mt19937 rng (41);
    for (int round = 0; round < 50000; ++round)
    {
        const auto line = mutate (seeds[rng() % seeds.size()], rng, 4);
        const auto r = parseControlRequest (line);
        // The printed form escapes control bytes, which keeps a failure message readable when the
        // line holds "\r" or a NUL.
        const auto what = ::testing::PrintToString (line);
        switch (r.kind)
        {
            case ControlRequest::Kind::forceRate:
            case ControlRequest::Kind::setRate:
            {
                // The limits are inclusive: 8000 and 384000 themselves are accepted.
                EXPECT_GE (r.rate, 8000u) << what;
                EXPECT_LE (r.rate, 384000u) << what;
                // What was read is what a client sends for it.
                const auto again = parseControlRequest ((r.kind == ControlRequest::Kind::forceRate ? "force-rate " : "set-rate ")
                                                        + std::to_string (r.rate) + "\n");
                // A line such as "force-rate +8000" gives 8000, and the plain "force-rate 8000"
                // built from it must give the same kind and rate.
                EXPECT_EQ (again.kind, r.kind) << what;
                EXPECT_EQ (again.rate, r.rate) << what;
                break;
            }
            // The right answer for a mutated line isn't known, so each kind is held only to what
            // it requires: here the exact lower-case word, which "QUIT" lacks.
            case ControlRequest::Kind::quit: EXPECT_NE (line.find ("quit"), std::string::npos) << what; break;
            case ControlRequest::Kind::badRate:
                EXPECT_TRUE (line.find ("force-rate") != std::string::npos || line.find ("set-rate") != std::string::npos) << what;
                break;
            case ControlRequest::Kind::unknown: break;
        }
    }
}

using test_support::connectTo;

// Sends the bytes, ends the sending side, and returns all the server sent before it closed.
std::optional<std::string> exchange (std::uint16_t port, const std::string& bytes)
{
    const int fd = connectTo (port);
    if (fd < 0)
        return std::nullopt;
    ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown (fd, SHUT_WR);
    std::string got;
    // TCP may deliver the reply in pieces, so reading goes on until the server closes.
    for (;;)
    {
        pollfd p { fd, POLLIN, 0 };
        // The ten seconds bound each wait, not the whole exchange. On a timeout the bytes read so
        // far are dropped.
        if (::poll (&p, 1, 10000) <= 0)
        {
            ::close (fd);
            return std::nullopt;
        }
        char buf[512];
        const auto n = ::recv (fd, buf, sizeof buf, 0);
        // An orderly close and a receive error both end the reply, so a connection reset after the
        // answer still returns what arrived.
        if (n <= 0)
            break;
        got.append (buf, static_cast<std::size_t> (n));
    }
    ::close (fd);
    // An empty string means closed without a reply, which the table allows; nullopt means no
    // connection or no close.
    return got;
}

TEST (ControlFuzz, TheServerAnswersEveryRequestWithOneLineOfItsTableOrNotAtAll)
{
    ControlActions a;
    a.forceRate = [] (std::uint32_t) { return std::string ("applied to 0 of 0 devices"); };
    a.setRate = [] (std::uint32_t r) -> Result<std::string> { return "cable rebuilt at " + std::to_string (r) + " Hz"; };
    // Quit does nothing here, so the server outlives the mutated "quit" requests.
    a.quit = [] {};
    ControlServer server ("127.0.0.1:3240", [] (const std::string&) {}, a);
    ASSERT_TRUE (server.start (std::uint16_t { 0 }));
    // The empty first alternative admits no reply at all. regex_match must cover the whole text,
    // so two answers in a row fail.
    const std::regex table ("|ok quitting\n|ok [0-9]+ scheduled\n|ok [0-9]+ [0-9]+ms cable rebuilt at [0-9]+ Hz\n|error bad rate\n"
                            "|error unknown command\n");
    std::mt19937 rng (43);
    for (int round = 0; round < 400; ++round)
    {
        auto bytes = mutate (seeds[rng() % seeds.size()] + "\n", rng, 6);
        if (rng() % 16 == 0)
            bytes += std::string (rng() % 600, static_cast<char> (rng() % 256)); // past the line limit
        const auto reply = exchange (server.port(), bytes);
        // Fatal, since the next line dereferences the reply.
        ASSERT_TRUE (reply.has_value()) << ::testing::PrintToString (bytes);
        EXPECT_TRUE (std::regex_match (*reply, table)) << ::testing::PrintToString (bytes) << " -> " << ::testing::PrintToString (*reply);
    }
    EXPECT_EQ (exchange (server.port(), "force-rate 48000\n"), "ok 48000 scheduled\n");
}

} // namespace
} // namespace lunthe
