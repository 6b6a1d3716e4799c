/*
 * Turns blocks of real samples into split spectra and back, on one of two back ends chosen at
 * compile time: FFTW, or JUCE's FFT. The caller fills the input buffer, runs forward, works on the
 * spectrum buffer and runs inverse, which fills the output buffer; both directions share that one
 * spectrum buffer. Either library works on interleaved bins, so each direction passes through an
 * interleaved store private to the back end. The two scale their inverse differently, which
 * getInverseGain reports.
 */
#include "dsp/RealTransform.h"

#include <juce_dsp/juce_dsp.h>

#include <mutex>
#include <vector>

#if MORNELL_DSP_FFTW
#include <fftw3.h>
#endif

namespace dravik
{

int RealTransform::strideFor (int transformSize) noexcept
{
    // Rounds the bin count up to a multiple of 8 floats: a size of 32 has 17 bins and gets a
    // stride of 24, the last 7 floats of each part being padding.
    return (transformSize / 2 + 1 + 7) / 8 * 8;
}

namespace
{
// Interleaved bins 0 .. lastBin to split parts `stride` apart, and back.
void splitBins (const float* interleaved, float* split, int lastBin, int stride) noexcept
{
    for (int k = 0; k <= lastBin; ++k)
    {
        split[k] = interleaved[2 * k];
        split[stride + k] = interleaved[2 * k + 1];
    }
}

void interleaveBins (const float* split, float* interleaved, int lastBin, int stride) noexcept
{
    for (int k = 0; k <= lastBin; ++k)
    {
        interleaved[2 * k] = split[k];
        interleaved[2 * k + 1] = split[stride + k];
    }
}
} // namespace

#if MORNELL_DSP_FFTW

// Interleaved complex plans: FFTW's split-array real transforms measured twice as slow here.
struct RealTransform::Plans
{
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    fftwf_complex* bins = nullptr;
};

namespace
{
// The framework plans under a lock of its own, which these plans do not take: FFTW's planner
// then guards itself, for both.
void makePlannerThreadSafe()
{
    static std::once_flag once;
    std::call_once (once, [] { fftwf_make_planner_thread_safe(); });
}
} // namespace

RealTransform::RealTransform (int transformSize)
    : size (transformSize), stride (strideFor (transformSize)), plans (std::make_unique<Plans>())
{
    makePlannerThreadSafe();

    inputBuffer = fftwf_alloc_real ((size_t) size);
    outputBuffer = fftwf_alloc_real ((size_t) size);
    spectrumBuffer = fftwf_alloc_real ((size_t) (2 * stride));
    plans->bins = fftwf_alloc_complex ((size_t) (size / 2 + 1));

    plans->forward = fftwf_plan_dft_r2c_1d (size, inputBuffer, plans->bins, FFTW_ESTIMATE);
    plans->inverse = fftwf_plan_dft_c2r_1d (size, plans->bins, outputBuffer, FFTW_ESTIMATE);
    jassert (plans->forward != nullptr && plans->inverse != nullptr);

    // Allocation leaves the memory uninitialised. Clearing the spectrum also covers the padding
    // after bin size / 2 in each part, which forward() does not write.
    std::fill (inputBuffer, inputBuffer + size, 0.0f);
    std::fill (outputBuffer, outputBuffer + size, 0.0f);
    std::fill (spectrumBuffer, spectrumBuffer + 2 * stride, 0.0f);
}

RealTransform::~RealTransform()
{
    fftwf_destroy_plan (plans->forward);
    fftwf_destroy_plan (plans->inverse);
    fftwf_free (inputBuffer);
    fftwf_free (outputBuffer);
    fftwf_free (spectrumBuffer);
    fftwf_free (plans->bins);
}

void RealTransform::forward() noexcept
{
    fftwf_execute (plans->forward);
    splitBins (&plans->bins[0][0], spectrumBuffer, size / 2, stride);
}

void RealTransform::inverse() noexcept
{
    // FFTW's complex-to-real transform may overwrite its input, so the bins have to be refilled
    // from the spectrum before every run.
    interleaveBins (spectrumBuffer, &plans->bins[0][0], size / 2, stride);
    fftwf_execute (plans->inverse);
}

float RealTransform::getInverseGain() const noexcept
{
    // FFTW does not normalise: at size 32, forward followed by inverse returns 32 times the input.
    return (float) size;
}

#else

struct RealTransform::Plans
{
    // The FFT takes the order, so a size of 1024 becomes 10. The buffer has 2 * size floats
    // because JUCE's real-only transforms work in place and need that room.
    explicit Plans (int size) : fft (juce::roundToInt (std::log2 (size))), interleaved ((size_t) (2 * size)) {}

    juce::dsp::FFT fft;
    std::vector<float> interleaved;
    std::vector<float> input, spectrum, output;
};

RealTransform::RealTransform (int transformSize)
    : size (transformSize), stride (strideFor (transformSize)), plans (std::make_unique<Plans> (transformSize))
{
    plans->input.assign ((size_t) size, 0.0f);
    plans->output.assign ((size_t) size, 0.0f);
    plans->spectrum.assign ((size_t) (2 * stride), 0.0f);
    inputBuffer = plans->input.data();
    outputBuffer = plans->output.data();
    spectrumBuffer = plans->spectrum.data();
}

RealTransform::~RealTransform() = default;

void RealTransform::forward() noexcept
{
    auto* data = plans->interleaved.data();
    std::copy (inputBuffer, inputBuffer + size, data);
    // The flag asks for the non-negative frequencies only, which is enough as splitBins stops at
    // size / 2.
    plans->fft.performRealOnlyForwardTransform (data, true);
    splitBins (data, spectrumBuffer, size / 2, stride);
}

void RealTransform::inverse() noexcept
{
    auto* data = plans->interleaved.data();
    interleaveBins (spectrumBuffer, data, size / 2, stride);
    plans->fft.performRealOnlyInverseTransform (data);
    std::copy (data, data + size, outputBuffer);
}

float RealTransform::getInverseGain() const noexcept
{
    // JUCE's inverse already divides by the size.
    return 1.0f;
}

#endif

} // namespace dravik
