// The reinstall dialog's content and the start's refusals, without a display: status lines and
// captions per step, the countdown after success, the rail drawn per step, and a start that
// reports at once (missing tool, missing driver file, a reinstall already running).

#include "gui/ChannelReinstall.h"
#include "platform/system/ChannelRebuild.h"

#include <gtest/gtest.h>

#include "os/executable.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace dravik::gui
{
namespace
{

// Base fixture for the dialog tests. The stepper is built and drawn straight into an image, so its
// texts and pixels can be checked without opening a window.
class ChannelReinstall : public ::testing::Test
{
protected:
    // Constructed before the test body and destroyed after it, so components local to a test are
    // gone before JUCE shuts down.
    juce::ScopedJuceInitialiser_GUI gui;
};

TEST_F (ChannelReinstall, StatusLineAndCaptionsFollowTheSteps)
{
    RebuildStepper stepper;
    EXPECT_EQ (stepper.getWidth(), 460);
    EXPECT_EQ (stepper.getHeight(), 172);
    const char* lines[] = { "准备中…", "正在停止音频引擎…", "正在重建 USB/IP 设备节点（需要管理员权限）…", "正在启动音频引擎…",
                            "正在等待 Windows 枚举出「线路 (KELVRA校准通道)」…" };
    // Step -1 is the state before the first step, hence the shifted index: -1 reads lines[0] and 3
    // reads lines[4].
    for (int step = -1; step <= 3; ++step)
    {
        stepper.setStep (step);
        EXPECT_EQ (stepper.getStatusLine(), juce::String::fromUTF8 (lines[step + 1]));
    }
    const char* captions[] = { "停止引擎", "重建节点", "启动引擎", "等待通道" };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (RebuildStepper::getStepLabel (i), juce::String::fromUTF8 (captions[i]));
    // Step 4 is valid for setStep but has no caption, because the rail has only four nodes, 0 to
    // 3.
    EXPECT_EQ (RebuildStepper::getStepLabel (4), "");

    stepper.setStep (4); // done without a close time
    EXPECT_EQ (stepper.getStatusLine(), juce::String::fromUTF8 ("完成。"));
    stepper.markDone();
    EXPECT_EQ (stepper.getStep(), 4);
    EXPECT_EQ (stepper.getStatusLine(), juce::String::fromUTF8 ("完成，窗口将在 3 秒后自动关闭…"));
}

TEST_F (ChannelReinstall, RailShowsDoneCurrentAndPendingSteps)
{
    RebuildStepper stepper;
    stepper.setStep (2);
    const auto image = stepper.createComponentSnapshot (stepper.getLocalBounds(), false, 1.0f);
    // The nodes spread evenly between margins of 46 pixels: 368 / 3 per step in integer arithmetic
    // gives x = 46, 168, 291 and 414.
    const auto at = [&] (int i) { return image.getPixelAt (46 + i * (460 - 92) / 3, 64); };
    EXPECT_EQ (at (0).withAlpha (1.0f), juce::Colour (0xff8a7bf0)); // done
    EXPECT_GT (at (2).getAlpha(), 0);                             // current, pulsing
    // The pulse may change the opacity at any moment, so only the colour channels are compared.
    EXPECT_EQ (at (2).withAlpha (1.0f).getARGB() & 0xffffff, 0x8a7bf0u);
    EXPECT_EQ (at (3), juce::Colour (0xff2b3140)); // pending
    EXPECT_EQ (image.getPixelAt (5, 5).getAlpha(), 0); // no background of its own
}

class ChannelReinstallStart : public ChannelReinstall
{
protected:
    std::filesystem::path dir;
    std::filesystem::path driver;

    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array, and dir
        // can be set only afterwards.
        char pattern[] = "/tmp/eq-reinstall-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        dir = pattern;
        ::setenv ("ProgramFiles", dir.c_str(), 1);
        driver = os::executablePath()->parent_path() / "drivers" / "usbip2_ude.inf";
    }

    void TearDown() override
    {
        ::unsetenv ("ProgramFiles");
        std::filesystem::remove_all (dir);
        // This folder lies beside the test executable, outside dir. If it stayed, a later run
        // would find the driver and not get the second refusal.
        std::filesystem::remove_all (driver.parent_path());
    }

    std::pair<bool, std::string> start()
    {
        std::optional<std::pair<bool, std::string>> result;
        // The callback writes to a local by reference, which works only because a refusal calls it
        // before start() returns.
        startChannelRebuild ([&] (bool ok, const std::string& message) { result = { ok, message }; });
        EXPECT_TRUE (result) << "the refusal is reported at once";
        EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 0) << "no dialog for a refusal";
        // Without a report the fallback says success, which matches none of the expected refusals.
        return result.value_or (std::pair<bool, std::string> { true, "" });
    }
};

TEST_F (ChannelReinstallStart, MissingToolOrDriverOrARunningReinstallIsReportedWithoutADialog)
{
    // Each stage supplies just what the previous refusal named, so the checks are met in order:
    // tool, driver file, running reinstall.
    const auto devnode = dir / "USBip" / "devnode.exe";
    EXPECT_EQ (start(), std::make_pair (false, "找不到 " + devnode.string() + "（USB/IP 驱动工具）。"));

    std::filesystem::create_directories (devnode.parent_path());
    std::ofstream (devnode) << "tool";
    EXPECT_EQ (start(), std::make_pair (false, "找不到驱动文件 " + driver.string() + "，请重新运行安装包。"));

    std::filesystem::create_directories (driver.parent_path());
    std::ofstream (driver) << "[Version]";
    // With both files in place, this claim is all that stops a real start, so it must stay held
    // during the call below.
    platform::RebuildClaim running;
    ASSERT_TRUE (running.held());
    EXPECT_EQ (start(), std::make_pair (false, platform::rebuildAlreadyRunningText()));
}

} // namespace
} // namespace dravik::gui
