// Message-thread cost of the widgets that redraw while audio plays: the response curve's rebuild
// (one point per plot pixel, ten sections each) at the widths a window can have, its full paint,
// the handle lookup a mouse move makes, and one level-meter tick with its paint.

#include "GuiHarness.h"
#include "gui/EQCurveDisplay.h"
#include "gui/LevelMeter.h"
#include "gui/LookAndFeel.h"

#include <benchmark/benchmark.h>

namespace
{

using namespace dravik;

// Gives each band a gain other than 0: even ones get 4 to 6 dB (band 2: 4 + 2 = 6), odd ones -4 or
// -6 dB (band 3: -3 - 3 = -6). Only side 1 is set.
void shapeAllBands (guitest::ParameterTreeHost& host)
{
    for (int band = 0; band < numBands; ++band)
    {
        host.set (params::makeBandGainParameterId (band, 1), (float) (band % 2 == 0 ? 4 + band % 3 : -3 - band % 4));
        host.set (params::makeBandQParameterId (band, 1), 1.2f);
    }
}

void curveRebuild (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    guitest::ParameterTreeHost host;
    shapeAllBands (host);
    gui::EQCurveDisplay display (host.getTree(), [] { return 48000.0; });
    display.setSize ((int) state.range (0), 300);
    // Done ahead of the loop, so the timing covers the rebuild alone.
    display.pollParameters();

    for (auto _ : state)
    {
        display.rebuildCurve();
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize (display.getResponseDb().data());
    }

    // Reports how many points a rebuild really produced, to set the time against.
    state.counters["points"] = (double) display.getResponseDb().size();
}

void curvePaint (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    guitest::ParameterTreeHost host;
    shapeAllBands (host);
    gui::LookAndFeel lookAndFeel;
    gui::EQCurveDisplay display (host.getTree(), [] { return 48000.0; });
    display.setSize ((int) state.range (0), 300);
    display.setSelectedBand (3);
    // One canvas serves all iterations, so its allocation is not timed; creating the Graphics is.
    juce::Image canvas (juce::Image::ARGB, display.getWidth(), display.getHeight(), true);

    for (auto _ : state)
    {
        juce::Graphics g (canvas);
        display.paintEntireComponent (g, false);
    }
}

void handleLookup (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    guitest::ParameterTreeHost host;
    shapeAllBands (host);
    gui::EQCurveDisplay display (host.getTree(), [] { return 48000.0; });
    display.setSize (760, 300);
    display.pollParameters();

    // Times a single fixed position, so the figure says nothing about how the cost varies across
    // the plot.
    for (auto _ : state)
        benchmark::DoNotOptimize (display.findBandAt ({ 400.0f, 150.0f }));
}

void meterTick (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    float level = -12.0f;
    double clock = 1.0;
    gui::LevelMeter meter ([&level] { return level; }, [&clock] { return clock; });
    meter.setSize (400, 20);
    juce::Image canvas (juce::Image::ARGB, 400, 20, true);

    for (auto _ : state)
    {
        clock += 16.7;
        // Climbs by 0.5 dB a tick to -5.5, then drops to -30, a cycle of 50 ticks once it has
        // wrapped. The level thus differs on every tick, and the meter never sees a standing
        // signal.
        level = level > -6.0f ? -30.0f : level + 0.5f;
        meter.onVBlank();
        juce::Graphics g (canvas);
        meter.paintEntireComponent (g, false);
    }
}

} // namespace

// Each Arg is a display width in pixels, read back through state.range (0).
BENCHMARK (curveRebuild)->Arg (400)->Arg (760)->Arg (1900)->Unit (benchmark::kMicrosecond);
BENCHMARK (curvePaint)->Arg (760)->Arg (1900)->Unit (benchmark::kMicrosecond);
BENCHMARK (handleLookup)->Unit (benchmark::kMicrosecond);
BENCHMARK (meterTick)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
