/*
 * Renders a preset as filter-line text and saves it. writeEqText builds the complete text in
 * memory, and exportEqTextFile passes it to the atomic writer in one piece.
 */
#include "presets/EqTextWriter.h"

#include "presets/AtomicTextFile.h"
#include "presets/EqTextRules.h"

namespace dravik
{

using textrules::formatFixed;

juce::String formatQValue (float q)
{
    // 1.41 gives "1.4100" and "1.410", so the short form is used; 0.7071 gives "0.7071" and
    // "0.707", so all four decimals stay.
    const auto four = formatFixed ((double) q, 4);
    const auto three = formatFixed ((double) q, 3);
    return four == three + "0" ? three : four;
}

juce::String filterTypeShortName (int32_t type)
{
    switch ((FilterType) type)
    {
        case FilterType::lowShelf: return "LS";
        case FilterType::highShelf: return "HS";
        case FilterType::lowPass: return "LP";
        case FilterType::highPass: return "HP";
        case FilterType::peak: break;
    }

    // Peak and any value outside the enum both end up here.
    return "PK";
}

juce::String writeEqText (const EqPreset& preset, bool includeMasterVolume)
{
    const juce::String lineEnd ("\r\n");
    // The preamp carries the sum: channel -3.5 and master -2 give "-5.50". The '#' lines below
    // record how it splits.
    const auto preamp = preset.channelVolumeDb + preset.volumeDb;
    auto text = "Preamp: " + formatFixed ((double) preamp, 2) + " dB" + lineEnd;

    if (includeMasterVolume && preset.volumeDb != 0.0f)
    {
        text += "# MasterVolume=" + formatFixed ((double) preset.volumeDb, 2) + lineEnd;
        text += "# ChannelVolume=" + formatFixed ((double) preset.channelVolumeDb, 2) + lineEnd;
    }

    for (int i = 0; i < numBands; ++i)
    {
        const auto& band = preset.bands[(size_t) i];
        // Pass filters are written without their gain, so a gain stored in such a band does not
        // reach the text.
        const auto passFilter = band.type == (int32_t) FilterType::lowPass || band.type == (int32_t) FilterType::highPass;

        // Bypassed bands are written too, as OFF, which keeps their settings and the numbering
        // from 1 unbroken.
        text += "Filter " + juce::String (i + 1) + (band.bypass ? ": OFF " : ": ON ") + filterTypeShortName (band.type)
              + " Fc " + formatFixed ((double) band.freq, 2) + " Hz";

        if (! passFilter)
            text += " Gain " + formatFixed ((double) band.gain, 2) + " dB";

        text += " Q " + formatQValue (band.q) + lineEnd;
    }

    return text;
}

juce::Result exportEqTextFile (const juce::File& target, const EqPreset& preset, bool includeMasterVolume)
{
    if (writeTextFileAtomically (target, writeEqText (preset, includeMasterVolume)).failed())
        return juce::Result::fail (textrules::utf8 ("无法写入文件：") + target.getFullPathName());

    return juce::Result::ok();
}

} // namespace dravik
