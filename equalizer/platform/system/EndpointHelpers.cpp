/*
 * Builds and reads the byte blobs that hold an endpoint's device format, and words the errors of
 * the endpoint calls. The two readers take their fields from fixed little-endian offsets and fall
 * back to a default when the blob is null or too short; they do not look at the format tag.
 */
#include "EndpointHelpers.h"

#include "os/winstate/wave_format.h"

#include <cstdio>

namespace dravik::platform
{

std::vector<std::uint8_t> makeDeviceFormat24 (double sampleRate, std::uint16_t channels)
{
    // Converting a double outside the 32-bit range would be undefined, so such rates become 0, as
    // does NaN, which fails both comparisons. 44100.7 becomes 44100.
    const auto rate = sampleRate > 0 && sampleRate < 4294967296.0 ? static_cast<std::uint32_t> (sampleRate) : 0u;
    return winstate::makeExtensibleFormat (rate, channels, 24, winstate::subFormatPcm, 24, channels == 2 ? 3u : 0u);
}

std::uint16_t deviceFormatChannels (const std::vector<std::uint8_t>* deviceFormat)
{
    if (deviceFormat == nullptr || deviceFormat->size() < 4)
        return 2;
    // Bytes 06 00 give 6; bytes 00 01 give 256, which is out of range and becomes 2.
    const auto n = static_cast<std::uint16_t> ((*deviceFormat)[2] | ((*deviceFormat)[3] << 8));
    return n >= 1 && n <= 8 ? n : 2;
}

double deviceFormatRate (const std::vector<std::uint8_t>* deviceFormat)
{
    if (deviceFormat == nullptr || deviceFormat->size() < 8)
        return 0;
    const auto& b = *deviceFormat;
    // Each byte is widened before its shift so that the top one cannot run into an int's sign bit.
    // Bytes 80 BB 00 00 give 48000.
    return static_cast<double> (static_cast<std::uint32_t> (b[4]) | (static_cast<std::uint32_t> (b[5]) << 8)
                                | (static_cast<std::uint32_t> (b[6]) << 16) | (static_cast<std::uint32_t> (b[7]) << 24));
}

namespace
{
    std::string hex (std::int32_t hr, bool padded)
    {
        char text[16];
        // The cast prints a negative HRESULT as its eight hex digits, which fit the buffer.
        // Padding shows only on small values: 5 is "00000005" or "5".
        std::snprintf (text, sizeof text, padded ? "%08x" : "%x", static_cast<unsigned> (hr));
        return text;
    }
} // namespace

namespace endpointText
{
    std::string emptyId() { return "设备 ID 为空"; }
    std::string comUnusable() { return "无法初始化 COM"; }
    std::string noPolicyConfigForDefault()
    {
        return "系统不支持自动切换默认播放设备（IPolicyConfig 不可用）。请手动到Windows「声音设置」里把默认播放设备改成虚拟声卡。";
    }
    std::string setDefaultFailed (std::int32_t hr)
    {
        return "切换默认播放设备失败（HRESULT 0x" + hex (hr, true) + "）。请手动到 Windows「声音设置」里设置。";
    }
    std::string badFormatRequest() { return "设备 ID 或采样率无效"; }
    std::string noPolicyConfigForFormat (std::int32_t hr) { return "拿不到系统音频策略接口（0x" + hex (hr, false) + "）"; }
    std::string setDeviceFormatFailed (std::int32_t hr)
    {
        return "SetDeviceFormat 失败（0x" + hex (hr, false) + "），设备可能正被独占";
    }
} // namespace endpointText

} // namespace dravik::platform
