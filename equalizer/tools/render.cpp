// mornell-render: runs a WAV file, or a synthesized tone or noise, through the equalizer's
// processor offline with parameters set by their IDs, writes the result as a float WAV and reports
// what it did and the time processBlock took per second of audio. It streams: one block is read,
// processed and written at a time, so its memory does not grow with the file's length.

#include "params/Parameters.h"
#include "dsp/BiquadDesign.h"
#include "processor/PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

namespace
{

constexpr double twoPi = 6.283185307179586476925286766559;

// Printed on stdout for --help and appended to some argument errors. The defaults quoted here
// repeat the initialisers in Options, and the 1000 Hz tone that parseArguments adds, so a default
// has to be changed in both places.
const char* const usage =
    "usage: mornell-render [options] [INPUT.wav] OUTPUT.wav [ID=VALUE ...]\n"
    "\n"
    "Runs INPUT.wav (mono or stereo) through the equalizer and writes OUTPUT.wav (32-bit float,\n"
    "stereo). Without INPUT.wav a test signal is synthesized. ID=VALUE sets a parameter to a plain\n"
    "value (band1_gain_l=6, volume=-3, firMode=1, channelMode=1 or channelMode=L).\n"
    "\n"
    "options:\n"
    "  --tone HZ[,HZ...]   synthesize sines of equal amplitude (default: 1000)\n"
    "  --noise             synthesize white noise instead\n"
    "  --seconds S         length of the synthesized signal (default 5)\n"
    "  --rate HZ           sample rate of the synthesized signal (default 48000)\n"
    "  --level DBFS        level of each synthesized sine, or the noise peak (default -12)\n"
    "  --block N           samples per processBlock call (default 512)\n"
    "  --save-input FILE   also write the synthesized signal as a WAV file\n"
    "  --at S ID=VALUE     set a parameter S seconds into the render (at the block that starts\n"
    "                      there); prints the level in 10 ms windows around each such change\n";

// The parsed command line. An empty `input` means the signal is synthesized from tones, noise,
// seconds, rate and levelDb; with an input file, main takes the sample rate from the file instead
// of `rate`. `output` is filled whenever parseArguments returns. `settings` are applied before the
// render in the order given, so the last one wins when an ID is repeated.
struct Options
{
    std::optional<juce::File> input, output, savedInput;
    std::vector<double> tones;
    bool noise = false;
    double seconds = 5.0, rate = 48000.0, levelDb = -12.0;
    int blockSize = 512;
    std::vector<std::pair<juce::String, juce::String>> settings;

    // One --at option. The value stays text until the change falls due, when applySetting parses
    // it and checks its range.
    struct Change
    {
        double seconds;
        juce::String id, value;
    };
    std::vector<Change> changes;
};

// Ends the program with status 2. Being noreturn lets callers use a value right after a failed
// check, as numberOption does with *value. std::exit does not unwind the stack, so the destructors
// of the callers' locals do not run.
[[noreturn]] void fail (const juce::String& message)
{
    std::fprintf (stderr, "mornell-render: %s\n", message.toRawUTF8());
    std::exit (2);
}

// Accepts text only if the whole of it, apart from surrounding spaces, is one finite number.
// std::from_chars ignores the locale, so the decimal separator is a point everywhere. "6" and
// "1e3" pass; "6dB" leaves characters over, "+6" is not a form from_chars takes, and "inf" parses
// but is not finite, so these give nullopt.
std::optional<double> parseNumber (const juce::String& text)
{
    const auto utf8 = text.trim().toStdString();
    double value = 0.0;
    const auto* end = utf8.data() + utf8.size();
    const auto [rest, error] = std::from_chars (utf8.data(), end, value);

    if (utf8.empty() || error != std::errc() || rest != end || ! std::isfinite (value))
        return std::nullopt;

    return value;
}

// Both limits are inclusive. Text that is not a number and a number out of range end the program
// with the same message.
double numberOption (const juce::String& name, const juce::String& text, double lowest, double highest)
{
    const auto value = parseNumber (text);

    if (! value || *value < lowest || *value > highest)
        fail ("option " + name + " needs a number from " + juce::String (lowest) + " to " + juce::String (highest) + ", not \"" + text + "\"");

    return *value;
}

// Walks the arguments once and sorts them into options, ID=VALUE settings and file names, then
// checks the combinations. Parameter IDs and their values are not checked here, since that needs
// the processor's parameter tree; main does it later.
Options parseArguments (const juce::StringArray& args)
{
    Options options;
    juce::StringArray files;
    bool tonesGiven = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        // Takes the argument after the option and moves `i` onto it, so the loop does not see it
        // again. It is taken whatever it looks like, which is why "--level -12" is not mistaken
        // for an unknown option. `arg` refers to the array element, not to `i`, so it still names
        // the option afterwards.
        const auto value = [&]
        {
            if (i + 1 >= args.size())
                fail ("option " + arg + " needs a value");

            return args[++i];
        };

        if (arg == "--help" || arg == "-h")
        {
            std::fputs (usage, stdout);
            std::exit (0);
        }
        else if (arg == "--tone")
        {
            // An empty entry between two commas fails in numberOption. Repeating --tone adds to
            // the list instead of replacing it.
            for (const auto& hz : juce::StringArray::fromTokens (value(), ",", {}))
                options.tones.push_back (numberOption ("--tone", hz, 1.0, 1.0e6));

            tonesGiven = true;
        }
        else if (arg == "--noise")
            options.noise = true;
        else if (arg == "--seconds")
            options.seconds = numberOption (arg, value(), 0.001, 3600.0);
        else if (arg == "--rate")
            options.rate = numberOption (arg, value(), 8000.0, 384000.0);
        else if (arg == "--level")
            options.levelDb = numberOption (arg, value(), -120.0, 0.0);
        else if (arg == "--block")
            options.blockSize = (int) numberOption (arg, value(), 1.0, 65536.0);
        else if (arg == "--at")
        {
            // Two separate statements, because each call of value() takes the next argument: the
            // time has to be taken before the setting.
            const auto seconds = numberOption (arg, value(), 0.0, 3600.0);
            const auto setting = value();

            if (! setting.containsChar ('='))
                fail ("option --at needs a time and ID=VALUE, not \"" + setting + "\"");

            // Splits at the first '=', so any further one stays in the value.
            options.changes.push_back ({ seconds, setting.upToFirstOccurrenceOf ("=", false, false),
                                         setting.fromFirstOccurrenceOf ("=", false, false) });
        }
        else if (arg == "--save-input")
            options.savedInput = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg.startsWith ("-"))
            fail ("unknown option " + arg + "\n\n" + usage);
        else if (arg.containsChar ('='))
            options.settings.emplace_back (arg.upToFirstOccurrenceOf ("=", false, false), arg.fromFirstOccurrenceOf ("=", false, false));
        else
            files.add (arg);
    }

    // Arguments containing '=' were taken as settings above, so `files` holds only what has
    // neither that nor a leading '-'. With two names the first is the input.
    if (files.size() == 2)
        options.input = juce::File::getCurrentWorkingDirectory().getChildFile (files[0]);
    else if (files.size() != 1)
        fail (juce::String ("give one output file, or an input and an output file\n\n") + usage);

    // The last name is the output in both cases: index 0 of one file, index 1 of two.
    options.output = juce::File::getCurrentWorkingDirectory().getChildFile (files[files.size() - 1]);

    // Runs before the default tone is added below, and looks at `tonesGiven`, so only an explicit
    // request conflicts with an input file.
    if (options.input && (tonesGiven || options.noise || options.savedInput))
        fail ("--tone, --noise and --save-input are for a synthesized signal, not with an input file");

    if (tonesGiven && options.noise)
        fail ("choose --tone or --noise, not both");

    if (! options.input && ! options.noise && options.tones.empty())
        options.tones.push_back (1000.0);

    return options;
}

// Sets one parameter to a plain value; a choice also takes its text, a switch "on" or "off".
void applySetting (juce::AudioProcessorValueTreeState& tree, const juce::String& id, const juce::String& text)
{
    auto* parameter = tree.getParameter (id);

    if (parameter == nullptr)
        fail ("unknown parameter ID \"" + id + "\"");

    const auto& range = parameter->getNormalisableRange();
    // A number is tried first. For a choice it is the index, counted from 0, so a choice whose
    // text reads as a number is still picked by index, not by text.
    auto value = parseNumber (text);

    if (! value)
    {
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameter); choice != nullptr && choice->choices.contains (text))
            value = (double) choice->choices.indexOf (text);
        else if (dynamic_cast<juce::AudioParameterBool*> (parameter) != nullptr && (text == "on" || text == "off"))
            value = text == "on" ? 1.0 : 0.0;
        else
            fail ("parameter " + id + " needs a number, not \"" + text + "\"");
    }

    // An out-of-range value is refused here, so a mistyped setting is not quietly rendered as
    // something else.
    if (*value < range.start || *value > range.end)
        fail ("parameter " + id + " takes " + juce::String (range.start) + " to " + juce::String (range.end) + ", not " + text);

    // The host-facing setter takes a normalised value from 0 to 1, so the plain value goes through
    // the parameter's own range. On a linear range from -24 to 24, for instance, 6 becomes 30 / 48
    // = 0.625.
    parameter->setValueNotifyingHost (range.convertTo0to1 ((float) *value));
}

std::unique_ptr<juce::AudioFormatReader> openInput (const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The reader takes over the released stream; `true` has the format delete it if the data
    // cannot be opened as WAV.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

    if (reader == nullptr)
        fail ("cannot read " + file.getFullPathName() + " as a WAV file");

    // The render works on exactly two channels: main copies a mono file's channel to the second
    // one and has no downmix for more.
    if (reader->numChannels < 1 || reader->numChannels > 2)
        fail (file.getFileName() + " has " + juce::String (reader->numChannels) + " channels; mono or stereo is needed");

    return reader;
}

// The synthesized signal, made a block at a time; the same samples as one long buffer would hold.
class Synthesizer
{
public:
    // Keeps a reference to the options, which must therefore outlive this object. The level turns
    // into a linear factor: -12 dBFS gives 10^(-12/20), about 0.251.
    explicit Synthesizer (const Options& o) : options (o), amplitude ((float) std::pow (10.0, o.levelDb / 20.0)) {}

    // Writes `length` samples to both channels, the same signal in each. `start` is the position
    // in the whole signal. Sines are computed from that absolute position, so they run on without
    // a jump between calls. Noise comes from the generator's running state instead, so the calls
    // must follow the signal in order and cover each sample once.
    void fill (juce::AudioBuffer<float>& block, juce::int64 start, int length)
    {
        for (int i = 0; i < length; ++i)
        {
            const auto n = (double) (start + i);
            double sum = 0.0;

            if (options.noise)
                sum = 2.0 * random.nextDouble() - 1.0;
            else
                for (size_t k = 0; k < options.tones.size(); ++k)
                    sum += std::sin (twoPi * options.tones[k] * n / options.rate + 0.7 * (double) k);

            block.setSample (0, i, amplitude * (float) sum);
            block.setSample (1, i, amplitude * (float) sum);
        }
    }

private:
    const Options& options;
    const float amplitude;
    // The fixed seed makes the noise the same on every run, so two renders can be compared sample
    // by sample.
    juce::Random random { 1234 };
};

// Opens a stereo 32-bit WAV at `rate`, replacing a file already there. The file is complete only
// once the returned writer is destroyed.
std::unique_ptr<juce::AudioFormatWriter> createWriter (const juce::File& file, double rate)
{
    // A JUCE file output stream opens an existing file at its end, so without this the new WAV
    // data would follow the old contents.
    file.deleteFile();
    auto stream = file.createOutputStream();

    if (stream == nullptr)
        fail ("cannot write " + file.getFullPathName());

    juce::WavAudioFormat wav;
    // The writer takes the stream only if it is created. Until then `stream` keeps ownership, so a
    // failure does not lead to a double delete.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 32, {}, 0));

    if (writer == nullptr)
        fail ("cannot write " + file.getFullPathName());

    stream.release(); // the writer owns it now
    return writer;
}

// A clock for differences only; a single reading means nothing. The POSIX branch counts the CPU
// time of the calling thread, so sleeping and the work of other threads are left out.
double threadCpuSeconds()
{
#if defined(_WIN32)
    return (double) std::clock() / CLOCKS_PER_SEC;
#else
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + (double) now.tv_nsec * 1e-9;
#endif
}

// Feeds whole blocks, so the length is rounded up: 4800 samples in blocks of 512 take 10 calls,
// 5120 samples. The block is cleared each time because processBlock writes its output into it.
void processSilence (dravik::DravikAudioProcessor& processor, int numSamples, int blockSize)
{
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;

    for (int done = 0; done < numSamples; done += blockSize)
    {
        block.clear();
        processor.processBlock (block, midi);
    }
}

// The FIR engines take a design up in the blocks after it was made: run silence until both run it
// and its crossfade is over. The host-bypass call then clears the silence count, so the render starts
// as a freshly prepared processor would, without a fade-in.
bool primeFirEngines (dravik::DravikAudioProcessor& processor, double rate, int blockSize)
{
    // 2500 tries with a 2 ms sleep after each are the 5 seconds main names when this returns
    // false. The sleep leaves time for the design to arrive; the silent block before each check
    // gives the engines the chance to take it up.
    for (int attempt = 0; attempt < 2500; ++attempt)
    {
        processSilence (processor, blockSize, blockSize);
        const auto& fir = processor.getFirEqualiser();

        if (fir.getActiveResponseLength (0) == dravik::firLength && fir.getActiveResponseLength (1) == dravik::firLength)
        {
            // A tenth of a second of silence for the crossfade, at least 4800 samples at 48 kHz.
            processSilence (processor, (int) (rate * 0.1), blockSize);
            juce::AudioBuffer<float> empty (2, 0);
            juce::MidiBuffer midi;
            processor.processBlockBypassed (empty, midi);
            return true;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    return false;
}

// The left channel's RMS level in 10 ms windows from 100 ms before a change to 300 ms after it.
// The output streams past, so the last 100 ms are kept for the windows before a change and the
// windows after it are summed as they go.
class LevelWatch
{
public:
    // `history` is a ring of 10 windows, exactly the 100 ms that startAt looks back on. At 48 kHz
    // a window is 480 samples and the ring 4800.
    explicit LevelWatch (double rate) : window (std::max (1, (int) (rate * 0.01))), history ((size_t) (10 * window), 0.0f) {}

    // Must be called when add() has been given the output up to, but not including, `at`: the ring
    // then holds the 10 windows before it. Called later, some of them would already be
    // overwritten.
    void startAt (juce::int64 at)
    {
        Change change { at, {} };

        for (int k = 10; k >= 1; --k)
        {
            const auto start = at - (juce::int64) k * window;

            // Windows that would begin before the output are left out. With `at` = 1024 and
            // 480-sample windows only those starting at 64 and 544 remain.
            if (start < 0)
                continue;

            double sum = 0.0;

            for (juce::int64 n = start; n < start + window; ++n)
            {
                const auto sample = (double) history[(size_t) (n % (juce::int64) history.size())];
                sum += sample * sample;
            }

            change.levels.push_back (levelOf (sum));
        }

        changes.push_back (std::move (change));
    }

    // The left channel's next samples, at position `start` of the output.
    void add (const float* left, juce::int64 start, int length)
    {
        for (auto& change : changes)
        {
            for (int i = 0; i < length; ++i)
            {
                const auto n = start + i;

                // Each change collects 30 windows, 300 ms, counted from its own position, so
                // watches may overlap. A window the output ends in is never completed and adds no
                // level.
                if (n < change.at || n >= change.at + 30 * (juce::int64) window)
                    continue;

                change.sum += (double) left[i] * left[i];

                // True on the last sample of a window: with 480 samples, at 479, 959 and so on
                // after the change. The sum carries over between calls, so a window may span
                // several of them.
                if ((n - change.at + 1) % window == 0)
                {
                    change.levels.push_back (levelOf (change.sum));
                    change.sum = 0.0;
                }
            }
        }

        // The ring is indexed by absolute position modulo its size, the same rule startAt reads
        // by. A call longer than the ring simply leaves its newest samples there.
        for (int i = 0; i < length; ++i)
            history[(size_t) ((start + i) % (juce::int64) history.size())] = left[i];
    }

    // Prints nothing when no change was watched. The largest step is the figure to look at for a
    // jump in level; it includes the step across the change itself when there are windows before
    // it.
    void print() const
    {
        for (const auto& change : changes)
        {
            double largestStep = 0.0;
            std::printf ("level around sample %lld (10 ms windows, dBFS):", (long long) change.at);

            for (size_t i = 0; i < change.levels.size(); ++i)
            {
                std::printf (" %.2f", change.levels[i]);

                if (i > 0)
                    largestStep = std::max (largestStep, std::abs (change.levels[i] - change.levels[i - 1]));
            }

            std::printf ("\nlargest step between neighbouring windows: %.2f dB\n", largestStep);
        }
    }

private:
    struct Change
    {
        juce::int64 at;
        std::vector<double> levels;
        double sum = 0.0;
    };

    double levelOf (double sumOfSquares) const
    {
        // The mean is the sum of squares over a full window, so only complete windows may be
        // passed. Silence gives the floor of -200 dB.
        return juce::Decibels::gainToDecibels (std::sqrt (sumOfSquares / window), -200.0);
    }

    const int window;
    std::vector<float> history;
    std::vector<Change> changes;
};

// Amplitude of a tone over the second half of a signal of known length (Hann-weighted
// projection), summed block by block.
class ToneMeter
{
public:
    ToneMeter (double toneHz, double sampleRate, juce::int64 totalLength)
        : hz (toneHz), rate (sampleRate), start (totalLength / 2), length (totalLength)
    {
    }

    // Samples before the midpoint are ignored, which leaves the start-up of the filters out of the
    // measurement. `position` is absolute, so the phase of the reference cosine and sine carries
    // on from call to call.
    void add (const float* samples, juce::int64 position, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            const auto n = position + i;

            if (n < start)
                continue;

            // The Hann weight rises from 0 at the midpoint to 1 halfway through the measured part
            // and falls back towards 0 at the end. That keeps a tone that does not fit a whole
            // number of periods, and the other tones, from leaking much into the result.
            const auto w = 0.5 - 0.5 * std::cos (twoPi * (double) (n - start) / (double) (length - start));
            re += w * samples[i] * std::cos (twoPi * hz * (double) n / rate);
            im += w * samples[i] * std::sin (twoPi * hz * (double) n / rate);
            weights += w;
        }
    }

    // A sine of amplitude A projects to about A / 2 times the summed weights, hence the factor 2.
    // hypot drops the phase, so a delay through the processor does not alter the figure. Without
    // samples the result is 0.
    double amplitude() const { return weights > 0.0 ? 2.0 * std::hypot (re, im) / weights : 0.0; }

private:
    const double hz, rate;
    const juce::int64 start, length;
    double re = 0.0, im = 0.0, weights = 0.0;
};

// Per tone: channel 0 of the input, channels 0 and 1 of the output.
struct ToneMeters
{
    ToneMeter input, left, right;
};

// Compares, for each tone, the gain the settings ask for with the gain found in the output. The
// parameters are read as they stand after the render, so the designed columns show the final
// values, including those set by --at.
void printToneReport (const Options& options, const std::vector<ToneMeters>& meters, double rate, dravik::DravikAudioProcessor& processor)
{
    dravik::params::ParameterPointers pointers;
    dravik::params::bindParameterPointers (pointers, processor.getParameterTree());
    // In the `both` mode the right channel is held against the settings of side 1 as well; in the
    // other modes it has side 2.
    const auto rightSide = pointers.getChannelMode() == dravik::params::ChannelMode::both ? 1 : 2;
    const int sides[] = { 1, rightSide };

    std::printf ("\n%10s %14s %14s %14s %14s\n", "tone Hz", "designed L dB", "measured L dB", "designed R dB", "measured R dB");

    for (size_t t = 0; t < options.tones.size(); ++t)
    {
        const auto hz = options.tones[t];
        std::printf ("%10.1f", hz);
        const auto in = meters[t].input.amplitude();

        for (int channel = 0; channel < 2; ++channel)
        {
            const auto designed = pointers.isBypassed()
                                    ? 0.0
                                    : dravik::getTotalResponseDb (pointers.getBandSettings (sides[channel]), hz, rate)
                                          + pointers.getChannelVolumeDb (sides[channel]) + pointers.getVolumeDb();
            const auto out = (channel == 0 ? meters[t].left : meters[t].right).amplitude();
            // Output over input, so the tone's level cancels out: 0.5 out for 0.25 in is 6.02 dB.
            // The input is metered on one channel only because the synthesized signal is the same
            // on both.
            std::printf (" %14.2f %14.2f", designed, 20.0 * std::log10 (out / in));
        }

        std::printf ("\n");
    }

    std::printf ("(designed: the side's bands plus channel and master volume; the limiter may take some off)\n");
}

} // namespace

// Applies the settings, opens or synthesizes the input, prepares the processor and then streams
// the signal through it in chunks. Each chunk is processed in place, so whatever needs the input
// (the saved copy, the input meters) runs before the processing pass, and whatever needs the
// output (level watch, peak, output meters, writer) after it. The reports come once the files are
// finished.
int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // Parsed before JUCE and the processor are set up, so --help and argument errors end the
    // program without them. The initialiser is declared before the processor and is thus destroyed
    // after it.
    const auto options = parseArguments (args);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    dravik::DravikAudioProcessor processor;
    auto& tree = processor.getParameterTree();

    for (const auto& [id, value] : options.settings)
        applySetting (tree, id, value);

    auto rate = options.rate;
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::optional<Synthesizer> synthesizer;
    juce::int64 total = 0;

    if (options.input)
    {
        reader = openInput (*options.input);
        rate = reader->sampleRate;
        total = reader->lengthInSamples;
        std::printf ("input: %s, %lld samples at %.0f Hz\n", options.input->getFullPathName().toRawUTF8(), (long long) total, rate);
    }
    else
    {
        synthesizer.emplace (options);
        total = (juce::int64) std::llround (options.seconds * options.rate);

        if (options.noise)
            std::printf ("input: white noise, %.2f s at %.0f Hz, peak %.1f dBFS\n", options.seconds, rate, options.levelDb);
        else
        {
            std::printf ("input: %zu sine(s) of %.1f dBFS each, %.2f s at %.0f Hz:", options.tones.size(), options.levelDb, options.seconds, rate);
            for (auto hz : options.tones)
                std::printf (" %.1f", hz);
            std::printf (" Hz\n");
        }
    }

    std::unique_ptr<juce::AudioFormatWriter> savedInput;

    if (options.savedInput)
        savedInput = createWriter (*options.savedInput, rate);

    std::printf ("parameters:");
    if (options.settings.empty())
        std::printf (" all at their defaults");
    for (const auto& [id, value] : options.settings)
        std::printf (" %s=%s", id.toRawUTF8(), tree.getParameter (id)->getCurrentValueAsText().toRawUTF8());
    std::printf ("\n");

    // Comes after the input is opened, since a file's own sample rate replaces the one from the
    // options.
    processor.prepareToPlay (rate, options.blockSize);
    // The raw value of a switch is a float, 0 or 1, hence the comparison with 0.5. It is read
    // once, so it describes the mode at the start of the render.
    const auto fir = processor.getParameterTree().getRawParameterValue (dravik::params::ids::firMode)->load() > 0.5f;

    if (fir && ! primeFirEngines (processor, rate, options.blockSize))
        fail ("the FIR engines did not take up their design within 5 s");

    std::printf ("equalizer: %s, %d-sample blocks\n", fir ? "minimum-phase FIR (4096 taps per channel)" : "IIR band filters", options.blockSize);

    // Checked before the output file is replaced, so a mistyped ID is reported at once and not
    // when its time comes.
    for (const auto& change : options.changes)
        if (tree.getParameter (change.id) == nullptr)
            fail ("unknown parameter " + change.id);

    auto changes = options.changes;
    // The render loop looks only at the next change in line, so they must be in order of time. The
    // stable sort keeps changes with equal times in command-line order, so the later one wins if
    // both set the same ID.
    std::stable_sort (changes.begin(), changes.end(), [] (const auto& a, const auto& b) { return a.seconds < b.seconds; });
    size_t changesMade = 0;

    auto output = createWriter (*options.output, rate);
    std::vector<ToneMeters> toneMeters;

    // These three meters are created only for sines; for noise and files the vector stays empty
    // and no tone table is printed.
    if (! options.input && ! options.noise)
        for (auto hz : options.tones)
            toneMeters.push_back ({ { hz, rate, total }, { hz, rate, total }, { hz, rate, total } });

    LevelWatch levels (rate);
    juce::MidiBuffer midi;
    float peak = 0.0f;
    double processCpuSeconds = 0.0;
    const auto renderCpuBefore = threadCpuSeconds();

    // About a second at a time, a whole number of blocks: read, process, write. The thread's CPU
    // clock (a system call on some systems) is read around each second's processing pass, not
    // around every block, and the pass holds nothing but processBlock calls.
    const auto chunkBlocks = std::max<juce::int64> (1, (juce::int64) rate / options.blockSize);
    // At 48 kHz with 512-sample blocks this is 93 blocks, 47616 samples. As chunks hold whole
    // blocks, only the very last block of the render can be shorter than the block size.
    const auto chunkLength = (int) (chunkBlocks * options.blockSize);
    juce::AudioBuffer<float> chunk (2, chunkLength);
    std::vector<int> changedAt;

    for (juce::int64 chunkStart = 0; chunkStart < total; chunkStart += chunkLength)
    {
        const auto length = (int) std::min ((juce::int64) chunkLength, total - chunkStart);
        // Refers to the memory of `chunk` without copying, cut to the length of this chunk.
        juce::AudioBuffer<float> view (chunk.getArrayOfWritePointers(), 2, length);

        if (reader != nullptr)
        {
            reader->read (&view, 0, length, chunkStart, true, true);

            if (reader->numChannels == 1)
                view.copyFrom (1, 0, view, 0, 0, length);
        }
        else
        {
            synthesizer->fill (view, chunkStart, length);
        }

        if (savedInput != nullptr && ! savedInput->writeFromAudioSampleBuffer (view, 0, length))
            fail ("cannot write " + options.savedInput->getFullPathName());

        for (auto& meters : toneMeters)
            meters.input.add (view.getReadPointer (0), chunkStart, length);

        changedAt.clear();
        auto passStart = threadCpuSeconds();

        for (int offset = 0; offset < length; offset += options.blockSize)
        {
            const auto blockLength = std::min (options.blockSize, length - offset);
            const auto start = chunkStart + offset;

            // Changes take effect at the block that starts at or after their time; a redesign they
            // ask for runs here, as the message thread would run it, outside the measured time.
            if (changesMade < changes.size() && changes[changesMade].seconds * rate <= (double) (start + blockLength - 1))
            {
                processCpuSeconds += threadCpuSeconds() - passStart;

                for (; changesMade < changes.size() && changes[changesMade].seconds * rate <= (double) (start + blockLength - 1); ++changesMade)
                {
                    const auto& change = changes[changesMade];
                    applySetting (tree, change.id, change.value);
                    std::printf ("at %.3f s (sample %lld): %s=%s\n", (double) start / rate, (long long) start, change.id.toRawUTF8(),
                                 tree.getParameter (change.id)->getCurrentValueAsText().toRawUTF8());
                    changedAt.push_back (offset);
                    // main runs no message loop, so nothing else would deliver a pending update
                    // while the render goes on.
                    processor.handleUpdateNowIfNeeded();
                }

                passStart = threadCpuSeconds();
            }

            // A window onto the chunk, so processBlock replaces the input there with the output.
            juce::AudioBuffer<float> block (view.getArrayOfWritePointers(), 2, offset, blockLength);
            processor.processBlock (block, midi);
        }

        processCpuSeconds += threadCpuSeconds() - passStart;

        // The level watch needs the output before a change before it is told of the change.
        int watched = 0;

        // Several changes at one block leave the same offset more than once. The add() between
        // them then has length 0, and each change still gets its own watch.
        for (const auto offset : changedAt)
        {
            levels.add (view.getReadPointer (0) + watched, chunkStart + watched, offset - watched);
            levels.startAt (chunkStart + offset);
            watched = offset;
        }

        levels.add (view.getReadPointer (0) + watched, chunkStart + watched, length - watched);
        peak = std::max (peak, view.getMagnitude (0, length));

        for (auto& meters : toneMeters)
        {
            meters.left.add (view.getReadPointer (0), chunkStart, length);
            meters.right.add (view.getReadPointer (1), chunkStart, length);
        }

        if (! output->writeFromAudioSampleBuffer (view, 0, length))
            fail ("cannot write " + options.output->getFullPathName());
    }

    const auto renderCpuSeconds = threadCpuSeconds() - renderCpuBefore;
    output.reset(); // finishes the file
    savedInput.reset();

    const auto audioSeconds = (double) total / rate;
    const auto processSeconds = processCpuSeconds;
    // The lower bound keeps the logarithm finite: a silent output is reported as -200 dBFS.
    std::printf ("output: %s, peak %.2f dBFS\n", options.output->getFullPathName().toRawUTF8(), 20.0 * std::log10 (std::max (peak, 1e-10f)));
    // For example, 0.12 s of CPU time for 60 s of audio is 2 ms per second, or 0.2 % of a core.
    std::printf ("cpu: %.3f ms of processBlock per second of stereo audio (%.3f %% of one core)\n",
                 audioSeconds > 0.0 ? 1000.0 * processSeconds / audioSeconds : 0.0, audioSeconds > 0.0 ? 100.0 * processSeconds / audioSeconds : 0.0);
    std::printf ("whole render: %.3f s of thread CPU time (reading, processing, writing)\n", renderCpuSeconds);

    levels.print();

    if (! toneMeters.empty())
        printToneReport (options, toneMeters, rate, processor);

    return 0;
}
