#pragma once

// One GET of the vendor's version file, made on the checking thread and cancellable from any
// other. Only the framework's core: the fuzz target over the whole request builds it alone.
//
// Linux: a small client of our own on asio. Every read is bounded by its buffer, the request is
// HTTP/1.0 (so a server has no reason to send its body in chunks) and an answer that still names a
// transfer coding is no answer; connecting, each redirect and the answer's header share one
// deadline, the body has one of its own. Plain http only: the framework's Linux client had no TLS
// either. Windows: the framework's WinINet stream, which decodes the body itself, under the same
// deadlines and cancel.

#include "VersionText.h"

#include <memory>
#include <optional>
#include <string>

namespace dravik::platform
{

struct VersionRequestLimits
{
    int headerDeadlineMs = 6000; // name lookup, connect, request and answer header, every redirect included
    int bodyDeadlineMs = 6000;   // the body, from the end of the answer header
    int redirects = 3;           // followed at most; one more is no answer
    std::size_t byteLimit = 8192; // the most of a body that is read
    // The fuzz target: hosts other than 127.0.0.0/8 and ::1 are refused unresolved, and with a
    // port given, every other port.
    bool loopbackOnly = false;
    unsigned short onlyPort = 0;
};

class VersionRequest
{
public:
    VersionRequest();
    ~VersionRequest();
    VersionRequest (const VersionRequest&) = delete;
    VersionRequest& operator= (const VersionRequest&) = delete;

    // The body of a 200 answer, whole or cut at the byte limit; nothing for a failure, a status
    // other than 200, a body cut short, a deadline passed or a cancel. Sends "Cache-Control:
    // no-cache". One call at a time.
    std::optional<std::string> get (const std::string& address, const VersionRequestLimits& limits);

    // Any thread: a get under way returns nothing at once (without waiting on the network), and
    // every later one does too.
    void cancel();

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

// The worker's whole request: the version file's body read as readVersionFile does, or the "no
// answer" error. `request` may be cancelled meanwhile.
VersionAnswer fetchLatestVersion (const std::string& versionFileAddress, VersionRequest& request,
                                  const VersionRequestLimits& limits = {});

} // namespace dravik::platform
