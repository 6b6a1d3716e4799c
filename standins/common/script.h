#pragma once

// What every small stand-in program shares: its scripted answer from the Windows-state file's
// fault switches (by "program:subcommand", then by "program") and a record of each call for
// tests (one line per call in the file MORNELL_STANDIN_CALLS names).

#include "os/winstate/store.h"

#include <optional>
#include <string>
#include <vector>

namespace standin
{

// The script for this call, or nothing when the stand-in is to do its real work.
std::optional<winstate::ToolScript> scriptFor (const winstate::State& state, const std::string& program,
                                               const std::string& subcommand);

// Plays a script: waits its hang time, prints its output, returns its exit code.
int play (const winstate::ToolScript& script);

// Appends "program arg arg ..." to the call record, when one is named.
void recordCall (const std::string& program, const std::vector<std::string>& arguments);

} // namespace standin
