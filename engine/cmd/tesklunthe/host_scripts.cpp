/*
 * Turns cable identities, names and paths into PowerShell source and packs it for the command
 * line. The prefix and mark builders derive search texts from a CableIdentity, psLiteral and
 * literalList quote them as script values, and fmt::format sets these into the script bodies.
 * encodedCommand is the last step and takes the finished script. The functions share no state.
 * Braces that belong to a script are doubled in the templates, because fmt would read single ones
 * as placeholders. The Linux host operations match against the same prefixes and marks, so
 * changing those affects both systems.
 */
#include "host_scripts.h"

#include "os/command_line.h"
#include "os/utf8.h"

#include <fmt/format.h>

namespace lunthe
{
namespace
{

bool isSingleQuote (char32_t c)
{
    return c == U'\'' || (c >= 0x2018 && c <= 0x201B);
}

// Two items give @('a', 'b') and none give @(), which stays an array: piped into Where-Object it
// yields nothing, so an empty list matches no node.
std::string literalList (const std::vector<std::string>& items)
{
    std::string out = "@(";
    for (std::size_t i = 0; i < items.size(); ++i)
    {
        if (i > 0)
            out += ", ";
        out += psLiteral (items[i]);
    }
    return out + ")";
}

} // namespace

std::vector<std::uint16_t> cableProductIDs (std::int64_t pidBase, int deviceCount)
{
    std::vector<std::uint16_t> ids;
    // Device numbers start at 1. With pidBase 0x5000 and three devices the IDs are 0x5000 to
    // 0x5002; with 0 or a negative base they are 0xCA01 to 0xCA03. The cast keeps the low 16 bits,
    // so a base of 0xFFFF continues with 0x0000. A count below 1 gives an empty list.
    for (int n = 1; n <= deviceCount; ++n)
        ids.push_back (static_cast<std::uint16_t> (pidBase > 0 ? pidBase + n - 1 : 0xCA00 + n));
    return ids;
}

std::string psLiteral (std::string_view text)
{
    std::string out = "'";
    for (std::size_t i = 0; i < text.size();)
    {
        const auto start = i;
        // The call moves i past the character, which is what advances the loop. The original bytes
        // are copied, not the decoded value, so malformed input goes through unaltered.
        const auto cp = os::nextCodePointOrReplacement (text, i);
        const auto piece = text.substr (start, i - start);
        out += piece;
        // The whole byte sequence is repeated, three bytes for a typographic quote: it's becomes
        // 'it''s'.
        if (isSingleQuote (cp))
            out += piece;
    }
    return out + "'";
}

std::string utf16LEBytes (std::string_view text)
{
    std::string out;
    for (const char16_t u : os::utf16FromUtf8 (text))
    {
        // Low byte first: "A" becomes 41 00, and U+1F600, the pair D83D DE00, becomes 3D D8 00 DE.
        out += static_cast<char> (u & 0xFF);
        out += static_cast<char> (u >> 8);
    }
    return out;
}

std::string base64 (std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3)
    {
        // Each char passes through uint8_t first; where char is signed, a byte above 0x7F would
        // otherwise extend its sign over the higher bits. "Man" gives 0x4D616E, whose 6-bit groups
        // 19, 22, 5 and 46 are "TWFu".
        const auto v = (std::uint32_t (std::uint8_t (bytes[i])) << 16) | (std::uint32_t (std::uint8_t (bytes[i + 1])) << 8)
                       | std::uint8_t (bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 0x3F];
    }
    // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==",
    // "Ma" becomes "TWE=".
    if (const auto rest = bytes.size() - i; rest > 0)
    {
        std::uint32_t v = std::uint32_t (std::uint8_t (bytes[i])) << 16;
        if (rest == 2)
            v |= std::uint32_t (std::uint8_t (bytes[i + 1])) << 8;
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string encodedCommand (std::string_view script)
{
    return base64 (utf16LEBytes (std::string (psUtf8Prefix) + std::string (script)));
}

std::vector<std::string> cableInterfacePrefixes (const CableIdentity& id)
{
    std::vector<std::string> out;
    // Instance IDs write both numbers with four hexadecimal digits, so the zero padding is needed
    // for a match: 0x00AB has to appear as 00AB.
    for (const auto pid : id.productIDs)
        out.push_back (fmt::format ("USB\\VID_{:04X}&PID_{:04X}&MI_00\\", id.vendorID, pid));
    return out;
}

std::vector<std::string> cableDevicePrefixes (const CableIdentity& id)
{
    std::vector<std::string> out;
    for (const auto pid : id.productIDs)
        for (const char* end : { "\\", "&" })
            out.push_back (fmt::format ("USB\\VID_{:04X}&PID_{:04X}{}", id.vendorID, pid, end));
    return out;
}

std::vector<std::string> cableEndpointMarks (const CableIdentity& id)
{
    std::vector<std::string> out;
    // An empty name would turn into the mark "()", which identifies no cable.
    for (const auto& name : id.productNames)
        if (! name.empty())
            out.push_back ("(" + name + ")");
    return out;
}

std::string countCableNodesScript (const CableIdentity& id)
{
    // The ID is saved in $id because the inner Where-Object rebinds $_ to a prefix. @(...) makes
    // Count correct for no match or a single one. Errors are silenced since output and error text
    // are captured together and countFromOutput accepts nothing but the number.
    return fmt::format ("$p = {}; "
                        "$n = @(Get-PnpDevice -ErrorAction SilentlyContinue | Where-Object {{ "
                        "$id = [string]$_.InstanceId; $_.Status -eq 'OK' -and "
                        "@($p | Where-Object {{ $id.StartsWith($_, [StringComparison]::OrdinalIgnoreCase) }}).Count -gt 0 }}).Count; "
                        "Write-Output $n",
                        literalList (cableInterfacePrefixes (id)));
}

std::string removeStaleNodesScript (const CableIdentity& id)
{
    // Takes nodes of any status, disconnected ones included. USB nodes are chosen by ID prefix
    // alone; an endpoint node needs both the MMDEVAPI path and a product mark in its name, so
    // endpoints of other devices stay. Backslashes are doubled for C++ only, as PowerShell does
    // not treat them as escapes.
    return fmt::format ("$u = {}; $e = {}; "
                        "$pnputil = Join-Path ([Environment]::SystemDirectory) 'pnputil.exe'; "
                        "Get-PnpDevice -ErrorAction SilentlyContinue | Where-Object {{ "
                        "$id = [string]$_.InstanceId; $name = [string]$_.FriendlyName; "
                        "@($u | Where-Object {{ $id.StartsWith($_, [StringComparison]::OrdinalIgnoreCase) }}).Count -gt 0 -or "
                        "($id.StartsWith('SWD\\MMDEVAPI\\', [StringComparison]::OrdinalIgnoreCase) -and "
                        "@($e | Where-Object {{ $name.IndexOf($_, [StringComparison]::OrdinalIgnoreCase) -ge 0 }}).Count -gt 0) }} | "
                        "ForEach-Object {{ & $pnputil /remove-device \"$($_.InstanceId)\" | Out-Null }}",
                        literalList (cableDevicePrefixes (id)), literalList (cableEndpointMarks (id)));
}

std::string countEndpointsScript (std::string_view baseName)
{
    // IndexOf finds an empty text at position 0, so an empty base name counts every endpoint with
    // status OK.
    return fmt::format ("$b = {}; "
                        "$n = @(Get-PnpDevice -Class AudioEndpoint -ErrorAction SilentlyContinue | Where-Object {{ "
                        "$_.Status -eq 'OK' -and ([string]$_.FriendlyName).IndexOf($b, [StringComparison]::OrdinalIgnoreCase) -ge 0 }}).Count; "
                        "Write-Output $n",
                        psLiteral (baseName));
}

std::string registerLogonTaskScript (std::string_view taskName, std::string_view program, std::string_view argumentLine)
{
    // -Force replaces a task of the same name, so registering again at a later start works. The
    // placeholders take program and arguments before the task name, unlike the parameter list.
    return fmt::format ("$a = New-ScheduledTaskAction -Execute {} -Argument {}; $t = New-ScheduledTaskTrigger -AtLogOn; "
                        "Register-ScheduledTask -TaskName {} -Action $a -Trigger $t -Force | Out-Null; Write-Output 'registered'",
                        psLiteral (program), psLiteral (argumentLine), psLiteral (taskName));
}

std::string detectEnhancementsScript (std::string_view baseName)
{
    // The two value names are quoted because they contain braces and a comma. GetValue yields null
    // for a missing switch, which is not an int of 1, so such an endpoint is reported. Render is
    // searched before Capture, and the matches are joined into one line, empty when there are
    // none.
    return fmt::format (
        "$b = {}; $root = 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio'; $found = @(); "
        "foreach ($flow in 'Render', 'Capture') {{ "
        "Get-ChildItem -LiteralPath (Join-Path $root $flow) -ErrorAction SilentlyContinue | ForEach-Object {{ "
        "$key = $_.PSPath; "
        "$name = [string](Get-ItemProperty -LiteralPath (Join-Path $key 'Properties') -ErrorAction SilentlyContinue)."
        "'{{b3f8fa53-0004-438e-9003-51a46e139bfc}},6'; "
        "if ($name.IndexOf($b, [StringComparison]::OrdinalIgnoreCase) -ge 0) {{ "
        "$fx = Join-Path $key 'FxProperties'; "
        "if (Test-Path -LiteralPath $fx) {{ $item = Get-Item -LiteralPath $fx -ErrorAction SilentlyContinue; "
        "if ($item -and $item.ValueCount -gt 0) {{ $v = $item.GetValue('{{1da5d803-d492-4edd-8c23-e0c0ffee7f0e}},5'); "
        "if (-not ($v -is [int] -and $v -eq 1)) {{ $found += $flow + '/' + $name }} }} }} }} }} }}; "
        "Write-Output ($found -join ', ')",
        psLiteral (baseName));
}

std::string logonArgumentLine (const std::vector<std::string>& arguments)
{
    std::string line;
    for (const auto& a : arguments)
        if (! a.empty())
        {
            // The blank depends on the text collected so far, not on the index, so a dropped first
            // argument leaves no leading blank.
            if (! line.empty())
                line += ' ';
            line += os::quoteWindowsArgument (a);
        }
    return line;
}

} // namespace lunthe
