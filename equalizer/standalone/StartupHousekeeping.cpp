#include "standalone/StartupHousekeeping.h"

#include "platform/DesktopAutostart.h"
#include "platform/ShellServices.h"
#include "platform/system/Autostart.h"

namespace dravik
{

void installStartupHousekeeping (gui::ViewServices& services)
{
    // The shell's settings exist only while its holder does: read them when the view starts.
    services.seams.ensureAutostartOnFirstRun = [shell = services.shell]
    { platform::ensureAutostartOnFirstRun (shell != nullptr ? shell->getSettings() : nullptr); };
    services.seams.raiseProcessPriority = [] { platform::raiseProcessPriority(); };
    services.seams.ensureLinkedConnections = [] { return platform::ensureLinkedConnectionsLogText(); };
}

} // namespace dravik
