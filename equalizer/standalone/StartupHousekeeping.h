#pragma once

#include "gui/ViewChannel.h"

namespace dravik
{

// The desktop program's steps of the main view's start-up that keep the machine in order:
// autostart on the first run (over the services' shell settings), the raised process priority,
// and the policy value "EnableLinkedConnections" with its channel-log line.
void installStartupHousekeeping (gui::ViewServices& services);

} // namespace dravik
