// Capscope: lists the active render and capture endpoints with their device formats and, with
// --matrix, the stereo PCM formats each accepts in shared and exclusive mode.
//   Capscope [NAME-FRAGMENT] [--matrix]

#include "arguments.h"
#include "endpoints.h"
#include "report.h"

#include <cstdio>

int main (int argc, char** argv)
{
    const auto args = capscope::commandLineArguments (argc, argv);
    auto system = capscope::makePlatformEndpointSystem();
    std::string out;
    const int code = capscope::runCapscope (*system, args, out);
    std::fwrite (out.data(), 1, out.size(), stdout);
    std::fflush (stdout);
    return code;
}
