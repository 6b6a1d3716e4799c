// Compiled into the desktop program alone: its shell is in place before the framework's
// standalone application starts and creates the processor.

#include "standalone/StandaloneShell.h"

namespace
{
const bool shellInstalled = (dravik::installStandaloneShell(), true);
}
