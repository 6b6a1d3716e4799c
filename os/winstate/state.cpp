/*
 * Models parts of Windows in plain vectors: registry keys, audio endpoints, device nodes,
 * scheduled tasks and ports. Registry calls bring paths to one canonical form before looking them
 * up, and writes by a caller that is not elevated are refused when the key or one above it is
 * admin-only. Audio calls first ask for an injected result, which replaces the normal answer when
 * one is set. The find methods return pointers into the vectors, so adding or removing entries can
 * make them invalid.
 */
#include "state.h"

#include "os/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace winstate
{

namespace
{
    // Only ASCII letters are folded, whatever the locale; other bytes, such as those of UTF-8
    // characters, must match exactly.
    char lower (char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char> (c - 'A' + 'a') : c; }

    bool sameName (std::string_view a, std::string_view b) { return namesEqualIgnoringCase (a, b); }

    std::string parentPath (std::string_view path)
    {
        // A hive alone has no parent and gives an empty string, which is what ends the loops that
        // walk upwards.
        const auto slash = path.rfind ('\\');
        return slash == std::string_view::npos ? std::string() : std::string (path.substr (0, slash));
    }

    // Below `parent` (given canonical), one level down: the child's name, or nothing.
    std::optional<std::string_view> childName (std::string_view path, std::string_view parent)
    {
        // The size test comes first so that the index after it is in range. It also rules out a
        // path that ends right after the separator, which would give an empty name.
        if (path.size() <= parent.size() + 1 || path[parent.size()] != '\\' || ! sameName (path.substr (0, parent.size()), parent))
            return std::nullopt;
        const auto rest = path.substr (parent.size() + 1);
        if (rest.find ('\\') != std::string_view::npos)
            return std::nullopt;
        return rest;
    }

    bool isBelowOrSame (std::string_view path, std::string_view top)
    {
        if (path.size() < top.size() || ! sameName (path.substr (0, top.size()), top))
            return false;
        // The character after the shared part must be a separator, otherwise a key named Software2
        // would count as lying below Software.
        return path.size() == top.size() || path[top.size()] == '\\';
    }

    template <typename T, typename Key>
    auto findBy (std::vector<T>& items, Key key)
    {
        return std::find_if (items.begin(), items.end(), key);
    }
} // namespace

bool namesEqualIgnoringCase (std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal takes the second range's length on trust.
    return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(), [] (char x, char y) { return lower (x) == lower (y); });
}

// ---- registry ------------------------------------------------------------------------------

std::string canonicalKeyPath (std::string_view path)
{
    while (! path.empty() && path.back() == '\\')
        path.remove_suffix (1);
    while (! path.empty() && path.front() == '\\')
        path.remove_prefix (1);
    const auto slash = path.find ('\\');
    const auto hive = path.substr (0, slash);
    static constexpr std::pair<std::string_view, std::string_view> hives[] = {
        { "HKLM", "HKEY_LOCAL_MACHINE" }, { "HKCU", "HKEY_CURRENT_USER" },
        { "HKCR", "HKEY_CLASSES_ROOT" },  { "HKU", "HKEY_USERS" },
    };
    std::string out;
    for (const auto& [shortName, longName] : hives)
        if (sameName (hive, shortName) || sameName (hive, longName))
            out = longName;
    // An unknown hive gives an empty path, which callers take as the mark of an invalid one.
    if (out.empty())
        return {};
    if (slash == std::string_view::npos)
        return out;
    const auto rest = path.substr (slash + 1);
    // A doubled separator inside the path would mean a key with an empty name, so the whole path
    // is rejected.
    if (rest.find ("\\\\") != std::string_view::npos)
        return {};
    out += '\\';
    out += rest;
    return out;
}

std::vector<std::uint8_t> dwordData (std::uint32_t v)
{
    // The lowest byte goes first: 0x01020304 is stored as 04 03 02 01.
    return { static_cast<std::uint8_t> (v), static_cast<std::uint8_t> (v >> 8), static_cast<std::uint8_t> (v >> 16),
             static_cast<std::uint8_t> (v >> 24) };
}

std::vector<std::uint8_t> qwordData (std::uint64_t v)
{
    std::vector<std::uint8_t> out;
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back (static_cast<std::uint8_t> (v >> shift));
    return out;
}

std::vector<std::uint8_t> stringData (std::string_view utf8)
{
    std::vector<std::uint8_t> out;
    const auto unit = [&] (char16_t u) {
        out.push_back (static_cast<std::uint8_t> (u));
        out.push_back (static_cast<std::uint8_t> (u >> 8));
    };
    for (const char16_t u : os::utf16FromUtf8 (utf8))
        unit (u);
    // The terminating NUL unit is part of the data, so "A" gives the four bytes 41 00 00 00 and an
    // empty string gives two zero bytes.
    unit (0);
    return out;
}

std::optional<std::uint32_t> dwordFrom (std::span<const std::uint8_t> d)
{
    if (d.size() != 4)
        return std::nullopt;
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t> (d[0]) | (static_cast<std::uint32_t> (d[1]) << 8)
         | (static_cast<std::uint32_t> (d[2]) << 16) | (static_cast<std::uint32_t> (d[3]) << 24);
}

std::string stringFrom (std::span<const std::uint8_t> d) { return os::utf8FromUtf16Le (d); }

const RegistryKey* State::findKey (std::string_view path) const
{
    const auto canonical = canonicalKeyPath (path);
    if (canonical.empty())
        return nullptr;
    for (const auto& key : registry)
        if (sameName (key.path, canonical))
            return &key;
    return nullptr;
}

bool State::keyProtected (std::string_view path) const
{
    // The key itself and each level above it are tried. A level that does not exist is passed
    // over, so a missing key below an admin-only one counts as protected too.
    for (auto p = canonicalKeyPath (path); ! p.empty(); p = parentPath (p))
        if (const auto* key = findKey (p); key != nullptr && key->adminOnly)
            return true;
    return false;
}

long State::createKey (std::string_view path, bool elevated)
{
    const auto canonical = canonicalKeyPath (path);
    if (canonical.empty())
        return errorInvalidParameter;
    if (findKey (canonical) != nullptr)
        return errorSuccess;
    // New keys are never adminOnly themselves, so the first missing key's parent decides for all.
    std::vector<std::string> missing;
    // The list runs from the wanted key upwards to the highest missing one. With only
    // HKEY_CURRENT_USER\A present, creating A\B\C under that hive collects C and then B, and A is
    // what the check below looks at.
    for (auto p = canonical; ! p.empty() && findKey (p) == nullptr; p = parentPath (p))
        missing.push_back (p);
    // Access is checked before anything is added, so a refusal leaves no half-built path behind.
    if (! elevated && keyProtected (parentPath (missing.back())))
        return errorAccessDenied;
    // Going backwards adds parents before their children.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        registry.push_back (RegistryKey { *it, false, {} });
    return errorSuccess;
}

long State::setValue (std::string_view path, const RegistryValue& value, bool elevated)
{
    auto* key = const_cast<RegistryKey*> (findKey (path));
    // Two failures are told apart here: a path that cannot be read as a key, and a sound path
    // whose key does not exist.
    if (key == nullptr)
        return canonicalKeyPath (path).empty() ? errorInvalidParameter : errorFileNotFound;
    if (! elevated && keyProtected (key->path))
        return errorAccessDenied;
    auto it = findBy (key->values, [&] (const RegistryValue& v) { return sameName (v.name, value.name); });
    if (it != key->values.end())
    {
        // An existing value keeps the spelling of its name and its place in the list; only type
        // and data change.
        it->type = value.type;
        it->data = value.data;
    }
    else
        key->values.push_back (value);
    return errorSuccess;
}

long State::queryValue (std::string_view path, std::string_view name, RegistryValue& out) const
{
    const auto* key = findKey (path);
    if (key == nullptr)
        return errorFileNotFound;
    for (const auto& v : key->values)
        if (sameName (v.name, name))
        {
            out = v;
            return errorSuccess;
        }
    return errorFileNotFound;
}

long State::deleteValue (std::string_view path, std::string_view name, bool elevated)
{
    auto* key = const_cast<RegistryKey*> (findKey (path));
    if (key == nullptr)
        return errorFileNotFound;
    if (! elevated && keyProtected (key->path))
        return errorAccessDenied;
    auto it = findBy (key->values, [&] (const RegistryValue& v) { return sameName (v.name, name); });
    if (it == key->values.end())
        return errorFileNotFound;
    key->values.erase (it);
    return errorSuccess;
}

long State::deleteKeyTree (std::string_view path, bool elevated)
{
    const auto* key = findKey (path);
    if (key == nullptr)
        return errorFileNotFound;
    // The path is copied because key points into the registry vector, whose elements move or
    // vanish while entries are erased below.
    const std::string top = key->path;
    if (! elevated && keyProtected (top))
        return errorAccessDenied;
    std::erase_if (registry, [&] (const RegistryKey& k) { return isBelowOrSame (k.path, top); });
    return errorSuccess;
}

long State::subKeyNames (std::string_view path, std::vector<std::string>& out) const
{
    const auto* key = findKey (path);
    if (key == nullptr)
        return errorFileNotFound;
    // The caller's list is emptied only once the key is found, so a failed call leaves it as it
    // was. Names come in the order the keys were added, and deeper keys are not listed.
    out.clear();
    for (const auto& k : registry)
        if (const auto name = childName (k.path, key->path))
            out.emplace_back (*name);
    return errorSuccess;
}

// ---- endpoints ------------------------------------------------------------------------------

const AudioEndpoint* State::findEndpoint (std::string_view id) const
{
    for (const auto& e : endpoints)
        if (e.id == id)
            return &e;
    return nullptr;
}

AudioEndpoint* State::findEndpoint (std::string_view id)
{
    // as_const selects the const overload; without it this function would call itself without end.
    return const_cast<AudioEndpoint*> (std::as_const (*this).findEndpoint (id));
}

std::vector<const AudioEndpoint*> State::endpointsOf (Flow flow, std::uint32_t stateMask) const
{
    std::vector<const AudioEndpoint*> out;
    // States are single bits here, so one mask can ask for several of them at once, and a mask of
    // 0 matches none.
    for (const auto& e : endpoints)
        if (e.flow == flow && (static_cast<std::uint32_t> (e.state) & stateMask) != 0)
            out.push_back (&e);
    return out;
}

void State::putEndpoint (AudioEndpoint endpoint)
{
    // An endpoint with the same id is replaced in place, so ids stay unique and the order is kept.
    if (auto* existing = findEndpoint (endpoint.id))
        *existing = std::move (endpoint);
    else
        endpoints.push_back (std::move (endpoint));
}

bool State::removeEndpoint (std::string_view id)
{
    // Roles that had this endpoint as their default are left with none; no other endpoint takes
    // over.
    for (auto& d : defaultRender)
        if (d == id)
            d.clear();
    return std::erase_if (endpoints, [&] (const AudioEndpoint& e) { return e.id == id; }) > 0;
}

HResult State::isFormatSupported (std::string_view endpointId, ShareMode mode, std::span<const std::uint8_t> format,
                                  std::vector<std::uint8_t>* closestMatch) const
{
    // The output is emptied before the checks, so an early failure cannot leave an old match in
    // it.
    if (closestMatch != nullptr)
        closestMatch->clear();
    // The documented contract: a closest-match pointer in shared mode, none in exclusive mode.
    if (mode == ShareMode::shared && closestMatch == nullptr)
        return hrPointer;
    if (mode == ShareMode::exclusive && closestMatch != nullptr)
        return hrInvalidArg;
    const auto* endpoint = findEndpoint (endpointId);
    if (endpoint == nullptr)
        return hrDeviceInvalidated;
    const std::string_view modeName = mode == ShareMode::shared ? "shared" : "exclusive";
    // An injected result is looked up after the pointer and endpoint checks, so it cannot hide
    // those errors. One set for the share mode wins over one set for the endpoint.
    if (const auto hr = injected (calls::isFormatSupported, { modeName, endpointId }))
    {
        // A positive code is a success with a remark, such as S_FALSE, and comes with a closest
        // match: the endpoint's own device format, if it has one.
        if (*hr > hrOk && closestMatch != nullptr && endpoint->deviceFormat)
            *closestMatch = *endpoint->deviceFormat;
        return *hr;
    }
    const auto decoded = parseWaveFormat (format);
    if (! decoded)
        return hrUnsupportedFormat;
    // Each mode has its own list of accepted formats, and one matching entry is enough. An empty
    // list supports nothing.
    const auto& list = mode == ShareMode::shared ? endpoint->sharedFormats : endpoint->exclusiveFormats;
    for (const auto& spec : list)
        if (formatMatches (spec, *decoded))
            return hrOk;
    return hrUnsupportedFormat;
}

HResult State::createPolicyConfig() const
{
    if (faults.noPolicyConfig)
        return hrClassNotRegistered;
    return injected (calls::createPolicyConfig).value_or (hrOk);
}

HResult State::setDeviceFormat (std::string_view endpointId, std::span<const std::uint8_t> format)
{
    // Injection comes first here, so it applies even to an unknown endpoint or a malformed format.
    if (const auto hr = injected (calls::setDeviceFormat, { endpointId }))
        return *hr;
    auto* endpoint = findEndpoint (endpointId);
    if (endpoint == nullptr)
        return hrNotFound;
    const auto decoded = parseWaveFormat (format);
    if (! decoded)
        return hrInvalidArg;
    // The structure's own size: the header and cbSize bytes of extension.
    const std::size_t size = waveFormatExSize + decoded->extraSize;
    // The extension size is read from the data itself, so the span must really hold that many
    // bytes. A cbSize of 22 needs the header and 22 bytes more; what lies beyond that is not
    // stored.
    if (format.size() < size)
        return hrInvalidArg;
    endpoint->deviceFormat = std::vector<std::uint8_t> (format.begin(), format.begin() + static_cast<std::ptrdiff_t> (size));
    return hrOk;
}

HResult State::setDefaultEndpoint (std::string_view endpointId, Role role)
{
    // The qualifier is the role, not the endpoint, so a failure can be set for one role while the
    // others succeed.
    if (const auto hr = injected (calls::setDefaultEndpoint, { roleName (role) }))
        return *hr;
    const auto* endpoint = findEndpoint (endpointId);
    if (endpoint == nullptr)
        return hrNotFound;
    // Only an active render endpoint can become a default, as no defaults are kept for capture.
    if (endpoint->flow != Flow::render || endpoint->state != EndpointState::active)
        return hrInvalidArg;
    // The role's numeric value is the index into the defaults, so the enumerators must stay within
    // the array.
    defaultRender[static_cast<std::size_t> (role)] = endpoint->id;
    return hrOk;
}

// ---- nodes, tasks, ports --------------------------------------------------------------------

const DeviceNode* State::findNode (std::string_view instanceId) const
{
    for (const auto& n : nodes)
        if (sameName (n.instanceId, instanceId))
            return &n;
    return nullptr;
}

void State::putNode (DeviceNode node)
{
    // Instance ids are matched without regard to case, unlike endpoint ids, so a node whose id
    // differs only in case replaces the old one.
    if (const auto* existing = findNode (node.instanceId))
        *const_cast<DeviceNode*> (existing) = std::move (node);
    else
        nodes.push_back (std::move (node));
}

bool State::removeNode (std::string_view instanceId)
{
    return std::erase_if (nodes, [&] (const DeviceNode& n) { return sameName (n.instanceId, instanceId); }) > 0;
}

const ScheduledTask* State::findTask (std::string_view name) const
{
    for (const auto& t : tasks)
        if (sameName (t.name, name))
            return &t;
    return nullptr;
}

void State::putTask (ScheduledTask task)
{
    if (const auto* existing = findTask (task.name))
        *const_cast<ScheduledTask*> (existing) = std::move (task);
    else
        tasks.push_back (std::move (task));
}

bool State::removeTask (std::string_view name)
{
    return std::erase_if (tasks, [&] (const ScheduledTask& t) { return sameName (t.name, name); }) > 0;
}

const UsbipPort* State::findPort (int port) const
{
    for (const auto& p : ports)
        if (p.port == port)
            return &p;
    return nullptr;
}

int State::nextFreePort() const
{
    // Numbering starts at 1 and fills the lowest gap: with ports 1, 2 and 4 in use the answer is
    // 3.
    int n = 1;
    while (findPort (n) != nullptr)
        ++n;
    return n;
}

void State::putPort (UsbipPort port)
{
    if (const auto* existing = findPort (port.port))
        *const_cast<UsbipPort*> (existing) = std::move (port);
    else
        ports.push_back (std::move (port));
}

bool State::removePort (int port)
{
    const auto* p = findPort (port);
    if (p == nullptr)
        return false;
    // The nodes and endpoints that came with the port go with it. Ids that are no longer present
    // are passed over, so a partly removed port can still be cleared.
    const UsbipPort gone = *p;
    for (const auto& id : gone.nodeIds)
        removeNode (id);
    for (const auto& id : gone.endpointIds)
        removeEndpoint (id);
    std::erase_if (ports, [&] (const UsbipPort& x) { return x.port == port; });
    return true;
}

std::optional<HResult> State::injected (std::string_view call, std::initializer_list<std::string_view> qualifiers) const
{
    // Qualified entries are tried in the order given, and the first hit wins. For a call named X
    // with the qualifiers a and b, the keys are X:a, X:b and at last plain X, which covers every
    // use of the call.
    for (const auto q : qualifiers)
    {
        std::string key (call);
        key += ':';
        key += q;
        if (const auto it = faults.hresults.find (key); it != faults.hresults.end())
            return it->second;
    }
    if (const auto it = faults.hresults.find (std::string (call)); it != faults.hresults.end())
        return it->second;
    return std::nullopt;
}

bool processElevated (const State& state)
{
    // The variable overrides the state when it is exactly 1 or 0. With another value, or when it
    // is unset, the state's own setting decides, and that means elevated unless notElevated is
    // set.
    if (const char* v = std::getenv (elevationVariable))
    {
        if (std::string_view (v) == "1")
            return true;
        if (std::string_view (v) == "0")
            return false;
    }
    return ! state.faults.notElevated;
}

std::string_view roleName (Role role)
{
    switch (role)
    {
        case Role::console: return "console";
        case Role::multimedia: return "multimedia";
        case Role::communications: return "communications";
    }
    // Reached only by a value outside the enumerators, which is then named like the console role.
    return "console";
}

std::string_view flowName (Flow flow) { return flow == Flow::render ? "render" : "capture"; }

} // namespace winstate
