// The audio paths of a Device: playback volume, fade-in and pacing; capture read and its
// fade-in after silence. Inside the device audio is always in the configured format: the
// 16-bit alternate setting is converted here, at the boundary, in both directions.

#include "internal/uac1/device.h"

#include "internal/audio/pcm24.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace lunthe::uac1
{
namespace
{

// Closer than this a ramping gain snaps to its target (about -100 dB of the signal), so a
// ramp that slows down across short calls still ends exactly on unity.
constexpr float gainSnap = 1e-5f;

// Scales one signed little-endian sample of 2 or 3 bytes, truncating toward zero and
// saturating to the sample range.
void scaleSample (std::uint8_t* s, int size, double gain)
{
    if (size == 2)
    {
        const auto v = static_cast<std::int16_t> (s[0] | s[1] << 8);
        const double x = std::clamp (v * gain, -32768.0, 32767.0);
        const auto r = static_cast<std::int32_t> (x);
        s[0] = static_cast<std::uint8_t> (r);
        s[1] = static_cast<std::uint8_t> (r >> 8);
        return;
    }
    audio::writeS24 (s, audio::scaledS24 (audio::readS24 (s), gain));
}

void scaleFrame (std::uint8_t* f, int channels, int sampleSize, double gain)
{
    for (int c = 0; c < channels; ++c)
        scaleSample (f + c * sampleSize, sampleSize, gain);
}

std::span<std::uint8_t> copyInto (std::vector<std::uint8_t>& buf, std::span<const std::uint8_t> p)
{
    if (buf.size() < p.size())
        buf.resize (p.size());
    std::memcpy (buf.data(), p.data(), p.size());
    return { buf.data(), p.size() };
}

// Volume and fades work on 16- and 24-bit samples; 32-bit audio passes unscaled.
bool scalableSample (int sampleSize)
{
    return sampleSize == 2 || sampleSize == 3;
}

} // namespace

std::span<const std::uint8_t> Device::widenToFormat (std::span<const std::uint8_t> p)
{
    // Each 16-bit sample becomes the top two bytes of the configured sample; a trailing part
    // of a frame cannot be converted and is dropped.
    const auto& f = Format();
    const int size = f.BytesPerSample();
    const std::size_t samples = p.size() / static_cast<std::size_t> (f.Channels * 2) * static_cast<std::size_t> (f.Channels);
    const std::size_t bytes = samples * static_cast<std::size_t> (size);
    if (widenBuf.size() < bytes)
        widenBuf.resize (bytes);
    std::uint8_t* out = widenBuf.data();
    for (std::size_t i = 0; i < samples; ++i, out += size)
    {
        std::memset (out, 0, static_cast<std::size_t> (size - 2));
        out[size - 2] = p[2 * i];
        out[size - 1] = p[2 * i + 1];
    }
    return { widenBuf.data(), bytes };
}

std::span<const std::uint8_t> Device::applyVolume (std::span<const std::uint8_t> p, int frame, float target)
{
    if (p.empty() || frame <= 0)
        return p;
    const int channels = Format().Channels > 0 ? Format().Channels : 2;
    const int sampleSize = frame / channels;
    if (! scalableSample (sampleSize))
        return p;
    if (target == 1.0f && gainInit && gainNow == 1.0f)
        return p;

    if (gainBuf.size() < p.size())
        gainBuf.resize (p.size());
    const std::span<std::uint8_t> out (gainBuf.data(), p.size());
    if (! gainInit)
    {
        gainNow = target;
        gainInit = true;
    }

    // The ramp's frames one by one; once the gain has reached its target the rest of the
    // packet is one block at that gain.
    const float step = (target - gainNow) * 0.02f;
    const auto frameBytes = static_cast<std::size_t> (frame);
    const std::size_t frames = p.size() / frameBytes;
    std::size_t i = 0;
    for (; i < frames && gainNow != target; ++i)
    {
        if (std::fabs (target - gainNow) <= gainSnap)
            gainNow = target;
        else
        {
            gainNow += step;
            if ((step > 0 && gainNow > target) || (step < 0 && gainNow < target))
                gainNow = target;
        }
        std::memcpy (out.data() + i * frameBytes, p.data() + i * frameBytes, frameBytes);
        if (gainNow != 1.0f)
            scaleFrame (out.data() + i * frameBytes, channels, sampleSize, gainNow);
    }

    const auto from = p.subspan (i * frameBytes, (frames - i) * frameBytes);
    const auto to = out.subspan (i * frameBytes, from.size());
    if (sampleSize == 3 && gainNow != 1.0f)
        audio::ScalePcm24 (from, to, gainNow);
    else
    {
        std::memcpy (to.data(), from.data(), from.size());
        if (gainNow != 1.0f)
            for (std::size_t k = 0; k < to.size(); k += 2)
                scaleSample (to.data() + k, 2, gainNow);
    }
    // A trailing part of a frame passes unscaled.
    std::memcpy (out.data() + frames * frameBytes, p.data() + frames * frameBytes, p.size() - frames * frameBytes);
    return out;
}

std::span<const std::uint8_t> Device::applyPlaybackFadeIn (std::span<const std::uint8_t> p, int frame, playbackFade fade)
{
    if (p.empty())
        return p;
    int remaining = fade.frames;
    const int total = fade.total;
    if (remaining <= 0 || total <= 0 || frame <= 0)
        return p;
    const int channels = Format().Channels > 0 ? Format().Channels : 2;
    const int sampleSize = frame / channels;
    if (! scalableSample (sampleSize))
        return p;

    auto out = copyInto (fadeBuf, p);
    const std::size_t frames = p.size() / static_cast<std::size_t> (frame);
    for (std::size_t i = 0; i < frames && remaining > 0; ++i, --remaining)
    {
        // The k-th frame of a fade is scaled by k/total.
        const double gain = static_cast<double> (total - remaining + 1) / total;
        scaleFrame (out.data() + i * static_cast<std::size_t> (frame), channels, sampleSize, gain);
    }
    {
        const std::lock_guard lock (mu);
        if (fadeInArms == fade.arms)
            fadeInFrames = remaining;
    }
    return out;
}

bool Device::onlySteadyGain (std::span<const std::uint8_t> p, int frame, float target, const playbackFade& fade) const
{
    const int channels = Format().Channels > 0 ? Format().Channels : 2;
    const bool fading = fade.frames > 0 && fade.total > 0;
    return ! p.empty() && frame > 0 && frame / channels == 3 && p.size() % static_cast<std::size_t> (frame) == 0 && gainInit
        && gainNow == target && target != 1.0f && ! fading;
}

int Device::WritePlayback (std::span<const std::uint8_t> p)
{
    const int length = static_cast<int> (std::min<std::size_t> (p.size(), INT_MAX));
    std::uint8_t alt = 0;
    std::uint32_t rate = 0;
    float target = 1.0f;
    playbackFade fade;
    {
        const std::lock_guard lock (mu);
        if (! playbackActiveLocked())
            return 0;
        alt = interfaceAltLocked (interfaces.playback);
        rate = sampleRate;
        if (volume != targetVolume || mute != targetMute || ! targetKnown)
        {
            targetGain = volumeToGain (volume, mute);
            targetVolume = volume;
            targetMute = mute;
            targetKnown = true;
        }
        target = targetGain;
        fade = { fadeInFrames, fadeInTotal, fadeInArms };
    }
    const auto& sink = playbackBuffer();
    if (! sink)
        return length;

    // Paced and stored in the configured format, whatever the host sends.
    const int frame = Format().FrameSize();
    auto data = streamFrameSize (alt) != frame ? widenToFormat (p) : p;
    // The usual packet at a lowered volume: scaled straight into the pacer's queue, without
    // passing through gainBuf, whose lines would be one more set to fetch each millisecond.
    if (onlySteadyGain (data, frame, target, fade))
    {
        pacer.configureAndPushScaled (frame, rate, sink, data, gainNow);
        return length;
    }
    data = applyVolume (data, frame, target);
    data = applyPlaybackFadeIn (data, frame, fade);
    pacer.configureAndPush (frame, rate, sink, data);
    return length;
}

void Device::applyFadeIn (std::span<std::uint8_t> p, std::size_t n, std::uint32_t rate, bool idle)
{
    constexpr std::size_t frame = 6; // 24-bit stereo only
    if (Format().FrameSize() != static_cast<int> (frame) || n < frame)
        return;
    n = std::min (n, p.size());
    if (rate == 0)
        return;

    // Sound is a non-zero first sample in any frame; the second channel is not looked at.
    bool sound = false;
    for (std::size_t off = 0; off + 3 <= n && ! sound; off += frame)
        sound = (p[off] | p[off + 1] | p[off + 2]) != 0;
    // Sound while no silence was counted and no fade runs leaves the state as it is: the usual
    // read of a stream that plays takes the device lock once.
    if (sound && idle)
        return;

    const std::lock_guard lock (mu);
    if (fadeTotal <= 0)
        fadeTotal = static_cast<int> (std::uint64_t { rate } * frame / 200); // 5 ms
    if (! sound)
    {
        silentBytes += static_cast<std::int64_t> (n);
        return;
    }
    const auto silenceLimit = std::max<std::int64_t> (std::int64_t { rate } * 6 / 10, 6); // 100 ms
    if (silentBytes >= silenceLimit)
        fadeLeft = fadeTotal;
    silentBytes = 0;
    for (std::size_t off = 0; fadeLeft > 0 && off + frame <= n; off += frame)
    {
        const double gain = static_cast<double> (fadeTotal - fadeLeft) / fadeTotal;
        scaleFrame (p.data() + off, 2, 3, gain);
        fadeLeft -= static_cast<int> (frame);
    }
    fadeLeft = std::max (fadeLeft, 0);
}

int Device::ReadCapture (std::span<std::uint8_t> p)
{
    bool active = false;
    std::uint8_t alt = 0;
    std::uint32_t rate = 0;
    std::uint32_t fadeRate = 0;
    bool fadeIdle = false;
    {
        const std::lock_guard lock (mu);
        active = captureActiveLocked();
        alt = interfaceAltLocked (interfaces.capture);
        rate = captureRate != 0 ? captureRate : sampleRate;
        fadeRate = sampleRate;
        fadeIdle = silentBytes == 0 && fadeLeft <= 0 && fadeTotal > 0;
    }
    const auto& source = captureBuffer();
    if (! active || ! source)
    {
        std::fill (p.begin(), p.end(), std::uint8_t { 0 });
        return 0;
    }
    if (captureTargetSetter != nullptr && rate != 0)
        captureTargetSetter->SetTargetFrames (static_cast<int> (rate / 10));

    const int frame = Format().FrameSize();
    const int wire = streamFrameSize (alt);
    if (wire == frame)
    {
        const auto n = source->ReadSilence (p);
        applyFadeIn (p, n, fadeRate, fadeIdle);
        return static_cast<int> (std::min<std::size_t> (n, INT_MAX));
    }

    // The 16-bit alternate: read whole frames in the configured format and keep the top two
    // bytes of every sample.
    const auto frames = p.size() / static_cast<std::size_t> (wire);
    const auto size = static_cast<std::size_t> (Format().BytesPerSample());
    const std::lock_guard lock (captureMu);
    if (captureBuf.size() < frames * static_cast<std::size_t> (frame))
        captureBuf.resize (frames * static_cast<std::size_t> (frame));
    const std::span<std::uint8_t> wide (captureBuf.data(), frames * static_cast<std::size_t> (frame));
    const auto n = source->ReadSilence (wide);
    applyFadeIn (wide, n, fadeRate, fadeIdle);
    const std::size_t samples = wide.size() / size;
    for (std::size_t i = 0; i < samples; ++i)
    {
        p[2 * i] = wide[i * size + size - 2];
        p[2 * i + 1] = wide[i * size + size - 1];
    }
    std::fill (p.begin() + static_cast<std::ptrdiff_t> (2 * samples), p.end(), std::uint8_t { 0 });
    return static_cast<int> (std::min<std::size_t> (n / static_cast<std::size_t> (frame) * static_cast<std::size_t> (wire), INT_MAX));
}

} // namespace lunthe::uac1
