#pragma once

// The scripted behaviour of a stand-in program for tests: the Windows-state file's fault switch
// "faults.tools[NAME]" makes the program hang first, print a text and end with an exit code
// instead of doing its work.

#include "os/winstate/store.h"

#include <optional>
#include <string>

namespace standins
{

// The state's store; nothing (with a message on standard error) when MORNELL_WINSTATE is unset.
std::optional<winstate::Store> stateStore (const char* program);

// When the state scripts `program`: sleeps, prints, and returns the exit code to end with.
std::optional<int> scriptedRun (const winstate::Store& store, const std::string& program);

// ASCII case-insensitive containment, as the stand-ins match endpoint names.
bool containsIgnoringCase (std::string_view text, std::string_view part);

} // namespace standins
