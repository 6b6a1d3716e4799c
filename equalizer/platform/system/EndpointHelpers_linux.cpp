// The endpoint helpers on Linux: the Windows-state file stands for the audio endpoint model and
// the policy service, with its fault switches for COM, the enumerator and each setter call.

#include "EndpointHelpers.h"

#include "os/winstate/store.h"

#include <sys/stat.h>

namespace dravik::platform
{

namespace
{
    using namespace winstate;

    // Counted per thread and balanced by ComScope, so between helper calls a thread's count is
    // back where it started; a scope that missed its decrement would show here.
    thread_local int outstandingInitialisations = 0;

    // Reads the state once; the COM fault switch decides what CoInitializeEx answers.
    struct ComScope
    {
        ComScope()
        {
            std::string error;
            store = Store::fromEnvironment (error);
            readable = store && store->read (state, error);
            // An unreadable state leaves hr at hrOk, so the helpers pass usable() and the failure
            // shows at the enumerator or policy step instead of as a COM failure.
            hr = readable ? state.injected (calls::coInitialize).value_or (hrOk) : hrOk;
            if (comScopeMustUninitialise (hr))
                ++outstandingInitialisations;
        }
        ~ComScope()
        {
            // Tests the same hr as the constructor, so hr must not change while the scope lives or
            // the count would drift.
            if (comScopeMustUninitialise (hr))
                --outstandingInitialisations;
        }
        ComScope (const ComScope&) = delete;
        ComScope& operator= (const ComScope&) = delete;

        bool usable() const { return comScopeUsable (hr); }
        // The enumerator: missing when the state cannot be read, as a broken audio service.
        bool enumerator() const { return readable && ! state.injected (calls::createEnumerator); }

        std::optional<Store> store;
        State state;
        bool readable = false;
        HResult hr = hrOk;
    };

    // An endpoint without a friendly name keeps its id and gets an empty name rather than being
    // left out.
    EndpointInfo infoOf (const AudioEndpoint& e) { return { e.id, e.friendlyName.value_or ("") }; }
} // namespace

int comInitialisationsOutstanding() { return outstandingInitialisations; }

std::uint64_t endpointChangeStamp()
{
    std::string ignored;
    const auto store = Store::fromEnvironment (ignored);
    struct stat info {};
    if (! store || ::stat (store->file().c_str(), &info) != 0)
        return 0;
    // A rewrite replaces the file or changes its time; either moves the stamp.
    auto stamp = static_cast<std::uint64_t> (info.st_mtim.tv_sec) * 1'000'000'007ull + static_cast<std::uint64_t> (info.st_mtim.tv_nsec);
    // Multiplying before each addition folds in size and inode: 2 s, 5 ns and 10 bytes give
    // 2000000019 * 31 + 10 = 62000000599 before the inode. The arithmetic is unsigned, so overflow
    // just wraps.
    stamp = stamp * 31u + static_cast<std::uint64_t> (info.st_size);
    return stamp * 31u + static_cast<std::uint64_t> (info.st_ino);
}

std::vector<EndpointInfo> listRenderEndpoints()
{
    ComScope com;
    // A failure at any of these steps gives the same empty list as a state with no active render
    // endpoint.
    if (! com.usable() || ! com.enumerator() || com.state.injected (calls::enumerateEndpoints, { "render" }))
        return {};
    std::vector<EndpointInfo> out;
    for (const auto* e : com.state.endpointsOf (Flow::render, static_cast<std::uint32_t> (EndpointState::active)))
        out.push_back (infoOf (*e));
    return out;
}

EndpointInfo getDefaultRenderEndpoint()
{
    ComScope com;
    if (! com.usable() || ! com.enumerator())
        return {};
    const auto* e = com.state.findEndpoint (com.state.defaultRenderEndpoint (Role::console));
    return e != nullptr ? infoOf (*e) : EndpointInfo {};
}

double getEndpointSampleRate (const std::string& id)
{
    ComScope com;
    if (! com.usable() || id.empty() || ! com.enumerator())
        return 0;
    const auto* e = com.state.findEndpoint (id);
    return e != nullptr && e->deviceFormat ? deviceFormatRate (&*e->deviceFormat) : 0;
}

bool setDefaultPlaybackEndpoint (const std::string& id, std::string& error)
{
    if (id.empty())
        return error = endpointText::emptyId(), false;
    ComScope com;
    if (! com.usable())
        return error = endpointText::comUnusable(), false;
    // The readable test comes first because an unread state has nothing to ask, and because it
    // implies that store holds a value, which the update below dereferences.
    if (! com.readable || ! succeeded (com.state.createPolicyConfig()))
        return error = endpointText::noPolicyConfigForDefault(), false;

    std::optional<HResult> firstFailure;
    std::string storeError;
    const bool stored = com.store->update (
        [&] (State& s, std::string&) {
            // Both roles are tried even when the first fails, and the first failure is the one
            // kept. The callback still returns true, so a false from update means the store itself
            // failed.
            for (const auto role : { Role::console, Role::communications })
                if (const auto hr = s.setDefaultEndpoint (id, role); ! succeeded (hr) && ! firstFailure)
                    firstFailure = hr;
            return true;
        },
        storeError);
    if (! stored)
        firstFailure = hrFail;
    if (firstFailure)
        return error = endpointText::setDefaultFailed (*firstFailure), false;
    return true;
}

bool setEndpointDeviceFormat (const std::string& id, double sampleRate, std::string& error)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (id.empty() || ! (sampleRate > 0))
        return error = endpointText::badFormatRequest(), false;
    ComScope com;
    if (! com.usable())
        return error = endpointText::comUnusable(), false;

    // A missing enumerator or unknown id is not fatal here: the channel helper gets a null format
    // and picks the count, and the setter below judges the id.
    const AudioEndpoint* e = com.enumerator() ? com.state.findEndpoint (id) : nullptr;
    const auto channels = deviceFormatChannels (e != nullptr && e->deviceFormat ? &*e->deviceFormat : nullptr);

    const HResult created = com.readable ? com.state.createPolicyConfig() : hrClassNotRegistered;
    if (! succeeded (created))
        return error = endpointText::noPolicyConfigForFormat (created), false;

    const auto format = makeDeviceFormat24 (sampleRate, channels);
    HResult hr = hrOk;
    std::string storeError;
    // The callback sets hr during update, so hr is tested after it. A false from update with hr
    // still good can only be the store's failure and becomes hrFail; otherwise the setter's own
    // code is kept.
    if (! com.store->update ([&] (State& s, std::string&) { hr = s.setDeviceFormat (id, format); return succeeded (hr); }, storeError)
        && succeeded (hr))
        hr = hrFail;
    if (! succeeded (hr))
        return error = endpointText::setDeviceFormatFailed (hr), false;
    return true;
}

} // namespace dravik::platform
