#pragma once

namespace dravik
{

// Desktop program only: installs the shell hook over the framework's standalone holder (its
// device manager and settings) that gives each processor the standalone wrapper creates the
// program's Chinese texts. Called once at start-up, before the holder creates the processor.
void installStandaloneShell();

} // namespace dravik
