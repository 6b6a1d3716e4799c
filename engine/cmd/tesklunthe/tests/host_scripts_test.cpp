// The PowerShell texts: literals that no quote of any kind can leave, names compared without
// wildcards, the encoded-command form, and the command lines of the two tasks read back by the
// reference parser of the Windows rules.

#include "fixfx.h"
#include "host_scripts.h"

#include "os/command_line.h"

#include <gtest/gtest.h>

namespace lunthe
{
namespace
{

// psLiteral wraps the text in ASCII single quotes and doubles each single quote inside it.
// PowerShell takes four typographic quotes for the ASCII one, so all five kinds need doubling,
// each with its own character: it's becomes 'it''s'.
TEST (PowerShellLiteral, EveryKindOfSingleQuoteIsDoubled)
{
    struct Case
    {
        const char* text;
        const char* literal;
    };
    const Case cases[] = {
        { "", "''" },
        { "TESK Audio", "'TESK Audio'" },
        { "it's", "'it''s'" },
        { "a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'" },
        { "x\u2019; Remove-Item C:\\ -Recurse; \u2019", "'x\u2019\u2019; Remove-Item C:\\ -Recurse; \u2019\u2019'" },
        { "KELVRA校准通道", "'KELVRA校准通道'" },
        { "[ab]*?$(x)`\"", "'[ab]*?$(x)`\"'" }, // nothing else is special inside single quotes
        { "\xE2\x80'", "'\xE2\x80'''" }, // a cut typographic quote is two bytes of its own; the quote after it counts
    };
    for (const auto& c : cases)
        EXPECT_EQ (psLiteral (c.text), c.literal) << c.text;
}

TEST (PowerShellLiteral, TypographicQuoteInNameCannotEndTheLiteral)
{
    // A name that would close a literal quoted with ASCII quotes only and run its own script.
    const auto script = countEndpointsScript ("x\u2019; Start-Process calc; \u2019");
    // The name stands in the script just once, in the assignment to $b; the rest refers to the
    // variable. Correct quoting of that one literal is thus enough for the whole script.
    EXPECT_EQ (script, "$b = 'x\u2019\u2019; Start-Process calc; \u2019\u2019'; "
                       "$n = @(Get-PnpDevice -Class AudioEndpoint -ErrorAction SilentlyContinue | Where-Object { "
                       "$_.Status -eq 'OK' -and ([string]$_.FriendlyName).IndexOf($b, [StringComparison]::OrdinalIgnoreCase) -ge 0 }).Count; "
                       "Write-Output $n");
}

// The scripts are compared character for character, so a change to a builder has to be made here
// too. The names hold a quote and brackets to show that the first is doubled and the second are
// left alone, since IndexOf and StartsWith know no wildcards.
TEST (HostScripts, GoldenTexts)
{
    EXPECT_EQ (countEndpointsScript ("Bob's [Cable] 校准"),
               "$b = 'Bob''s [Cable] 校准'; "
               "$n = @(Get-PnpDevice -Class AudioEndpoint -ErrorAction SilentlyContinue | Where-Object { "
               "$_.Status -eq 'OK' -and ([string]$_.FriendlyName).IndexOf($b, [StringComparison]::OrdinalIgnoreCase) -ge 0 }).Count; "
               "Write-Output $n");

    // The vendor ID is left at its default, which shows up as VID_1209 in the patterns below.
    CableIdentity id;
    id.productIDs = cableProductIDs (0x5A01, 2);
    id.productNames = { "KELVRA校准通道 1/2", "O'Neil [x] 3/4" };
    // Only the MI_00 node of a device is counted, so a cable with several interface nodes counts
    // once and the total can be compared with the number of cables.
    EXPECT_EQ (countCableNodesScript (id),
               "$p = @('USB\\VID_1209&PID_5A01&MI_00\\', 'USB\\VID_1209&PID_5A02&MI_00\\'); "
               "$n = @(Get-PnpDevice -ErrorAction SilentlyContinue | Where-Object { $id = [string]$_.InstanceId; $_.Status -eq 'OK' -and "
               "@($p | Where-Object { $id.StartsWith($_, [StringComparison]::OrdinalIgnoreCase) }).Count -gt 0 }).Count; "
               "Write-Output $n");
    // Removal needs two prefixes for each product ID: one ending in a backslash for the device
    // itself and one ending in & for its interfaces. The closing character matters, as PID_5A01
    // alone would also match PID_5A010. Endpoint nodes carry no product ID, so they are found by
    // the product name in parentheses, and only under SWD\MMDEVAPI\.
    EXPECT_EQ (removeStaleNodesScript (id),
               "$u = @('USB\\VID_1209&PID_5A01\\', 'USB\\VID_1209&PID_5A01&', 'USB\\VID_1209&PID_5A02\\', 'USB\\VID_1209&PID_5A02&'); "
               "$e = @('(KELVRA校准通道 1/2)', '(O''Neil [x] 3/4)'); "
               "$pnputil = Join-Path ([Environment]::SystemDirectory) 'pnputil.exe'; "
               "Get-PnpDevice -ErrorAction SilentlyContinue | Where-Object { $id = [string]$_.InstanceId; $name = [string]$_.FriendlyName; "
               "@($u | Where-Object { $id.StartsWith($_, [StringComparison]::OrdinalIgnoreCase) }).Count -gt 0 -or "
               "($id.StartsWith('SWD\\MMDEVAPI\\', [StringComparison]::OrdinalIgnoreCase) -and "
               "@($e | Where-Object { $name.IndexOf($_, [StringComparison]::OrdinalIgnoreCase) -ge 0 }).Count -gt 0) } | "
               "ForEach-Object { & $pnputil /remove-device \"$($_.InstanceId)\" | Out-Null }");
    // Program and arguments are separate literals, so the blank in the path needs no quoting of
    // its own, and the double quotes in the arguments reach the task unchanged.
    EXPECT_EQ (registerLogonTaskScript ("Mornell Virtual Channel", "C:\\Program Files\\Mornell\\Lunthe.exe", "-name \"a b\""),
               "$a = New-ScheduledTaskAction -Execute 'C:\\Program Files\\Mornell\\Lunthe.exe' -Argument '-name \"a b\"'; "
               "$t = New-ScheduledTaskTrigger -AtLogOn; Register-ScheduledTask -TaskName 'Mornell Virtual Channel' -Action $a "
               "-Trigger $t -Force | Out-Null; Write-Output 'registered'");
    // This script is checked by its properties rather than its full text: the name is quoted as
    // elsewhere, and neither -like nor a wildcard path is used, either of which would read
    // brackets in a name as a pattern.
    const auto detect = detectEnhancementsScript ("it\u2018s");
    EXPECT_EQ (detect.rfind ("$b = 'it\u2018\u2018s'; ", 0), 0u);
    EXPECT_EQ (detect.find ("-like"), std::string::npos);
    EXPECT_NE (detect.find ("-LiteralPath"), std::string::npos);
}

// Each device takes the next product ID after the base, so the patterns cover this engine's
// devices and no others.
TEST (HostScripts, NodePatternsFollowPidBaseAndDeviceCount)
{
    EXPECT_EQ (cableProductIDs (0xCA01, 4), (std::vector<std::uint16_t> { 0xCA01, 0xCA02, 0xCA03, 0xCA04 }));
    // A base of 0 stands for the default base 0xCA01.
    EXPECT_EQ (cableProductIDs (0, 2), (std::vector<std::uint16_t> { 0xCA01, 0xCA02 }));
    // The sum is kept to 16 bits: 0xFFFF + 1 wraps to 0x0000.
    EXPECT_EQ (cableProductIDs (0xFFFF, 2), (std::vector<std::uint16_t> { 0xFFFF, 0x0000 }));
}

// The last character of the text lies beyond the 16-bit range, so it takes two units and four
// bytes.
TEST (EncodedCommand, Utf16LittleEndianInBase64)
{
    // Made with Python: base64.b64encode(text.encode('utf-16-le')).
    EXPECT_EQ (encodedCommand ("Write-Output 'KELVRA校准通道 \U0001F600'"),
               "JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQAgAD0AIAAnAFMAaQBsAGUAbgB0AGwAeQBDAG8AbgB0AGkAbgB1AGUAJwA7ACAAJABPAHUA"
               "dABwAHUAdABFAG4AYwBvAGQAaQBuAGcAIAA9ACAAWwBDAG8AbgBzAG8AbABlAF0AOgA6AE8AdQB0AHAAdQB0AEUAbgBjAG8AZABpAG4AZwAgAD0AIABbAFQA"
               "ZQB4AHQALgBFAG4AYwBvAGQAaQBuAGcAXQA6ADoAVQBUAEYAOAA7ACAAVwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAnAEsARQBMAFYAUgBBACFoxlEakFOQ"
               "IAA92ADeJwA=");
    // The padding follows the length: one byte over a group of three gives two = signs, two bytes
    // give one, and a full group gives none. "foob" is a full group plus one byte.
    EXPECT_EQ (base64 (""), "");
    EXPECT_EQ (base64 ("f"), "Zg==");
    EXPECT_EQ (base64 ("fo"), "Zm8=");
    EXPECT_EQ (base64 ("foo"), "Zm9v");
    EXPECT_EQ (base64 ("foob"), "Zm9vYg==");
}

// Empty arguments are left out and the others are quoted where they need it, so the parser must
// return the list without its empty entries.
TEST (LogonArgumentLine, EachArgumentReadsBackWhole)
{
    // Unquoted joining split "a b" in two and let a quote add a flag of its own.
    const std::vector<std::vector<std::string>> cases = {
        { "-name", "KELVRA校准通道", "-attach" },
        { "-name", "Two Words", "", "-cables", "1" },
        { "-name", "x\" -listen 0.0.0.0:3240 \"y" },
        { "-name", "trailing\\", "-name", "C:\\dir with blank\\" },
        { "-name", "tab\there", "-name", "[brackets]*?" },
    };
    for (const auto& args : cases)
    {
        const auto line = logonArgumentLine (args);
        std::vector<std::string> expected;
        for (const auto& a : args)
            if (! a.empty())
                expected.push_back (a);
        // The first word of a Windows command line is the program and follows simpler quoting
        // rules. A program is put in front so that the arguments are read as arguments, and it is
        // skipped again in the comparison.
        const auto parsed = os::parseWindowsCommandLine ("\"C:\\Lunthe.exe\" " + line);
        ASSERT_FALSE (parsed.empty());
        EXPECT_EQ (std::vector<std::string> (parsed.begin() + 1, parsed.end()), expected) << line;
    }
    // Plain words stay unquoted, and an empty argument at the end leaves no blank behind it.
    EXPECT_EQ (logonArgumentLine ({ "-name", "X", "" }), "-name X");
}

TEST (EffectsTaskCommandLine, ReadsBackAsTheEngineAndItsThreeArguments)
{
    // The name ending in a backslash is the hard case: it has blanks and so is quoted, and a
    // single backslash before the closing quote would turn that quote into part of the name. It
    // has to be doubled.
    for (const std::string name : { "KELVRA校准通道", "a \"quoted\" name", "ends in \\", "O'Neil" })
    {
        const auto line = effectsTaskCommandLine ("C:\\Program Files\\Mornell\\Lunthe.exe", name);
        ASSERT_TRUE (line);
        EXPECT_EQ (os::parseWindowsCommandLine (*line),
                   (std::vector<std::string> { "C:\\Program Files\\Mornell\\Lunthe.exe", "-fix-effects", "-name", name }))
            << *line;
    }
}

} // namespace
} // namespace lunthe
