#pragma once

// The Windows state that Linux does not have, as one value: registry keys and values, device
// nodes, audio endpoints with their formats and the default render endpoint per role, scheduled
// tasks, attached USB/IP ports, and fault switches that make tests reach error paths. Store
// (store.h) keeps it in one JSON file shared by every program of the system, so a change made by
// one is seen by the others, as on Windows.
//
// The operations answer the way the Windows calls they stand for do: registry operations with
// Win32 error codes, audio calls with HRESULTs, so a seam's stand-in only translates.

#include "hresult.h"
#include "wave_format.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace winstate
{

// ---- registry ------------------------------------------------------------------------------

enum RegistryType : std::uint32_t
{
    regNone = 0,
    regSz = 1,
    regExpandSz = 2,
    regBinary = 3,
    regDword = 4,
    regDwordBigEndian = 5,
    regLink = 6,
    regMultiSz = 7,
    regQword = 11,
};

// The type and the bytes exactly as stored: an 8-byte value reads back 8 bytes long.
struct RegistryValue
{
    std::string name; // "" is the key's default value
    std::uint32_t type = regNone;
    std::vector<std::uint8_t> data;

    bool operator== (const RegistryValue&) const = default;
};

struct RegistryKey
{
    std::string path;       // canonical: full hive name, single backslashes
    bool adminOnly = false; // this key and everything below refuse writes unless elevated
    std::vector<RegistryValue> values;

    bool operator== (const RegistryKey&) const = default;
};

// Windows compares key, value, task and device instance names without regard to case; ASCII
// folding covers every name this system uses.
bool namesEqualIgnoringCase (std::string_view a, std::string_view b);

// "HKLM\\Software\\X", "HKEY_LOCAL_MACHINE\\Software\\X\\" -> "HKEY_LOCAL_MACHINE\\Software\\X".
// HKLM, HKCU, HKCR and HKU are spelled out; the hive name is upper-cased. Empty for a path
// without a known hive or with an empty component.
std::string canonicalKeyPath (std::string_view path);

// Value data in the layouts the registry API uses.
std::vector<std::uint8_t> dwordData (std::uint32_t v);
std::vector<std::uint8_t> qwordData (std::uint64_t v);
std::vector<std::uint8_t> stringData (std::string_view utf8); // UTF-16LE with its terminator

// The 32-bit number of a value that is exactly 4 bytes long; nothing otherwise, whatever the type.
std::optional<std::uint32_t> dwordFrom (std::span<const std::uint8_t> data);

// The text of REG_SZ-like data, safely: up to the first zero unit or the end, an odd last byte
// ignored, unpaired surrogates as U+FFFD.
std::string stringFrom (std::span<const std::uint8_t> data);

// ---- audio endpoints --------------------------------------------------------------------------

enum class Flow
{
    render,
    capture,
};

// DEVICE_STATE_* bits.
enum class EndpointState : std::uint32_t
{
    active = 1,
    disabled = 2,
    notPresent = 4,
    unplugged = 8,
};

enum class Role
{
    console = 0,
    multimedia = 1,
    communications = 2,
};

enum class ShareMode
{
    shared = 0,
    exclusive = 1,
};

struct AudioEndpoint
{
    std::string id;
    Flow flow = Flow::render;
    EndpointState state = EndpointState::active;
    std::optional<std::string> friendlyName;               // nothing: the property is missing
    std::optional<std::vector<std::uint8_t>> deviceFormat; // raw WAVEFORMATEX bytes; nothing: missing
    std::vector<FormatSpec> sharedFormats;                 // what IsFormatSupported accepts per mode
    std::vector<FormatSpec> exclusiveFormats;
    // For the client stand-in that holds the endpoint's cable: what to play into it ("tone:F1,F2[@DB]",
    // "wav:PATH") or record from it ("record:PATH"); empty: nothing.
    std::string play;

    bool operator== (const AudioEndpoint&) const = default;
};

// ---- device nodes, tasks, ports ---------------------------------------------------------------

struct DeviceNode
{
    std::string instanceId;   // "USB\\VID_1209&PID_CA01&MI_00\\..."; compared without regard to case
    std::string deviceClass;  // "MEDIA", "AudioEndpoint", "USB", ...
    std::string friendlyName;
    std::string status = "OK"; // as Plug and Play reports it: "OK", "Error", "Unknown", ...

    bool operator== (const DeviceNode&) const = default;
};

enum class RunLevel
{
    limited,
    highest,
};

struct ScheduledTask
{
    std::string name; // compared without regard to case
    std::string trigger = "ONLOGON";
    RunLevel runLevel = RunLevel::limited;
    std::string program;
    std::string arguments; // one command-line text, as the task keeps it

    bool operator== (const ScheduledTask&) const = default;
};

struct UsbipPort
{
    int port = 0;
    std::string host;
    std::uint16_t tcpPort = 3240;
    std::string busId;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::int64_t ownerPid = 0;              // the process that holds the attachment
    std::vector<std::string> nodeIds;       // what the attachment made, removed with it
    std::vector<std::string> endpointIds;

    bool operator== (const UsbipPort&) const = default;
};

// ---- fault switches ---------------------------------------------------------------------------

// What a stand-in program does instead of its work, for tests.
struct ToolScript
{
    int exitCode = 0;
    std::string output;
    int hangMs = 0; // sleep this long first (a hung tool)

    bool operator== (const ToolScript&) const = default;
};

// Names of the calls that fault switches can fail ("call" or "call:qualifier").
namespace calls
{
    constexpr std::string_view coInitialize = "CoInitializeEx";
    constexpr std::string_view createEnumerator = "MMDeviceEnumerator";
    constexpr std::string_view enumerateEndpoints = "EnumAudioEndpoints"; // qualifiers: render, capture
    constexpr std::string_view activate = "Activate";                      // qualifier: endpoint id
    constexpr std::string_view isFormatSupported = "IsFormatSupported"; // qualifiers: shared, exclusive, endpoint id
    constexpr std::string_view createPolicyConfig = "PolicyConfig";
    constexpr std::string_view setDeviceFormat = "SetDeviceFormat";     // qualifier: endpoint id
    constexpr std::string_view setDefaultEndpoint = "SetDefaultEndpoint"; // qualifiers: console, multimedia, communications
} // namespace calls

struct Faults
{
    std::map<std::string, HResult> hresults; // "call" or "call:qualifier" -> the result to give
    bool notElevated = false;                // the process is not elevated (see processElevated)
    bool noPolicyConfig = false;             // the policy-configuration class is not registered
    std::map<std::string, ToolScript> tools; // by program file name

    bool operator== (const Faults&) const = default;
};

// ---- the state ------------------------------------------------------------------------------

struct State
{
    std::vector<RegistryKey> registry; // in creation order: sub-keys enumerate in that order
    std::vector<DeviceNode> nodes;
    std::vector<AudioEndpoint> endpoints;
    std::array<std::string, 3> defaultRender; // endpoint id per Role; empty: none
    std::vector<ScheduledTask> tasks;
    std::vector<UsbipPort> ports;
    Faults faults;

    bool operator== (const State&) const = default;

    // Registry, with Win32 codes: errorSuccess, errorFileNotFound (no such key or value),
    // errorAccessDenied (a protected key written by a process that is not elevated),
    // errorInvalidParameter (a path without a known hive).
    const RegistryKey* findKey (std::string_view path) const;
    bool keyProtected (std::string_view path) const; // the key or one above it is adminOnly
    long createKey (std::string_view path, bool elevated); // with every missing key above it
    long setValue (std::string_view path, const RegistryValue& value, bool elevated);
    long queryValue (std::string_view path, std::string_view name, RegistryValue& out) const;
    long deleteValue (std::string_view path, std::string_view name, bool elevated);
    long deleteKeyTree (std::string_view path, bool elevated);
    long subKeyNames (std::string_view path, std::vector<std::string>& out) const; // creation order

    // Endpoints.
    const AudioEndpoint* findEndpoint (std::string_view id) const;
    AudioEndpoint* findEndpoint (std::string_view id);
    std::vector<const AudioEndpoint*> endpointsOf (Flow flow, std::uint32_t stateMask) const; // in order
    void putEndpoint (AudioEndpoint endpoint);   // replaces one with the same id, else appends
    bool removeEndpoint (std::string_view id);   // also from the defaults
    const std::string& defaultRenderEndpoint (Role role) const { return defaultRender[static_cast<std::size_t> (role)]; }

    // IAudioClient::IsFormatSupported on an endpoint, contract included: shared mode needs a
    // closest-match pointer (E_POINTER without one), exclusive mode must get none (E_INVALIDARG).
    // A listed format gives S_OK, anything else AUDCLNT_E_UNSUPPORTED_FORMAT. An injected
    // success code other than S_OK is given as it is, with the device format as the closest
    // match in shared mode; an injected failure is given as it is.
    HResult isFormatSupported (std::string_view endpointId, ShareMode mode, std::span<const std::uint8_t> format,
                               std::vector<std::uint8_t>* closestMatch) const;

    // IPolicyConfig: SetDeviceFormat stores the bytes as the endpoint's device format;
    // the set-default call makes an active render endpoint the default for one role.
    HResult createPolicyConfig() const; // REGDB_E_CLASSNOTREG under the noPolicyConfig switch
    HResult setDeviceFormat (std::string_view endpointId, std::span<const std::uint8_t> format);
    HResult setDefaultEndpoint (std::string_view endpointId, Role role);

    // Device nodes.
    const DeviceNode* findNode (std::string_view instanceId) const;
    void putNode (DeviceNode node);
    bool removeNode (std::string_view instanceId);

    // Scheduled tasks.
    const ScheduledTask* findTask (std::string_view name) const;
    void putTask (ScheduledTask task);
    bool removeTask (std::string_view name);

    // USB/IP ports.
    const UsbipPort* findPort (int port) const;
    int nextFreePort() const; // the lowest number from 1 that no port uses
    void putPort (UsbipPort port);
    bool removePort (int port); // with the nodes and endpoints it made

    // The injected result for "call:qualifier" (first qualifier that has one) or "call".
    std::optional<HResult> injected (std::string_view call, std::initializer_list<std::string_view> qualifiers = {}) const;
};

// The environment variable that decides elevation for one process (set by the stand-in that
// runs a task with the highest run level): "1" elevated, "0" not.
constexpr const char* elevationVariable = "MORNELL_WINSTATE_ELEVATED";

// Whether this process counts as elevated: the environment variable when it is "0" or "1",
// otherwise elevated unless the fault switch says not (Mornell and its engine run elevated).
bool processElevated (const State& state);

// The file format. Every top-level member is optional on input; unknown members and wrong types
// are errors naming where they are.
bool parseState (std::string_view json, State& out, std::string& error);
std::string stateJson (const State& state);

// Hex digits, two per byte, as the file keeps byte strings; false for anything else.
bool bytesFromHex (std::string_view text, std::vector<std::uint8_t>& out);

// "0x80004005" (the 0x is required); nothing for anything else.
std::optional<HResult> hresultFromText (std::string_view text);

std::string_view roleName (Role role);
std::string_view flowName (Flow flow);

} // namespace winstate
