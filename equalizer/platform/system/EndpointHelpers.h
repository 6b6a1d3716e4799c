#pragma once

// The Windows audio endpoint model as the channel needs it: the active playback endpoints, the
// default one, an endpoint's engine rate, and the two setters of the audio policy service (the
// default playback device, an endpoint's device format). Core Audio on Windows; the
// Windows-state file on Linux. No framework: the boot job, the reinstall job and the message
// thread all call these, and nothing is kept between calls.

#include <cstdint>
#include <string>
#include <vector>

namespace dravik::platform
{

struct EndpointInfo
{
    std::string id;   // UTF-8
    std::string name; // friendly name; empty when it cannot be read
};

std::vector<EndpointInfo> listRenderEndpoints();
EndpointInfo getDefaultRenderEndpoint();
double getEndpointSampleRate (const std::string& id);

// On success the error text is left as it was; on failure it is replaced.
bool setDefaultPlaybackEndpoint (const std::string& id, std::string& error);
bool setEndpointDeviceFormat (const std::string& id, double sampleRate, std::string& error);

// Moves whenever the endpoints may have changed in a way the framework's device notifications do
// not report. Windows: always 0, the framework hears every endpoint change. The stand-in: the
// state file's modification time, size and inode, so a change another process wrote is seen.
std::uint64_t endpointChangeStamp();

// ---- shared by both sides ------------------------------------------------------------------

// The 40-byte WAVEFORMATEXTENSIBLE for 24-bit PCM at the rate (truncated to whole hertz) with
// `channels` channels: front left and right as the mask for stereo, no mask otherwise.
std::vector<std::uint8_t> makeDeviceFormat24 (double sampleRate, std::uint16_t channels);

// The channel count to write: the device format's own when it is a blob of at least 4 bytes
// whose nChannels lies in 1..8, else 2.
std::uint16_t deviceFormatChannels (const std::vector<std::uint8_t>* deviceFormat);

// nSamplesPerSec of a device-format blob of at least 8 bytes; 0 otherwise.
double deviceFormatRate (const std::vector<std::uint8_t>* deviceFormat);

namespace endpointText
{
    std::string emptyId();
    std::string comUnusable();
    std::string noPolicyConfigForDefault();
    std::string setDefaultFailed (std::int32_t hresult);
    std::string badFormatRequest();
    std::string noPolicyConfigForFormat (std::int32_t hresult);
    std::string setDeviceFormatFailed (std::int32_t hresult);
} // namespace endpointText

// The COM scope rule both sides follow: usable when initialisation succeeded (S_OK, S_FALSE)
// or the thread already runs another apartment (RPC_E_CHANGED_MODE); every successful
// initialisation is balanced by one uninitialisation, S_FALSE included.
constexpr std::int32_t changedModeHResult = static_cast<std::int32_t> (0x80010106); // RPC_E_CHANGED_MODE
constexpr bool comScopeUsable (std::int32_t hr) { return hr >= 0 || hr == changedModeHResult; }
constexpr bool comScopeMustUninitialise (std::int32_t hr) { return hr >= 0; }

// COM initialisations of this thread's scopes not yet balanced; 0 whenever no call of this
// module runs on the thread (the stand-in counts; Windows keeps no count of its own to read).
int comInitialisationsOutstanding();

} // namespace dravik::platform
