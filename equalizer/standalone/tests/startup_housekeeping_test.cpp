// The desktop program's housekeeping steps of the main view's start-up, as the app installs them:
// on a temporary machine (the Windows-state file, the schtasks.exe stand-in in the system folder)
// with the shell's settings in memory.

#include "task_machine.h"

#include "standalone/StartupHousekeeping.h"

#include "platform/DesktopAutostart.h"
#include "platform/ShellServices.h"

namespace dravik
{
namespace
{

class SettingsShell : public platform::ShellServices
{
public:
    juce::PropertySet settings;
    juce::PropertySet* getSettings() override { return &settings; }
};

class StartupHousekeeping : public platform::testing::TaskMachine
{
public:
    gui::ViewServices services;
    std::shared_ptr<SettingsShell> shell = std::make_shared<SettingsShell>();

    void SetUp() override
    {
        TaskMachine::SetUp();
        services.shell = shell;
        installStartupHousekeeping (services);
    }
};

TEST_F (StartupHousekeeping, FirstRunStepTurnsAutostartOnOnceThroughTheShellsSettings)
{
    ASSERT_TRUE (services.seams.ensureAutostartOnFirstRun);
    ASSERT_TRUE (services.seams.raiseProcessPriority); // not run: it would change this runner's priority
    ASSERT_FALSE (platform::isAutostartEnabled());

    services.seams.ensureAutostartOnFirstRun();
    EXPECT_EQ (shell->settings.getValue ("autoStartConfigured"), "1");
    EXPECT_TRUE (platform::isAutostartEnabled());

    juce::String message;
    EXPECT_TRUE (platform::setAutostart (false, message));
    EXPECT_EQ (message, "");
    services.seams.ensureAutostartOnFirstRun();
    EXPECT_FALSE (platform::isAutostartEnabled());
}

TEST_F (StartupHousekeeping, LinkedConnectionsStepGivesTheChannelLogLineOnlyWhenItChangedSomething)
{
    ASSERT_TRUE (services.seams.ensureLinkedConnections);
    EXPECT_EQ (services.seams.ensureLinkedConnections(), juce::String::fromUTF8 ("已启用 EnableLinkedConnections（提权会话可见网络驱动器），重启后生效"));
    EXPECT_EQ (services.seams.ensureLinkedConnections(), "");
}

} // namespace
} // namespace dravik
