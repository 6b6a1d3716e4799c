// usbip (stand-in): the USB/IP client tool's command lines on Linux, for tests of the programs that
// drive it. "attach" really imports the device from a USB/IP server, enumerates it as a host would,
// and leaves a background process holding the connection that plays into the cable whenever the
// state file asks its endpoint to; "port" lists the attachments and "detach" ends one.
//
//   usbip [-t PORT] attach -r HOST -b BUSID
//   usbip port
//   usbip detach -p PORT
//
// The attachments live in the Windows-state file (MORNELL_WINSTATE). Exit code 0 on success, 1 on
// any failure, 2 on a usage error.

#include "attachments.h"
#include "host_connection.h"
#include "in_stream.h"
#include "wav_file.h"
#include "out_stream.h"
#include "usb_config.h"
#include "enumerate.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace standin::usbip;

namespace
{

// The handler does nothing but set this flag; serve() polls it and does the real cleanup outside
// signal context.
std::atomic<bool> stopRequested { false };
extern "C" void onStopSignal (int) { stopRequested.store (true); }

int usage()
{
    std::cerr << "usage: usbip [-t PORT] attach -r HOST -b BUSID\n"
                 "       usbip port\n"
                 "       usbip detach -p PORT\n";
    return 2;
}

// Accepts 1 to 99999 and only if the whole text is the number: "12x" fails because parsing stops
// before the end, and empty text fails with an error code.
bool parsePortNumber (const std::string& text, int& out)
{
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars (text.data(), end, out);
    return ec == std::errc {} && ptr == end && out > 0 && out < 100000;
}

std::string speedText (bool high) { return high ? "High Speed(480Mbps)" : "Full Speed(12Mbps)"; }

// ---- attach ------------------------------------------------------------------------------------

// Parses "tone:F1,F2[@DB]" and "wav:PATH" into a signal source.
std::unique_ptr<SignalSource> sourceFor (const std::string& play, std::string& error)
{
    if (play.rfind ("tone:", 0) == 0)
    {
        // For "tone:440,880@-12" the level becomes -12 dB and the body is cut to "440,880", one
        // frequency per channel. Without "@" the level stays at -6 dB. An empty list is allowed
        // here, as Tone then supplies 1000 Hz.
        std::string body = play.substr (5);
        double level = -6.0;
        if (const auto at = body.find ('@'); at != std::string::npos)
        {
            level = std::strtod (body.c_str() + at + 1, nullptr);
            body.resize (at);
        }
        std::vector<double> freqs;
        std::stringstream in (body);
        for (std::string item; std::getline (in, item, ',');)
            freqs.push_back (std::strtod (item.c_str(), nullptr));
        return makeTone (freqs, level);
    }
    if (play.rfind ("wav:", 0) == 0)
        return makeWav (play.substr (4), error);
    error = "unknown play request \"" + play + "\"";
    return nullptr;
}

OutStreamOptions streamOptionsFromEnvironment()
{
    // Text that is not a number reads as 0 through atoi; both stream constructors clamp the
    // counts, so that ends up as 1.
    OutStreamOptions o;
    if (const char* v = std::getenv ("USBIP_STANDIN_TRANSFERS"))
        o.transfersInFlight = std::atoi (v);
    if (const char* v = std::getenv ("USBIP_STANDIN_PACKETS"))
        o.packetsPerTransfer = std::atoi (v);
    return o;
}

// One direction of the cable, following its endpoint's request and device format.
class Direction
{
public:
    // Keeps references to the connection and the enumeration, so both must outlive this object;
    // serve() sees to that with its inner scope.
    Direction (HostConnection& c, const Enumerated& e, int portNumber, bool captureSide)
        : connection (c), enumerated (e), port (portNumber), capture (captureSide)
    {
    }

    ~Direction() { stop(); }

    // Called on every polling pass with the endpoint's current state. It ends a stream whose
    // request, rate or bits changed and begins the new one in the same call, so a switch from
    // 44100 to 48000 Hz needs a single pass.
    void follow (const EndpointView& ep)
    {
        // The "record:" prefix splits the requests between the two directions: capture accepts
        // only those, playback only the others. A rate of 0 counts as no request.
        const bool wanted = ! ep.play.empty() && ep.rate != 0
                            && (capture ? ep.play.rfind ("record:", 0) == 0 : ep.play.rfind ("record:", 0) != 0);
        if (active && (! wanted || ep.play != request || ep.rate != rate || ep.bits != bits))
            stop();
        if (active || ! wanted || (ep.play == request && ep.rate == rate && ep.bits == bits))
            return; // running, idle, or a request that already failed
        // Stored before begin() runs, so that a failed attempt compares equal on the next pass and
        // its message is printed once instead of every 50 ms.
        request = ep.play;
        rate = ep.rate;
        bits = ep.bits;
        std::string why;
        if (! begin (why))
            std::cerr << "usbip: port " << port << ": " << why << "\n";
    }

    void stop()
    {
        if (out)
            out->stop();
        if (in)
        {
            // The transfers are stopped first so that the recording is complete when it is copied.
            // request still holds the ending stream's text, because follow() calls stop() before
            // overwriting it; dropping the 7 characters of "record:" leaves the file path.
            in->stop();
            std::string error;
            const auto path = request.substr (7);
            if (! writeWavFile (path, in->recording(), error))
                std::cerr << "usbip: port " << port << ": " << error << "\n";
        }
        out.reset();
        in.reset();
        active = false;
        if (request.empty())
            rate = 0;
    }

private:
    bool begin (std::string& why)
    {
        // Windows picks the alternate whose sample size matches the device format.
        std::optional<StreamingAlternate> alt;
        // The first alternate with the right direction and rate is taken as a fallback, and a
        // later one replaces it only if its bits match. Given 16 and 24 bit alternates in that
        // order, a 24 bit format picks the second, while a 32 bit format keeps the first.
        for (const auto& a : enumerated.device.alternates)
            if (a.isInput() == capture && std::find (a.rates.begin(), a.rates.end(), rate) != a.rates.end()
                && (! alt || a.bits == bits))
                alt = a;
        if (! alt)
        {
            why = "the device has no " + std::string (capture ? "input" : "output") + " at " + std::to_string (rate) + " Hz";
            return false;
        }
        const bool highSpeed = connection.device().speed == 3;
        const auto options = streamOptionsFromEnvironment();
        if (capture)
        {
            in = std::make_unique<InStream> (connection, *alt, highSpeed, rate, options.transfersInFlight, options.packetsPerTransfer);
            // A stream that failed to start is dropped at once, since stop() writes a WAV file
            // whenever in is set.
            active = in->start (why);
            if (! active)
                in.reset();
            return active;
        }
        // The source is made before the stream, so a bad request or unreadable file is reported
        // before the device's interface is touched.
        auto source = sourceFor (request, why);
        if (! source)
            return false;
        out = std::make_unique<OutStream> (connection, *alt, highSpeed, rate, std::move (source), options);
        active = out->start (why);
        if (! active)
            out.reset();
        return active;
    }

    HostConnection& connection;
    const Enumerated& enumerated;
    int port;
    bool capture;
    bool active = false;
    std::string request;
    std::uint32_t rate = 0;
    int bits = 0;
    std::unique_ptr<OutStream> out;
    std::unique_ptr<InStream> in;
};

// The background process: keeps the connection, follows the endpoints' requests and device
// formats, and cleans its port up when told to stop or when the server goes away.
int serve (std::unique_ptr<HostConnection> connection, const Enumerated& e, int port)
{
    {
        // The inner scope destroys both directions before the connection closes. Their destructors
        // still need it to unlink transfers and idle the interfaces, and the capture side writes
        // its recording then.
        Direction render (*connection, e, port, false);
        Direction capture (*connection, e, port, true);
        std::string error;
        while (! stopRequested.load() && connection->isOpen())
        {
            const auto out = endpointOf (port, false, error);
            if (! out.present)
                break; // the port was removed behind our back: behave as detached
            // An unreadable state leaves running streams as they are, and the next pass tries
            // again.
            if (! out.unreadable)
            {
                render.follow (out);
                capture.follow (endpointOf (port, true, error));
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
    }
    // Reached for a stop signal, a lost connection and a removed port alike. The attachment entry
    // goes last, once the connection has been shut down.
    connection->close();
    std::string error;
    removeAttachment (port, error);
    return 0;
}

// Forks a child that imports, enumerates and records the device, then stays on as the background
// process. The child reports through a pipe with one line, "ok PORT" or "error TEXT", which the
// parent turns into the command's output and exit code. The connection is opened after the fork
// because its reader thread would not exist in the other process.
int attach (const std::string& host, const std::string& tcpPort, const std::string& busID)
{
    int ready[2];
    if (::pipe2 (ready, O_CLOEXEC) != 0)
    {
        std::cerr << "usbip: error: pipe: " << std::strerror (errno) << "\n";
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0)
    {
        std::cerr << "usbip: error: fork: " << std::strerror (errno) << "\n";
        return 1;
    }
    if (child == 0)
    {
        ::close (ready[0]);
        ::setsid();
        // SIGTERM is what detach() sends, and catching it lets serve() finish its recordings. With
        // SIGPIPE ignored, writing to a closed pipe or socket returns an error instead of ending
        // the process.
        std::signal (SIGTERM, onStopSignal);
        std::signal (SIGINT, onStopSignal);
        std::signal (SIGHUP, SIG_IGN);
        std::signal (SIGPIPE, SIG_IGN);
        // May be used once per run, since it closes the pipe. That close gives the parent its end
        // of file and so ends its read loop without waiting for the timeout.
        auto tell = [&] (const std::string& line) {
            const auto text = line + "\n";
            [[maybe_unused]] auto n = ::write (ready[1], text.data(), text.size());
            ::close (ready[1]);
            ready[1] = -1;
        };
        std::string error;
        auto connection = HostConnection::open (host, tcpPort, busID, error);
        if (! connection)
        {
            tell ("error " + error);
            ::_exit (1);
        }
        auto e = enumerate (*connection, error);
        if (! e)
        {
            tell ("error " + busID + ": " + error);
            ::_exit (1);
        }
        AttachedPort record;
        record.host = host;
        record.tcpPort = static_cast<std::uint16_t> (std::atoi (tcpPort.c_str()));
        record.busID = busID;
        record.vendor = e->device.vendor;
        record.product = e->device.product;
        // detach() signals this process, so it must be the child's own id, not that of the command
        // the user ran.
        record.ownerPid = ::getpid();
        record.highSpeed = connection->device().speed == 3;
        // Recorded before the "ok" goes out, so the port can already be listed and detached when
        // the attach command returns. A port of 0 means failure.
        const int port = recordAttachment (record, e->product, e->device, error);
        if (port == 0)
        {
            tell ("error " + error);
            ::_exit (1);
        }
        // From here on the background process has no terminal: its messages go to /dev/null
        // unless USBIP_STANDIN_LOG names a file.
        const char* logPath = std::getenv ("USBIP_STANDIN_LOG");
        const int out = ::open (logPath != nullptr ? logPath : "/dev/null", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int in = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
        // Besides losing the terminal, this releases the standard streams inherited from the
        // command. A caller reading the command's output to its end would otherwise wait as long
        // as the background process lives.
        if (out >= 0 && in >= 0)
        {
            ::dup2 (in, 0);
            ::dup2 (out, 1);
            ::dup2 (out, 2);
        }
        tell ("ok " + std::to_string (port));
        ::_exit (serve (std::move (connection), *e, port));
    }
    ::close (ready[1]);
    // The parent's own copy of the write end had to be closed first; while it stays open, the read
    // below never sees end of file.
    std::string answer;
    char buffer[512];
    pollfd p { ready[0], POLLIN, 0 };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    for (;;)
    {
        // Each poll gets only what remains of the 30 seconds, so an answer arriving in pieces
        // cannot extend the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll (&p, 1, static_cast<int> (left.count())) <= 0)
            break;
        const auto n = ::read (ready[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        answer.append (buffer, static_cast<std::size_t> (n));
    }
    ::close (ready[0]);
    while (! answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
        answer.pop_back();
    // The child is not waited for here, as it goes on serving after this process exits.
    if (answer.rfind ("ok ", 0) == 0)
    {
        std::cout << "attached to port " << answer.substr (3) << "\n";
        return 0;
    }
    // No answer means that the child died silently or is still busy. Killing it keeps the waitpid
    // below from blocking on a hung child.
    if (answer.empty())
    {
        ::kill (child, SIGKILL);
        answer = "no answer from the attaching process";
    }
    ::waitpid (child, nullptr, 0);
    std::cerr << "usbip: error: " << (answer.rfind ("error ", 0) == 0 ? answer.substr (6) : answer) << "\n";
    return 1;
}

// ---- port, detach ------------------------------------------------------------------------------

int listPorts()
{
    std::string error;
    const auto ports = listAttachments (error);
    if (! ports)
    {
        std::cerr << "usbip: error: " << error << "\n";
        return 1;
    }
    std::cout << "Imported USB devices\n====================\n";
    for (const auto& p : *ports)
    {
        char line[160];
        std::snprintf (line, sizeof line, "Port %02d: <Port in Use> at %s\n", p.port, speedText (p.highSpeed).c_str());
        std::cout << line;
        std::snprintf (line, sizeof line, "       unknown vendor : unknown product (%04x:%04x)\n", p.vendor, p.product);
        std::cout << line;
        // Host and bus id have no length limit here, so they go straight to the stream rather than
        // through the fixed line buffer.
        std::cout << "       " << p.busID << " -> usbip://" << p.host << ":" << p.tcpPort << "/" << p.busID << "\n";
        // "1-4" prints as 001/4. Without a dash, find returns npos, adding 1 wraps to 0, and the
        // whole id is printed.
        std::cout << "           -> remote bus/dev 001/" << p.busID.substr (p.busID.find ('-') + 1) << "\n";
    }
    return 0;
}

// Signal 0 only tests for existence, and EPERM still means that the process exists. Zero and
// negative ids are ruled out because kill would take them for process groups.
bool processAlive (std::int64_t pid) { return pid > 0 && (::kill (static_cast<pid_t> (pid), 0) == 0 || errno == EPERM); }

int detach (int port)
{
    std::string error;
    const auto ports = listAttachments (error);
    if (! ports)
    {
        std::cerr << "usbip: error: " << error << "\n";
        return 1;
    }
    const auto it = std::find_if (ports->begin(), ports->end(), [&] (const AttachedPort& p) { return p.port == port; });
    if (it == ports->end())
    {
        std::cerr << "usbip: error: invalid port " << port << "\n";
        return 1;
    }
    // SIGTERM comes first because only an orderly exit writes a running recording and idles the
    // device. SIGKILL follows if the owner is still there after 5 seconds.
    if (processAlive (it->ownerPid))
    {
        ::kill (static_cast<pid_t> (it->ownerPid), SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
        while (processAlive (it->ownerPid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        if (processAlive (it->ownerPid))
            ::kill (static_cast<pid_t> (it->ownerPid), SIGKILL);
    }
    // The owner removes its own entry; one that died or hung leaves it to us.
    removeAttachment (port, error);
    std::cout << "port " << port << " detached\n";
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    std::signal (SIGPIPE, SIG_IGN);
    std::vector<std::string> args (argv + 1, argv + argc);
    std::string tcpPort = "3240";
    std::size_t i = 0;
    // Only options ahead of the command are read here; those behind it are looked up by option().
    while (i < args.size() && ! args[i].empty() && args[i][0] == '-')
    {
        if ((args[i] == "-t" || args[i] == "--tcp-port") && i + 1 < args.size())
        {
            tcpPort = args[i + 1];
            i += 2;
        }
        else
            return usage();
    }
    if (i >= args.size())
        return usage();
    const std::string command = args[i++];
    // Returns the argument after the first match, whatever it looks like. A name in last place has
    // no value and counts as absent.
    auto option = [&] (const std::string& shortName, const std::string& longName) -> std::optional<std::string> {
        for (std::size_t j = i; j + 1 < args.size(); ++j)
            if (args[j] == shortName || args[j] == longName)
                return args[j + 1];
        return std::nullopt;
    };
    if (command == "attach")
    {
        const auto host = option ("-r", "--remote");
        const auto bus = option ("-b", "--busid");
        // The dash test catches a missing host: in "attach -r -b 1-4" the value found for -r is
        // "-b".
        if (! host || ! bus || host->empty() || bus->empty() || (*host)[0] == '-')
            return usage();
        return attach (*host, tcpPort, *bus);
    }
    if (command == "port")
        return listPorts();
    if (command == "detach")
    {
        const auto p = option ("-p", "--port");
        int port = 0;
        if (! p || ! parsePortNumber (*p, port))
            return usage();
        return detach (port);
    }
    return usage();
}
