// Corvel.exe stand-in: pins the device format of the endpoints whose name holds NAME.
//   Corvel.exe NAME RATE BITS both
// Exit 0 when at least one endpoint was set; 1 when none matched or the state cannot be changed;
// 2 for a bad command line.

#include "tool_script.h"

#include <charconv>
#include <cstdio>
#include <string>

// Checks the command line, then gives a scripted run precedence, and otherwise rewrites the stored
// format of each active endpoint whose name contains NAME, ignoring ASCII case. All matches are
// changed within one update of the store, and the count of them decides the exit code. Bad
// arguments end with 2 before the state is touched, even when a script is set.
int main (int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf (stderr, "usage: Corvel.exe NAME RATE BITS both\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::string_view rateText = argv[2], bitsText = argv[3];
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    if (std::from_chars (rateText.data(), rateText.data() + rateText.size(), rate).ec != std::errc()
        || std::from_chars (bitsText.data(), bitsText.data() + bitsText.size(), bits).ec != std::errc() || rate == 0
        || (bits != 16 && bits != 24 && bits != 32) || std::string_view (argv[4]) != "both")
    {
        std::fprintf (stderr, "Corvel.exe: bad arguments\n");
        return 2;
    }
    const auto store = standins::stateStore ("Corvel.exe");
    if (! store)
        return 1;
    if (const auto code = standins::scriptedRun (*store, "Corvel.exe"))
        return *code;
    int pinned = 0;
    std::string error;
    store->update (
        [&] (winstate::State& s, std::string&) {
            for (auto& e : s.endpoints)
                if (e.state == winstate::EndpointState::active && e.friendlyName
                    && standins::containsIgnoringCase (*e.friendlyName, name))
                {
                    winstate::FormatSpec spec;
                    spec.rate = rate;
                    spec.bits = bits;
                    // The channel count survives where the old format can be parsed: a mono
                    // 44100/16 microphone set to 48000 24 stays mono. Otherwise the default of
                    // FormatSpec applies.
                    if (e.deviceFormat)
                        if (const auto f = winstate::parseWaveFormat (*e.deviceFormat); f && f->channels > 0)
                            spec.channels = f->channels;
                    e.deviceFormat = winstate::formatBytes (spec);
                    std::printf ("%s: %u Hz / %u bit\n", e.friendlyName->c_str(), rate, bits);
                    ++pinned;
                }
            return pinned > 0;
        },
        error);
    if (pinned == 0)
    {
        // An update that failed before any match ends here too, with its error text, if any, after
        // the colon.
        std::printf ("no endpoint matches \"%s\"%s%s\n", name.c_str(), error.empty() ? "" : ": ", error.c_str());
        return 1;
    }
    return 0;
}
