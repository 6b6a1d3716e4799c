/*
 * Splits a task line into program and argument text and joins them again. Blanks before and
 * between the parts are dropped, and the argument text is kept unparsed.
 */
#include "task_line.h"

namespace standins
{

TaskLine splitTaskLine (std::string_view line)
{
    TaskLine t;
    std::size_t i = line.find_first_not_of (" \t");
    if (i == std::string_view::npos)
        return t;
    std::size_t end;
    if (line[i] == '"')
    {
        end = line.find ('"', i + 1);
        // For "a b" -x the closing quote is at 4, so three characters from 1 are taken; without
        // one, the rest is the program.
        t.program = std::string (line.substr (i + 1, (end == std::string_view::npos ? line.size() : end) - i - 1));
        end = end == std::string_view::npos ? line.size() : end + 1;
    }
    else
    {
        end = line.find_first_of (" \t", i);
        if (end == std::string_view::npos)
            end = line.size();
        t.program = std::string (line.substr (i, end - i));
    }
    const auto rest = line.find_first_not_of (" \t", end);
    if (rest != std::string_view::npos)
        t.arguments = std::string (line.substr (rest));
    return t;
}

std::string joinTaskLine (const TaskLine& t)
{
    return "\"" + t.program + "\"" + (t.arguments.empty() ? "" : " " + t.arguments);
}

} // namespace standins
