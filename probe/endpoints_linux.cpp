// Capscope's endpoints on Linux: the audio endpoints of the Windows-state file, with its fault
// switches for the COM calls. The state is read once, when the enumerator is created, as a
// snapshot; a state that cannot be read fails the enumerator's creation with E_FAIL (the reason
// goes to standard error, which the engine does not read).

#include "endpoints.h"

#include "os/winstate/store.h"

#include <cstdio>

namespace capscope
{

namespace
{
    using namespace winstate;

    class StateEndpoint final : public Endpoint
    {
    public:
        StateEndpoint (const State& s, const AudioEndpoint& e) : state (s), endpoint (e) {}

        std::string friendlyName() override { return endpoint.friendlyName.value_or (""); }

        DeviceFormatProperty deviceFormat() override
        {
            DeviceFormatProperty p;
            if (! endpoint.deviceFormat)
                return p;
            p.kind = DeviceFormatProperty::Kind::blob;
            p.blobSize = endpoint.deviceFormat->size();
            p.hasData = ! endpoint.deviceFormat->empty();
            p.bytes = *endpoint.deviceFormat;
            return p;
        }

        HResult activateAudioClient() override
        {
            const auto hr = state.injected (calls::activate, { endpoint.id }).value_or (hrOk);
            activated = succeeded (hr);
            return hr;
        }

        HResult isFormatSupported (ShareMode mode, std::span<const std::uint8_t> format, std::vector<std::uint8_t>* closestMatch) override
        {
            if (! activated)
                return hrPointer; // no IAudioClient to ask
            return state.isFormatSupported (endpoint.id, mode, format, closestMatch);
        }

    private:
        const State& state;
        const AudioEndpoint& endpoint;
        bool activated = false;
    };

    class StateEndpointSystem final : public EndpointSystem
    {
    public:
        HResult initialise() override
        {
            // Fault switches live in the state, so it is read here already; a state that cannot
            // be read is reported by the enumerator step, as a broken audio service would be.
            std::string error;
            if (auto store = Store::fromEnvironment (error); store && store->read (state, error))
                readable = true;
            else
                reason = error;
            if (readable)
                if (const auto hr = state.injected (calls::coInitialize))
                    return *hr;
            return hrOk;
        }

        HResult createEnumerator() override
        {
            if (! readable)
            {
                std::fprintf (stderr, "capscope: windows state: %s\n", reason.c_str());
                return hrFail;
            }
            if (const auto hr = state.injected (calls::createEnumerator))
                return *hr;
            return hrOk;
        }

        void uninitialise() override {}

        bool activeEndpoints (Flow flow, std::vector<std::unique_ptr<Endpoint>>& out) override
        {
            out.clear();
            if (state.injected (calls::enumerateEndpoints, { flowName (flow) }))
                return false;
            for (const auto* e : state.endpointsOf (flow, static_cast<std::uint32_t> (EndpointState::active)))
                out.push_back (std::make_unique<StateEndpoint> (state, *e));
            return true;
        }

    private:
        State state;
        bool readable = false;
        std::string reason;
    };
} // namespace

std::unique_ptr<EndpointSystem> makePlatformEndpointSystem()
{
    return std::make_unique<StateEndpointSystem>();
}

} // namespace capscope
