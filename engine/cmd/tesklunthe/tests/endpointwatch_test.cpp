// Rate following: Capscope's output read for the right endpoint only; the watcher against the real
// Capscope on the Windows-state file with a clock that takes no time (first sighting, refusal
// logged once, the 3 s hold while streaming, agreement); Corvel's pinning; the rate observer and
// the port restart.

#include "endpointwatch.h"
#include "forcerate.h"

#include "fake_clock.h"
#include "log_lines.h"
#include "state_fixture.h"

#include "internal/uac1/config.h"
#include "os/tests/elevated_scope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace lunthe
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeClock;
using testing::Lines;

// A return of 0 means no rate was found, and that covers a missing endpoint, a missing format,
// empty output and a number outside the accepted range alike. Callers can therefore treat 0 as "no
// answer" without parsing anything themselves.
TEST (CapscopeOutput, OnlyTheMatchedRenderEndpointsFormatLineIsRead)
{
    struct Case
    {
        const char* output;
        const char* endpoint;
        std::uint32_t rate;
    };
    // The rate cases close in on the limits from both sides: 384000 and 400000 are taken, 401000
    // and 7999 are not. The twenty-digit number fits no 64-bit integer, so it must give 0 and not
    // a wrapped or cut-off value.
    const Case cases[] = {
        { "RENDER  | Speakers (X)\n         device format: 44100 Hz / 2 ch / 24 bit (valid 24) / pcm\n", "X", 44100 },
        // The first endpoint has no format: the capture endpoint's rate after it is not taken.
        { "RENDER  | Speakers (X)\n         device format: <no device format>\n"
          "CAPTURE | Microphone (X)\n         device format: 96000 Hz / 2 ch / 24 bit (valid 24) / pcm\n",
          "X", 0 },
        // A longer name listed first does not stand for the asked one.
        { "RENDER  | Speakers (TESK Audio Out 10)\n         device format: 96000 Hz / 2 ch / 24 bit / tag 1\n"
          "RENDER  | Speakers (TESK Audio Out 1)\n         device format: 48000 Hz / 2 ch / 24 bit / tag 1\n",
          "TESK Audio Out 1", 48000 },
        { "RENDER  | Speakers (X)\n         device format: 384000 Hz / 2 ch / 24 bit / tag 1\n", "X", 384000 },
        { "RENDER  | Speakers (X)\n         device format: 400000 Hz / 2 ch / 24 bit / tag 1\n", "X", 400000 },
        { "RENDER  | Speakers (X)\n         device format: 401000 Hz / 2 ch / 24 bit / tag 1\n", "X", 0 },
        { "RENDER  | Speakers (X)\n         device format: 7999 Hz / 2 ch / 24 bit / tag 1\n", "X", 0 },
        { "RENDER  | Speakers (X)\n         device format: 99999999999999999999 Hz\n", "X", 0 },
        { "CAPTURE | Microphone (X)\n         device format: 48000 Hz / 2 ch / 24 bit / tag 1\n", "X", 0 },
        { "no endpoint matched filter\n", "X", 0 },
        { "", "X", 0 },
    };
    // The cases have no names, so a failure prints the output text to show which one it was.
    for (const auto& c : cases)
        EXPECT_EQ (rateFromCapscopeOutput (c.output, c.endpoint), c.rate) << c.output;
}

TEST (PortForBus, MatchesListenAndBusIdExactly)
{
    const char* output = "Port 00: <Port in Use>\n  3-1 -> usbip://127.0.0.1:3240/1-10\n"
                         "Port 01: <Port in Use>\n  3-2 -> usbip://127.0.0.1:32400/1-1\n"
                         "Port 02: <Port in Use>\n  3-3 -> usbip://10.127.0.0.1:3240/1-1\n"
                         "Port 03: <Port in Use>\n  3-4 -> usbip://127.0.0.1:3240/1-1\n";
    // The port comes back as text with its leading zero, the form that is later handed to "detach
    // -p".
    EXPECT_EQ (portForBus (output, "127.0.0.1:3240", "1-1"), "03");
    EXPECT_EQ (portForBus (output, "127.0.0.1:3240", "1-10"), "00");
    EXPECT_EQ (portForBus (output, "127.0.0.1:32400", "1-1"), "01");
    // An unknown listen address gives an empty string, not a neighbouring port.
    EXPECT_EQ (portForBus (output, "127.0.0.1:3251", "1-1"), "");
}

// Builds a device that stands at 48000 Hz, which is why the expected log lines say "from 48000
// Hz". It takes 44100, 48000 and 96000 only; the refusal test relies on 88200 being absent from
// that list.
std::shared_ptr<uac1::Device> makeDevice (int n, const std::string& product, uac1::Role role)
{
    auto cfg = uac1::DefaultConfig (n);
    cfg.Product = product;
    cfg.Role = role;
    cfg.Format.SampleRates = { 44100, 48000, 96000 };
    auto d = uac1::NewDeviceWithBuffers (n, cfg, 250, nullptr, nullptr);
    EXPECT_TRUE (d.ok()) << (d.ok() ? "" : d.error().message());
    (*d)->ForceSampleRate (48000);
    return *d;
}

// Brings the device to the streaming state the way a USB host does: SET_CONFIGURATION (request 9)
// with value 1, then SET_INTERFACE (request 11) choosing alternate setting 1 of interface 1. A
// device must be configured before an interface setting can be chosen, so the order matters.
void startPlayback (uac1::Device& d)
{
    d.HandleControl ({ 0x00, 9, 1, 0, 0 }, {});
    d.HandleControl ({ 0x01, 11, 1, 1, 0 }, {});
    ASSERT_TRUE (d.PlaybackActive());
}

// Puts the real Capscope beside the engine path, so a round runs from the state file through the
// tool's printed output to the device's rate. Corvel is not placed here; the test that needs it
// does so itself.
class Watcher : public testing::StateFixture
{
protected:
    void SetUp() override
    {
        StateFixture::SetUp();
        sibling ("Capscope.exe", CAPSCOPE_EXE);
    }

    // Adds an endpoint through the state file, where Capscope will read it, with a format of 24
    // bits and 2 channels at the given rate. A render endpoint is the default; the capture ones
    // serve as decoys or as Corvel's second target.
    void endpoint (const std::string& id, const std::string& name, std::uint32_t rate, winstate::Flow flow = winstate::Flow::render)
    {
        change ([&] (winstate::State& s) {
            winstate::AudioEndpoint e;
            e.id = id;
            e.flow = flow;
            e.friendlyName = name;
            e.deviceFormat = winstate::formatBytes ({ rate, 24, 2 });
            s.putEndpoint (e);
        });
    }

    // Wraps the real query so that each call is counted and its endpoint name kept before Capscope
    // runs; a query that yields no rate is recorded too. The tool path and the device list are
    // captured by value because the callbacks outlive this call. The fixture is captured by
    // pointer, so the watcher must not outlive the test.
    EndpointRateWatcher watcher (std::vector<std::shared_ptr<uac1::Device>> devices, Lines& log)
    {
        const auto capscope = *siblingTool (exe, "Capscope.exe");
        return EndpointRateWatcher ([capscope, this] (const std::string& e) {
            ++queries;
            asked.push_back (e);
            return queryEndpointRate (capscope, e);
        },
                                    [devices] { return devices; }, log.logger());
    }

    int queries = 0;
    std::vector<std::string> asked;
};

// The capture endpoint carries the same name in brackets but another rate, 96000, so a match on
// the name alone could force the wrong rate. A single round with no time passed must be enough,
// although playback is active.
TEST_F (Watcher, FirstSightingForcesAtOnceEvenWhileStreaming)
{
    auto d = makeDevice (1, "X", uac1::Role::Both);
    startPlayback (*d);
    endpoint ("{r}", "Speakers (X)", 44100);
    endpoint ("{c}", "Microphone (X)", 96000, winstate::Flow::capture);
    Lines log;
    auto w = watcher ({ d }, log);
    FakeClock clock;
    w.round (clock.now());
    EXPECT_EQ (d->SampleRate(), 44100u);
    EXPECT_EQ (log.lines, (std::vector<std::string> { "endpoint \"X\" is at 44100 Hz; device forced from 48000 Hz to 44100 Hz" }));
}

// The hold counts from when the difference was first seen, not from the latest change of the
// endpoint's rate. Here 88200 is seen at 0 s, 96000 appears at 2 s and is held, and the round at 3
// s forces it.
TEST_F (Watcher, RefusalLoggedOnceThenTheHoldThenAgreement)
{
    auto d = makeDevice (1, "X", uac1::Role::Both);
    startPlayback (*d);
    endpoint ("{r}", "Speakers (X)", 88200); // the device cannot take it
    Lines log;
    auto w = watcher ({ d }, log);
    FakeClock clock;
    w.round (clock.now());
    clock.advance (2s);
    w.round (clock.now());
    EXPECT_EQ (log.lines, (std::vector<std::string> { "endpoint \"X\" is at 88200 Hz but the device cannot take that rate" }));
    // Two queries show that the second round did ask again; the log stayed at one line because the
    // refusal is remembered, not because the round was skipped.
    EXPECT_EQ (queries, 2);

    // Windows moves on to a rate the device takes 2 s after the first sighting: held until 3 s.
    change ([] (winstate::State& s) { s.setDeviceFormat ("{r}", winstate::formatBytes ({ 96000, 24, 2 })); });
    // The clock has not moved since the last round, so this one still runs at 2 s, inside the
    // hold.
    w.round (clock.now());
    EXPECT_EQ (d->SampleRate(), 48000u);
    clock.advance (1s);
    w.round (clock.now());
    EXPECT_EQ (d->SampleRate(), 96000u);
    EXPECT_EQ (log.lines.back(), "endpoint \"X\" is at 96000 Hz; device forced from 48000 Hz to 96000 Hz");

    // Agreement forgets the difference; a later change is a first sighting again.
    clock.advance (2s);
    // At 5 s both sides are at 96000, which clears the record. The change to 44100 is then forced
    // by the first round that sees it, at 7 s, with playback still active.
    w.round (clock.now());
    change ([] (winstate::State& s) { s.setDeviceFormat ("{r}", winstate::formatBytes ({ 44100, 24, 2 })); });
    clock.advance (2s);
    w.round (clock.now());
    EXPECT_EQ (d->SampleRate(), 44100u);
}

// No endpoint named "Y" is ever added, so Capscope has no rate to give in any of the three rounds.
TEST_F (Watcher, NoRateIsLoggedOncePerEndpoint)
{
    auto d = makeDevice (1, "Y", uac1::Role::Both);
    Lines log;
    auto w = watcher ({ d }, log);
    FakeClock clock;
    for (int i = 0; i < 3; ++i)
        w.round (clock.now());
    EXPECT_EQ (log.lines, (std::vector<std::string> { "endpoint watcher: \"Y\" reported no rate" }));
}

TEST_F (Watcher, PairLayoutFollowsItsOutDevicesAndSkipsCaptureByRole)
{
    auto out1 = makeDevice (1, "TESK Audio Out 1", uac1::Role::Playback);
    auto in1 = makeDevice (2, "TESK Audio In 1", uac1::Role::Capture);
    auto out2 = makeDevice (3, "TESK Audio Out 2", uac1::Role::Playback);
    // A capture device whose name does not end in "In" is still skipped.
    auto rec = makeDevice (4, "Recorder", uac1::Role::Capture);
    endpoint ("{1}", "Speakers (TESK Audio Out 1)", 44100);
    endpoint ("{2}", "Speakers (TESK Audio Out 2)", 96000);
    Lines log;
    auto w = watcher ({ out1, in1, out2, rec }, log);
    FakeClock clock;
    w.round (clock.now());
    // The recorded names show that the capture devices were never asked about, which the rates
    // alone could not prove. They also fix the order: queries follow the device list.
    EXPECT_EQ (asked, (std::vector<std::string> { "TESK Audio Out 1", "TESK Audio Out 2" }));
    EXPECT_EQ (out1->SampleRate(), 44100u);
    EXPECT_EQ (out2->SampleRate(), 96000u);
}

TEST_F (Watcher, EditingTheEndpointFormatMakesTheRunningWatcherForceTheDevice)
{
    auto d = makeDevice (1, "KELVRA校准通道", uac1::Role::Both);
    endpoint ("{r}", "Speakers (KELVRA校准通道)", 48000);
    Lines log;
    FakeClock clock;
    std::stop_source stop;
    // The hook drives the whole scenario from inside the watcher's own pauses: the edit happens at
    // 4 s and the stop is requested from 10 s on. No second thread is needed, and the loop below
    // ends by itself.
    clock.onPause = [&] (auto t) {
        if (t == 4s)
            change ([] (winstate::State& s) { s.setDeviceFormat ("{r}", winstate::formatBytes ({ 96000, 24, 2 })); });
        if (t >= 10s)
            stop.request_stop();
    };
    watchEndpointRates (siblingTool (exe, "Capscope.exe"), "KELVRA校准通道", [d] { return std::vector { d }; }, log.logger(), clock,
                        stop.get_token());
    EXPECT_EQ (d->SampleRate(), 96000u);
    // Just two lines: the rounds before the edit and those after the forced rate find both sides
    // equal and log nothing.
    ASSERT_EQ (log.lines.size(), 2u);
    EXPECT_EQ (log.lines[0], "endpoint watcher running: probe=\"" + (dir / "engine" / "Capscope.exe").string() + "\" base=\"KELVRA校准通道\"");
    EXPECT_EQ (log.lines[1], "endpoint \"KELVRA校准通道\" is at 96000 Hz; device forced from 48000 Hz to 96000 Hz");
}

// The engine quits while Capscope runs: the cut-short run is no answer, not a "no rate" line
// after "shutting down".
TEST (WatcherRound, QuitDuringAQueryLogsNoFalseNoRate)
{
    auto d = makeDevice (1, "X", uac1::Role::Both);
    std::stop_source quit;
    Lines log;
    // The query returns 0, the same value as a real "no rate", so only the stop token can tell the
    // watcher that this answer does not count.
    EndpointRateWatcher w ([&quit] (const std::string&) {
        quit.request_stop();
        return 0u;
    },
                           [d] { return std::vector { d }; }, log.logger(), false, quit.get_token());
    FakeClock clock;
    w.round (clock.now());
    EXPECT_TRUE (log.lines.empty()) << log.all();
}

TEST_F (Watcher, WithoutCapscopeTheWatcherEndsWithOneLine)
{
    Lines log;
    // The stop token is empty and can never be triggered, so the test finishes only if the watcher
    // returns on its own when the tool is missing.
    watchEndpointRates (siblingTool (dir / "elsewhere" / "Lunthe.exe", "Capscope.exe"), "X", [] { return std::vector<std::shared_ptr<uac1::Device>>(); },
                        log.logger(), steadyWaitClock(), {});
    EXPECT_EQ (log.lines, (std::vector<std::string> { "no Capscope next to the engine; hand-set endpoint rates will not be followed" }));
}

// The engine usually runs elevated, and its siblings would run elevated too.
TEST_F (Watcher, ElevatedEngineStartsNoSiblingOthersCanChange)
{
    os::testing::ElevatedScope elevated;
    std::vector<std::string> refusals;
    for (const auto* name : { "Capscope.exe", "Corvel.exe" })
    {
        const auto planted = dir / "engine" / name;
        fs::remove (planted);
        std::ofstream (planted) << "#!/bin/sh\nexit 0\n";
        // Group write access is what lets others change the file. It is also made executable, so a
        // missing execute permission cannot be the reason it does not start.
        fs::permissions (planted, fs::perms::owner_all | fs::perms::group_all);
        refusals.push_back ("refusing to start " + planted.string() + ": " + planted.string() + " can be changed by non-administrators");
    }
    Lines log;
    std::stop_source quit;
    // Stopping in advance keeps the test from running on the real clock without end should the
    // watcher get past the refusal.
    quit.request_stop();
    watchEndpointRates (siblingTool (exe, "Capscope.exe"), "X", [] { return std::vector<std::shared_ptr<uac1::Device>>(); },
                        log.logger(), steadyWaitClock(), quit.get_token());
    EXPECT_EQ (log.lines, (std::vector<std::string> { "Capscope is refused; hand-set endpoint rates will not be followed" }));
    const auto pinned = applyFixedEndpointFormat (exe, "X", 96000);
    ASSERT_FALSE (pinned);
    // The message has the form reason, colon, tool output, as in the "exit status 1" case of the
    // next test. The output part is empty because Corvel never ran.
    EXPECT_EQ (pinned.error().message(), refusals[1] + ": ");
    EXPECT_EQ (elevated.refusals, refusals);
}

TEST_F (Watcher, CorvelPinsBothEndpointsOrReportsWhyNot)
{
    EXPECT_EQ (applyFixedEndpointFormat (exe, "X", 96000).error().message(), "Corvel.exe not found next to the engine");
    sibling ("Corvel.exe", fs::path (MORNELL_STANDIN_BIN) / "Corvel.exe");
    endpoint ("{r}", "Speakers (X)", 48000);
    endpoint ("{c}", "Microphone (X)", 48000, winstate::Flow::capture);
    EXPECT_TRUE (applyFixedEndpointFormat (exe, "X", 96000));
    for (const auto& e : read().endpoints)
        EXPECT_EQ (winstate::parseWaveFormat (*e.deviceFormat)->samplesPerSec, 96000u);
    const auto s = applyFixedEndpointFormat (exe, "nobody", 96000);
    ASSERT_FALSE (s);
    EXPECT_EQ (s.error().message(), "exit status 1: no endpoint matches \"nobody\"");
    change ([] (winstate::State& st) { st.faults.tools["Corvel.exe"] = { 0, "", 60000 }; });
    const auto began = std::chrono::steady_clock::now();
    // The time limit is real here, so real time is measured: the call must give up after 300 ms,
    // and the 5 s bound leaves room for a slow machine.
    EXPECT_FALSE (applyFixedEndpointFormat (exe, "X", 96000, 300ms));
    EXPECT_LT (std::chrono::steady_clock::now() - began, 5s);
}

class Restart : public testing::StateFixture
{
protected:
    // A shell script stands in for usbip and appends its arguments to a file, one line per run.
    // For "port" it lists bus 1-1 on port 04 and bus 1-10 on port 05, so detaching the right one
    // needs an exact bus match. The stream is a temporary, closed before the script can be run;
    // Linux refuses to execute a file still open for writing.
    fs::path fakeUsbip()
    {
        const auto where = dir / "usbip.exe";
        std::ofstream (where) << "#!/bin/sh\necho \"$@\" >> '" << (dir / "calls").string() << "'\n"
                              << "if [ \"$1\" = port ]; then printf 'Port 04: <Port in Use>\\n  127.0.0.1:3251/1-1\\n"
                                 "Port 05: <Port in Use>\\n  127.0.0.1:3251/1-10\\n'; fi\n";
        fs::permissions (where, fs::perms::owner_all);
        return where;
    }

    // If usbip was never run the file does not exist and the result is an empty string, which the
    // tests use to prove that nothing was started.
    std::string calls() const
    {
        std::ifstream in (dir / "calls");
        return std::string (std::istreambuf_iterator<char> (in), {});
    }
};

TEST_F (Restart, TwoChangesFiveSecondsApartRestartThePortOnce)
{
    FakeClock clock;
    Lines log;
    CableRestarter r ({ true, fakeUsbip(), "127.0.0.1:3251", log.logger(), &clock });
    std::vector<std::uint32_t> sectionRates;
    auto observer = makeRateObserver ({ [&] (std::uint32_t rate) { sectionRates.push_back (rate); }, false, "1-1",
                                        [] { return false; }, &r });
    observer (48000); // the first rate is no change
    observer (44100);
    // Waits for the restart to finish, so the clock does not move in the middle of it and its
    // calls are all on file.
    r.drain();
    clock.advance (5s);
    observer (96000);
    r.drain();
    EXPECT_EQ (sectionRates, (std::vector<std::uint32_t> { 48000, 44100, 96000 }));
    EXPECT_EQ (calls(), "port\ndetach -p 04\n-t 3251 attach -r 127.0.0.1 -b 1-1\n");
    EXPECT_EQ (log.lines.back(), "cable 1-1 re-attached after a rate change");
}

// The engine quits (its own ports already detached) while a restart waits: the port is never
// attached again, at whichever pause the quit comes.
TEST_F (Restart, QuitDuringARestartNeverAttachesThePortAgain)
{
    const auto usbip = fakeUsbip();
    // The two pauses lie on either side of the detach. A quit in the 600 ms pause comes before any
    // usbip call; a quit in the 700 ms pause comes after "port" and "detach" but before the
    // attach.
    for (const auto& [pause, runs] : { std::pair { 600ms, "" }, std::pair { 700ms, "port\ndetach -p 04\n" } })
    {
        fs::remove (dir / "calls");
        FakeClock clock;
        std::stop_source quit;
        clock.onPause = [&, at = pause] (auto) {
            if (clock.pauses.back() == at)
                quit.request_stop();
        };
        Lines log;
        {
            CableRestarter r ({ true, usbip, "127.0.0.1:3251", log.logger(), &clock, quit.get_token() });
            r.requestCableRestart ("1-1");
            r.drain();
        }
        EXPECT_EQ (calls(), runs) << pause.count();
        // Only lines about usbip itself may appear; a message that the cable was re-attached, or
        // that the restart failed, would be false during a quit.
        for (const auto& line : log.lines)
            EXPECT_TRUE (line.starts_with ("usbip.exe ") || line.starts_with ("usbip: ")) << line;
    }
}

// Each observer gets a first rate and then a real change, so only its own condition can hold the
// restart back. The fixed-rate one must still pass the new rate on to its section. Both restarters
// write to the same calls file, so one check covers them.
TEST_F (Restart, FixedRateStreamingOrSwitchOffRequestsNothing)
{
    FakeClock clock;
    Lines log;
    CableRestarter on ({ true, fakeUsbip(), "127.0.0.1:3251", log.logger(), &clock });
    CableRestarter off ({ false, fakeUsbip(), "127.0.0.1:3251", log.logger(), &clock });
    std::uint32_t section = 0;
    auto fixed = makeRateObserver ({ [&] (std::uint32_t rate) { section = rate; }, true, "1-1", [] { return false; }, &on });
    fixed (48000);
    fixed (44100);
    auto streaming = makeRateObserver ({ nullptr, false, "1-1", [] { return true; }, &on });
    streaming (48000);
    streaming (44100);
    auto disabled = makeRateObserver ({ nullptr, false, "1-1", [] { return false; }, &off });
    disabled (48000);
    disabled (44100);
    on.drain();
    off.drain();
    EXPECT_EQ (section, 44100u);
    EXPECT_EQ (calls(), "");
}

// The mappings of this process: a thread that ended but was never joined keeps its stack here.
std::size_t ownMappings()
{
    // Linux lists one mapping per line in this file, so counting lines counts mappings.
    std::ifstream maps ("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline (maps, line);)
        ++n;
    return n;
}

// A device whose rate a client switches back and forth, for a long run: the observer's tasks end
// and go, with the switch on (the device streams, so there is nothing to restart) or off.
TEST_F (Restart, ManyRateChangesLeaveNoTasksBehind)
{
    FakeClock clock;
    Lines log;
    CableRestarter on ({ true, fakeUsbip(), "127.0.0.1:3251", log.logger(), &clock });
    CableRestarter off ({ false, fakeUsbip(), "127.0.0.1:3251", log.logger(), &clock });
    auto streaming = makeRateObserver ({ nullptr, false, "1-1", [] { return true; }, &on });
    auto disabled = makeRateObserver ({ nullptr, false, "1-2", [] { return false; }, &off });
    // The first change is made before the baseline is taken, so what the first task costs once,
    // such as allocator memory, is already in the count.
    streaming (48000);
    streaming (44100);
    std::this_thread::sleep_for (100ms);
    const auto before = ownMappings();
    for (int i = 0; i < 3000; ++i)
    {
        // The loop starts at 48000 after the 44100 above, so each call is a true change for the
        // streaming observer. For the disabled one the first call only sets its starting rate.
        streaming (i % 2 == 0 ? 48000 : 44100);
        disabled (i % 2 == 0 ? 48000 : 44100);
    }
    std::this_thread::sleep_for (200ms);
    streaming (96000); // joins the tasks that have ended
    // Left behind, each task would keep a stack and its guard: thousands of mappings. The margin
    // is for the allocator's own (a sanitizer's among them) and a task that is still running.
    EXPECT_LE (ownMappings(), before + 200);
    on.drain();
    EXPECT_EQ (calls(), "");
}

} // namespace
} // namespace lunthe
