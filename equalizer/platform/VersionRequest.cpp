/*
 * Fetches one small file over plain HTTP and gives its body, or nothing when a step fails, a
 * deadline passes or another thread cancels. An address is parsed, its host looked up, and one
 * Exchange connects, sends the request and reads the answer; a redirect goes round the same loop
 * with a new address and connection. The calling thread does the work by running a local
 * io_context, so get blocks until it has a result. A cancel reaches it through Impl: its flag is
 * polled between waits, and stopping the registered context wakes a wait on the socket. The flag
 * is never cleared.
 */
#include "VersionRequest.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <netdb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace dravik::platform
{

// Shared by the thread inside get and the one calling cancel. The lock guards running; the flag is
// atomic because the waiting loops read it without the lock. There is room for one context, so one
// get at a time per object.
struct VersionRequest::Impl
{
    std::atomic<bool> cancelled { false };
    std::mutex lock;
    asio::io_context* running = nullptr; // the get under way, stopped by cancel
};

VersionRequest::VersionRequest() : impl (std::make_unique<Impl>()) {}
VersionRequest::~VersionRequest() = default;

// The flag goes up before the lock is taken: a get that has not registered its context yet sees
// the flag and returns, and one that has is stopped here. In the other order a get could slip in
// between and run on.
void VersionRequest::cancel()
{
    // Stopped once only: a get that drains its last handlers after a stop is never stopped again.
    if (impl->cancelled.exchange (true))
        return;
    // Held during stop, so a get that is about to end waits here before its context is destroyed.
    const std::lock_guard guard (impl->lock);
    if (impl->running != nullptr)
        impl->running->stop();
}

// Named, not anonymous: the tree compiles sources in groups.
namespace version_client
{

using Clock = std::chrono::steady_clock;

// The sizes are compared first because this form of std::equal reads as many characters of b as a
// has. The casts keep a negative char out of std::tolower, where it would be undefined.
bool equalsIgnoringCase (std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal (a.begin(), a.end(), b.begin(), [] (char x, char y) {
               return std::tolower (static_cast<unsigned char> (x)) == std::tolower (static_cast<unsigned char> (y));
           });
}

bool startsWithIgnoringCase (std::string_view text, std::string_view start)
{
    return text.size() >= start.size() && equalsIgnoringCase (text.substr (0, start.size()), start);
}

// A trailing carriage return goes too, so header lines ended by CR LF and by LF alone read the
// same.
std::string_view trimmed (std::string_view text)
{
    while (! text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix (1);
    while (! text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix (1);
    return text;
}

// Empty text is refused, so the number conversions after this check have a digit to read.
bool allDigits (std::string_view text)
{
    return ! text.empty() && std::all_of (text.begin(), text.end(), [] (char c) { return c >= '0' && c <= '9'; });
}

// An http address taken apart. Anything that would put a control character, a blank or a user
// name into the request, or that is not plain http, does not parse.
struct WebAddress
{
    std::string host; // without brackets
    unsigned short port = 80;
    std::string path; // from the "/", without the fragment
    bool bracketed = false;

    // The port is named only when it is not 80, and a bracketed host gets its brackets back: ::1
    // on port 8080 gives [::1]:8080.
    std::string hostHeader() const
    {
        auto text = bracketed ? "[" + host + "]" : host;
        return port == 80 ? text : text + ":" + std::to_string (port);
    }
};

// Holds for empty text as well. Bytes from 0x80 up fail whether char is signed or not: they are
// either negative or above the limit.
bool isPrintableAscii (std::string_view text)
{
    return std::all_of (text.begin(), text.end(), [] (char c) { return c > ' ' && c < 0x7f; });
}

std::optional<WebAddress> parseWebAddress (std::string_view address)
{
    constexpr std::string_view scheme = "http://";
    if (! startsWithIgnoringCase (address, scheme) || ! isPrintableAscii (address))
        return std::nullopt;
    address.remove_prefix (scheme.size());
    address = address.substr (0, address.find ('#'));

    // A query may follow the authority without a slash; with neither, find_first_of gives npos and
    // the authority is the whole rest.
    const auto authorityEnd = std::min (address.find_first_of ("/?"), address.size());
    auto authority = address.substr (0, authorityEnd);
    WebAddress result;
    result.path = std::string (address.substr (authorityEnd));
    if (result.path.empty() || result.path.front() == '?')
        result.path.insert (0, "/");
    // Only the authority is searched, so an @ in the path or query is allowed.
    if (authority.find ('@') != std::string_view::npos)
        return std::nullopt;

    std::string_view portText;
    if (! authority.empty() && authority.front() == '[')
    {
        const auto close = authority.find (']');
        if (close == std::string_view::npos)
            return std::nullopt;
        result.host = std::string (authority.substr (1, close - 1));
        result.bracketed = true;
        const auto rest = authority.substr (close + 1);
        if (! rest.empty() && (rest.front() != ':' || rest.size() == 1))
            return std::nullopt;
        portText = rest.empty() ? rest : rest.substr (1);
        // A zone such as %eth0 after an IPv6 address does not parse.
        if (! std::all_of (result.host.begin(), result.host.end(), [] (char c) { return std::isxdigit (static_cast<unsigned char> (c)) || c == ':' || c == '.'; }))
            return std::nullopt;
    }
    else
    {
        // An IPv6 address needs its brackets: bare fe80::1 would leave :1 as the port text, which
        // is not all digits.
        const auto colon = authority.find (':');
        result.host = std::string (authority.substr (0, colon));
        if (colon != std::string_view::npos)
        {
            portText = authority.substr (colon + 1);
            if (portText.empty())
                return std::nullopt;
        }
        if (! std::all_of (result.host.begin(), result.host.end(), [] (char c) { return std::isalnum (static_cast<unsigned char> (c)) || c == '-' || c == '.' || c == '_'; }))
            return std::nullopt;
    }
    if (result.host.empty())
        return std::nullopt;
    if (! portText.empty())
    {
        // At most five digits keep std::stoi from overflowing; 0 and values above 65535, such as
        // 70000, are refused before the narrowing cast.
        if (! allDigits (portText) || portText.size() > 5 || std::stoi (std::string (portText)) == 0 || std::stoi (std::string (portText)) > 65535)
            return std::nullopt;
        result.port = static_cast<unsigned short> (std::stoi (std::string (portText)));
    }
    return result;
}

// Where a redirect leads from `from`; nothing for a target this client does not follow.
std::optional<WebAddress> redirectTarget (const WebAddress& from, std::string_view location)
{
    location = trimmed (location);
    if (location.empty() || ! isPrintableAscii (location))
        return std::nullopt;
    if (location.find ("://") != std::string_view::npos && location.find ("://") < location.find_first_of ("/?#"))
        return parseWebAddress (location); // an absolute address: http only
    // Tested before the single slash below, which would take the new host for a path.
    if (location.substr (0, 2) == "//")
        return parseWebAddress ("http:" + std::string (location));

    auto target = from;
    location = location.substr (0, location.find ('#'));
    // Only a fragment was given, which means the same address again; the redirect count ends such
    // a loop.
    if (location.empty())
        return target;
    if (location.front() == '/')
        target.path = std::string (location);
    else
    {
        // The query is cut off first, since it may hold slashes of its own: new.txt against
        // /mornell/version.txt?v=a/b gives /mornell/new.txt.
        const auto base = from.path.substr (0, from.path.find ('?'));
        target.path = base.substr (0, base.rfind ('/') + 1) + std::string (location);
    }
    return target;
}

bool isLoopback (const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return isLoopback (asio::ip::make_address_v4 (asio::ip::v4_mapped, address.to_v6()));
    return address.is_loopback();
}

// The answer's header, as far as this client reads it.
struct AnswerHeader
{
    int status = 0;
    std::optional<std::uint64_t> contentLength;
    std::optional<std::string> location;
    bool transferCoding = false;
};

// Strictly: a status line "HTTP/1.x NNN", then "name: value" lines; a length that is not plain
// digits, or two different lengths, make no header at all.
std::optional<AnswerHeader> parseAnswerHeader (std::string_view text)
{
    AnswerHeader header;
    auto lineEnd = text.find ('\n');
    const auto statusLine = trimmed (text.substr (0, lineEnd));
    // In "HTTP/1.1 200 OK" the blanks are at index 8 and 12 and the code at 9 to 11; without a
    // reason text the line may end after 12 characters.
    if (statusLine.size() < 12 || ! startsWithIgnoringCase (statusLine, "HTTP/1.") || statusLine[8] != ' '
        || ! allDigits (statusLine.substr (9, 3)) || (statusLine.size() > 12 && statusLine[12] != ' '))
        return std::nullopt;
    header.status = std::stoi (std::string (statusLine.substr (9, 3)));

    // The last line has no line feed, as the caller leaves out the closing blank line: it is
    // handled in the pass that sets lineEnd to npos.
    while (lineEnd != std::string_view::npos)
    {
        text.remove_prefix (lineEnd + 1);
        lineEnd = text.find ('\n');
        const auto line = trimmed (text.substr (0, lineEnd));
        if (line.empty())
            continue;
        const auto colon = line.find (':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        const auto name = trimmed (line.substr (0, colon));
        const auto value = trimmed (line.substr (colon + 1));
        if (equalsIgnoringCase (name, "Content-Length"))
        {
            // Eighteen digits fit 64 bits, so std::stoull cannot go out of range.
            if (! allDigits (value) || value.size() > 18)
                return std::nullopt;
            const auto length = std::stoull (std::string (value));
            if (header.contentLength && *header.contentLength != length)
                return std::nullopt;
            header.contentLength = length;
        }
        else if (equalsIgnoringCase (name, "Transfer-Encoding"))
            header.transferCoding = true;
        else if (equalsIgnoringCase (name, "Location"))
            header.location = std::string (value);
    }
    return header;
}

// One connection's asynchronous steps, each run to its end or given up at its deadline or a cancel.
class Exchange
{
public:
    // The context and the flag are held by reference and must outlive this object.
    Exchange (asio::io_context& context, const std::atomic<bool>& stop) : io (context), cancelled (stop), socket (context) {}

    ~Exchange() { giveUp(); }

    // The endpoints are tried in turn under one deadline. There is no byte count here, so 0 is
    // stored and only has_value matters.
    bool connect (const std::vector<asio::ip::tcp::endpoint>& endpoints, Clock::time_point deadline)
    {
        return step (deadline, [&] (auto& outcome) {
                   asio::async_connect (socket, endpoints, [&outcome] (std::error_code error, const asio::ip::tcp::endpoint&) {
                       outcome.emplace (error, 0);
                   });
               })
            .has_value();
    }

    // The buffer refers to the caller's bytes without copying them, which holds because step
    // returns only after the handler has run.
    bool write (const std::string& bytes, Clock::time_point deadline)
    {
        return step (deadline, [&] (auto& outcome) {
                   asio::async_write (socket, asio::buffer (bytes), [&outcome] (std::error_code error, std::size_t n) {
                       outcome.emplace (error, n);
                   });
               })
            .has_value();
    }

    // Bytes read into `into` (at most its size); 0 at the end of the stream; nothing on an error.
    std::optional<std::size_t> read (asio::mutable_buffer into, Clock::time_point deadline, bool& ended)
    {
        ended = false;
        std::optional<std::pair<std::error_code, std::size_t>> result;
        const auto got = step (
            deadline,
            [&] (auto& outcome) {
                socket.async_read_some (into, [&outcome] (std::error_code error, std::size_t n) { outcome.emplace (error, n); });
            },
            &result);
        if (got)
            return got;
        // step gives nothing for an error and for a deadline or cancel alike, but fills result
        // only with an error the read itself reported. A timed-out read is thus never taken for
        // the end of the stream.
        if (result && result->first == asio::error::eof)
        {
            ended = true;
            return std::size_t { 0 };
        }
        return std::nullopt;
    }

private:
    using Outcome = std::optional<std::pair<std::error_code, std::size_t>>;

    // Starts one operation and runs the context until its handler fills outcome, the deadline
    // passes or a cancel is seen.
    template <typename Start>
    std::optional<std::size_t> step (Clock::time_point deadline, Start start, Outcome* failed = nullptr)
    {
        Outcome outcome;
        start (outcome);
        // A context that ran out of work or was stopped runs nothing until restarted. A cancel
        // just before this is not lost: its flag was set before the stop, and the loop reads the
        // flag.
        io.restart();
        while (! outcome && ! cancelled.load() && Clock::now() < deadline)
            io.run_one_until (deadline);
        if (! outcome)
        {
            // The handler refers to this frame: it runs (aborted) before the frame goes.
            giveUp();
            // Closing the socket makes the pending operation complete, but a late stop from cancel
            // can end run before the handler is called, hence the loop. As cancel stops only once,
            // the loop ends.
            while (! outcome)
            {
                io.restart();
                io.run();
            }
            return std::nullopt;
        }
        if (outcome->first)
        {
            if (failed != nullptr)
                *failed = outcome;
            return std::nullopt;
        }
        return outcome->second;
    }

    void giveUp()
    {
        std::error_code ignored;
        socket.close (ignored);
    }

    asio::io_context& io;
    const std::atomic<bool>& cancelled;
    asio::ip::tcp::socket socket;
};

// A host name looked up without blocking the caller beyond its deadline or a cancel. The system's
// lookup may go on after that on the C library's own thread: its request record is then left to
// it (a few hundred bytes, only when a quit or a deadline meets a hanging name server).
struct PendingLookup
{
    // The request points into these strings and the hints, so the record lives on the heap and
    // must stay in place while the library may use it.
    std::string name, service;
    addrinfo hints {};
    gaicb request {};
};

// The restrictions in limits are tested here, and get calls this for each redirect target too, so
// a redirect cannot lead around them. An onlyPort of 0 allows every port.
std::optional<std::vector<asio::ip::tcp::endpoint>> lookUp (const WebAddress& where, const VersionRequestLimits& limits,
                                                             Clock::time_point deadline, const std::atomic<bool>& cancelled)
{
    const auto loopbackOnly = limits.loopbackOnly;
    if (limits.onlyPort != 0 && where.port != limits.onlyPort)
        return std::nullopt;
    std::error_code notNumeric;
    const auto numeric = asio::ip::make_address (where.host, notNumeric);
    if (! notNumeric)
    {
        if (loopbackOnly && ! isLoopback (numeric))
            return std::nullopt;
        return std::vector { asio::ip::tcp::endpoint (numeric, where.port) };
    }
    // With loopbackOnly a name is refused without a lookup, localhost included; bracketed text
    // that is not an address is refused too.
    if (loopbackOnly || where.bracketed)
        return std::nullopt;

    auto* pending = new PendingLookup { where.host, std::to_string (where.port), {}, {} };
    pending->hints.ai_family = AF_UNSPEC;
    // Without a socket type the lookup may list an address once per type; the flag below keeps the
    // port from being searched for as a service name.
    pending->hints.ai_socktype = SOCK_STREAM;
    pending->hints.ai_flags = AI_NUMERICSERV;
    pending->request.ar_name = pending->name.c_str();
    pending->request.ar_service = pending->service.c_str();
    pending->request.ar_request = &pending->hints;
    gaicb* list[] = { &pending->request };
    if (getaddrinfo_a (GAI_NOWAIT, list, 1, nullptr) != 0)
    {
        delete pending;
        return std::nullopt;
    }

    int state = EAI_INPROGRESS;
    while ((state = gai_error (&pending->request)) == EAI_INPROGRESS)
    {
        const auto left = deadline - Clock::now();
        if (cancelled.load() || left <= Clock::duration::zero())
        {
            // Either it is cancelled and no endpoints follow, or it had already finished and its
            // result is used below, or it is still being worked on and the record must not be
            // touched again.
            state = gai_cancel (&pending->request);
            if (state == EAI_NOTCANCELED)
                return std::nullopt; // left to the library's thread
            break;
        }
        // Short waits: a cancel is seen within one.
        const auto wait = std::min<Clock::duration> (left, std::chrono::milliseconds (50));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (wait).count();
        const timespec span { static_cast<time_t> (ns / 1000000000), static_cast<long> (ns % 1000000000) };
        gai_suspend (list, 1, &span);
    }

    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (state == 0 || state == EAI_ALLDONE)
    {
        for (auto* entry = pending->request.ar_result; entry != nullptr; entry = entry->ai_next)
            if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6)
            {
                asio::ip::tcp::endpoint endpoint;
                // ai_addr already holds the port, so the raw copy sets both. The copying comes
                // before freeaddrinfo, which frees what the entries point to.
                std::memcpy (endpoint.data(), entry->ai_addr, std::min<std::size_t> (entry->ai_addrlen, endpoint.capacity()));
                endpoint.resize (entry->ai_addrlen);
                endpoints.push_back (endpoint);
            }
        if (pending->request.ar_result != nullptr)
            freeaddrinfo (pending->request.ar_result);
    }
    delete pending;
    if (endpoints.empty() || cancelled.load())
        return std::nullopt;
    return endpoints;
}

// Most bytes read of one answer while looking for the end of its header; with the buffer full and
// no end found, get gives up.
constexpr std::size_t answerHeaderLimit = 16384;

} // namespace version_client

std::optional<std::string> VersionRequest::get (const std::string& address, const VersionRequestLimits& limits)
{
    using namespace version_client;
    auto where = parseWebAddress (address);
    if (! where)
        return std::nullopt;

    asio::io_context io;
    {
        const std::lock_guard guard (impl->lock);
        if (impl->cancelled.load())
            return std::nullopt;
        impl->running = &io;
    }
    // Declared after io and so destroyed before it: on each return the context is unregistered
    // first, and cancel can no longer reach it.
    struct Unregister
    {
        Impl& impl;
        ~Unregister()
        {
            const std::lock_guard guard (impl.lock);
            impl.running = nullptr;
        }
    } unregister { *impl };

    // Lookups, connections and headers of all rounds share this deadline, so redirects cannot
    // lengthen the wait. The body gets a fresh one.
    const auto headerDeadline = Clock::now() + std::chrono::milliseconds (limits.headerDeadlineMs);
    for (int redirectsLeft = limits.redirects;; --redirectsLeft)
    {
        const auto endpoints = lookUp (*where, limits, headerDeadline, impl->cancelled);
        if (! endpoints)
            return std::nullopt;

        Exchange exchange (io, impl->cancelled);
        // With the connection closed after the answer, the end of the stream can mark the end of a
        // body without a length.
        const auto request = "GET " + where->path + " HTTP/1.0\r\nHost: " + where->hostHeader()
                           + "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
        if (! exchange.connect (*endpoints, headerDeadline) || ! exchange.write (request, headerDeadline))
            return std::nullopt;

        // The header, read into a buffer of its own size; what follows it is the body's start.
        std::array<char, answerHeaderLimit> buffer;
        std::size_t filled = 0, headerEnd = std::string_view::npos, bodyStart = 0;
        while (headerEnd == std::string_view::npos)
        {
            if (filled == buffer.size())
                return std::nullopt;
            bool ended = false;
            const auto n = exchange.read (asio::buffer (buffer.data() + filled, buffer.size() - filled), headerDeadline, ended);
            if (! n || ended)
                return std::nullopt;
            // The end mark may be split between reads, with at most three of its four bytes
            // already seen: with 100 bytes filled, the search starts at 97.
            const auto searchFrom = filled >= 3 ? filled - 3 : 0;
            filled += *n;
            const std::string_view seen (buffer.data(), filled);
            const auto crlf = seen.find ("\r\n\r\n", searchFrom);
            const auto lf = seen.find ("\n\n", searchFrom);
            // The earlier mark wins, as a body that arrived with the header may contain the other
            // one.
            if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf))
                headerEnd = crlf, bodyStart = crlf + 4;
            else if (lf != std::string_view::npos)
                headerEnd = lf, bodyStart = lf + 2;
        }

        const auto header = parseAnswerHeader (std::string_view (buffer.data(), headerEnd));
        // A body in a transfer coding is not decoded at all: an HTTP/1.0 request does not ask for one.
        if (! header || header->transferCoding)
            return std::nullopt;

        if (header->status >= 300 && header->status < 400 && header->location)
        {
            // A limit of 3 allows four requests; a redirect in the fourth answer gives nothing.
            if (redirectsLeft == 0)
                return std::nullopt;
            where = redirectTarget (*where, *header->location);
            if (! where)
                return std::nullopt;
            continue;
        }
        // A 3xx answer without a Location ends here as well.
        if (header->status != 200)
            return std::nullopt;

        // The body: up to its length, the byte limit or the end of the stream, each read bounded by
        // what is still wanted.
        const auto wanted = std::min<std::uint64_t> (header->contentLength.value_or (limits.byteLimit), limits.byteLimit);
        // With a byte limit of 8192, a length of 5 makes wanted 5, while 20000 or no length makes
        // it 8192. Bytes past wanted that came with the header are dropped.
        std::string body (buffer.data() + bodyStart, std::min<std::size_t> (filled - bodyStart, wanted));
        const auto bodyDeadline = Clock::now() + std::chrono::milliseconds (limits.bodyDeadlineMs);
        while (body.size() < wanted)
        {
            std::array<char, 4096> chunk;
            bool ended = false;
            const auto room = std::min<std::size_t> (chunk.size(), wanted - body.size());
            const auto n = exchange.read (asio::buffer (chunk.data(), room), bodyDeadline, ended);
            if (! n)
                return std::nullopt;
            // Without a length this is the normal end of the body; with one, the test after the
            // loop decides.
            if (ended)
                break;
            body.append (chunk.data(), *n);
        }
        // Cut short before its announced length is no answer; a body beyond the limit is judged by
        // what was read.
        if (header->contentLength && body.size() < wanted)
            return std::nullopt;
        // A cancel may come when the last read has already succeeded; the body is then dropped.
        if (impl->cancelled.load())
            return std::nullopt;
        return body;
    }
}

} // namespace dravik::platform
