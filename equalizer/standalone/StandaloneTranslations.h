#pragma once

namespace dravik
{

// Standalone program only: makes the framework's window, menu and device-selection texts Chinese
// (a process-wide translation table, keys compared without regard to case, replacing any earlier
// one). The few texts the framework shows without translating are the text fixer's.
// Message thread.
void installStandaloneTranslations();

} // namespace dravik
