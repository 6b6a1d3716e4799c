/*
 * Builds a Windows command line and splits one back into words. The builder quotes each argument
 * through quoteWindowsArgument, and the parser undoes that quoting. The two must change together,
 * because the backslash counts written on one side are halved on the other.
 */
#include "command_line.h"

namespace os
{

std::string quoteWindowsArgument (std::string_view argument)
{
    // A backslash alone does not force quotes, since it is literal unless a quote follows: C:\dir
    // stays bare.
    if (! argument.empty() && argument.find_first_of (" \t\n\v\"") == std::string_view::npos)
        return std::string (argument);

    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument)
    {
        if (c == '\\')
        {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes 1 * 2 + 1 = 3 and then the quote; the parser reads
        // 3 as one backslash and a literal quote.
        if (c == '"')
            out.append (backslashes * 2 + 1, '\\');
        else
            out.append (backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote must not be escaped by the argument's own trailing backslashes.
    out.append (backslashes * 2, '\\');
    out += '"';
    return out;
}

std::optional<std::string> buildWindowsCommandLine (std::string_view program, const std::vector<std::string>& arguments)
{
    // The explicit length 2 keeps the zero character in the search set; a plain literal would end
    // before it.
    if (program.find_first_of (std::string_view ("\"\0", 2)) != std::string_view::npos)
        return std::nullopt;
    std::string line;
    line.reserve (program.size() + 2);
    line += '"';
    line.append (program);
    line += '"';
    for (const auto& a : arguments)
    {
        if (a.find ('\0') != std::string::npos)
            return std::nullopt;
        line += ' ';
        line += quoteWindowsArgument (a);
    }
    return line;
}

std::vector<std::string> parseWindowsCommandLine (std::string_view line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    const auto blank = [] (char c) { return c == ' ' || c == '\t'; };

    // The program name: no escapes at all.
    std::string first;
    if (i < line.size() && line[i] == '"')
    {
        ++i;
        while (i < line.size() && line[i] != '"')
            first += line[i++];
        if (i < line.size())
            ++i;
    }
    else
    {
        while (i < line.size() && ! blank (line[i]))
            first += line[i++];
    }
    // The first word is pushed even when empty, so the result has at least one element.
    out.push_back (std::move (first));

    while (true)
    {
        while (i < line.size() && blank (line[i]))
            ++i;
        if (i >= line.size())
            break;

        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || ! blank (line[i])))
        {
            if (line[i] == '\\')
            {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\')
                    ++n, ++i;
                if (i < line.size() && line[i] == '"')
                {
                    arg.append (n / 2, '\\');
                    // With an even count the quote is not consumed here; the next round sees it
                    // and switches quoting. Thus two backslashes and a quote give one backslash
                    // and a switch.
                    if (n % 2 == 1)
                    {
                        arg += '"';
                        ++i;
                    }
                }
                else
                {
                    arg.append (n, '\\');
                }
                continue;
            }
            if (line[i] == '"')
            {
                // A doubled quote adds one quote and leaves quoting on.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"')
                {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = ! quoted;
                ++i;
                continue;
            }
            arg += line[i++];
        }
        out.push_back (std::move (arg));
    }
    return out;
}

} // namespace os
