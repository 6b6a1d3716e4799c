#pragma once

// The program's arguments as UTF-8, without the program itself. On Windows they come from the
// wide-character command line split by the platform's rules; an argument that cannot be
// converted becomes empty (on Linux: one that is not valid UTF-8).

#include <string>
#include <vector>

namespace capscope
{

std::vector<std::string> commandLineArguments (int argc, char** argv);

} // namespace capscope
