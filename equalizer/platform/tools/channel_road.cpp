// channel-road: the capture road in real time on this machine's stand-ins (see ChannelRoad.h),
// with what ran, what was measured and where the files are, printed for a reader.

#include "ChannelRoad.h"
#include "os/thread_priority.h"

#include <cstdio>
#include <filesystem>

namespace
{
using dravik::road::RoadMeasurement;

// Used for the first measurement and for the one after a recovery, so both print in the same form
// and can be compared line by line.
void printMeasurement (const RoadMeasurement& m, int bufferMs, int block)
{
    // A measurement that is not valid carries only its reason; none of its figures are printed.
    if (! m.valid)
    {
        std::printf ("  not measured: %s\n", m.why.c_str());
        return;
    }
    std::printf ("  correlation of the output with the equalized cable audio: %.5f (left, %.1f s in quarter seconds, each\n"
                 "    aligned on its own: the mean; the lowest %.5f; the alignment stepped %d time(s) where the capture source\n"
                 "    dropped or repeated a frame to follow the cable's clock)\n",
                 m.correlation, m.seconds, m.lowestCorrelation, m.offsetSteps);
    // The block length in milliseconds is frames divided by 48, because the output runs at 48000
    // Hz: 480 frames are 10.0 ms.
    std::printf ("  latency from the cable to the output: %.1f ms (%.1f ms from first to last); the channel buffer is %d ms, "
                 "one block %.1f ms\n",
                 m.latencyMs, m.latencySpreadMs, bufferMs, block / 48.0);
    std::printf ("  meanwhile: %llu frames skipped, %llu frames short in the cable%s\n", static_cast<unsigned long long> (m.skippedFrames),
                 static_cast<unsigned long long> (m.underrunFrames), m.rebuilt ? ", and the chain was rebuilt" : "");
    // Without tones there is nothing to compare, and the table would be a heading with no rows.
    if (m.tones.empty())
        return;
    std::printf ("  %8s %12s %12s %12s %12s\n", "tone Hz", "designed L", "measured L", "designed R", "measured R");
    for (const auto& t : m.tones)
        std::printf ("  %8.0f %9.2f dB %9.2f dB %9.2f dB %9.2f dB\n", t.hz, t.designedDb[0], t.measuredDb[0], t.designedDb[1],
                     t.measuredDb[1]);
    std::printf ("  (measured: the output's level at each tone against the cable's, over the last second; designed: the\n"
                 "   side's bands plus channel and master volume)\n");
}
} // namespace

// Exit codes: 0 for help or a run in which everything asked for was measured, 1 for a run that
// failed or fell short, 2 for a wrong command line.
int main (int argc, char* argv[])
{
    std::vector<std::string> arguments (argv + 1, argv + argc);
    // Help is looked for among all arguments before any is parsed, so it is printed even beside an
    // option that would be refused.
    for (const auto& a : arguments)
        if (a == "--help" || a == "-h")
            return std::fputs (dravik::road::roadUsage, stdout), 0;

    std::string error;
    auto options = dravik::road::parseRoadOptions (arguments, error);
    if (! options)
    {
        std::fprintf (stderr, "channel-road: %s\n\n%s", error.c_str(), dravik::road::roadUsage);
        return 2;
    }
    // An empty path means the command line named none; the one fixed at build time is used. This
    // has to happen before runRoad, which reads the options.
    if (options->engine.empty())
        options->engine = LUNTHE_EXECUTABLE;
    if (options->standins.empty())
        options->standins = STANDIN_BIN;

    // Line buffering shows progress as it happens even when the output goes to a pipe or a file.
    // It must be set before anything is written to stdout; the help branch above writes but
    // returns at once.
    std::setvbuf (stdout, nullptr, _IOLBF, 0);
    // This thread is the output device's clock (a sound card's real-time thread): ahead of the
    // machine's other work. The threads and programs it starts are ordinary again.
    (void) os::raiseThreadForAudio();
    // Blocks until the whole run is over; the lambda passes log lines on meanwhile. It recognises
    // the statistics lines by two pieces of their text, so a change to that wording in the
    // channel's log has to be repeated here or they will fill the console.
    const auto report = dravik::road::runRoad (*options, [] (const std::string& line)
                                               {
                                                   // The statistics lines every five seconds stay in the log file.
                                                   if (line.find ("输出峰值") == std::string::npos && line.find ("设备 xrun") == std::string::npos)
                                                       std::printf ("  %s\n", line.c_str());
                                               });
    // A run with an error prints that alone; the report's other fields are not read.
    if (! report.error.empty())
    {
        std::printf ("channel-road: %s\n", report.error.c_str());
        return 1;
    }

    std::printf ("\nwhat ran\n");
    // This is the pid of the engine the run began with. If it is killed later, the pid of its
    // successor is printed in the heartbeat part.
    std::printf ("  engine     %s, pid %d, started by the channel; USB/IP on 127.0.0.1:%u, control port %u, section %s\n",
                 options->engine.c_str(), report.enginePid, report.usbipPort, report.controlPort, report.sectionName.c_str());
    std::printf ("  cable      \"%s\", attached by the USB/IP client stand-in (endpoint %s); the channel made it the default\n",
                 report.endpointName.c_str(), report.endpointId.c_str());
    std::printf ("  player     the stand-in plays %s into the cable\n", report.inputDescription.c_str());
    std::printf ("  equalizer  IIR band filters:");
    for (const auto& s : report.settings)
        std::printf (" %s", s.c_str());
    std::printf ("\n  output     fake device \"Speakers (USB Audio)\", 48000 Hz, %d-frame blocks, on the real-time clock\n", options->block);
    std::printf ("  channel    up %.1f s after the first supervisor tick, channel buffer %d ms\n", report.bootSeconds, options->bufferMs);

    std::printf ("\nmeasured\n");
    printMeasurement (report.first, options->bufferMs, options->block);

    // Collects the verdict for the exit code. The first measurement must be valid, and a heartbeat
    // run adds two more conditions below.
    bool good = report.first.valid;
    if (report.heartbeatRun)
    {
        if (report.engineKilled)
            std::printf ("\nthe engine killed (pid %d; the engine afterwards: pid %d)\n", report.enginePid, report.restartedEnginePid);
        else
            std::printf ("\nthe engine stopped (no heartbeat; SIGSTOP, then SIGCONT once the loss was logged)\n");
        // lossSeconds is read in two ways: the time until the loss was logged, or, when it never
        // was, how long the run waited for it.
        if (report.lossLogged)
            std::printf ("  the channel logged the loss %.1f s after the engine stopped; the chain came back by itself %.1f s later,\n"
                         "  the stream was steady again %.1f s after that; measured from then on:\n",
                         report.lossSeconds, report.recoverySeconds, report.steadySeconds);
        else
            std::printf ("  the channel did not log the loss within %.0f s\n", report.lossSeconds);
        // Printed even when the loss was not logged; a measurement that could not be made then
        // gives its own reason.
        printMeasurement (report.afterRecovery, options->bufferMs, options->block);
        // A heartbeat run counts as good only if the loss was noticed and the sound could be
        // measured again afterwards.
        good = good && report.lossLogged && report.afterRecovery.valid;
    }

    std::printf ("\nthe channel's health summary: %s\n", report.health.c_str());
    std::printf ("\nfiles\n");
    // Lists only files that exist, so a run that did not produce one of them does not send the
    // reader to a missing path.
    const auto file = [] (const char* what, const std::filesystem::path& path, const char* note)
    {
        if (std::filesystem::exists (path))
            std::printf ("  %-7s %s%s\n", what, path.c_str(), note);
    };
    file ("input", report.inputWav, "");
    file ("cable", report.cableWav, " (what entered the cable last, tapped from the bridge section)");
    file ("output", report.outputWav, " (what the output device played, the whole run)");
    file ("log", report.channelLog, " (the channel log, with the statistics every five seconds)");
    return good ? 0 : 1;
}
