/*
 * Attaches the engine's USB/IP devices by running the usbip.exe client. attachDevices leads: it
 * finds the tool, splits the listen address, detaches ports left over for that address and then
 * attaches one bus ID after another until one fails. Each start of the tool goes through runUSBIP,
 * which logs the command and its output and turns the outcome into a Status. The caller's stop
 * token is handed down to those runs, so quitting also ends a tool that is still at work.
 */
#include "usbip_tool.h"

#include "options.h"

#include "internal/base/text.h"
#include "os/known_folders.h"
#include "os/process.h"
#include "os/text.h"
#include "os/trusted_program.h"

#include <fmt/format.h>

#include <regex>
#include <thread>

namespace lunthe
{
namespace
{

// For log and error texts only: nothing is quoted, and the process gets its arguments as a list.
std::string joined (const std::vector<std::string>& args)
{
    std::string out;
    for (const auto& a : args)
        out += (out.empty() ? "" : " ") + a;
    return out;
}

std::string replaceAll (std::string s, std::string_view from, std::string_view to)
{
    // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
    // again. An empty `from` would never end the loop.
    for (auto at = s.find (from); at != std::string::npos; at = s.find (from, at + to.size()))
        s.replace (at, from.size(), to);
    return s;
}

const std::regex& usbipPortPattern()
{
    // Compiled on first use and then shared. Group 1 keeps the digits as text: "Port 012: other"
    // gives "012".
    static const std::regex pattern (R"(^[Pp][Oo][Rr][Tt]\s+(\d+):)");
    return pattern;
}

// A character that can be part of a host text, so the listen text found after it is only the
// tail of another address.
bool continuesHost (char c)
{
    // The cast matters: isalnum is undefined for negative values, which a plain char can have for
    // non-ASCII bytes.
    return std::isalnum (static_cast<unsigned char> (c)) != 0 || c == '.' || c == ':' || c == '-' || c == '_' || c == '['
           || c == ']' || c == '%';
}

} // namespace

std::optional<std::filesystem::path> findUSBIPExecutable()
{
    // The order is the ranking. An unset folder variable is skipped, as it would turn the
    // candidate into a path relative to the current directory.
    std::vector<std::filesystem::path> candidates;
    if (const auto pf = os::trimmedEnvironmentVariable ("ProgramFiles"); ! pf.empty())
        for (const char* folder : { "USBip", "usbip-win2", "usbip" })
            candidates.push_back (std::filesystem::path (pf) / folder / "usbip.exe");
    if (const auto pf86 = os::trimmedEnvironmentVariable ("ProgramFiles(x86)"); ! pf86.empty())
        for (const char* folder : { "USBip", "usbip-win2" })
            candidates.push_back (std::filesystem::path (pf86) / folder / "usbip.exe");
    if (auto found = os::firstStartable (candidates))
        return found;
    return os::findOnPathUnlessElevated ("usbip.exe");
}

USBIPRun runUSBIP (const std::filesystem::path& program, const usbip::Logger& log, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit, std::stop_token stop)
{
    const auto line = joined (args);
    log ("usbip.exe " + line);
    os::ProcessOptions o;
    o.program = program;
    o.arguments = args;
    o.capture = os::OutputCapture::combined;
    o.hidden = true;
    const auto r = os::runProcess (o, limit, stop);
    USBIPRun out;
    out.output = os::trimBlank (r.output);
    // CRLF is replaced before the single LF; the other way round, a stray carriage return would
    // stay in front of each separator.
    if (! out.output.empty())
        log ("usbip: " + replaceAll (replaceAll (out.output, "\r\n", " | "), "\n", " | "));
    // The first matching cause is reported. The exit code comes last, as it says something only
    // about a run that started and ended by itself.
    if (! r.started)
        out.status = wrapf (Error (r.error), "usbip {}", line);
    else if (r.cancelled)
        out.status = errorf ("usbip {}: stopped", line);
    else if (r.timedOut)
        out.status = errorf ("usbip {}: no answer within {} s, ended", line, limit.count() / 1000);
    else if (r.exitCode != 0)
        out.status = errorf ("usbip {}: exit status {}", line, r.exitCode);
    return out;
}

std::vector<std::string> ownPorts (std::string_view portOutput, std::string_view listen)
{
    std::vector<std::string> found;
    std::string current;
    const std::string needle = std::string (listen) + "/";
    std::size_t start = 0;
    // `<=` lets a last line without a line feed through. After it, `start` is one past the size
    // and the loop ends.
    while (start <= portOutput.size())
    {
        auto end = portOutput.find ('\n', start);
        if (end == std::string_view::npos)
            end = portOutput.size();
        const auto line = os::trimBlank (portOutput.substr (start, end - start));
        start = end + 1;
        std::smatch m;
        if (std::regex_search (line, m, usbipPortPattern()))
        {
            current = m[1].str();
            continue;
        }
        if (current.empty() || listen.empty())
            continue;
        // In "10.127.0.0.1:3240/1-3" the needle is found at 3, but the dot before it shows a
        // longer host, so the search moves on.
        for (auto at = line.find (needle); at != std::string::npos; at = line.find (needle, at + 1))
            if (at == 0 || ! continuesHost (line[at - 1]))
            {
                found.push_back (current);
                // Forgetting the port lists it once, even if its address appears again on a later
                // line.
                current.clear();
                break;
            }
    }
    return found;
}

void detachOwnPorts (const std::filesystem::path& program, std::string_view listen, const usbip::Logger& log,
                     std::stop_token stop)
{
    const auto listed = runUSBIP (program, log, { "port" }, usbipRunLimit, stop);
    if (! listed.status)
    {
        log ("could not inspect existing USB/IP ports: " + listed.status.error().message());
        return;
    }
    // A port that cannot be detached is logged and the next one is tried, so the caller learns of
    // failures only from the log.
    for (const auto& port : ownPorts (listed.output, listen))
        if (const auto r = runUSBIP (program, log, { "detach", "-p", port }, usbipRunLimit, stop); ! r.status)
            log (fmt::format ("could not detach previous port {}: {}", port, r.status.error().message()));
}

std::vector<std::string> attachArguments (std::string_view host, std::string_view port, std::string_view busID)
{
    std::vector<std::string> args;
    if (! port.empty() && port != "3240")
        args = { "-t", std::string (port) };
    args.insert (args.end(), { "attach", "-r", std::string (host), "-b", std::string (busID) });
    return args;
}

Status attachDevices (const std::vector<std::string>& busIDs, std::string_view listen, const usbip::Logger& log,
                      const AttachOptions& options)
{
    const auto program = options.find ? options.find() : findUSBIPExecutable();
    if (! program)
        return Error ("usbip.exe was not found; install the USB/IP driver first");
    const auto address = splitListen (listen);
    if (! address)
        return errorf ("invalid listen address {}", quoteText (listen));
    // Must come before the attaching, since afterwards the new ports would match the same address
    // and be detached too.
    detachOwnPorts (*program, listen, log, options.stop);
    // Devices attached before a failure or a stop stay attached; nothing here takes them back.
    for (const auto& bus : busIDs)
    {
        if (options.stop.stop_requested())
            return Error ("attach stopped: the engine is quitting");
        if (const auto r = runUSBIP (*program, log, attachArguments (address->host, address->port, bus), options.runLimit,
                                     options.stop);
            ! r.status)
            return wrapf (r.status.error(), "attach {} failed", bus);
        if (options.pause)
            options.pause (std::chrono::milliseconds (150));
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (150));
    }
    // An empty list of bus IDs also ends here, with success and a count of 0, after old ports were
    // detached.
    log (fmt::format ("attached {} device(s) to the Windows USB/IP host controller", busIDs.size()));
    return {};
}

} // namespace lunthe
