// The whole reinstall on a screen: the dialog walks its four steps through the devnode.exe and
// taskkill.exe stand-ins, counts down and closes itself; a failed node install leaves it on its
// step with the failure passed on; closing it early still delivers the result.

#include "gui/ChannelReinstall.h"
#include "gui/EngineRestart.h"
#include "engine_test_support.h"
#include "platform/system/ChannelRebuild.h"

#include "os/executable.h"
#include "tests/XErrorTolerance.h"

#include <juce_events/juce_events.h>

#include <set>

namespace juce
{
// Declared by hand so that pumpUntil can drive the JUCE queue itself. The namespace and signature
// must match JUCE's own definition or the program will not link.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace dravik::gui
{
namespace
{

// Runs the message loop on the calling thread until the condition holds or the time is up.
// Dialogs, timers and callbacks make progress only while messages are dispatched, so a test that
// waits for them has to wait here.
template <typename Condition>
bool pumpUntil (Condition condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    while (juce::Time::getMillisecondCounter() < end)
    {
        // Passing true makes the call return false on an empty queue instead of blocking. The cap
        // of 1000 messages keeps a queue that refills itself from starving the condition and the
        // deadline.
        for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
        if (condition())
            return true;
        juce::Thread::sleep (5);
    }
    // One last check, for a condition that became true during the final sleep.
    return condition();
}

// Finds the dialog by the type of its content, or gives nullptr when none is open. The pointer may
// dangle once messages are pumped again, so callers look it up afresh each time.
RebuildStepper* openStepper()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* d = dynamic_cast<juce::DialogWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            if (auto* s = dynamic_cast<RebuildStepper*> (d->getContentComponent()))
                return s;
    return nullptr;
}

class ChannelReinstallOnScreen : public platform::testing::Machine
{
protected:
    // One framework start for the whole program: starting it again per case trips its singletons.
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    static void SetUpTestSuite() { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { gui.reset(); }

    std::filesystem::path driver;
    // Empty until the callback has run, which lets the tests tell "not finished" from "finished
    // with a failure".
    std::optional<std::pair<bool, std::string>> result;

    void SetUp() override
    {
        Machine::SetUp();
        test::tolerateXErrors();
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
            GTEST_SKIP() << "no display (xvfb-run is missing)";
        ::setenv ("ProgramFiles", (dir / "Program Files").c_str(), 1);
        std::filesystem::create_directories (dir / "Program Files" / "USBip");
        std::filesystem::copy_file (std::string (STANDIN_BIN) + "/devnode.exe", dir / "Program Files" / "USBip" / "devnode.exe");
        // The driver file sits beside the test executable, outside dir, so TearDown has to remove
        // its folder separately.
        driver = os::executablePath()->parent_path() / "drivers" / "usbip2_ude.inf";
        std::filesystem::create_directories (driver.parent_path());
        std::ofstream (driver) << "[Version]\n";
        const std::string channelId = "{0.0.0.00000000}.{c4a77e1a-0000-0000-0000-000000000001}";
        platform::testing::writeScript (dir / "Lunthe.exe", "\"" + std::string (WINSTATE_TOOL) + "\" add-endpoint \"" + channelId
                                                                + "\" render --name \"线路 (KELVRA校准通道)\"\nexit 0");
        ::setenv (platform::engineIdentity::overrideVariable, (dir / "Lunthe.exe").c_str(), 1);
    }

    void TearDown() override
    {
        // Gives windows that are already closing up to 100 ms to go before the fixture is taken
        // down; the outcome is not checked.
        pumpUntil ([] { return juce::TopLevelWindow::getNumTopLevelWindows() == 0; }, 100);
        std::filesystem::remove_all (driver.parent_path());
        ::unsetenv ("ProgramFiles");
        Machine::TearDown();
    }

    void start()
    {
        startChannelRebuild ([this] (bool ok, const std::string& message) { result = { ok, message }; });
    }

    // Must run before start(), so that the fault is in the state file when the job calls the tool.
    // A failed assertion here returns from this helper only, not from the test that called it.
    void failInstall()
    {
        std::string error;
        ASSERT_TRUE (winstate::Store (dir / "state.json").update (
            [] (winstate::State& s, std::string&) {
                // The 1 is the exit code that the failure text later quotes as "退出码 1".
                s.faults.tools["devnode.exe:install"] = winstate::ToolScript { 1, "", 0 };
                return true;
            },
            error));
    }
};

TEST_F (ChannelReinstallOnScreen, HealthySystemWalksTheStepsCountsDownAndCloses)
{
    start();
    ASSERT_TRUE (pumpUntil ([] { return openStepper() != nullptr; }, 2000));
    std::set<int> seen;
    // Steps are sampled between batches of messages, so a very short one can pass unseen. Only 1
    // and 2 are required from the samples; 4 is read directly once the result is in.
    ASSERT_TRUE (pumpUntil (
        [&] {
            if (auto* s = openStepper())
                seen.insert (s->getStep());
            return result.has_value();
        },
        20000));
    EXPECT_EQ (*result, std::make_pair (true, std::string()));
    EXPECT_TRUE (seen.count (1) && seen.count (2)) << "the dialog showed the job's steps";
    ASSERT_NE (openStepper(), nullptr);
    EXPECT_EQ (openStepper()->getStep(), 4);
    // Only the start of the line is compared, because the rest changes as the countdown runs.
    EXPECT_TRUE (openStepper()->getStatusLine().startsWith (juce::String::fromUTF8 ("完成，窗口将在 ")));
    EXPECT_TRUE (pumpUntil ([] { return openStepper() == nullptr; }, 5000)) << "closes itself about 3 s after success";
    EXPECT_FALSE (platform::isChannelRebuildRunning());
}

TEST_F (ChannelReinstallOnScreen, FailedInstallStaysOnItsStepAndReportsTheCode)
{
    failInstall();
    start();
    ASSERT_TRUE (pumpUntil ([&] { return result.has_value(); }, 20000));
    EXPECT_EQ (*result, std::make_pair (false, std::string ("重建 USB/IP 设备节点失败（devnode 退出码 1）。")));
    ASSERT_NE (openStepper(), nullptr);
    EXPECT_EQ (openStepper()->getStep(), 1);
    juce::Thread::sleep (100);
    EXPECT_NE (openStepper(), nullptr) << "a failure keeps the dialog open";
    // A failed run does not close its dialog, so the test ends it here and TearDown's pump can let
    // it go.
    if (auto* s = openStepper())
        if (auto* d = s->findParentComponentOfClass<juce::DialogWindow>())
            d->exitModalState (0);
}

TEST_F (ChannelReinstallOnScreen, DialogClosedEarlyStillGetsTheResultAndASecondStartIsRefusedMeanwhile)
{
    start();
    ASSERT_TRUE (pumpUntil ([] { return openStepper() != nullptr; }, 2000));
    openStepper()->findParentComponentOfClass<juce::DialogWindow>()->exitModalState (0);
    // exitModalState only requests the close; the window disappears once the queue is pumped.
    ASSERT_TRUE (pumpUntil ([] { return openStepper() == nullptr; }, 2000));

    std::optional<std::pair<bool, std::string>> second;
    startChannelRebuild ([&] (bool ok, const std::string& message) { second = { ok, message }; });
    // Nothing is pumped after the second start, so this holds only if the refusal is delivered
    // inside the call itself. The first job must still be running at this point.
    ASSERT_TRUE (second);
    EXPECT_EQ (*second, std::make_pair (false, platform::rebuildAlreadyRunningText()));

    ASSERT_TRUE (pumpUntil ([&] { return result.has_value(); }, 20000));
    EXPECT_EQ (*result, std::make_pair (true, std::string()));
}

// A snapshot of the open alert boxes. As with openStepper, the pointers should not be kept across
// a pump.
std::vector<juce::AlertWindow*> openBoxes()
{
    std::vector<juce::AlertWindow*> boxes;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* a = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            boxes.push_back (a);
    return boxes;
}

TEST_F (ChannelReinstallOnScreen, FailedResetShowsTheRestartBoxAndTheResetErrorBox)
{
    ::unsetenv (platform::engineIdentity::overrideVariable); // no engine to start again
    // Calls the completion handler directly with a made-up failure, so no rebuild job runs in this
    // test.
    onRebuildFinished (false, "devnode said no");
    ASSERT_TRUE (pumpUntil ([] { return openBoxes().size() == 2; }, 3000));
    const auto boxes = openBoxes();
    // A set makes the comparison independent of the order in which the windows are listed.
    std::set<juce::String> texts;
    for (auto* b : boxes)
        texts.insert (b->getName()); // the framework keeps the message text to itself
    EXPECT_EQ (texts, (std::set<juce::String> { juce::String::fromUTF8 ("重启音频引擎"), juce::String::fromUTF8 ("重置音频引擎") }));
    EXPECT_NE (calls().find ("taskkill.exe /F /IM Lunthe.exe"), std::string::npos) << "the old engine was stopped first";
    // The snapshot is still usable here because no messages have been dispatched since it was
    // taken.
    for (auto* b : boxes)
        b->exitModalState (0);

    onRebuildFinished (true, "");
    // The condition is never true, so this pumps for the full 200 ms: time for the two old boxes
    // to close and for any wrongly opened new one to show up before the check.
    pumpUntil ([] { return false; }, 200);
    EXPECT_TRUE (openBoxes().empty());
}

} // namespace
} // namespace dravik::gui
