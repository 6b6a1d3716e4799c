// Lunthe, the cable engine.

#include "fixfx.h"
#include "control.h"
#include "engine.h"
#include "engine_log.h"
#include "oneshot.h"
#include "options.h"
#include "parts.h"

#include "os/console_signals.h"
#include "os/trusted_program.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

void print (const lunthe::OneShotOutput& o)
{
    std::fputs (o.out.c_str(), stdout);
    std::fputs (o.err.c_str(), stderr);
    std::fflush (stdout);
}

} // namespace

int main (int argc, char** argv)
{
    // A closed standard output (a reader that went away) must not end the engine.
    os::ignoreBrokenPipe();
    // A program refused by the start gate is named in the engine log (standard error before it opens).
    os::setRefusalLog ([] (const std::string& line) { lunthe::logLine (line); });

    const std::vector<std::string> arguments (argv + (argc > 0 ? 1 : 0), argv + argc);
    auto hooks = lunthe::processHooks();
    hooks.firstOneShot = [] (const lunthe::options& o) {
        lunthe::OneShotOutput output;
        // The effects modes print their own lines.
        lunthe::EffectsModes effects;
        effects.fixEffects = effects.registerFixTask = [] (const lunthe::options& opts, lunthe::OneShotOutput&) {
            return lunthe::effectsOneShot (opts).value_or (1);
        };
        const auto code = lunthe::firstOneShot (o, effects, output);
        print (output);
        return code;
    };
    hooks.secondOneShot = [] (const lunthe::options& o) {
        lunthe::OneShotOutput output;
        const auto code = lunthe::secondOneShot (o, output);
        print (output);
        return code;
    };
    const auto parsed = lunthe::parseFlags (arguments, hooks);
    std::fputs (parsed.out.c_str(), stdout);
    std::fputs (parsed.err.c_str(), stderr);
    std::fflush (stdout);
    if (parsed.exitCode)
        return *parsed.exitCode;

    // Client mode: ask the running engine to rebuild at one rate; no log, no mutex, no state.
    if (parsed.opts.setRate != 0)
    {
        lunthe::OneShotOutput output;
        const auto code = lunthe::runSetRateClient (parsed.opts.listen, static_cast<std::uint32_t> (parsed.opts.setRate), output.out, output.err);
        print (output);
        return code;
    }

    lunthe::EngineSettings settings;
    settings.parts = [&parsed, &arguments] (const lunthe::EngineContext& context) {
        return lunthe::makeEngineParts (parsed.opts, context, lunthe::processSystem (arguments));
    };
    return lunthe::runEngine (parsed.opts, settings);
}
