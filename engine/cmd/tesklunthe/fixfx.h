#pragma once

// Audio enhancements on the cable endpoints: the one-shot fix that writes each matching render
// endpoint's disable switch (run elevated), the elevated logon task that runs it, the check after
// an attach that starts that task while the enhancements are still on, and the warning about
// enhancement packages registered on a cable endpoint.

#include "host_ops.h"
#include "wait_clock.h"

#include "internal/usbip/logger.h"
#include "os/process.h"
#include "os/registry.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace lunthe
{

struct options;

inline constexpr std::string_view effectsTaskName = "Mornell Disable Channel Effects";
inline constexpr std::string_view renderEndpointsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
inline constexpr std::string_view deviceNameValue = "{b3f8fa53-0004-438e-9003-51a46e139bfc},6";
inline constexpr std::string_view disableEffectsValue = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";
inline constexpr std::chrono::seconds schtasksRunLimit { 30 };

// Whether an endpoint's device name is the given name, compared without regard to case; an empty
// name matches nothing.
bool endpointNameMatches (std::string_view endpointName, std::string_view deviceName);

// 0 all matched endpoints are off, 1 a failure, 2 no endpoint matched.
int fixEndpointEffects (os::Registry& registry, std::string_view name, const usbip::Logger& log);

struct EffectsCheck
{
    bool needFix = false;
    bool found = false;
};
EffectsCheck endpointsNeedEffectsFix (os::Registry& registry, std::string_view name);

// How the engine runs schtasks.exe: the system folder's, hidden, output collected, cut at a limit.
using ToolRunner = std::function<os::ProcessResult (const os::ProcessOptions&, std::chrono::milliseconds)>;
struct SchtasksRun
{
    ToolRunner run = [] (const os::ProcessOptions& o, std::chrono::milliseconds cut) { return os::runProcess (o, cut); };
    std::chrono::milliseconds limit = schtasksRunLimit;
};

// The task's command line: the engine in quotes, -fix-effects -name and the name, each quoted by
// the Windows rules. Nothing when no line can carry them.
std::optional<std::string> effectsTaskCommandLine (const std::filesystem::path& executable, std::string_view name);

// 0 or 1. Refused (1) when the engine or its folder can be changed by non-administrators: the task
// would run whatever they put there with the highest rights.
int registerEffectsTask (std::string_view name, const std::optional<std::filesystem::path>& executable,
                         const usbip::Logger& log, const SchtasksRun& schtasks = {});

// At most 30 rounds: not found waits 2 s; found and off ends; found and on starts the task and
// waits 3 s.
void ensureEndpointEffectsDisabled (os::Registry& registry, std::string_view name, const usbip::Logger& log, WaitClock& clock,
                                    std::stop_token stop, const SchtasksRun& schtasks = {});

void detectAudioEnhancements (HostOps& host, std::string_view baseName, const usbip::Logger& log);

// -fix-effects and -register-fix-task; nothing when neither is set. Messages go to standard
// error with the date and time in front.
std::optional<int> effectsOneShot (const options& o);

} // namespace lunthe
