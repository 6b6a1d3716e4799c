#pragma once

#include <memory>

namespace dravik
{

// A real transform of one power-of-two size whose spectrum is split: bins 0 .. size/2, real parts
// at spectrum(), imaginary parts `stride` floats further, so multiply-adds run straight over it.
// With FFTW (MORNELL_DSP_FFTW) it works on aligned buffers of its own with plans made for them
// (estimated: measured plans ran no faster here and took up to half a second to make); otherwise
// on the framework's FFT, through an interleaved buffer.
//
// Construction plans, so it happens off the audio thread; forward and inverse are real-time safe.
class RealTransform
{
public:
    explicit RealTransform (int size);
    ~RealTransform();

    RealTransform (const RealTransform&) = delete;
    RealTransform& operator= (const RealTransform&) = delete;

    int getSize() const noexcept { return size; }
    static int strideFor (int size) noexcept;

    float* input() noexcept { return inputBuffer; }       // size samples, read by forward()
    float* spectrum() noexcept { return spectrumBuffer; } // written by forward(), read (and spoilt) by inverse()
    const float* output() const noexcept { return outputBuffer; } // size samples, written by inverse()

    void forward() noexcept;
    void inverse() noexcept;

    // inverse (forward (x)) is this times x: a response's spectra are divided by it beforehand.
    float getInverseGain() const noexcept;

private:
    struct Plans;

    int size = 0;
    int stride = 0;
    float* inputBuffer = nullptr;
    float* spectrumBuffer = nullptr;
    float* outputBuffer = nullptr;
    std::unique_ptr<Plans> plans;
};

} // namespace dravik
