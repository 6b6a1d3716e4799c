#include "arguments.h"

#include "os/winstate/state.h"

namespace capscope
{

std::vector<std::string> commandLineArguments (int argc, char** argv)
{
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i)
    {
        // Valid UTF-8 survives a round trip through UTF-16 unchanged; anything else is
        // what Windows could not convert.
        std::string text = argv[i];
        if (winstate::stringFrom (winstate::stringData (text)) != text)
            text.clear();
        out.push_back (std::move (text));
    }
    return out;
}

} // namespace capscope
