// libFuzzer target: the update check's whole request against a server on 127.0.0.1 that answers
// with the input's bytes, as the checking thread makes it: connect, request, the answer's header,
// redirects (to the same server only), the body and the version file's reading. Nothing the
// server sends may crash it, read or write out of bounds, or hang it (the run sets a per-input
// time limit).

#include "platform/VersionRequest.h"
#include "platform/tests/ScriptedHttpServer.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static dravik::test::ScriptedHttpServer server;
    server.answerWith (std::string (reinterpret_cast<const char*> (data), size));

    dravik::platform::VersionRequestLimits limits;
    limits.headerDeadlineMs = 1000; // the server always answers at once and closes
    limits.bodyDeadlineMs = 1000;
    limits.loopbackOnly = true;
    limits.onlyPort = static_cast<unsigned short> (server.port);

    dravik::platform::VersionRequest request;
    const auto answer = dravik::platform::fetchLatestVersion (server.address(), request, limits);
    (void) answer.version.size();
    return 0;
}
