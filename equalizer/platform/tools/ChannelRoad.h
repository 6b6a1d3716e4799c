#pragma once

// The capture road on Linux in real time, headless: the channel controller over the real services
// boots the channel against the real Lunthe (started the way the desktop program starts it), the
// USB/IP client stand-in the engine attaches plays a WAV into the channel's endpoint, the
// equalizer's processor takes the cable's audio through the installed capture source, and the
// fake output device, on a real-time clock, keeps what it plays. A read-only tap on the bridge
// section keeps what entered the cable and when, so the output is measured against it: the
// correlation with the equalized cable audio, the latency from the cable to the output, and the
// gain at each tone against the designed response.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dravik::road
{

struct RoadOptions
{
    std::filesystem::path outDir;    // input.wav (when generated), output.wav, cable.wav, channel.log
    std::filesystem::path inputWav;  // empty: a generated signal of tones and a little noise
    double seconds = 5.0;            // measured run, once the chain is up and the cable plays
    int bufferMs = 50;               // "channelBufferMs"
    int block = 512;                 // the output device's block
    bool heartbeat = false;          // then stop the engine's heartbeat and wait for the chain to come back
    bool killEngine = false;         // with heartbeat: the engine is killed instead of stopped and continued
    std::filesystem::path engine;    // the Linux Lunthe
    std::filesystem::path standins;  // the folder of the stand-in programs
};

// Parses the command line (without the program name); nothing, with the reason, when it is wrong.
std::optional<RoadOptions> parseRoadOptions (const std::vector<std::string>& arguments, std::string& error);
extern const char* const roadUsage;

struct ToneGain
{
    double hz = 0.0;
    double designedDb[2] {};
    double measuredDb[2] {};
};

struct RoadMeasurement
{
    bool valid = false;
    std::string why;           // when not valid
    double seconds = 0.0;      // length of the window compared
    // The output against the equalized cable audio, left, a quarter second at a time, each at its
    // own alignment: the mean, the lowest, and how often the alignment stepped (the capture
    // source's single-frame corrections).
    double correlation = 0.0;
    double lowestCorrelation = 0.0;
    int offsetSteps = 0;
    double latencyMs = 0.0;    // from entering the cable to playing, averaged over the window
    double latencySpreadMs = 0.0; // largest minus smallest
    std::vector<ToneGain> tones; // the generated signal's tones only
    // During the measured run: frames the capture source skipped, frames the cable ran short,
    // and whether the chain was rebuilt meanwhile.
    std::uint64_t skippedFrames = 0, underrunFrames = 0;
    bool rebuilt = false;
};

struct RoadReport
{
    bool booted = false;
    double bootSeconds = 0.0;
    int enginePid = 0;
    std::uint16_t usbipPort = 0, controlPort = 0; // as the engine bound them
    std::string endpointId, endpointName, sectionName;
    std::string inputDescription;
    std::vector<std::string> settings; // the equalizer's settings, as ID=VALUE text
    RoadMeasurement first;
    bool heartbeatRun = false;
    bool engineKilled = false;
    int restartedEnginePid = 0;  // the engine after the chain came back
    bool lossLogged = false;
    double lossSeconds = 0.0;     // from stopping the engine to the loss line
    double recoverySeconds = 0.0; // from the loss line to the chain playing again
    double steadySeconds = 0.0;   // from then to a steady stream, where the measuring starts
    RoadMeasurement afterRecovery;
    std::string health;          // describeCaptureHealth
    std::string error;           // the road could not run
    std::filesystem::path outputWav, cableWav, inputWav, channelLog;
};

// Runs the road; `progress` hears each step and each channel log line as it happens.
RoadReport runRoad (const RoadOptions& options, const std::function<void (const std::string&)>& progress);

} // namespace dravik::road
