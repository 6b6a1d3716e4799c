// The Windows-state file: one JSON object. Byte strings (registry data, wave formats) are hex so
// their exact length survives; every member is checked, and an error names where it is.
//
//   { "version": 1,
//     "registry":  [ { "path": "HKLM\\SOFTWARE\\...", "adminOnly": true,
//                      "values": [ { "name": "...", "type": "REG_DWORD", "hex": "01000000" } ] } ],
//     "nodes":     [ { "instanceId": "USB\\VID_1209&PID_CA01\\1", "class": "USB", "friendlyName": "...", "status": "OK" } ],
//     "endpoints": [ { "id": "...", "flow": "render", "state": "active", "friendlyName": "...",
//                      "deviceFormat": "feff0200...", "shared": [ "48000/24" ], "exclusive": [ "44100/16/2/pcm" ] } ],
//     "defaultRender": { "console": "ID", "multimedia": "", "communications": "ID" },
//     "tasks":     [ { "name": "...", "trigger": "ONLOGON", "runLevel": "highest", "program": "...", "arguments": "..." } ],
//     "ports":     [ { "port": 1, "host": "127.0.0.1", "tcpPort": 3240, "busId": "1-1", "vendorId": 4617,
//                      "productId": 51713, "pid": 1234, "nodes": [ "..." ], "endpoints": [ "..." ] } ],
//     "faults":    { "hresults": { "SetDefaultEndpoint:console": "0x80070005" }, "notElevated": false,
//                    "noPolicyConfig": false, "tools": { "devnode.exe": { "exitCode": 1, "output": "", "hangMs": 0 } } } }
//
// A missing "friendlyName" or "deviceFormat" is a missing property, as Windows can have it.

#include "state.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <functional>
#include <set>

namespace winstate
{

namespace
{
    using json = nlohmann::json;
    using ordered = nlohmann::ordered_json;

    // The version stateJson writes and the one version readState accepts. A change to the layout
    // that older readers must not take needs a new number here.
    constexpr int fileVersion = 1;

    struct TypeName
    {
        std::uint32_t type;
        std::string_view name;
    };
    // Used in both directions: readValue looks a name up, stateJson looks a type up. A type
    // without an entry is still kept, because it is written as a plain number and readValue takes
    // numbers too.
    constexpr TypeName typeNames[] = {
        { regNone, "REG_NONE" },   { regSz, "REG_SZ" },       { regExpandSz, "REG_EXPAND_SZ" },
        { regBinary, "REG_BINARY" }, { regDword, "REG_DWORD" }, { regDwordBigEndian, "REG_DWORD_BIG_ENDIAN" },
        { regLink, "REG_LINK" },   { regMultiSz, "REG_MULTI_SZ" }, { regQword, "REG_QWORD" },
    };

    // Each EndpointState needs an entry. stateJson writes no "state" member for one that is not
    // listed, and readEndpoint takes a missing "state" as active, so the endpoint would come back
    // changed.
    constexpr std::pair<EndpointState, std::string_view> stateNames[] = {
        { EndpointState::active, "active" },
        { EndpointState::disabled, "disabled" },
        { EndpointState::notPresent, "notpresent" },
        { EndpointState::unplugged, "unplugged" },
    };

    // High half of the byte first, in lower case: 0xFE becomes "fe" and 0x02 becomes "02".
    // bytesFromHex turns the text back into the same bytes.
    std::string hex (std::span<const std::uint8_t> bytes)
    {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve (bytes.size() * 2);
        for (const auto b : bytes)
        {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    }

    // Overwrites the eight zeros from the right, one hex digit per turn. For 0x80070005, index 9
    // gets '5' and, after seven shifts by four bits, index 2 gets '8'. Small codes keep their
    // leading zeros, so the text is ten characters long whatever the code.
    std::string hresultText (HResult hr)
    {
        static constexpr char digits[] = "0123456789abcdef";
        // Unsigned, so the shifts bring in zeros even for failure codes, which have the top bit
        // set.
        auto v = static_cast<std::uint32_t> (hr);
        std::string out = "0x00000000";
        for (int i = 9; i >= 2; --i, v >>= 4)
            out[static_cast<std::size_t> (i)] = digits[v & 15];
        return out;
    }

    // Reads one JSON value with its place in the file, for messages like
    // "endpoints[2].flow: expected \"render\" or \"capture\"".
    class Reader
    {
    public:
        // Keeps a reference to the caller's string, so that string must outlive the reader. It is
        // written only when something fails.
        Reader (std::string& e) : error (e) {}

        // Returns false so that a check can end in "return fail (...)" or "condition || fail
        // (...)". A later call would overwrite the text, so callers stop at the first failure and
        // pass false upwards.
        bool fail (const std::string& where, const std::string& what)
        {
            error = where + ": " + what;
            return false;
        }

        // Run this on a value before reading its members. The member readers use find, which on a
        // JSON value that is not an object just reports nothing found, so a wrong type would pass
        // as an object with its optional members left out.
        bool object (const json& j, const std::string& where, std::initializer_list<std::string_view> allowed)
        {
            if (! j.is_object())
                return fail (where, "expected an object");
            // A misspelled optional member would otherwise be ignored and its default used without
            // a word. A new member must therefore be added to the allowed list as well as read.
            for (const auto& [key, value] : j.items())
                if (std::find (allowed.begin(), allowed.end(), key) == allowed.end())
                    return fail (where, "unknown member \"" + key + "\"");
            return true;
        }

        bool array (const json& j, const std::string& where)
        {
            return j.is_array() || fail (where, "expected an array");
        }

        // Optional members leave `out` as it is when absent.
        bool text (const json& obj, const char* key, const std::string& where, std::string& out, bool required = false)
        {
            const auto it = obj.find (key);
            // Absent and optional succeeds without touching `out`, so callers put the default into
            // `out` before the call.
            if (it == obj.end())
                return ! required || fail (where, std::string ("missing \"") + key + "\"");
            if (! it->is_string())
                return fail (where + "." + key, "expected a string");
            out = it->get<std::string>();
            return true;
        }

        bool flag (const json& obj, const char* key, const std::string& where, bool& out)
        {
            const auto it = obj.find (key);
            if (it == obj.end())
                return true;
            if (! it->is_boolean())
                return fail (where + "." + key, "expected true or false");
            out = it->get<bool>();
            return true;
        }

        // The range lo..hi must fit in T, since the value is narrowed to T only after the check.
        // Numbers written with a fraction or exponent, such as 1.0, are refused, and so are whole
        // numbers too large for 64 bits, which the parser keeps as floating point.
        template <typename T>
        bool integer (const json& obj, const char* key, const std::string& where, T& out, long long lo, long long hi,
                      bool required = false)
        {
            const auto it = obj.find (key);
            if (it == obj.end())
                return ! required || fail (where, std::string ("missing \"") + key + "\"");
            if (! it->is_number_integer())
                return fail (where + "." + key, "expected a whole number");
            // The parser stores non-negative numbers as unsigned 64-bit, which may not fit in long
            // long. Capping at hi + 1 keeps them out of range: with hi 65535, 70000 becomes 65536
            // and is refused. With the largest long long as hi, as for "pid", the cap is 2^63,
            // which converts to the lowest negative number and fails the test against lo instead.
            const auto v = it->is_number_unsigned() ? static_cast<long long> (std::min<std::uint64_t> (it->get<std::uint64_t>(), static_cast<std::uint64_t> (hi) + 1))
                                                    : it->get<long long>();
            if (v < lo || v > hi)
                return fail (where + "." + key, "out of range " + std::to_string (lo) + ".." + std::to_string (hi));
            out = static_cast<T> (v);
            return true;
        }

        // An empty string is valid and gives zero bytes, which is how a registry value without
        // data is kept.
        bool bytes (const json& obj, const char* key, const std::string& where, std::vector<std::uint8_t>& out, bool required)
        {
            std::string text;
            if (! this->text (obj, key, where, text, required))
                return false;
            // bytesFromHex refuses an odd length too; testing it first gives the message its own
            // wording.
            if (text.size() % 2 != 0)
                return fail (where + "." + key, "odd number of hex digits");
            if (! bytesFromHex (text, out))
                return fail (where + "." + key, "not hex");
            return true;
        }

        // Appends to `out` without clearing it, so callers pass an empty list. After a failure the
        // elements before the bad one are still in it.
        bool strings (const json& obj, const char* key, const std::string& where, std::vector<std::string>& out)
        {
            const auto it = obj.find (key);
            if (it == obj.end())
                return true;
            if (! array (*it, where + "." + key))
                return false;
            for (std::size_t i = 0; i < it->size(); ++i)
            {
                if (! (*it)[i].is_string())
                    return fail (where + "." + key + "[" + std::to_string (i) + "]", "expected a string");
                out.push_back ((*it)[i].get<std::string>());
            }
            return true;
        }

        // Each element of an optional array member through `one`.
        bool each (const json& obj, const char* key, const std::string& where,
                   const std::function<bool (const json&, const std::string&)>& one)
        {
            const auto it = obj.find (key);
            if (it == obj.end())
                return true;
            // Top-level lists are called with an empty place, which gives "registry[0]"; nested
            // ones give "registry[0].values[1]".
            const auto here = where.empty() ? std::string (key) : where + "." + key;
            if (! array (*it, here))
                return false;
            // Stops at the first element that `one` refuses. `one` has set the error by then, so
            // nothing is added here.
            for (std::size_t i = 0; i < it->size(); ++i)
                if (! one ((*it)[i], here + "[" + std::to_string (i) + "]"))
                    return false;
            return true;
        }

        std::string& error;
    };

    // The data length is not compared with the type: a REG_DWORD with eight bytes is accepted and
    // keeps all eight.
    bool readValue (Reader& r, const json& j, const std::string& where, RegistryValue& v)
    {
        if (! r.object (j, where, { "name", "type", "hex" }) || ! r.text (j, "name", where, v.name, true)
            || ! r.bytes (j, "hex", where, v.data, true))
            return false;
        // Looked up here rather than through a member reader because the type may be a string or a
        // number.
        const auto it = j.find ("type");
        if (it == j.end())
            return r.fail (where, "missing \"type\"");
        if (it->is_string())
        {
            const auto name = it->get<std::string>();
            for (const auto& t : typeNames)
                if (t.name == name)
                {
                    v.type = t.type;
                    return true;
                }
            return r.fail (where + ".type", "unknown type \"" + name + "\"");
        }
        // The numeric form, for types that typeNames does not list. The upper limit is the largest
        // 32-bit number, so the result fits v.type.
        return r.integer (j, "type", where, v.type, 0, 0xFFFFFFFFll);
    }

    // Fills `e` step by step and may leave it half filled on failure, so the caller adds it to the
    // state only after success.
    bool readEndpoint (Reader& r, const json& j, const std::string& where, AudioEndpoint& e)
    {
        if (! r.object (j, where, { "id", "flow", "state", "friendlyName", "deviceFormat", "shared", "exclusive", "play" })
            || ! r.text (j, "id", where, e.id, true) || ! r.text (j, "play", where, e.play))
            return false;
        // These starting texts are the defaults for absent members: an endpoint with nothing but
        // an "id" is an active render endpoint.
        std::string flow = "render", state = "active";
        if (! r.text (j, "flow", where, flow) || ! r.text (j, "state", where, state))
            return false;
        if (flow != "render" && flow != "capture")
            return r.fail (where + ".flow", "expected \"render\" or \"capture\"");
        e.flow = flow == "render" ? Flow::render : Flow::capture;
        const auto* found = std::find_if (std::begin (stateNames), std::end (stateNames), [&] (const auto& s) { return s.second == state; });
        if (found == std::end (stateNames))
            return r.fail (where + ".state", "expected active, disabled, notpresent or unplugged");
        e.state = found->first;
        // Tested with contains because text() does not tell absent from present. An absent name
        // leaves the optional empty, while "friendlyName": "" gives a property that exists and is
        // empty.
        if (j.contains ("friendlyName"))
        {
            std::string name;
            if (! r.text (j, "friendlyName", where, name))
                return false;
            e.friendlyName = name;
        }
        // As with the name, an empty hex string means a format of zero bytes, which is not the
        // same as no format.
        if (j.contains ("deviceFormat"))
        {
            std::vector<std::uint8_t> bytes;
            if (! r.bytes (j, "deviceFormat", where, bytes, true))
                return false;
            e.deviceFormat = std::move (bytes);
        }
        // Both lists go through the same code, each key paired with the list it fills. stateJson
        // uses the same pairs, so the keys must stay alike in both places.
        for (const auto& [key, list] : { std::pair { "shared", &e.sharedFormats }, std::pair { "exclusive", &e.exclusiveFormats } })
        {
            std::vector<std::string> texts;
            if (! r.strings (j, key, where, texts))
                return false;
            for (std::size_t i = 0; i < texts.size(); ++i)
            {
                FormatSpec spec;
                std::string why;
                // `why` is filled by the format parser and becomes the message, placed at the
                // exact entry, for example "endpoints[0].shared[1]".
                if (! parseFormatSpec (texts[i], spec, why))
                    return r.fail (where + "." + key + "[" + std::to_string (i) + "]", why);
                list->push_back (spec);
            }
        }
        return true;
    }

    bool readFaults (Reader& r, const json& j, const std::string& where, Faults& f)
    {
        if (! r.object (j, where, { "hresults", "notElevated", "noPolicyConfig", "tools" }) || ! r.flag (j, "notElevated", where, f.notElevated)
            || ! r.flag (j, "noPolicyConfig", where, f.noPolicyConfig))
            return false;
        if (const auto it = j.find ("hresults"); it != j.end())
        {
            if (! it->is_object())
                return r.fail (where + ".hresults", "expected an object");
            // The member names here are data, so there is no allowed list: a call name is stored
            // as written and not compared with the constants in `calls`.
            for (const auto& [call, value] : it->items())
            {
                const auto here = where + ".hresults." + call;
                // A value that is not a string ends up as nullopt as well, so a JSON number gets
                // the same message as a badly written text.
                const auto hr = value.is_string() ? hresultFromText (value.get<std::string>()) : std::nullopt;
                if (! hr)
                    return r.fail (here, "expected a hexadecimal result such as \"0x80004005\"");
                f.hresults[call] = *hr;
            }
        }
        if (const auto it = j.find ("tools"); it != j.end())
        {
            if (! it->is_object())
                return r.fail (where + ".tools", "expected an object");
            for (const auto& [tool, script] : it->items())
            {
                const auto here = where + ".tools." + tool;
                ToolScript s;
                // The exit code may be any 32-bit signed number, negative ones included. The sleep
                // is limited to 3600000 ms, which is one hour.
                if (! r.object (script, here, { "exitCode", "output", "hangMs" }) || ! r.integer (script, "exitCode", here, s.exitCode, -2147483648ll, 2147483647ll)
                    || ! r.text (script, "output", here, s.output) || ! r.integer (script, "hangMs", here, s.hangMs, 0, 3600000))
                    return false;
                f.tools[tool] = s;
            }
        }
        return true;
    }

    // The keys above `path` that the state lacks, top first.
    std::vector<std::string> missingParents (const State& s, const std::string& path)
    {
        // Cuts the path at each backslash. "HKEY_LOCAL_MACHINE\SOFTWARE\X" tests
        // "HKEY_LOCAL_MACHINE", then "HKEY_LOCAL_MACHINE\SOFTWARE". The full path is not tested,
        // because a canonical path has no backslash at its end; pass only canonical paths.
        std::vector<std::string> out;
        for (auto slash = path.find ('\\'); slash != std::string::npos; slash = path.find ('\\', slash + 1))
            if (s.findKey (path.substr (0, slash)) == nullptr)
                out.push_back (path.substr (0, slash));
        return out;
    }

    // Expects an empty state and fills it in place. On failure it is left partly filled, and
    // parseState then drops it.
    bool readState (Reader& r, const json& j, State& s)
    {
        if (! r.object (j, "state", { "version", "registry", "nodes", "endpoints", "defaultRender", "tasks", "ports", "faults" }))
            return false;
        // Starts as the current version, so a file without "version" is read as this one.
        int version = fileVersion;
        if (! r.integer (j, "version", "state", version, 0, 1000000))
            return false;
        if (version != fileVersion)
            return r.fail ("version", "unsupported version " + std::to_string (version));

        // Paths of keys added only because a deeper key needed them and not yet listed themselves.
        // If "HKLM\A\B" comes first, the hive and "HKEY_LOCAL_MACHINE\A" go in here; a later entry
        // for "HKLM\A" takes it out again, and a second such entry is an error.
        std::set<std::string> implicitKeys;
        // The lists are chained with &&, so the first failure skips all later ones and its message
        // is the one that stays.
        const auto ok = r.each (j, "registry", "", [&] (const json& k, const std::string& where) {
            RegistryKey key;
            std::string path;
            if (! r.object (k, where, { "path", "adminOnly", "values" }) || ! r.text (k, "path", where, path, true)
                || ! r.flag (k, "adminOnly", where, key.adminOnly))
                return false;
            key.path = canonicalKeyPath (path);
            if (key.path.empty())
                return r.fail (where + ".path", "not a registry path under HKLM, HKCU, HKCR or HKU");
            // A key the file lists only as the parent of another one exists all the same, as on
            // Windows; listing it itself afterwards fills it in.
            auto* existing = const_cast<RegistryKey*> (s.findKey (key.path));
            // Erases by the stored spelling, since the set compares exactly while the key may have
            // been found under different case. The erase count tells whether the key was still
            // waiting for its own entry.
            const bool implicit = existing != nullptr && implicitKeys.erase (existing->path) > 0;
            if (existing != nullptr && ! implicit)
                return r.fail (where + ".path", "key listed twice");
            // Values are collected in the local key first, so the duplicate test sees only this
            // entry's values. The default value has the name "", so a key can list it once.
            if (! r.each (k, "values", where, [&] (const json& v, const std::string& w) {
                    RegistryValue value;
                    if (! readValue (r, v, w, value))
                        return false;
                    for (const auto& other : key.values)
                        if (namesEqualIgnoringCase (other.name, value.name))
                            return r.fail (w + ".name", "value listed twice");
                    key.values.push_back (std::move (value));
                    return true;
                }))
                return false;
            if (implicit)
            {
                // The key keeps its place and its stored path, so the creation order does not
                // change. `existing` points into s.registry and is valid only because nothing has
                // been appended since the lookup; any push_back must stay below this branch.
                existing->adminOnly = key.adminOnly;
                existing->values = std::move (key.values);
                return true;
            }
            // The list of parents is complete and holds copies before the first push_back, so
            // growing the registry does not disturb the loop. Parents go in before the key itself,
            // top first, as if they had been created in that order.
            for (const auto& parent : missingParents (s, key.path))
            {
                implicitKeys.insert (parent);
                s.registry.push_back (RegistryKey { parent, false, {} });
            }
            s.registry.push_back (std::move (key));
            return true;
        }) && r.each (j, "nodes", "", [&] (const json& n, const std::string& where) {
            DeviceNode node;
            if (! r.object (n, where, { "instanceId", "class", "friendlyName", "status" }) || ! r.text (n, "instanceId", where, node.instanceId, true)
                || ! r.text (n, "class", where, node.deviceClass) || ! r.text (n, "friendlyName", where, node.friendlyName)
                || ! r.text (n, "status", where, node.status))
                return false;
            // Tested before the push_back, so a node is not compared with itself. Endpoints, tasks
            // and ports below follow the same pattern.
            if (s.findNode (node.instanceId) != nullptr)
                return r.fail (where + ".instanceId", "node listed twice");
            s.nodes.push_back (std::move (node));
            return true;
        }) && r.each (j, "endpoints", "", [&] (const json& e, const std::string& where) {
            AudioEndpoint endpoint;
            if (! readEndpoint (r, e, where, endpoint))
                return false;
            if (s.findEndpoint (endpoint.id) != nullptr)
                return r.fail (where + ".id", "endpoint listed twice");
            s.endpoints.push_back (std::move (endpoint));
            return true;
        }) && r.each (j, "tasks", "", [&] (const json& t, const std::string& where) {
            // The fields keep the defaults of ScheduledTask when absent; only "name" is required.
            ScheduledTask task;
            std::string level = "limited";
            if (! r.object (t, where, { "name", "trigger", "runLevel", "program", "arguments" }) || ! r.text (t, "name", where, task.name, true)
                || ! r.text (t, "trigger", where, task.trigger) || ! r.text (t, "runLevel", where, level)
                || ! r.text (t, "program", where, task.program) || ! r.text (t, "arguments", where, task.arguments))
                return false;
            if (level != "limited" && level != "highest")
                return r.fail (where + ".runLevel", "expected \"limited\" or \"highest\"");
            task.runLevel = level == "highest" ? RunLevel::highest : RunLevel::limited;
            if (s.findTask (task.name) != nullptr)
                return r.fail (where + ".name", "task listed twice");
            s.tasks.push_back (std::move (task));
            return true;
        }) && r.each (j, "ports", "", [&] (const json& p, const std::string& where) {
            // Vendor and product ids are plain decimal numbers in the file: 0x1209 is 4617 and
            // 0xCA01 is 51713. The node and endpoint ids of a port are not looked up in the lists
            // above.
            UsbipPort port;
            if (! r.object (p, where, { "port", "host", "tcpPort", "busId", "vendorId", "productId", "pid", "nodes", "endpoints" })
                || ! r.integer (p, "port", where, port.port, 1, 65535, true) || ! r.text (p, "host", where, port.host)
                || ! r.integer (p, "tcpPort", where, port.tcpPort, 0, 65535) || ! r.text (p, "busId", where, port.busId)
                || ! r.integer (p, "vendorId", where, port.vendorId, 0, 65535) || ! r.integer (p, "productId", where, port.productId, 0, 65535)
                || ! r.integer (p, "pid", where, port.ownerPid, 0, 0x7FFFFFFFFFFFFFFFll) || ! r.strings (p, "nodes", where, port.nodeIds)
                || ! r.strings (p, "endpoints", where, port.endpointIds))
                return false;
            if (s.findPort (port.port) != nullptr)
                return r.fail (where + ".port", "port listed twice");
            s.ports.push_back (std::move (port));
            return true;
        });
        if (! ok)
            return false;

        // Must come after the endpoints have been read, because each id is looked up among them.
        // The order of members in the file does not matter.
        if (const auto it = j.find ("defaultRender"); it != j.end())
        {
            if (! r.object (*it, "defaultRender", { "console", "multimedia", "communications" }))
                return false;
            for (const auto role : { Role::console, Role::multimedia, Role::communications })
            {
                // Copied into a string because the member lookup needs a terminated C string,
                // which a string_view does not promise.
                const auto key = std::string (roleName (role));
                auto& id = s.defaultRender[static_cast<std::size_t> (role)];
                if (! r.text (*it, key.c_str(), "defaultRender", id))
                    return false;
                // An empty id means that the role has no default. Any other id must name a listed
                // endpoint; its flow and state are not tested here.
                if (! id.empty() && s.findEndpoint (id) == nullptr)
                    return r.fail ("defaultRender." + key, "no endpoint \"" + id + "\"");
            }
        }
        if (const auto it = j.find ("faults"); it != j.end())
            return readFaults (r, *it, "faults", s.faults);
        return true;
    }
} // namespace

bool bytesFromHex (std::string_view text, std::vector<std::uint8_t>& out)
{
    if (text.size() % 2 != 0)
        return false;
    // Collected apart from `out`, so the caller's bytes stay as they were when the text turns out
    // to be bad.
    std::vector<std::uint8_t> bytes;
    bytes.reserve (text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        std::uint8_t b = 0;
        // Reads both cases but no sign, space or "0x". "g1" fails with an error code, while "1g"
        // reads one digit and succeeds, so the end pointer must be tested as well.
        const auto [p, ec] = std::from_chars (text.data() + i, text.data() + i + 2, b, 16);
        if (ec != std::errc() || p != text.data() + i + 2)
            return false;
        bytes.push_back (b);
    }
    out = std::move (bytes);
    return true;
}

std::optional<HResult> hresultFromText (std::string_view text)
{
    // The length test comes first, so both index accesses are in range and at least one digit
    // follows the prefix.
    if (text.size() <= 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    std::uint32_t v = 0;
    // Parsed as unsigned because failure codes such as 0x80004005 do not fit in a signed 32-bit
    // number. Fewer than eight digits are fine, "0x1" gives 1; a number above 0xFFFFFFFF is
    // refused as an overflow, and so is text after the digits.
    const auto [p, ec] = std::from_chars (text.data() + 2, text.data() + text.size(), v, 16);
    if (ec != std::errc() || p != text.data() + text.size())
        return std::nullopt;
    return static_cast<HResult> (v);
}

// On failure `out` is untouched and `error` says why; on success `out` is replaced as a whole and
// `error` is not written.
bool parseState (std::string_view text, State& out, std::string& error)
{
    json j;
    // Only the parse needs the try: the readers test the type of a value before they convert it.
    try
    {
        j = json::parse (text.begin(), text.end());
    }
    catch (const json::exception& e)
    {
        error = std::string ("not valid JSON: ") + e.what();
        return false;
    }
    // A fresh state, so members missing from the file get their defaults rather than what `out`
    // held before.
    State s;
    Reader r (error);
    if (! readState (r, j, s))
        return false;
    out = std::move (s);
    return true;
}

// The counterpart of readState. Each member written here must be in the allowed list of its
// reader, or the next parseState refuses the file.
std::string stateJson (const State& s)
{
    // The ordered variant keeps members in the order they are added; plain json would sort them by
    // name.
    ordered j;
    j["version"] = fileVersion;

    // An ordered object keeps its members in a vector, so adding a member to j can move the
    // earlier ones. Each reference such as this one must be finished with before the next j[...]
    // is added.
    auto& registry = j["registry"] = ordered::array();
    for (const auto& key : s.registry)
    {
        ordered k;
        k["path"] = key.path;
        // Left out when false, which is what a missing member reads as.
        if (key.adminOnly)
            k["adminOnly"] = true;
        // The last member added to k, so the reference stays good while the values are appended.
        auto& values = k["values"] = ordered::array();
        for (const auto& v : key.values)
        {
            ordered value;
            value["name"] = v.name;
            const auto* t = std::find_if (std::begin (typeNames), std::end (typeNames), [&] (const TypeName& n) { return n.type == v.type; });
            if (t != std::end (typeNames))
                value["type"] = t->name;
            else
                value["type"] = v.type;
            value["hex"] = hex (v.data);
            values.push_back (std::move (value));
        }
        registry.push_back (std::move (k));
    }

    // The braces below become an object only because each inner pair starts with a string;
    // otherwise the library would build an array.
    auto& nodes = j["nodes"] = ordered::array();
    for (const auto& n : s.nodes)
        nodes.push_back (ordered { { "instanceId", n.instanceId }, { "class", n.deviceClass }, { "friendlyName", n.friendlyName }, { "status", n.status } });

    auto& endpoints = j["endpoints"] = ordered::array();
    for (const auto& e : s.endpoints)
    {
        ordered o;
        o["id"] = e.id;
        o["flow"] = flowName (e.flow);
        // Looks the name up by state, the reverse of readEndpoint.
        for (const auto& [state, name] : stateNames)
            if (state == e.state)
                o["state"] = name;
        // Written only when present, so a missing property stays missing after a reload instead of
        // turning into an empty one.
        if (e.friendlyName)
            o["friendlyName"] = *e.friendlyName;
        if (e.deviceFormat)
            o["deviceFormat"] = hex (*e.deviceFormat);
        for (const auto& [key, list] : { std::pair { "shared", &e.sharedFormats }, std::pair { "exclusive", &e.exclusiveFormats } })
        {
            // Written even when empty. The text made for each format must be one that
            // parseFormatSpec accepts, since that is what reads it back.
            auto& a = o[key] = ordered::array();
            for (const auto& spec : *list)
                a.push_back (formatSpecText (spec));
        }
        if (! e.play.empty())
            o["play"] = e.play;
        endpoints.push_back (std::move (o));
    }

    // All three roles are written, with "" for a role without a default, which readState accepts
    // without a lookup. Both sides take the member names from roleName.
    auto& defaults = j["defaultRender"] = ordered::object();
    for (const auto role : { Role::console, Role::multimedia, Role::communications })
        defaults[std::string (roleName (role))] = s.defaultRenderEndpoint (role);

    auto& tasks = j["tasks"] = ordered::array();
    for (const auto& t : s.tasks)
        tasks.push_back (ordered { { "name", t.name }, { "trigger", t.trigger }, { "runLevel", t.runLevel == RunLevel::highest ? "highest" : "limited" },
                                   { "program", t.program }, { "arguments", t.arguments } });

    // ownerPid is called "pid" in the file, and the id lists are "nodes" and "endpoints".
    auto& ports = j["ports"] = ordered::array();
    for (const auto& p : s.ports)
        ports.push_back (ordered { { "port", p.port }, { "host", p.host }, { "tcpPort", p.tcpPort }, { "busId", p.busId },
                                   { "vendorId", p.vendorId }, { "productId", p.productId }, { "pid", p.ownerPid },
                                   { "nodes", p.nodeIds }, { "endpoints", p.endpointIds } });

    auto& faults = j["faults"] = ordered::object();
    // Filled completely before "notElevated" is added, because that can move the members of
    // `faults` and leave this reference dangling.
    auto& hresults = faults["hresults"] = ordered::object();
    for (const auto& [call, hr] : s.faults.hresults)
        hresults[call] = hresultText (hr);
    faults["notElevated"] = s.faults.notElevated;
    faults["noPolicyConfig"] = s.faults.noPolicyConfig;
    auto& tools = faults["tools"] = ordered::object();
    for (const auto& [tool, script] : s.faults.tools)
        tools[tool] = ordered { { "exitCode", script.exitCode }, { "output", script.output }, { "hangMs", script.hangMs } };

    // Invalid UTF-8 (a name taken from a command line) is written as U+FFFD rather than refused.
    return j.dump (2, ' ', false, ordered::error_handler_t::replace) + "\n";
}

} // namespace winstate
