#pragma once

// Rate following: every 2 s the watcher asks Capscope which rate Windows set on each cable's
// playback endpoint and forces the device to it; in fixed-rate mode the bring-up pins the
// endpoints' format once with the sibling Corvel instead.

#include "wait_clock.h"

#include "internal/base/error.h"
#include "internal/uac1/device.h"
#include "internal/usbip/logger.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace lunthe
{

inline constexpr std::chrono::seconds capscopeRunLimit { 10 };
inline constexpr std::chrono::seconds corvelRunLimit { 30 };

// The program beside the engine's executable; nothing for an empty executable path.
std::optional<std::filesystem::path> siblingTool (const std::filesystem::path& executable, std::string_view file);

// The rate of the endpoint Capscope listed for `endpoint`: the first render endpoint whose name
// holds the name as a whole (not the start of a longer one), else the first render endpoint; only
// that endpoint's format line is read. 0 when there is none or its rate is outside 8000..400000.
std::uint32_t rateFromCapscopeOutput (std::string_view output, std::string_view endpoint);

// Runs Capscope with the endpoint name (standard output only, cut at the limit or ended by a stop
// request): 0 when there is no usable answer.
std::uint32_t queryEndpointRate (const std::filesystem::path& capscope, std::string_view endpoint,
                                 std::chrono::milliseconds limit = capscopeRunLimit, std::stop_token stop = {});

using DevicesGetter = std::function<std::vector<std::shared_ptr<uac1::Device>>()>;
using RateQuery = std::function<std::uint32_t (const std::string& endpoint)>;

// The watcher's state and one round of it; rounds run 2 s apart.
class EndpointRateWatcher
{
public:
    // A round ends without a word once `stop` is requested: a query it cut short is no answer.
    EndpointRateWatcher (RateQuery query, DevicesGetter devices, usbip::Logger log, bool debug = false, std::stop_token stop = {});

    void round (WaitClock::time_point now);

private:
    RateQuery query;
    DevicesGetter devices;
    usbip::Logger log;
    bool debug;
    std::stop_token stop;
    std::map<std::string, bool> reportedNoRate;
    std::map<std::string, WaitClock::time_point> mismatchSince;
    std::map<std::string, std::uint32_t> lastForced;
};

// Runs until `stop`: one line and the end when Capscope is not beside the engine.
void watchEndpointRates (const std::optional<std::filesystem::path>& capscope, std::string_view baseName,
                         DevicesGetter devices, const usbip::Logger& log, WaitClock& clock, std::stop_token stop);

// Corvel.exe beside the engine: base name, rate, "24", "both".
Status applyFixedEndpointFormat (const std::optional<std::filesystem::path>& executable, std::string_view baseName,
                                 std::uint32_t rate, std::chrono::milliseconds limit = corvelRunLimit, std::stop_token stop = {});

} // namespace lunthe
