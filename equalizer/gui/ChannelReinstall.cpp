/*
 * Rebuilds the calibration channel on a background thread while a dialog shows its progress.
 * startChannelRebuild() checks the paths and takes the claim, opens the dialog, then starts a
 * RebuildJob. The job never touches the dialog from its own thread: it posts each step, and
 * finally the result, to the message thread. The dialog owns the RebuildStepper and may be closed
 * early, so the job holds a weak pointer to it and carries on without it. After a success the
 * stepper counts down and closes its dialog.
 */
#include "gui/ChannelReinstall.h"

#include "gui/EngineRestart.h"
#include "platform/system/ChannelRebuild.h"

#include <cmath>
#include <memory>

namespace dravik::gui
{

namespace
{
    const juce::Colour textBright (0xffe6e9f2);
    const juce::Colour textDim (0xff8b93a7);
    const juce::Colour railColour (0xff2b3140);
    const juce::Colour accent (0xff8a7bf0);

    // Runs once; talks to the message thread only through posted calls that hold a weak
    // reference to the dialog's content, and is deleted by its own result message.
    class RebuildJob final : public juce::Thread
    {
    public:
        RebuildJob (juce::Component::SafePointer<RebuildStepper> s, platform::RebuildPaths p, RebuildFinished done,
                    std::unique_ptr<platform::RebuildClaim> c)
            : juce::Thread ("reinstall channel"), stepper (s), paths (std::move (p)), onFinished (std::move (done)),
              claim (std::move (c))
        {
        }

        // The result message can be handled while run() is still returning, so the destructor
        // waits, without a time limit, for the thread to end.
        ~RebuildJob() override { stopThread (-1); }

        void run() override
        {
            // Blocks this thread until the rebuild ends; the callback passes on each step as it is
            // reached.
            const auto outcome = platform::runChannelRebuild (paths, [this] (int step) { postStep (step); });
            claim.reset(); // the work is done: a quitting program need not wait for the message
            postResult (outcome.ok, outcome.message);
        }

    private:
        void postStep (int step)
        {
            // Captures a copy of the weak pointer and tests it when the message is handled, as the
            // dialog may have closed in between.
            juce::MessageManager::callAsync ([s = stepper, step] {
                if (s != nullptr)
                    s->setStep (step);
            });
        }

        void postResult (bool ok, std::string message)
        {
            // Capturing this is possible because the job is deleted nowhere else. The deletion has
            // to stay the last statement, after the callback that the job owns has returned.
            juce::MessageManager::callAsync ([this, ok, message = std::move (message)] {
                if (stepper != nullptr && ok)
                    stepper->markDone();
                if (onFinished)
                    onFinished (ok, message);
                delete this;
            });
        }

        juce::Component::SafePointer<RebuildStepper> stepper;
        platform::RebuildPaths paths;
        RebuildFinished onFinished;
        std::unique_ptr<platform::RebuildClaim> claim;
    };
} // namespace

void startChannelRebuild (RebuildFinished onFinished)
{
    // Holds onFinished by reference, so it can be used only until onFinished is moved into the job
    // below. It calls back at once, before startChannelRebuild() returns.
    const auto fail = [&] (const std::string& error) {
        if (onFinished)
            onFinished (false, error);
    };
    // Everything that can be refused is tested before the dialog is created, so a refusal opens no
    // window.
    const auto paths = platform::rebuildPaths();
    if (const auto error = platform::checkRebuildPaths (paths); ! error.empty())
        return fail (error);
    // The dialog is modal, but once it is closed the job may still run: one at a time.
    auto claim = std::make_unique<platform::RebuildClaim>();
    // On this early return the unique_ptr destroys the claim that was not obtained.
    if (! claim->held())
        return fail (platform::rebuildAlreadyRunningText());

    auto* stepper = new RebuildStepper();
    juce::DialogWindow::LaunchOptions options;
    // The dialog takes ownership and deletes the stepper when it goes away.
    options.content.setOwned (stepper);
    options.dialogTitle = juce::String::fromUTF8 ("重装校准通道");
    options.dialogBackgroundColour = juce::Colour (0xff171b24);
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.escapeKeyTriggersCloseButton = false;
    options.launchAsync();

    // The raw pointer is still good here: launchAsync() returns at once, and the dialog cannot be
    // dismissed until control goes back to the message loop. The claim moves into the job, so it
    // lasts as long as the work and not as long as the dialog.
    auto* job = new RebuildJob (stepper, paths, std::move (onFinished), std::move (claim));
    job->startThread();
}

void onReinstallChannel() { startChannelRebuild (&onRebuildFinished); }

// ---- the dialog's content --------------------------------------------------------------------

RebuildStepper::RebuildStepper()
{
    setSize (460, 172);
    // About 30 ticks a second, which drive both the pulse and the countdown.
    startTimer (33);
}

RebuildStepper::~RebuildStepper() { stopTimer(); }

void RebuildStepper::setStep (int step)
{
    if (step == currentStep)
        return;
    currentStep = step;
    repaint();
}

void RebuildStepper::markDone()
{
    // One past the last step, so paint() finds no current circle and draws all four as finished.
    // The close time is what starts the countdown in timerCallback().
    currentStep = 4;
    pulse = 1.0f;
    closeAtMs = juce::Time::getMillisecondCounterHiRes() + 3000.0;
    repaint();
}

juce::String RebuildStepper::getStepLabel (int step)
{
    switch (step)
    {
        case 0: return juce::String::fromUTF8 ("停止引擎");
        case 1: return juce::String::fromUTF8 ("重建节点");
        case 2: return juce::String::fromUTF8 ("启动引擎");
        case 3: return juce::String::fromUTF8 ("等待通道");
        default: return {};
    }
}

juce::String RebuildStepper::getStatusLine() const
{
    // Steps -1 to 3 return from the switch; anything else goes on to the finished text.
    switch (currentStep)
    {
        case -1: return juce::String::fromUTF8 ("准备中…");
        case 0: return juce::String::fromUTF8 ("正在停止音频引擎…");
        case 1: return juce::String::fromUTF8 ("正在重建 USB/IP 设备节点（需要管理员权限）…");
        case 2: return juce::String::fromUTF8 ("正在启动音频引擎…");
        case 3: return juce::String::fromUTF8 ("正在等待 Windows 枚举出「线路 (KELVRA校准通道)」…");
        default: break;
    }
    if (closeAtMs > 0.0)
    {
        // Rounds up, so 2.1 seconds left reads as 3 and the number never shows 0; once the time is
        // up the plain text below takes over.
        const auto left = static_cast<int> (std::ceil ((closeAtMs - juce::Time::getMillisecondCounterHiRes()) / 1000.0));
        if (left > 0)
            return juce::String::fromUTF8 ("完成，窗口将在 ") + juce::String (left) + juce::String::fromUTF8 (" 秒后自动关闭…");
    }
    return juce::String::fromUTF8 ("完成。");
}

void RebuildStepper::timerCallback()
{
    // Nothing moves before the first step is reported, but the timer keeps running for it.
    if (currentStep < 0)
        return;
    if (currentStep <= 3)
    {
        phase += 0.0175f;
        // Swings between 0.35 and 1.0, so the current circle never fades out. At 0.0175 per tick
        // of 33 ms, one full swing takes about 12 seconds.
        pulse = 0.675f + 0.325f * std::sin (phase);
        repaint();
        return;
    }
    if (! (closeAtMs > 0.0))
    {
        stopTimer();
        return;
    }
    if (juce::Time::getMillisecondCounterHiRes() >= closeAtMs)
    {
        // Stopped first, so that no further tick can ask the dialog to close again.
        stopTimer();
        if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
            dialog->exitModalState (0);
        return;
    }
    // Keeps the seconds in the status line moving.
    repaint();
}

void RebuildStepper::paint (juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    auto area = juce::Rectangle<int> (24, 16, juce::jmax (0, w - 48), juce::jmax (0, h - 32));
    const auto titleRow = area.removeFromTop (24);
    area.removeFromTop (6);
    const auto band = area.removeFromTop (54);
    area.removeFromTop (54);
    const auto statusRow = area.removeFromTop (20);

    g.setColour (textBright);
    g.setFont (juce::Font (14.0f, juce::Font::bold));
    g.drawText (juce::String::fromUTF8 ("正在重装校准通道"), titleRow, juce::Justification::centredLeft, false);

    const float lineY = static_cast<float> (band.getY() + 18);
    const float left = 46.0f;
    const float right = w > 48 ? static_cast<float> (w - 46) : 2.0f;
    g.setColour (railColour);
    g.drawLine (left, lineY, right, lineY, 2.0f);
    if (currentStep > 0)
    {
        g.setColour (accent);
        // The line ends at the current circle: step 2 fills two thirds. Step 4, the finished
        // state, is held to 3 and fills the whole rail.
        const float fraction = static_cast<float> (juce::jmin (currentStep, 3)) / 3.0f;
        g.drawLine (left, lineY, left + (right - left) * fraction, lineY, 2.0f);
    }

    // The circles divide the rail into three equal parts: at a width of 460 they are 122.7 apart,
    // at 46, 168.7, 291.3 and 414.
    const float spacing = static_cast<float> (w - 92) / 3.0f;
    for (int i = 0; i < 4; ++i)
    {
        const float x = 46.0f + static_cast<float> (i) * spacing;
        juce::Colour caption = textBright;
        float diameter = 12.0f;
        if (i == currentStep)
        {
            diameter = 16.0f;
            // The pulse becomes the alpha, from 89 at 0.35 to 255 at 1.0; the limit keeps the cast
            // to eight bits from wrapping.
            g.setColour (accent.withAlpha (static_cast<juce::uint8> (juce::jmin (255, juce::roundToInt (255.0f * pulse)))));
        }
        else if (i < currentStep)
            g.setColour (accent);
        else
        {
            g.setColour (railColour);
            caption = textDim;
        }
        g.fillEllipse (x - diameter / 2.0f, lineY - diameter / 2.0f, diameter, diameter);

        g.setColour (caption);
        g.setFont (juce::Font (11.0f));
        // Each caption box is one spacing wide and centred on its circle, so neighbouring captions
        // meet without overlapping.
        const auto box = juce::Rectangle<float> (x - spacing / 2.0f, static_cast<float> (band.getBottom() - 18), spacing, 18.0f)
                             .toNearestInt();
        g.drawText (getStepLabel (i), box, juce::Justification::centredTop, false);
    }

    g.setColour (textDim);
    g.setFont (juce::Font (12.0f));
    g.drawText (getStatusLine(), statusRow, juce::Justification::centredLeft, false);
}

} // namespace dravik::gui
