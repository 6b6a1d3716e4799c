#pragma once

namespace dravik
{

// Standalone program only: makes the framework's window, menu and device-selection texts Chinese
// (a process-wide translation table, keys compared without regard to case, replacing any earlier
// one) and starts the fixer for the few texts the framework shows without translating them.
// Message thread.
void installStandaloneTranslations();

} // namespace dravik
