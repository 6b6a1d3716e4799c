/*
 * Runs an audio chain end to end in real time and measures it. Road builds a private machine, a
 * fake output device and the channel, waits for a capture source, keeps a WAV playing into the
 * cable and drives it all from one loop, runFor. That loop fills two recordings: what the output
 * device played and what CableTap saw enter the cable. To compare them, measure equalizes the
 * tapped audio with a second processor and aligns both by correlation, which gives delay, likeness
 * and tone gains. The order is prepare, boot, settle, measuredRun, finish, with an optional engine
 * stop before the last.
 */
#include "ChannelRoad.h"

#include "CableTap.h"
#include "ChannelSystemServices.h"
#include "FakeAudioDevice.h"
#include "PrivateMachine.h"

#include "dsp/BiquadDesign.h"
#include "params/Parameters.h"
#include "processor/PluginProcessor.h"
#include "system/EndpointHelpers.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace dravik::road
{

// The number ranges named here are enforced separately in parseRoadOptions, so a change to one
// needs the same change in the other.
const char* const roadUsage =
    "usage: channel-road [options]\n"
    "\n"
    "Runs the capture road in real time on this machine's stand-ins: the channel boots against the\n"
    "cable engine, a player sends a WAV into the cable, the equalizer processes what arrives, and a\n"
    "fake output device writes what it plays to output.wav. Prints the measured figures.\n"
    "\n"
    "options:\n"
    "  --out DIR          where the WAV files and the channel log go (default: channel-road)\n"
    "  --wav FILE         play this WAV (48 kHz) instead of the generated tones and noise\n"
    "  --seconds S        measured run, 2 to 120 (default 5)\n"
    "  --buffer-ms N      the channel buffer, 20 to 200 (default 50)\n"
    "  --block N          the output device's block, 64 to 4096 (default 512)\n"
    "  --heartbeat        then stop the engine (SIGSTOP until the channel logs the loss of its\n"
    "                     heartbeat, then SIGCONT) and wait for the chain to come back by itself\n"
    "  --kill-engine      the same, but the engine is killed, so the channel must start another\n"
    "  --engine FILE      the cable engine (default: the one built with this program)\n"
    "  --standins DIR     the stand-in programs (default: the ones built with this program)\n";

namespace
{
// The one sample rate of the road: the device is scripted to it, the WAV files are written at it,
// and measure turns down a section that runs at another, because it counts frames of both sides in
// the same unit.
constexpr double rate = 48000.0;
constexpr double twoPi = 6.283185307179586476925286766559;
// Whole hertz on purpose: each tone then fits the four-second loop in whole cycles (60 Hz makes
// 240) and the one-second window of amplitudeAt without leakage. The description built in prepare
// spells these frequencies out again as text.
const std::vector<double> toneHz { 60, 80, 250, 1000, 2000, 4000, 16000 };
constexpr double toneDb = -26.0;
constexpr double noisePeak = 0.02;
constexpr double loopSeconds = 4.0;

// The main job's settings: the left side's own bands, the right side's one lift, master volume.
const std::vector<std::pair<const char*, float>> roadSettings {
    { "channelMode", 1.0f }, { "band1_type_l", 0.0f }, { "band1_freq_l", 80.0f }, { "band1_gain_l", 6.0f },
    { "band1_q_l", 0.9f },   { "band4_gain_l", -4.0f }, { "band7_gain_l", 3.0f },  { "band10_gain_l", -5.0f },
    { "band6_gain_r", 5.0f }, { "volume", -2.0f } };

// Accepts the text only if all of it is one finite number. The comparison of rest with end turns
// down "5s", and isfinite turns down "inf" and "nan", which from_chars does parse. from_chars
// ignores the locale, so the decimal sign is a point everywhere.
std::optional<double> number (const std::string& text)
{
    double value = 0.0;
    const auto* end = text.data() + text.size();
    const auto [rest, ec] = std::from_chars (text.data(), end, value);
    if (text.empty() || ec != std::errc() || rest != end || ! std::isfinite (value))
        return std::nullopt;
    return value;
}
} // namespace

// Walks the arguments once; an option with a value moves the index past it. The first problem ends
// the parse with nullopt and a message in error, which is left untouched on success.
std::optional<RoadOptions> parseRoadOptions (const std::vector<std::string>& arguments, std::string& error)
{
    RoadOptions options;
    options.outDir = "channel-road";
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const auto& arg = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        // Takes the next argument as a number within the two limits, both included: "--seconds 2"
        // passes and "--seconds 1.9" does not. With no argument left, the index stays where it is
        // and the same message is given.
        const auto ranged = [&] (double lowest, double highest) -> std::optional<double>
        {
            const auto v = hasValue ? number (arguments[++i]) : std::nullopt;
            if (! v || *v < lowest || *v > highest)
            {
                char text[160];
                std::snprintf (text, sizeof text, "option %s needs a number from %g to %g", arg.c_str(), lowest, highest);
                error = text;
                return std::nullopt;
            }
            return v;
        };
        // An empty value counts as missing, since an empty path elsewhere has a meaning of its
        // own: an empty inputWav selects the generated signal.
        const auto path = [&]() -> std::optional<std::filesystem::path>
        {
            if (! hasValue || arguments[i + 1].empty())
            {
                error = "option " + arg + " needs a value";
                return std::nullopt;
            }
            return std::filesystem::path (arguments[++i]);
        };

        if (arg == "--heartbeat")
            options.heartbeat = true;
        else if (arg == "--kill-engine")
            options.heartbeat = options.killEngine = true;
        else if (arg == "--seconds")
        {
            const auto v = ranged (2.0, 120.0);
            if (! v)
                return std::nullopt;
            options.seconds = *v;
        }
        else if (arg == "--buffer-ms" || arg == "--block")
        {
            const bool buffer = arg == "--buffer-ms";
            const auto v = buffer ? ranged (20.0, 200.0) : ranged (64.0, 4096.0);
            if (! v)
                return std::nullopt;
            // The check comes before the cast, which would otherwise turn 64.5 into 64 without a
            // word.
            if (*v != std::floor (*v))
                return error = "option " + arg + " needs a whole number", std::nullopt;
            (buffer ? options.bufferMs : options.block) = static_cast<int> (*v);
        }
        else if (arg == "--out" || arg == "--wav" || arg == "--engine" || arg == "--standins")
        {
            const auto p = path();
            if (! p)
                return std::nullopt;
            (arg == "--out" ? options.outDir : arg == "--wav" ? options.inputWav : arg == "--engine" ? options.engine : options.standins) = *p;
        }
        else
        {
            error = "unknown argument \"" + arg + "\"";
            return std::nullopt;
        }
    }
    return options;
}

namespace
{
// ---- signals and files ------------------------------------------------------------------------

bool writeWav (const std::filesystem::path& file, const std::vector<float>& left, const std::vector<float>& right, int bits)
{
    // A JUCE output stream on an existing file starts at its end, so a leftover from an earlier
    // run would stay in front of the new audio.
    std::filesystem::remove (file);
    auto stream = juce::File (file.string()).createOutputStream();
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, bits, {}, 0));
    if (writer == nullptr)
        return false;
    // Once created, the writer owns the stream and deletes it. Until then the unique_ptr has to
    // keep it, because a failed createWriterFor leaves it to the caller.
    stream.release();
    const float* channels[2] = { left.data(), right.data() };
    // The shorter side sets the length, so neither array is read past its end.
    return writer->writeFromFloatArrays (channels, 2, static_cast<int> (std::min (left.size(), right.size())));
}

// Tones of equal level and a little white noise, the same on both sides, a loop of whole cycles.
void generateSignal (std::vector<float>& left, std::vector<float>& right)
{
    const auto frames = static_cast<std::size_t> (loopSeconds * rate);
    const double amplitude = std::pow (10.0, toneDb / 20.0);
    // The fixed seed gives the same noise on each run of the program, so figures from two runs can
    // be compared.
    std::mt19937 generator (11);
    std::uniform_real_distribution<double> noise (-noisePeak, noisePeak);
    left.resize (frames);
    for (std::size_t n = 0; n < frames; ++n)
    {
        double sum = noise (generator);
        // Seven tones of about 0.05 and noise of 0.02 add up to at most about 0.37, well below
        // full scale. The phase step of 0.7 per tone keeps them from all starting at zero
        // together.
        for (std::size_t k = 0; k < toneHz.size(); ++k)
            sum += amplitude * std::sin (twoPi * toneHz[k] * static_cast<double> (n) / rate + 0.7 * static_cast<double> (k));
        left[n] = static_cast<float> (sum);
    }
    right = left;
}

// Used for both the live processor and the offline reference; their outputs are comparable only
// while both get the same list. The values are in the parameters' own units and are converted to
// the 0 to 1 that the host call expects. An id the tree does not know is skipped.
void applySettings (DravikAudioProcessor& processor)
{
    auto& tree = processor.getParameterTree();
    for (const auto& [id, value] : roadSettings)
        if (auto* p = tree.getParameter (id))
            p->setValueNotifyingHost (p->getNormalisableRange().convertTo0to1 (value));
}

// The cable's audio through a second processor with the same settings, in the device's blocks.
void equalizeOffline (std::vector<float> (&audio)[2], int block)
{
    DravikAudioProcessor p;
    applySettings (p);
    p.setPlayConfigDetails (2, 2, rate, block);
    p.prepareToPlay (rate, block);
    juce::MidiBuffer midi;
    // Works in place and in whole blocks. With a block of 512, 1000 frames give one processed
    // block, and the last 488 stay as they came from the cable.
    for (std::size_t start = 0; start + static_cast<std::size_t> (block) <= audio[0].size(); start += static_cast<std::size_t> (block))
    {
        float* channels[2] = { audio[0].data() + start, audio[1].data() + start };
        // The buffer refers to the vectors' memory, so processBlock writes its result straight
        // back into audio.
        juce::AudioBuffer<float> b (channels, 2, block);
        p.processBlock (b, midi);
    }
}

// Likeness of two stretches from -1 to 1, divided by their energies so that a difference in level
// does not count: a signal against its half gives 1. Silence on either side gives 0 instead of a
// division by zero.
double correlation (const float* a, const float* b, std::size_t n)
{
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        ab += static_cast<double> (a[i]) * b[i];
        aa += static_cast<double> (a[i]) * a[i];
        bb += static_cast<double> (b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt (aa * bb) : 0.0;
}

// The amplitude of the frequency in a window of whole seconds (no leakage for whole hertz).
double amplitudeAt (const float* x, std::size_t n, double hz)
{
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double phase = twoPi * hz * static_cast<double> (i) / rate;
        re += x[i] * std::cos (phase);
        im -= x[i] * std::sin (phase);
    }
    return 2.0 * std::hypot (re, im) / static_cast<double> (n);
}

// ---- the road ----------------------------------------------------------------------------------

class Road
{
public:
    Road (const RoadOptions& o, const std::function<void (const std::string&)>& p) : options (o), progress (p) {}
    // The channel goes first, since it holds references to the processor, the device manager and
    // this object's queues. The callback is then taken off the device before the player loses its
    // processor. After finish these steps are repeated without effect.
    ~Road()
    {
        channel.reset();
        manager.removeAudioCallback (&player);
        player.setProcessor (nullptr);
    }

    // A failed prepare or boot returns the report with its error set, and finish is not reached. A
    // measurement that fails does not stop the run; it carries its reason in its own why.
    RoadReport run()
    {
        if (! prepare())
            return report;
        if (! boot())
            return report;
        startPlaying();
        settle();
        report.first = measuredRun();
        if (options.heartbeat)
            heartbeatLoss();
        finish();
        return report;
    }

private:
    // Sets up everything the loop needs, in order of dependence: output paths, input signal,
    // private machine, tap, devices, processor and last the channel. A failure leaves the later
    // parts unmade, which the destructor copes with.
    bool prepare()
    {
        std::error_code ec;
        std::filesystem::create_directories (options.outDir, ec);
        // The error code is tested and not the return value, which is also false when the
        // directory already exists.
        if (ec)
            return fail ("cannot make " + options.outDir.string() + ": " + ec.message());
        report.outputWav = std::filesystem::absolute (options.outDir / "output.wav");
        report.cableWav = std::filesystem::absolute (options.outDir / "cable.wav");
        report.channelLog = std::filesystem::absolute (options.outDir / "channel.log");
        logFile.open (report.channelLog, std::ios::trunc);

        if (options.inputWav.empty())
        {
            std::vector<float> left, right;
            generateSignal (left, right);
            report.inputWav = std::filesystem::absolute (options.outDir / "input.wav");
            if (! writeWav (report.inputWav, left, right, 24))
                return fail ("cannot write " + report.inputWav.string());
            char text[200];
            std::snprintf (text, sizeof text, "tones of %.0f dBFS each at 60, 80, 250, 1000, 2000, 4000 and 16000 Hz with white noise "
                                              "(peak %.0f dBFS), a %.0f s loop", toneDb, 20.0 * std::log10 (noisePeak), loopSeconds);
            report.inputDescription = text;
        }
        else
        {
            report.inputWav = std::filesystem::absolute (options.inputWav);
            juce::WavAudioFormat wav;
            auto stream = juce::File (report.inputWav.string()).createInputStream();
            // The true lets JUCE delete the released stream itself when the file is no readable
            // WAV, so nothing leaks on that path.
            std::unique_ptr<juce::AudioFormatReader> reader (stream != nullptr ? wav.createReaderFor (stream.release(), true) : nullptr);
            if (reader == nullptr || reader->lengthInSamples < 1 || ! (reader->sampleRate > 0.0))
                return fail ("cannot read " + report.inputWav.string() + " as a WAV file with audio in it");
            char text[120];
            std::snprintf (text, sizeof text, " (%u channel(s) at %.0f Hz, %.1f s, looped)", reader->numChannels, reader->sampleRate,
                           static_cast<double> (reader->lengthInSamples) / reader->sampleRate);
            report.inputDescription = report.inputWav.string() + text;
        }

        std::string error;
        if (! machine.create (options.standins, options.engine, error))
            return fail ("the private machine: " + error);
        report.sectionName = platform::getBridgeSectionName();
        tap = std::make_unique<CableTap> (report.sectionName);
        // The five seconds on top of the measured time leave room for the loop running over before
        // the segment is read.
        tap->reserveFor (options.seconds + 5.0, rate);

        // This machine's speakers: the default playback device before the program starts, and the
        // output device the equalizer plays to.
        if (! winstate::Store (machine.dir / "state.json").update ([] (winstate::State& s, std::string&)
                                                                   {
                                                                       // The endpoint carries the same name as the fake
                                                                       // device opened below, so the machine's state and
                                                                       // the device manager speak of one output.
                                                                       winstate::AudioEndpoint e;
                                                                       e.id = "{speakers}";
                                                                       e.friendlyName = outputName.toStdString();
                                                                       e.deviceFormat = platform::makeDeviceFormat24 (rate, 2);
                                                                       s.putEndpoint (e);
                                                                       // Each entry of defaultRender gets the speakers, so
                                                                       // none is left without a default device when the
                                                                       // channel starts.
                                                                       for (auto& d : s.defaultRender)
                                                                           d = e.id;
                                                                       return true;
                                                                   },
                                                                   error))
            return fail (error);

        auto& type = manager.getFakeType();
        auto& script = type.script (outputName);
        // With a single rate and a single buffer size on offer, the device cannot end up with
        // another block than the one equalizeOffline uses for the reference.
        script.rates = { rate };
        script.bufferSizes = { options.block };
        script.defaultBufferSize = options.block;
        type.setDevices ({ outputName, juce::String::fromUTF8 ("Speakers (KELVRA校准通道)") });
        if (const auto opened = manager.openOutput (outputName, rate, options.block); opened.isNotEmpty())
            return fail ("the output device: " + opened.toStdString());
        // Stored before the channel exists, because the channel reaches these settings through the
        // holder made below.
        settings.setValue ("lastOutputDevice", outputName);
        settings.setValue ("channelBufferMs", options.bufferMs);

        applySettings (processor);
        // Read back from the parameters after they were set, so the report shows the values in
        // force, in the parameters' own wording, and not the list as written above.
        for (const auto& [id, value] : roadSettings)
            if (auto* p = processor.getParameterTree().getParameter (id))
                report.settings.push_back (std::string (id) + "=" + p->getCurrentValueAsText().toStdString());
        player.setProcessor (&processor);
        manager.addAudioCallback (&player);

        platform::SystemChannel::Options channelOptions;
        channelOptions.holder = std::make_unique<platform::DeviceManagerHolderServices> (
            [this] { return static_cast<juce::AudioDeviceManager*> (&manager); }, [this] { return &settings; });
        // Posted work is only queued here, under a lock, so a post may come from another thread;
        // deliver runs it on the thread of the loop.
        channelOptions.post = [this] (std::function<void()> f)
        {
            const std::lock_guard lock (postMutex);
            posted.push_back (std::move (f));
        };
        // Both log callbacks only append under the lock. Writing the file and calling progress is
        // left to drainLog, so the thread that logs does not wait for either.
        channelOptions.logChannel = [this] (const juce::String& line)
        {
            const std::lock_guard lock (logMutex);
            channelLines.push_back (line.toStdString());
        };
        channelOptions.logCapture = [this] (const juce::String& line)
        {
            const std::lock_guard lock (logMutex);
            channelLines.push_back (line.toStdString());
        };
        channel = std::make_unique<platform::SystemChannel> (processor, nullptr, std::move (channelOptions));
        // Restarts the clock behind now(), so the times of the loop, the tap and the device count
        // from the moment the channel was made.
        started = std::chrono::steady_clock::now();
        return true;
    }

    bool boot()
    {
        progress ("booting the channel (the engine is started the way the desktop program starts it)");
        const double from = now();
        // The channel advances only while runFor ticks its supervisor and delivers its messages,
        // so waiting means running the loop in short pieces. The boot time is therefore accurate
        // to about 50 ms.
        while (now() - from < 30.0)
        {
            runFor (0.05);
            // A capture source is the sign that the chain is up; the engine's process, ports and
            // endpoint are looked up only after that.
            if (controller().getState().captureSource != nullptr)
            {
                report.booted = true;
                report.bootSeconds = now() - from;
                report.enginePid = channel->getEngine().getStartedEngineProcessId();
                if (const auto ports = platform::recordedEnginePorts())
                {
                    report.usbipPort = ports->usbip;
                    report.controlPort = ports->control;
                }
                report.endpointId = platform::findChannelEndpointId();
                for (const auto& e : platform::listRenderEndpoints())
                    if (e.id == report.endpointId)
                        report.endpointName = e.name;
                return true;
            }
        }
        return fail ("the channel did not come up within 30 s; its status: " + controller().getState().statusText.toStdString());
    }

    // The player: whatever plays on the machine keeps playing into the channel's endpoint, also
    // when the endpoint comes back after an engine restart.
    void startPlaying()
    {
        playing = true;
        keepPlaying();
    }

    // Called with each supervisor tick and cheap to repeat: the state is changed only if the
    // endpoint does not yet play this WAV. An endpoint that came back after a restart has lost the
    // request and gets it again within about 250 ms.
    void keepPlaying()
    {
        if (! playing)
            return;
        const auto id = platform::findChannelEndpointId();
        if (id.empty())
            return;
        const auto request = "wav:" + report.inputWav.string();
        std::string error;
        (void) winstate::Store (machine.dir / "state.json").update ([&] (winstate::State& s, std::string&)
                                                                    {
                                                                        // The endpoint may have gone between the lookup
                                                                        // above and this update, so a missing one is no
                                                                        // error; the next tick tries again.
                                                                        auto* e = s.findEndpoint (id);
                                                                        if (e == nullptr || e->play == request)
                                                                            return false;
                                                                        e->play = request;
                                                                        return true;
                                                                    },
                                                                    error);
    }

    // The engine stops beating (stopped, or killed): the loss line, then the chain back and
    // playing, by itself.
    void heartbeatLoss()
    {
        report.heartbeatRun = true;
        report.engineKilled = options.killEngine;
        // The PID comes from the section's header as the tap last read it, so it names the engine
        // that feeds this very cable.
        const auto pid = static_cast<pid_t> (tap->getEnginePid());
        // Needed before the signal: kill with PID 0 would reach the whole process group, this
        // program included.
        if (pid == 0)
            return;
        const auto lossLines = [this] { return countLines ("引擎心跳丢失"); };
        // Counted before the signal is sent, so an earlier loss in the log is not taken for the
        // one caused here.
        const auto linesBefore = lossLines();
        if (options.killEngine)
        {
            progress ("killing the engine (pid " + std::to_string (pid) + ")");
            ::kill (pid, SIGKILL);
        }
        else
        {
            progress ("stopping the engine (SIGSTOP, pid " + std::to_string (pid) + ") until the channel logs the loss");
            ::kill (pid, SIGSTOP);
        }
        const double stoppedAt = now();
        while (now() - stoppedAt < 20.0 && lossLines() == linesBefore)
            runFor (0.05);
        // Sent whether or not the loss was logged, so that no engine is left suspended when the
        // wait runs into its 20 seconds.
        if (! options.killEngine)
            ::kill (pid, SIGCONT);
        report.lossLogged = lossLines() > linesBefore;
        report.lossSeconds = now() - stoppedAt;
        if (! report.lossLogged)
            return;
        progress (options.killEngine ? "waiting for the chain to come back by itself"
                                     : "the engine continues (SIGCONT); waiting for the chain to come back by itself");
        const double lostAt = now();
        while (now() - lostAt < 60.0)
        {
            runFor (0.05);
            // A source alone could still be the one from before the loss, so the writer must also
            // be alive again.
            if (controller().getState().captureSource != nullptr && controller().getBridgeReader().isWriterAlive())
                break;
        }
        if (controller().getState().captureSource == nullptr)
        {
            report.afterRecovery.why = "the chain did not come back within 60 s";
            return;
        }
        report.recoverySeconds = now() - lostAt;
        const double backAt = now();
        // The burst after a restart would spoil the figures, so the second measurement waits for a
        // steady stream like the first. The time this takes is reported apart from the recovery
        // itself.
        settle();
        report.steadySeconds = now() - backAt;
        report.restartedEnginePid = static_cast<int> (tap->getEnginePid());
        report.afterRecovery = measuredRun();
    }

    // Until the cable streams steadily: the last second brought a second of audio (within 1 %),
    // and the capture source neither skipped nor ran short in it. A stream that starts, or an
    // engine that goes on after a stall, hands over what it held back in bursts first, and the
    // source drops that excess once. At most fifteen seconds.
    void settle()
    {
        const auto counters = [this]
        {
            const auto& source = controller().getState().captureSource;
            return std::pair (source != nullptr ? source->getTotalSkippedFrames() : 0, controller().getBridgeReader().getUnderrunFrames());
        };
        // A fresh segment makes the frame counts below start at zero, without audio from before
        // the wait.
        tap->restart();
        const double from = now();
        std::deque<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::size_t>> history; // per quarter second
        while (now() - from < 15.0)
        {
            runFor (0.25);
            const auto* seg = tap->latest();
            history.emplace_back (counters(), seg != nullptr ? seg->samples[0].size() : 0);
            // Five snapshots span four quarters, which is one second; the earliest return is thus
            // after about 1.25 s.
            if (history.size() > 5)
                history.pop_front();
            if (history.size() < 5)
                continue;
            const auto& [first, firstFrames] = history.front();
            const auto& [last, lastFrames] = history.back();
            const double frames = static_cast<double> (lastFrames) - static_cast<double> (firstFrames);
            // Steady means equal counters at both ends and a frame count within 480 of 48000:
            // 47700 passes, 47400 does not. A new segment in between makes the count drop and
            // fails the test. After fifteen seconds the caller measures anyway.
            if (first == last && lastFrames >= firstFrames && std::abs (frames - rate) < rate / 100.0)
                return;
        }
    }

    // `options.seconds` of the road from a fresh tap segment, measured, with the capture
    // counters of that time.
    RoadMeasurement measuredRun()
    {
        tap->restart();
        // Kept only to be compared later, never dereferenced after the run, since the source may
        // have been replaced by then.
        const auto* source = controller().getState().captureSource.get();
        const auto skipped = source != nullptr ? source->getTotalSkippedFrames() : 0;
        const auto underruns = controller().getBridgeReader().getUnderrunFrames();
        runFor (options.seconds);
        auto m = measure (options.seconds);
        const auto* after = controller().getState().captureSource.get();
        m.rebuilt = after != source;
        // Counters are totals, so the run's share is a difference. It makes sense only within one
        // source; after a rebuild skippedFrames is left alone and rebuilt tells why.
        if (after != nullptr && ! m.rebuilt)
            m.skippedFrames = after->getTotalSkippedFrames() - skipped;
        m.underrunFrames = controller().getBridgeReader().getUnderrunFrames() - underruns;
        return m;
    }

    void finish()
    {
        // Taken while the channel still exists; the reset below ends the controller that answers.
        report.health = controller().describeCaptureHealth().toStdString();
        if (auto* d = device(); d != nullptr && ! d->played.empty())
            writeWav (report.outputWav, d->played[0], d->played[1], 24);
        if (const auto* seg = tap->latest())
            writeWav (report.cableWav, seg->samples[0], seg->samples[1], 24);
        playing = false;
        channel.reset(); // gives the default playback device back; the engine runs on
        manager.removeAudioCallback (&player);
        player.setProcessor (nullptr);
        // Last, so that lines the channel logged while it shut down still reach the file.
        drainLog();
    }

    // ---- the real-time loop ----------------------------------------------------------------

    // One millisecond steps: the output device plays what its clock asks for, the tap reads the
    // cable, posted messages run, and every 250 ms the supervisor ticks and the player checks in.
    void runFor (double seconds)
    {
        const double end = now() + seconds;
        while (now() < end)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            const double t = now();
            if (auto* d = device())
            {
                // A device seen for the first time starts a new recording, and its frame 0 is tied
                // to the time t. measure relies on deviceOrigin for the device that is open now.
                if (d != lastDevice)
                {
                    // Room for the whole run: a vector that grows inside this loop stalled it for
                    // up to 50 ms on a busy machine (the copy and the release of the old block).
                    d->played.resize (2);
                    for (auto& side : d->played)
                        side.reserve (static_cast<std::size_t> ((options.seconds + 60.0) * rate));
                    lastDevice = d;
                    deviceOrigin = t;
                    lastAdvance = t;
                }
                // Given the time really elapsed, not a fixed millisecond: after a sleep that took
                // 3 ms the device is asked for 3 ms of audio, so its clock does not fall behind.
                d->advance (t - lastAdvance);
                lastAdvance = t;
            }
            tap->poll (t);
            if (t >= nextTick)
            {
                // Counted from the present time, so a late tick is followed by a normal pause and
                // not by a burst of ticks to catch up.
                nextTick = t + 0.25;
                controller().supervisorTick();
                keepPlaying();
            }
            deliver();
            drainLog();
        }
    }

    // The queue is swapped out under the lock and run without it. A function that posts again
    // would otherwise wait for the mutex its own thread holds; its new message runs in the next
    // step.
    void deliver()
    {
        std::deque<std::function<void()>> batch;
        {
            const std::lock_guard lock (postMutex);
            batch.swap (posted);
        }
        for (auto& f : batch)
            f();
    }

    // Hands on the lines added since the last call. They also stay in channelLines, because
    // countLines searches the whole log; printedLines marks how far the printing got.
    void drainLog()
    {
        std::vector<std::string> lines;
        {
            const std::lock_guard lock (logMutex);
            lines.assign (channelLines.begin() + static_cast<std::ptrdiff_t> (printedLines), channelLines.end());
            printedLines = channelLines.size();
        }
        for (const auto& line : lines)
        {
            logFile << line << "\n";
            logFile.flush();
            progress ("channel log: " + line);
        }
    }

    // Counts lines that contain the fragment, not its occurrences. The match is by UTF-8 bytes, so
    // the fragment must follow the channel's wording exactly.
    int countLines (const char* fragment)
    {
        const std::lock_guard lock (logMutex);
        int n = 0;
        for (const auto& line : channelLines)
            n += line.find (fragment) != std::string::npos ? 1 : 0;
        return n;
    }

    // ---- measuring ----------------------------------------------------------------------------

    // The output against the equalized cable audio over the last `seconds` minus a second.
    RoadMeasurement measure (double seconds)
    {
        RoadMeasurement m;
        auto* d = device();
        const auto* seg = tap->latest();
        if (d == nullptr || seg == nullptr || seg->seen.empty() || d->played.size() < 2)
            return m.why = "nothing was played or tapped", m;
        if (seg->sectionRate != rate)
            return m.why = "the section runs at " + std::to_string (seg->sectionRate) + " Hz", m;

        // Copies, because equalizeOffline overwrites them and the tone gains further down need the
        // cable's audio as it was. The alignment uses the left side alone.
        std::vector<float> reference[2] = { seg->samples[0], seg->samples[1] };
        equalizeOffline (reference, options.block);
        const auto& out = d->played[0];
        const auto refLength = static_cast<std::int64_t> (reference[0].size());

        // Output frame k plays frame k + offset of the section. The reader keeps about the buffer
        // in hand: the estimate from the last poll, then the best correlation around it.
        const auto [seenAt, seenFrames] = seg->seen.back();
        // Say the last poll saw 540000 frames 10 s after the device's origin, with a 50 ms buffer.
        // The device had then played 480000 frames and 2400 were waiting, so the estimate is
        // 540000 - 2400 - 480000 = 57600: output frame k plays section frame k + 57600.
        const auto devicePlayedThen = static_cast<std::int64_t> ((seenAt - deviceOrigin) * rate);
        const auto prefill = static_cast<std::int64_t> (options.bufferMs * rate / 1000.0);
        const std::int64_t estimate = static_cast<std::int64_t> (seenFrames) - prefill - devicePlayedThen;
        constexpr std::int64_t margin = 4800; // the search around the estimate, 100 ms each way
        const std::int64_t window = static_cast<std::int64_t> ((seconds - 1.0) * rate);
        // The end is pulled in so that the search can still look 4800 frames ahead in the tapped
        // audio. Continuing the example with a segment of 240000 frames from 300000 on, the limit
        // is 540000 - 57600 - 4800 = 477600.
        const std::int64_t outEnd = std::min<std::int64_t> (static_cast<std::int64_t> (out.size()),
                                                            static_cast<std::int64_t> (seg->firstFrame) + refLength - estimate - margin);
        // For a 5 s run the window is 192000 frames, so this is 285600 in the example. The
        // shortest run, 2 s, leaves a window of one second, which is just what the tone
        // measurement needs.
        const std::int64_t outStart = outEnd - window;
        // The first half second of the tapped audio is left to the reference's filters to settle.
        if (window < static_cast<std::int64_t> (rate) || outStart < 0
            || outStart + estimate - margin < static_cast<std::int64_t> (seg->firstFrame) + static_cast<std::int64_t> (rate) / 2)
            return m.why = "too little audio to compare", m;

        // Quarter seconds, each at its own best offset: the capture source follows a producer
        // that runs a little fast or slow by single frames, and each such step moves the offset
        // (the quarter second that holds the step correlates less, at high frequencies above
        // all). The first is searched around the estimate, the others around their predecessor.
        const auto chunk = static_cast<std::int64_t> (rate / 4);
        const auto firstFrame = static_cast<std::int64_t> (seg->firstFrame);
        std::int64_t offset = estimate;
        // Starting values outside the possible range, so the first real value replaces each of
        // them.
        double lowestCorrelation = 2.0, correlationSum = 0.0, sum = 0.0, lowest = 1e9, highest = -1e9;
        int count = 0, chunks = 0;
        std::size_t seenIndex = 0;
        // Only whole quarters are compared: a window of 54000 frames gives four of 12000, and the
        // remaining 6000 are left out.
        for (std::int64_t k0 = outStart; k0 + chunk <= outEnd; k0 += chunk)
        {
            // The first quarter corrects a rough estimate and looks 4800 frames each way; later
            // ones only follow small steps, and 240 frames (5 ms) keep the search short.
            const std::int64_t reach = k0 == outStart ? margin : 240;
            double best = -2.0;
            std::int64_t bestOffset = offset;
            // Both limits keep the compared stretch inside the tapped segment, so the index k0 + o
            // - firstFrame never goes below zero and its end never passes refLength.
            const auto lo = std::max (offset - reach, firstFrame - k0);
            const auto hi = std::min (offset + reach, firstFrame + refLength - chunk - k0);
            for (std::int64_t o = lo; o <= hi; ++o)
                if (const double r = correlation (out.data() + k0, reference[0].data() + (k0 + o - firstFrame), static_cast<std::size_t> (chunk)); r > best)
                    best = r, bestOffset = o;
            // The first quarter is left out because its shift corrects the estimate and is no step
            // of the source. A step counts once, whatever its size.
            if (k0 != outStart && bestOffset != offset)
                ++m.offsetSteps;
            offset = bestOffset;
            lowestCorrelation = std::min (lowestCorrelation, best);
            correlationSum += best;
            ++chunks;

            // Output frame k plays at the device's origin + k / rate; section frame s was first
            // seen written at the first poll that found more than s frames.
            for (std::int64_t k = k0; k < k0 + chunk; k += 480)
            {
                const auto s = static_cast<std::uint64_t> (k + offset);
                // The index only moves forward, which works because s keeps growing: k gains 480
                // from one sample to the next, while the offset can fall by 240 at most. For s =
                // 1000, an entry of 1000 frames is passed over, as frame 1000 is the one after
                // them; an entry of 1048 is the match.
                while (seenIndex < seg->seen.size() && seg->seen[seenIndex].second <= s)
                    ++seenIndex;
                if (seenIndex == seg->seen.size())
                    break;
                // Playing time minus the time first seen, in ms. With the origin at 2.0 s, output
                // frame 480000 plays at 12.0 s; if its section frame was seen at 11.95 s, the
                // delay is 50 ms.
                const double latency = (deviceOrigin + static_cast<double> (k) / rate - seg->seen[seenIndex].first) * 1000.0;
                sum += latency;
                lowest = std::min (lowest, latency);
                highest = std::max (highest, latency);
                ++count;
            }
        }
        // A count above zero also means at least one quarter was compared, so neither average
        // below divides by zero.
        if (count == 0)
            return m.why = "no frame to time", m;
        // The last quarter's offset, since the tones are measured over the final second of the
        // window.
        const auto bestOffset = offset;
        m.seconds = static_cast<double> (window) / rate;
        m.correlation = correlationSum / chunks;
        m.lowestCorrelation = lowestCorrelation;
        m.latencyMs = sum / count;
        m.latencySpreadMs = highest - lowest;

        // A WAV given by the user has no known tones to look for, so gains are measured only for
        // the generated signal.
        if (options.inputWav.empty())
        {
            params::ParameterPointers pointers;
            params::bindParameterPointers (pointers, processor.getParameterTree());
            // In mode both, the right side is held against the settings of side 1 as well;
            // otherwise against its own, side 2.
            const int sides[] = { 1, pointers.getChannelMode() == params::ChannelMode::both ? 1 : 2 };
            const auto n = static_cast<std::size_t> (rate);
            for (const auto hz : toneHz)
            {
                ToneGain gain { hz, {}, {} };
                for (int c = 0; c < 2; ++c)
                {
                    const auto* played = d->played[static_cast<std::size_t> (c)].data() + (outEnd - static_cast<std::int64_t> (n));
                    // The unequalized cable audio, taken at the offset of the played second, so
                    // the ratio of both amplitudes is the equalizer's gain alone.
                    const auto* cable = seg->samples[c].data() + (outEnd - static_cast<std::int64_t> (n) + bestOffset - static_cast<std::int64_t> (seg->firstFrame));
                    gain.designedDb[c] = getTotalResponseDb (pointers.getBandSettings (sides[c]), hz, rate) + pointers.getChannelVolumeDb (sides[c])
                                       + pointers.getVolumeDb();
                    // A tone of 0.1 played from 0.05 in the cable gives 20 * log10 (2), about 6.02
                    // dB, to be held against the sum of band response, side volume and master
                    // volume above.
                    gain.measuredDb[c] = 20.0 * std::log10 (amplitudeAt (played, n, hz) / amplitudeAt (cable, n, hz));
                }
                m.tones.push_back (gain);
            }
        }
        m.valid = true;
        return m;
    }

    // Returns false so that a step can record its error and leave in one statement.
    bool fail (const std::string& why)
    {
        report.error = why;
        return false;
    }

    // Usable only once prepare has made the channel and until finish drops it.
    platform::ChannelController& controller() { return channel->getController(); }
    // Asked anew at each use, as the open device can change or be absent during a run.
    test::FakeAudioDevice* device() { return manager.getFakeType().getOpenDevice(); }
    // Seconds on the steady clock, which does not jump when the system's time is set.
    double now() const { return std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count(); }

    static inline const juce::String outputName { "Speakers (USB Audio)" };

    // Both refer to the caller's objects, which must outlive the Road.
    const RoadOptions& options;
    const std::function<void (const std::string&)>& progress;
    RoadReport report;

    // Declared before the JUCE members, so JUCE is started before they are made and shut down
    // after they are gone.
    juce::ScopedJuceInitialiser_GUI juce;
    platform::PrivateMachine machine;
    std::unique_ptr<CableTap> tap;
    test::FakeDeviceManager manager;
    juce::PropertySet settings;
    DravikAudioProcessor processor;
    juce::AudioProcessorPlayer player;
    // One lock for the queue of posted functions, one for the log lines. No method holds both at
    // once.
    std::mutex postMutex, logMutex;
    std::deque<std::function<void()>> posted;
    std::vector<std::string> channelLines;
    std::size_t printedLines = 0;
    std::ofstream logFile;
    // Declared after all it refers to, so that it is destroyed before the processor, the manager,
    // the settings and the queues.
    std::unique_ptr<platform::SystemChannel> channel;

    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    test::FakeAudioDevice* lastDevice = nullptr;
    // All on the scale of now(). With nextTick at zero, the first step of the loop already ticks
    // the supervisor.
    double deviceOrigin = 0.0, lastAdvance = 0.0, nextTick = 0.0;
    bool playing = false;
};
} // namespace

// Blocks for the whole run and calls progress on the calling thread only. Failures come back in
// the report.
RoadReport runRoad (const RoadOptions& options, const std::function<void (const std::string&)>& progress)
{
    // The road's own, so its destruction order (the channel before the machine's engine stop) holds.
    auto road = std::make_unique<Road> (options, progress);
    return road->run();
}

} // namespace dravik::road
