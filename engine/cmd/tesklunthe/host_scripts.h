#pragma once

// The PowerShell texts of the engine's Windows housekeeping, built here apart from running them so
// they can be checked on any machine. Every outside text (a device name, a path, an argument line)
// enters a script only as a single-quoted literal, and names are compared with ordinal string
// calls, never -like, so no name can add script or act as a wildcard in the elevated engine.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lunthe
{

// What identifies this engine's cables on the machine: USB vendor and product IDs (from
// -pid-base and the device count) and the product names Windows shows in endpoint names.
struct CableIdentity
{
    std::uint16_t vendorID = 0x1209;
    std::vector<std::uint16_t> productIDs;
    std::vector<std::string> productNames;
};

// Product IDs pidBase .. pidBase + count - 1 (16 bits); with pidBase 0 the devices' defaults
// (0xCA00 + device number).
std::vector<std::uint16_t> cableProductIDs (std::int64_t pidBase, int deviceCount);

// 'text' with every single quote doubled, the typographic ones (U+2018..U+201B) too: PowerShell
// ends a literal at any of them.
std::string psLiteral (std::string_view text);

// UTF-16LE bytes of the text, characters above 0xFFFF as surrogate pairs.
std::string utf16LEBytes (std::string_view text);

// Standard Base64 with padding.
std::string base64 (std::string_view bytes);

// The argument of -EncodedCommand: the script after the UTF-8 output prefix, as UTF-16LE in Base64.
std::string encodedCommand (std::string_view script);

// The prefix that makes PowerShell read and write UTF-8, and keeps progress records (which an
// encoded command with redirected output writes as CLIXML) out of the collected output.
inline constexpr std::string_view psUtf8Prefix =
    "$ProgressPreference = 'SilentlyContinue'; $OutputEncoding = [Console]::OutputEncoding = [Text.Encoding]::UTF8; ";

// The instance-ID prefixes of the first interface of each cable ("USB\VID_1209&PID_CA01&MI_00\").
std::vector<std::string> cableInterfacePrefixes (const CableIdentity& id);
// Every node of the cables' USB devices: the device itself and its interfaces.
std::vector<std::string> cableDevicePrefixes (const CableIdentity& id);
// What an endpoint node's friendly name holds for one of the cables: "(PRODUCT)".
std::vector<std::string> cableEndpointMarks (const CableIdentity& id);

// Prints the number of present cable interface nodes with status OK.
std::string countCableNodesScript (const CableIdentity& id);
// Removes every node of the cables' USB devices and their endpoint nodes with pnputil (from the
// system folder), discarding its output.
std::string removeStaleNodesScript (const CableIdentity& id);
// Prints the number of AudioEndpoint nodes with status OK whose name holds the base name.
std::string countEndpointsScript (std::string_view baseName);
// Registers the logon task; prints "registered".
std::string registerLogonTaskScript (std::string_view taskName, std::string_view program, std::string_view argumentLine);
// Prints "Flow/name, ..." for cable endpoints with a populated FxProperties key whose disable
// switch is not 1.
std::string detectEnhancementsScript (std::string_view baseName);

// The logon task's argument line: the arguments after the program name, empty ones dropped, each
// quoted by the Windows command-line rules, joined by single blanks.
std::string logonArgumentLine (const std::vector<std::string>& arguments);

} // namespace lunthe
