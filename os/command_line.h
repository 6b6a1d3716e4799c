#pragma once

// Windows command lines. CreateProcess takes one string that the child splits back into its
// arguments with the rules of CommandLineToArgvW; the builder here writes what those rules
// read back exactly, and the reference parser is those rules, for tests and for checking.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os
{

// One argument as the child's parser reads it back: left bare when it has no blank, tab,
// line end or double quote and is not empty; otherwise in double quotes, with the
// backslashes in front of a quote and at the end doubled and every quote escaped.
std::string quoteWindowsArgument (std::string_view argument);

// The whole line: the program in double quotes (the first word follows simpler rules that
// know no escapes), then each argument quoted as above, separated by single blanks.
// Nothing when the program name holds a double quote or a zero character, or an argument a
// zero character: no line can carry those.
std::optional<std::string> buildWindowsCommandLine (std::string_view program, const std::vector<std::string>& arguments);

// The rules of CommandLineToArgvW: the first word ends at the first blank or tab, or when it
// starts with a quote, at the next quote; after it, 2n backslashes and a quote give n
// backslashes and open or close quoting, 2n+1 backslashes and a quote give n backslashes and
// a quote, other backslashes stand for themselves, and inside quotes two quotes give one.
std::vector<std::string> parseWindowsCommandLine (std::string_view line);

} // namespace os
