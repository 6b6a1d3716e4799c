/*
 * Turns one version request into one answer: a failed request gives noVersionAnswerError, a
 * received body whatever readVersionFile makes of it.
 */
#include "VersionRequest.h"

namespace dravik::platform
{

VersionAnswer fetchLatestVersion (const std::string& versionFileAddress, VersionRequest& request, const VersionRequestLimits& limits)
{
    const auto body = request.get (versionFileAddress, limits);
    if (! body)
        return { {}, noVersionAnswerError };
    return readVersionFile (body->data(), body->size());
}

} // namespace dravik::platform
