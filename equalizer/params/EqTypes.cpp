/*
 * Builds the flat starting layout that a new EqPreset gets from its constructor and that the
 * parameter defaults are taken from.
 */
#include "params/EqTypes.h"

namespace dravik
{

void fillDefaultBands (BandArray& bands)
{
    static constexpr std::array<float, numBands> frequencies { 31.5f, 63.0f, 125.0f, 250.0f, 500.0f,
                                                               1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f };

    for (int i = 0; i < numBands; ++i)
    {
        auto& band = bands[(size_t) i];
        band = BandSettings {};
        band.freq = frequencies[(size_t) i];
    }

    // Must follow the loop, which resets each band's type to peak.
    bands.front().type = static_cast<int32_t> (FilterType::lowShelf);
    bands.back().type = static_cast<int32_t> (FilterType::highShelf);
}

EqPreset::EqPreset()
{
    fillDefaultBands (bands);
}

} // namespace dravik
