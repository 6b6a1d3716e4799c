#pragma once

// A task's /TR text split the way Task Scheduler keeps it: the program (the first word, quoted
// or not) and the rest of the line as its argument text.

#include <string>
#include <string_view>

namespace standins
{

struct TaskLine
{
    std::string program;
    std::string arguments;
};

TaskLine splitTaskLine (std::string_view line);

// The line the task runs: the program in quotes, a blank and the argument text.
std::string joinTaskLine (const TaskLine& t);

} // namespace standins
