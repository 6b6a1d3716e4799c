// winstate: creates Windows-state fixtures, shows the state, and sets an endpoint's format or
// the default endpoint by hand, the way a user would in the Windows sound settings.
//
//   winstate [--file PATH] COMMAND ...     (PATH defaults to $MORNELL_WINSTATE)

#include "os/winstate/store.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace
{

using namespace winstate;

// Printed to standard output when help is asked for and to standard error when no command matches.
// Some commands also pass it to fail when an option is wrong.
constexpr const char* usage =
    "usage: winstate [--file PATH] COMMAND ...\n"
    "  init [--force]                       write an empty state\n"
    "  load FIXTURE.json                    check a fixture and make it the state\n"
    "  show [--json]                        print the state\n"
    "  add-endpoint ID render|capture [--name TEXT] [--state active|disabled|notpresent|unplugged]\n"
    "               [--format FORMAT] [--shared SPEC,...] [--exclusive SPEC,...]\n"
    "  remove-endpoint ID\n"
    "  set-format ID FORMAT                 the endpoint's device format\n"
    "  set-default console|multimedia|communications|all ID\n"
    "  fault CALL[:QUALIFIER] 0xHRESULT|clear\n"
    "  play ID|NAME tone:F1,F2[@DB]|wav:PATH|record:PATH|stop\n"
    "                                       tell the client stand-in holding the endpoint's cable\n"
    "FORMAT is a SPEC or hex:BYTES; SPEC is RATE/BITS[/CHANNELS[/pcm|float|wave-pcm|wave-float]]\n";

// Returns 1 so that a caller can print the message and leave with "return fail (...)". Status 1
// means a command was refused or failed; 2 is kept for a call with no command or one that matches
// none.
int fail (const std::string& message)
{
    std::cerr << "winstate: " << message << "\n";
    return 1;
}

// Takes either "hex:" and raw bytes or a spec. Hex bytes are passed on without a check that they
// form a wave format, which is how a malformed blob can be set on purpose. On false, error holds
// the message to show.
bool formatArgument (std::string_view text, std::vector<std::uint8_t>& out, std::string& error)
{
    if (text.starts_with ("hex:"))
    {
        if (bytesFromHex (text.substr (4), out))
            return true;
        error = "bad hex format \"" + std::string (text) + "\"";
        return false;
    }
    FormatSpec spec;
    if (! parseFormatSpec (text, spec, error))
        return false;
    out = formatBytes (spec);
    return true;
}

// Splits at commas and appends each parsed spec to out, stopping at the first bad one with error
// set. For "48000/24,44100/16" the pieces start at 0 and 9; the second finds no comma, ends at 17,
// and start becomes 18, which ends the loop. Because the test is <=, a trailing comma hands the
// parser one more, empty piece.
bool specList (std::string_view text, std::vector<FormatSpec>& out, std::string& error)
{
    for (std::size_t start = 0; start <= text.size();)
    {
        auto comma = text.find (',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        FormatSpec spec;
        if (! parseFormatSpec (text.substr (start, comma - start), spec, error))
            return false;
        out.push_back (spec);
        start = comma + 1;
    }
    return true;
}

// Bytes that do not parse are described by their length and are not an error, since the state may
// hold any blob and show must still be able to print it.
std::string describeFormat (const std::vector<std::uint8_t>& bytes)
{
    const auto f = parseWaveFormat (bytes);
    std::ostringstream s;
    if (! f)
    {
        s << "(" << bytes.size() << " bytes, not a wave format)";
        return s.str();
    }
    s << f->samplesPerSec << " Hz, " << f->channels << " ch, " << f->bitsPerSample << " bit";
    if (f->extensible)
        s << " (valid " << f->validBitsPerSample << "), extensible "
          << (f->sampleKind() == SampleKind::pcm ? "pcm" : f->sampleKind() == SampleKind::ieeeFloat ? "float" : "other")
          << ", mask 0x" << std::hex << f->channelMask << std::dec;
    else
        s << ", tag " << f->formatTag;
    // The mask above is printed in hex, and the stream keeps that setting until std::dec. Without
    // the switch back, 40 bytes would be shown as 28.
    s << " [" << bytes.size() << " bytes]";
    return s.str();
}

// Prints the state for people to read, with placeholders for a missing name or device format. The
// --json option goes through stateJson instead.
void show (const State& s)
{
    std::cout << "endpoints:\n";
    for (const auto& e : s.endpoints)
    {
        std::cout << "  " << flowName (e.flow) << " " << e.id << " \"" << e.friendlyName.value_or ("<no name>") << "\"";
        if (e.state != EndpointState::active)
            std::cout << " (not active)";
        // One endpoint can be the default for several roles, so each role adds its own marker;
        // after "set-default all r1" the line for r1 carries three.
        for (const auto role : { Role::console, Role::multimedia, Role::communications })
            if (s.defaultRenderEndpoint (role) == e.id)
                std::cout << " [default " << roleName (role) << "]";
        std::cout << "\n    device format: " << (e.deviceFormat ? describeFormat (*e.deviceFormat) : "<missing>") << "\n";
        // Holding pointers gives both lists one pair type, so a single loop can print them, and
        // neither list is copied.
        for (const auto& [label, list] : { std::pair { "shared", &e.sharedFormats }, std::pair { "exclusive", &e.exclusiveFormats } })
        {
            std::cout << "    " << label << ":";
            for (const auto& spec : *list)
                std::cout << " " << formatSpecText (spec);
            std::cout << "\n";
        }
    }
    std::cout << "device nodes:\n";
    for (const auto& n : s.nodes)
        std::cout << "  " << n.instanceId << " class=" << n.deviceClass << " \"" << n.friendlyName << "\" " << n.status << "\n";
    std::cout << "scheduled tasks:\n";
    for (const auto& t : s.tasks)
        std::cout << "  \"" << t.name << "\" " << t.trigger << " " << (t.runLevel == RunLevel::highest ? "HIGHEST" : "LIMITED") << ": "
                  << t.program << " " << t.arguments << "\n";
    std::cout << "usb/ip ports:\n";
    for (const auto& p : s.ports)
    {
        // %04x pads each id with zeros to four digits, so 0x46d is shown as 046d.
        char device[16];
        std::snprintf (device, sizeof device, "%04x:%04x", p.vendorId, p.productId);
        std::cout << "  port " << p.port << ": " << p.host << ":" << p.tcpPort << "/" << p.busId << " " << device << " pid " << p.ownerPid << "\n";
    }
    std::cout << "registry:\n";
    for (const auto& k : s.registry)
    {
        std::cout << "  " << k.path << (k.adminOnly ? " (admin only)" : "") << "\n";
        for (const auto& v : k.values)
        {
            std::cout << "    \"" << v.name << "\" type " << v.type << ", " << v.data.size() << " bytes";
            // String types are printed as text. Other data gets a number only when dwordFrom can
            // read one from it; otherwise the type and the byte count are all that is shown.
            if ((v.type == regSz || v.type == regExpandSz))
                std::cout << ": \"" << stringFrom (v.data) << "\"";
            else if (const auto d = dwordFrom (v.data))
                std::cout << ": " << *d;
            std::cout << "\n";
        }
    }
    std::cout << "faults:" << (s.faults.notElevated ? " not-elevated" : "") << (s.faults.noPolicyConfig ? " no-policy-config" : "") << "\n";
    for (const auto& [call, hr] : s.faults.hresults)
    {
        char text[16];
        // %x expects an unsigned int, and failure codes have the top bit set. The cast keeps the
        // 32 bits, so -2147467259 is printed as 0x80004005.
        std::snprintf (text, sizeof text, "0x%08x", static_cast<unsigned> (hr));
        std::cout << "  " << call << " -> " << text << "\n";
    }
}

// Handles one command and returns the exit status. The steps are ordered: choose the store, answer
// a help request, insist on a store, then match the command by name and argument count. The
// commands parse their formats, roles and options first and touch the store last, so a mistyped
// argument leaves the state file alone.
int run (std::vector<std::string> args)
{
    std::optional<Store> store;
    std::string error;
    // --file counts only as the first argument. Removing it and its path puts the command at
    // args[0] in both cases, and the argument counts below rely on that.
    if (args.size() >= 2 && args[0] == "--file")
    {
        store.emplace (args[1]);
        args.erase (args.begin(), args.begin() + 2);
    }
    else
        store = Store::fromEnvironment (error);
    // Comes before the store check so that help works without a state file being named. Having no
    // arguments also prints the usage, but returns 2 because nothing was asked for.
    if (args.empty() || args[0] == "-h" || args[0] == "--help")
    {
        std::cout << usage;
        return args.empty() ? 2 : 0;
    }
    // Only fromEnvironment can leave the store empty, and it has put the reason in error.
    if (! store)
        return fail (error);
    const std::string command = args[0];
    // Shared by the commands that edit the existing state. The callback returns false to refuse,
    // and the reason it wrote comes back in error for fail to print. init and load supply a whole
    // new state, so they call replace instead.
    const auto change = [&] (const std::function<bool (State&, std::string&)>& fn) {
        return store->update (fn, error) ? 0 : fail (error);
    };

    if (command == "init" && args.size() <= 2)
    {
        if (args.size() == 2 && args[1] != "--force")
            return fail (usage);
        // With an error_code, exists reports trouble through ec and does not throw.
        std::error_code ec;
        if (args.size() == 1 && std::filesystem::exists (store->file(), ec))
            return fail (store->file().string() + " exists (use --force)");
        return store->replace (State {}, error) ? 0 : fail (error);
    }
    if (command == "load" && args.size() == 2)
    {
        std::ifstream in (args[1], std::ios::binary);
        if (! in)
            return fail ("cannot read " + args[1]);
        std::ostringstream text;
        text << in.rdbuf();
        // The fixture is parsed into a separate State, and replace is reached only if that
        // succeeds. The error is prefixed with the fixture's path, to tell it apart from trouble
        // with the state file.
        State s;
        if (! parseState (text.str(), s, error))
            return fail (args[1] + ": " + error);
        return store->replace (s, error) ? 0 : fail (error);
    }
    if (command == "show" && args.size() <= 2)
    {
        State s;
        if (! store->read (s, error))
            return fail (error);
        if (args.size() == 2 && args[1] == "--json")
            std::cout << stateJson (s);
        else if (args.size() == 1)
            show (s);
        else
            return fail (usage);
        return 0;
    }
    if (command == "add-endpoint" && args.size() >= 3)
    {
        // The endpoint is built completely from the arguments before the store is opened for the
        // change, so the callback at the end has nothing left to refuse.
        AudioEndpoint e;
        e.id = args[1];
        if (args[2] != "render" && args[2] != "capture")
            return fail ("flow must be render or capture");
        e.flow = args[2] == "render" ? Flow::render : Flow::capture;
        // Options come as name and value pairs from index 3 on, hence the step of two. In
        // "add-endpoint r1 render --name" there are four arguments, so at i = 3 the value would be
        // at index 4 and the command is refused.
        for (std::size_t i = 3; i < args.size(); i += 2)
        {
            if (i + 1 >= args.size())
                return fail ("missing value after " + args[i]);
            const auto& value = args[i + 1];
            if (args[i] == "--name")
                e.friendlyName = value;
            else if (args[i] == "--state")
            {
                // Accepts exactly the words listed in the usage text. A new state has to be added
                // in both places.
                static constexpr std::pair<std::string_view, EndpointState> states[] = {
                    { "active", EndpointState::active }, { "disabled", EndpointState::disabled },
                    { "notpresent", EndpointState::notPresent }, { "unplugged", EndpointState::unplugged } };
                const auto* it = std::find_if (std::begin (states), std::end (states), [&] (const auto& s) { return s.first == value; });
                if (it == std::end (states))
                    return fail ("unknown state " + value);
                e.state = it->second;
            }
            else if (args[i] == "--format")
            {
                // Without --format the device format stays unset, and show prints it as missing.
                std::vector<std::uint8_t> bytes;
                if (! formatArgument (value, bytes, error))
                    return fail (error);
                e.deviceFormat = bytes;
            }
            else if (args[i] == "--shared" || args[i] == "--exclusive")
            {
                // specList appends, so a repeated --shared or --exclusive extends its list, while
                // for the other options the last value wins.
                if (! specList (value, args[i] == "--shared" ? e.sharedFormats : e.exclusiveFormats, error))
                    return fail (error);
            }
            else
                return fail ("unknown option " + args[i]);
        }
        return change ([&] (State& s, std::string&) {
            s.putEndpoint (e);
            return true;
        });
    }
    if (command == "remove-endpoint" && args.size() == 2)
        return change ([&] (State& s, std::string& why) {
            // An unknown id makes the callback return false, so the command fails with status 1
            // and no new state is written.
            if (s.removeEndpoint (args[1]))
                return true;
            why = "no endpoint " + args[1];
            return false;
        });
    if (command == "set-format" && args.size() == 3)
    {
        std::vector<std::uint8_t> bytes;
        if (! formatArgument (args[2], bytes, error))
            return fail (error);
        return change ([&] (State& s, std::string& why) {
            // The pointer leads into the state that update passed in, so assigning through it is
            // the whole change. It must not be kept beyond the callback.
            auto* e = s.findEndpoint (args[1]);
            if (e == nullptr)
            {
                why = "no endpoint " + args[1];
                return false;
            }
            e->deviceFormat = bytes; // by hand: stored as given, even a malformed blob
            return true;
        });
    }
    if (command == "set-default" && args.size() == 3)
    {
        // "all" collects the three roles and a role name just its own. An empty list therefore
        // means the word was not recognised.
        std::vector<Role> roles;
        for (const auto role : { Role::console, Role::multimedia, Role::communications })
            if (args[1] == "all" || args[1] == roleName (role))
                roles.push_back (role);
        if (roles.empty())
            return fail ("unknown role " + args[1]);
        return change ([&] (State& s, std::string& why) {
            for (const auto role : roles)
            {
                const auto* e = s.findEndpoint (args[2]);
                // Only an active render endpoint may become a default. A capture endpoint, a
                // disabled one and an unknown id all get the same message.
                if (e == nullptr || e->flow != Flow::render || e->state != EndpointState::active)
                {
                    why = "no active render endpoint " + args[2];
                    return false;
                }
                // defaultRender is indexed by the numeric value of the role, so the enumerators
                // and the size of that array have to stay in step.
                s.defaultRender[static_cast<std::size_t> (role)] = e->id;
            }
            return true;
        });
    }
    if (command == "play" && args.size() == 3)
    {
        const auto& request = args[2];
        // Only the prefix is checked here. What follows it, such as the frequencies or the path,
        // is stored as typed, and a mistake there is not reported by this command.
        if (request != "stop" && ! request.starts_with ("tone:") && ! request.starts_with ("wav:") && ! request.starts_with ("record:"))
            return fail ("expected tone:F1,F2[@DB], wav:PATH, record:PATH or stop, not " + request);
        return change ([&] (State& s, std::string& why) {
            // By id, else by exact friendly name.
            auto* e = s.findEndpoint (args[1]);
            // Does nothing if the id was found. Otherwise the first endpoint with the name is
            // taken, because e is then no longer null and later ones of the same name are passed
            // over. An endpoint without a name cannot match.
            for (auto& candidate : s.endpoints)
                if (e == nullptr && candidate.friendlyName == args[1])
                    e = &candidate;
            if (e == nullptr)
            {
                why = "no endpoint " + args[1];
                return false;
            }
            // Stop is stored as an empty request and not as the word itself.
            e->play = request == "stop" ? std::string() : request;
            return true;
        });
    }
    if (command == "fault" && args.size() == 3)
    {
        const auto& text = args[2];
        // For "clear" this result is not used. For any other text the check below ensures it holds
        // a number, which is why the callback can read *value without testing it again.
        const auto value = hresultFromText (text);
        if (text != "clear" && ! value)
            return fail ("expected 0xHRESULT or clear, not " + text);
        // The call name, with its qualifier if there is one, is used as the key exactly as typed
        // and is not checked against known calls. Clearing a fault that was never set changes
        // nothing and still succeeds.
        return change ([&] (State& s, std::string&) {
            if (text == "clear")
                s.faults.hresults.erase (args[1]);
            else
                s.faults.hresults[args[1]] = *value;
            return true;
        });
    }
    // Reached when no command matches by both name and argument count, so "set-format r1" without
    // a format ends here just like a misspelt command.
    std::cerr << usage;
    return 2;
}

} // namespace

// Starts at argv + 1 to leave out the program name; with no arguments the vector is empty and run
// prints the usage.
int main (int argc, char** argv)
{
    return run (std::vector<std::string> (argv + 1, argv + argc));
}
