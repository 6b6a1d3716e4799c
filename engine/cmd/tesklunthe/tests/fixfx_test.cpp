// The enhancements fix on the Windows-state registry: matching by name, the 4-byte rewrite, the
// rights it needs, the check after an attach, the elevated task and its refusal, and the
// whole path from registering the task to the fix it runs through the schtasks.exe stand-in.

#include "fixfx.h"

#include "fake_clock.h"
#include "log_lines.h"
#include "state_fixture.h"

#include "os/command_line.h"
#include "os/process.h"
#include "os/registry.h"

#include <gtest/gtest.h>

namespace lunthe
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeClock;
using testing::Lines;
using testing::mmdevicesCapture;
using testing::mmdevicesRender;

// Registry text is read as 16-bit units, low byte first, with no promise that the stored bytes end
// in a zero unit or come to a whole number of units. Each row gives raw bytes and the UTF-8 text
// expected from them.
TEST (RegistryText, StringsWithoutTerminatorOrOfOddLengthReadSafely)
{
    struct Case
    {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // 0x21 0x68 is the unit 0x6821 and 0xC6 0x51 is 0x51C6, the two Chinese characters. 0x3D 0xD8
    // 0x00 0xDE is the pair D83D DE00, which joins to U+1F600. When D83D is followed by 'A', only
    // the high surrogate becomes U+FFFD; the 'A' must not be swallowed with it.
    const Case cases[] = {
        { { 'A', 0, 'B', 0, 0, 0 }, "AB" },
        { { 'A', 0, 'B', 0 }, "AB" },                     // no terminator
        { { 'A', 0, 'B' }, "A" },                         // odd length: the half unit is dropped
        { { 'A', 0, 0, 0, 'B', 0 }, "A" },                // up to the first zero unit
        { { 0x21, 0x68, 0xC6, 0x51 }, "校准" },
        { { 0x3D, 0xD8, 0x00, 0xDE }, "\U0001F600" },      // surrogate pair
        { { 0x3D, 0xD8, 'A', 0 }, "\uFFFDA" },             // unpaired high surrogate
        { {}, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (os::registryText (c.bytes), c.text);
}

// The whole name has to be equal once case is set aside, so a name that merely begins with the
// wanted one is no match.
TEST (EndpointNameMatches, EqualityWithoutRegardToCase)
{
    EXPECT_TRUE (endpointNameMatches ("KELVRA校准通道", "kelvra校准通道"));
    // Case folding has to reach beyond ASCII: here a Latin letter with a diaeresis and a Greek
    // kappa.
    EXPECT_TRUE (endpointNameMatches ("ÄUDIO Κ", "äudio κ"));
    EXPECT_FALSE (endpointNameMatches ("KELVRA校准通道 1/2", "KELVRA校准通道"));
    // Two empty names are equal but still do not match. An empty -name therefore selects no
    // endpoint, which is why the fix answers 2 for it further down.
    EXPECT_FALSE (endpointNameMatches ("", ""));
}

// An ill-formed byte pair once decoded to a letter ("\xC3(" to U+00E8), so a damaged name
// matched a real one; each ill-formed byte is now a replacement character of its own.
TEST (EndpointNameMatches, IllFormedNameDoesNotDecodeToAnotherNamesLetter)
{
    // Masking without checking the second byte gives (0x03 << 6) | 0x28 = 0xE8 for "\xC3(", the
    // same value as the proper pair C3 A8. The lead byte needs a real continuation byte, and '('
    // is not one.
    EXPECT_FALSE (endpointNameMatches ("\xC3\xA8", "\xC3("));
    // By plain arithmetic C1 81 is (1 << 6) | 1 = 0x41, the letter "A", but a two-byte form of an
    // ASCII letter is ill-formed.
    EXPECT_FALSE (endpointNameMatches ("A", "\xC1\x81")); // overlong "A"
    // A damaged name still equals itself, so such an endpoint can be matched by exactly the same
    // bytes.
    EXPECT_TRUE (endpointNameMatches ("\xC3(", "\xC3("));
}

// Tests put endpoints into the Windows-state store with change(), run the fix against
// os::machineRegistry(), then look at the result through read().
class EffectsFix : public testing::StateFixture
{
protected:
    // The enhancements switch stored with the wrong width. With v = 1 the number is right but the
    // type is not, and the fix must treat that as still needing a rewrite.
    static winstate::RegistryValue fxQword (std::uint64_t v)
    {
        return { "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", winstate::regQword, winstate::qwordData (v) };
    }

    // Reads the switch from the state as it is now, so it sees what the fix or a child process
    // wrote. Any query result other than success gives nullopt; a missing key and a missing value
    // look the same here.
    std::optional<winstate::RegistryValue> fxSwitch (const std::string& id) const
    {
        winstate::RegistryValue v;
        if (read().queryValue (mmdevicesRender + "\\" + id + "\\FxProperties", "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", v)
            != winstate::errorSuccess)
            return std::nullopt;
        return v;
    }

    // {a} and {b} are the targets: same name apart from case, one with an 8-byte switch and one
    // with no switch. {c} only begins with the name and {d} is unrelated; both hold 0, so a wrong
    // match would show as a change. With elevated = false the FxProperties keys refuse to open for
    // the fix, while the endpoint list stays readable.
    void twoSameNamedAndOthers (bool elevated = true)
    {
        change ([&] (winstate::State& s) {
            addRegistryEndpoint (s, mmdevicesRender, "{0.0.0.00000000}.{a}", "KELVRA校准通道", fxQword (1)); // 8 bytes
            addRegistryEndpoint (s, mmdevicesRender, "{0.0.0.00000000}.{b}", "kelvra校准通道", std::nullopt);
            addRegistryEndpoint (s, mmdevicesRender, "{0.0.0.00000000}.{c}", "KELVRA校准通道 Pro", fxDword (0));
            addRegistryEndpoint (s, mmdevicesRender, "{0.0.0.00000000}.{d}", "Other", fxDword (0));
            s.faults.notElevated = ! elevated;
        });
    }
};

// Two endpoints may carry one name, and both have to be fixed, whether the switch has the wrong
// width or is absent. The name comparison must not stop at the first hit.
TEST_F (EffectsFix, EightByteSwitchIsRewrittenAsFourByteDwordAndBothSameNamedEndpointsCount)
{
    twoSameNamedAndOthers();
    Lines log;
    EXPECT_EQ (fixEndpointEffects (*os::machineRegistry(), "KELVRA校准通道", log.logger()), 0);
    EXPECT_EQ (log.all(), "{0.0.0.00000000}.{a}: enhancements disabled\n"
                          "{0.0.0.00000000}.{b}: enhancements disabled\n"
                          "done: 2 endpoint(s) matched, 2 changed, 0 failed\n");
    // {a} already held the number 1, so for it the type check is what proves the rewrite from 8
    // bytes to 4. For {b} the value had to be created.
    for (const char* id : { "{0.0.0.00000000}.{a}", "{0.0.0.00000000}.{b}" })
    {
        const auto v = fxSwitch (id);
        ASSERT_TRUE (v);
        EXPECT_EQ (v->type, winstate::regDword);
        EXPECT_EQ (v->data, winstate::dwordData (1));
    }
    EXPECT_EQ (fxSwitch ("{0.0.0.00000000}.{c}")->data, winstate::dwordData (0)); // containment is not a match

    // A second run must find its own result good: the 4-byte 1 counts as off, nothing is written,
    // and the exit code is still 0. The check used after an attach has to agree, or it would go on
    // asking for the task.
    log.lines.clear();
    EXPECT_EQ (fixEndpointEffects (*os::machineRegistry(), "KELVRA校准通道", log.logger()), 0);
    EXPECT_EQ (log.lines.front(), "{0.0.0.00000000}.{a}: enhancements already off");
    EXPECT_FALSE (endpointsNeedEffectsFix (*os::machineRegistry(), "KELVRA校准通道").needFix);
}

// 0 means every matched endpoint is off, 1 that the list or a key could not be opened, and 2 that
// no endpoint has the name. The steps run in this order because the first needs a state with no
// endpoint in it.
TEST_F (EffectsFix, ExitCodesForNoMatchNoRightsAndNoList)
{
    Lines log;
    EXPECT_EQ (fixEndpointEffects (*os::machineRegistry(), "KELVRA校准通道", log.logger()), 1); // no render list at all
    EXPECT_EQ (log.lines.front().rfind ("cannot open the render endpoint list: ", 0), 0u);

    // Without rights the names can still be read, so an unknown name gives 2 rather than 1. Only a
    // matched endpoint reaches the key that is denied.
    twoSameNamedAndOthers (false);
    log.lines.clear();
    EXPECT_EQ (fixEndpointEffects (*os::machineRegistry(), "nobody", log.logger()), 2);
    EXPECT_EQ (log.all(), "no render endpoint is named \"nobody\" (is the cable attached?)\n");
    EXPECT_EQ (fixEndpointEffects (*os::machineRegistry(), "", log.logger()), 2);

    log.lines.clear();
    // A denied endpoint does not end the run. {b} is tried after {a} fails, so the summary counts
    // 2 failed and the code is 1.
    EXPECT_EQ (fixEndpointEffects (*os::machineRegistry(), "KELVRA校准通道", log.logger()), 1);
    EXPECT_EQ (log.lines.front(), "{0.0.0.00000000}.{a}: cannot open FxProperties (access is denied)");
    EXPECT_EQ (log.lines.back(), "done: 2 endpoint(s) matched, 0 changed, 2 failed");
    // The check needs no elevation, which lets the ordinary engine decide whether to ask for the
    // elevated task.
    const auto check = endpointsNeedEffectsFix (*os::machineRegistry(), "KELVRA校准通道");
    EXPECT_TRUE (check.found);
    EXPECT_TRUE (check.needFix);
}

// The task fails each time and the switch stays on, so the check uses up all its rounds: 30 runs
// with 3 s after each, 90 s on the fake clock and next to none in real time.
TEST_F (EffectsFix, CheckAfterAttachRunsTheTaskOncePerRoundAtMost30Times)
{
    twoSameNamedAndOthers (false);
    FakeClock clock;
    int runs = 0;
    SchtasksRun schtasks;
    // Takes the place of starting schtasks.exe. The program must be the full path under the
    // fixture's System32, not a bare name looked up on the search path, and the task name must be
    // one argument in spite of its blanks.
    schtasks.run = [&] (const os::ProcessOptions& o, std::chrono::milliseconds) {
        EXPECT_EQ (o.program, dir / "System32" / "schtasks.exe");
        EXPECT_EQ (o.arguments, (std::vector<std::string> { "/Run", "/TN", "Mornell Disable Channel Effects" }));
        ++runs;
        os::ProcessResult r;
        // The process did start and then reported failure through its exit code. This is a
        // different case from a program that could not be started.
        r.started = true;
        r.exitCode = 1;
        r.output = "ERROR: The system cannot find the file specified.\n";
        return r;
    };
    Lines log;
    ensureEndpointEffectsDisabled (*os::machineRegistry(), "KELVRA校准通道", log.logger(), clock, {}, schtasks);
    EXPECT_EQ (runs, 30);
    EXPECT_EQ (clock.pauses, std::vector<std::chrono::milliseconds> (30, 3s));
    EXPECT_EQ (log.lines[0], "enhancements are still on for \"KELVRA校准通道\"; asking the elevated task");
    // The tool's output is put in parentheses with its trailing newline removed, which keeps the
    // report on one line.
    EXPECT_EQ (log.lines[1], "schtasks /Run failed: exit status 1 (ERROR: The system cannot find the file specified.)");
}

// Traced on the clock: nothing is found at 0 s and 2 s, so two pauses of 2 s follow. At 4 s the
// endpoints exist with the switch on, the task runs once and a 3 s pause follows. At 7 s the
// switch is off and the check ends. Rounds that find no endpoint must not start the task.
TEST_F (EffectsFix, CheckEndsOnceTheTaskTurnedThemOffAndWaitsWhileNothingIsFound)
{
    FakeClock clock;
    SchtasksRun schtasks;
    int runs = 0;
    // Plays the elevated task: it writes the 4-byte 1 straight into the state, so the denied
    // rights of the unelevated engine do not apply to it.
    schtasks.run = [&] (const os::ProcessOptions&, std::chrono::milliseconds) {
        ++runs;
        change ([] (winstate::State& s) {
            for (const char* id : { "{0.0.0.00000000}.{a}", "{0.0.0.00000000}.{b}" })
                s.setValue (mmdevicesRender + "\\" + id + "\\FxProperties", fxDword (1), true);
        });
        os::ProcessResult r;
        r.started = true;
        r.exitCode = 0;
        return r;
    };
    // FakeClock calls the hook after moving its time on, so t == 4s is the end of the second pause
    // and the next poll already sees the endpoints.
    clock.onPause = [&] (auto t) {
        if (t == 4s)
            twoSameNamedAndOthers (false); // the cable's endpoints appear
    };
    Lines log;
    ensureEndpointEffectsDisabled (*os::machineRegistry(), "KELVRA校准通道", log.logger(), clock, {}, schtasks);
    EXPECT_EQ (runs, 1);
    EXPECT_EQ (clock.pauses, (std::vector<std::chrono::milliseconds> { 2s, 2s, 3s }));
}

// The name has quotes, a blank and non-ASCII text, and passes through two layers of quoting: the
// schtasks command line, then the command line stored in the task.
TEST_F (EffectsFix, RegistersTheHighestLogonTaskThroughSchtasks)
{
    Lines log;
    EXPECT_EQ (registerEffectsTask ("a \"b\" 校准", exe, log.logger()), 0) << log.all();
    const auto state = read();
    const auto* t = state.findTask ("Mornell Disable Channel Effects");
    ASSERT_NE (t, nullptr);
    // The highest run level is what lets the task write the keys that are denied to the engine
    // itself.
    EXPECT_EQ (t->runLevel, winstate::RunLevel::highest);
    EXPECT_EQ (t->trigger, "ONLOGON");
    EXPECT_EQ (t->program, exe.string());
    // Reads the stored line by the Windows rules instead of comparing its text, so any correct
    // quoting passes as long as the name comes back as one argument.
    EXPECT_EQ (os::parseWindowsCommandLine ("\"" + t->program + "\" " + t->arguments),
               (std::vector<std::string> { exe.string(), "-fix-effects", "-name", "a \"b\" 校准" }));
    EXPECT_EQ (log.lines.back().rfind ("registered task \"Mornell Disable Channel Effects\" -> ", 0), 0u);
}

// A task with the highest run level starts whatever file lies at the engine's path. Registration
// therefore demands that neither the folder nor the executable can be changed by ordinary users.
TEST_F (EffectsFix, ElevatedTaskIsRefusedForAnEngineFolderOthersCanWrite)
{
    fs::permissions (dir / "engine", fs::perms::all);
    Lines log;
    EXPECT_EQ (registerEffectsTask ("X", exe, log.logger()), 1);
    EXPECT_EQ (log.all(), "refusing to register \"Mornell Disable Channel Effects\": " + (dir / "engine").string()
                              + " can be changed by non-administrators\n");
    // The refusal comes before schtasks is asked for anything, so no task is left behind.
    EXPECT_EQ (read().findTask ("Mornell Disable Channel Effects"), nullptr);
    // Puts the folder back to owner-only writing. The next refusal can then come only from the
    // executable's own permissions.
    fs::permissions (dir / "engine", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                                         | fs::perms::others_exec);
    fs::permissions (exe, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ (registerEffectsTask ("X", exe, log.logger()), 1);
}

TEST_F (EffectsFix, SchtasksFailureAndHangAreReported)
{
    change ([] (winstate::State& s) { s.faults.tools["schtasks.exe"] = { 1, "ERROR: Access is denied.\n", 0 }; });
    Lines log;
    EXPECT_EQ (registerEffectsTask ("X", exe, log.logger()), 1);
    EXPECT_EQ (log.all(), "schtasks /Create failed: exit status 1 (ERROR: Access is denied.)\n");

    change ([] (winstate::State& s) { s.faults.tools["schtasks.exe"] = { 0, "", 60000 }; });
    log.lines.clear();
    SchtasksRun quick;
    quick.limit = 300ms;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ (registerEffectsTask ("X", exe, log.logger(), quick), 1);
    // The bound is loose on purpose: well above the 300 ms limit for a slow machine, yet far below
    // the length of the hang.
    EXPECT_LT (std::chrono::steady_clock::now() - began, 5s);
    // The parentheses are empty because the child printed nothing before it was ended.
    EXPECT_EQ (log.all(), "schtasks /Create failed: no answer within 300ms, ended ()\n");
}

// Unlike the fix, the warning looks for the name inside the full endpoint name, "Speakers (TESK
// Audio)", and covers capture as well as render endpoints.
TEST_F (EffectsFix, EnhancementWarningNamesPopulatedKeysWithTheSwitchNotOne)
{
    change ([&] (winstate::State& s) {
        addRegistryEndpoint (s, mmdevicesRender, "{0.0.0.00000000}.{a}", "Speakers (TESK Audio)", fxDword (0));
        // Listed although its number is 1: as in the fix, only a 4-byte 1 counts as switched off.
        addRegistryEndpoint (s, mmdevicesCapture, "{0.0.1.00000000}.{b}", "Microphone (TESK Audio)", fxQword (1));
        addRegistryEndpoint (s, mmdevicesRender, "{0.0.0.00000000}.{c}", "Speakers (TESK Audio 2)", std::nullopt); // empty key
        addRegistryEndpoint (s, mmdevicesRender, "{0.0.0.00000000}.{d}", "Speakers (tesk audio)", fxDword (1));
        addRegistryEndpoint (s, mmdevicesRender, "{0.0.0.00000000}.{e}", "Speakers (Other)", fxDword (0));
    });
    auto host = systemHostOps();
    Lines log;
    detectAudioEnhancements (*host, "TESK Audio", log.logger());
    EXPECT_EQ (log.all(), "WARNING: Windows audio enhancements are registered on: Render/Speakers (TESK Audio), "
                          "Capture/Microphone (TESK Audio) -- the cable level will be compressed (loudness equalisation). "
                          "See docs/AUDIO_EFFECTS.md\n");
    log.lines.clear();
    // {e} contains "Other" and has its switch at 0, so it would be reported if the quote were lost
    // on the way into the script. With the quote kept, no name matches and no line is logged.
    detectAudioEnhancements (*host, "Other'", log.logger());
    EXPECT_TRUE (log.lines.empty());
}

// The whole path: the engine registers its elevated task, Task Scheduler (the stand-in) runs it,
// and the engine it starts turns the switch off where the unelevated engine could not.
TEST_F (EffectsFix, RegisteredTaskRunThroughSchtasksTurnsTheSwitchOff)
{
    twoSameNamedAndOthers (false);
    // Starts a real child and gives up after 30 s. Both output streams are captured together, so a
    // failed check can show all that the child said.
    const auto run = [] (const std::string& program, std::vector<std::string> args) {
        os::ProcessOptions o;
        o.program = program;
        o.arguments = std::move (args);
        o.capture = os::OutputCapture::combined;
        return os::runProcess (o, std::chrono::seconds (30));
    };
    auto r = run (LUNTHE_EXECUTABLE, { "-register-fix-task", "-name", "KELVRA校准通道" });
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_NE (r.output.find ("registered task \"Mornell Disable Channel Effects\" -> "), std::string::npos);
    const auto state = read();
    const auto* t = state.findTask ("Mornell Disable Channel Effects");
    ASSERT_NE (t, nullptr);
    EXPECT_EQ (t->runLevel, winstate::RunLevel::highest);

    // Shows that the direct way is closed: the same command that the task will run fails when
    // started without elevation. The success below is then due to the task.
    r = run (LUNTHE_EXECUTABLE, { "-fix-effects", "-name", "KELVRA校准通道" });
    EXPECT_EQ (r.exitCode, 1) << r.output; // not elevated

    ::setenv ("MORNELL_SCHTASKS_WAIT", "1", 1);
    // With the variable set, the output of /Run includes the fix's own summary, so the switch can
    // be read straight afterwards. The variable is removed at once to keep later children from
    // inheriting it.
    r = run ((dir / "System32" / "schtasks.exe").string(), { "/Run", "/TN", "Mornell Disable Channel Effects" });
    ::unsetenv ("MORNELL_SCHTASKS_WAIT");
    EXPECT_EQ (r.exitCode, 0) << r.output;
    EXPECT_NE (r.output.find ("done: 2 endpoint(s) matched, 2 changed, 0 failed"), std::string::npos) << r.output;
    EXPECT_EQ (fxSwitch ("{0.0.0.00000000}.{a}")->data, winstate::dwordData (1));
    EXPECT_EQ (fxSwitch ("{0.0.0.00000000}.{a}")->type, winstate::regDword);

    // The "no such name" code must also come out of the real executable as its exit status.
    r = run (LUNTHE_EXECUTABLE, { "-fix-effects", "-name", "nobody" });
    EXPECT_EQ (r.exitCode, 2) << r.output;
}

} // namespace
} // namespace lunthe
