// libFuzzer target: Capscope's command line and what the endpoint system hands it (names,
// device-format blobs with their claimed sizes, activation and format-support results), all from
// the input; and the engine's reader of Capscope's output over what it printed. The run ends
// with one of its exit codes, and the engine reads either no rate or one in range.

#include "arguments.h"
#include "endpointwatch.h"
#include "probe/arguments.h"
#include "probe/report.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace capscope;

class FuzzedEndpoint final : public Endpoint
{
public:
    explicit FuzzedEndpoint (FuzzedDataProvider& in)
        : name (in.ConsumeRandomLengthString (80)), activation (in.ConsumeIntegral<std::int32_t>()), answers (in.ConsumeIntegral<std::uint64_t>())
    {
        format.kind = static_cast<DeviceFormatProperty::Kind> (in.ConsumeIntegralInRange (0, 2));
        format.bytes = in.ConsumeBytes<std::uint8_t> (in.ConsumeIntegralInRange<std::size_t> (0, 64));
        format.hasData = in.ConsumeBool();
        format.blobSize = in.ConsumeBool() ? format.bytes.size() : in.ConsumeIntegralInRange<std::size_t> (0, 80);
    }

    std::string friendlyName() override { return name; }
    DeviceFormatProperty deviceFormat() override { return format; }
    HResult activateAudioClient() override { return activation; }
    HResult isFormatSupported (ShareMode, std::span<const std::uint8_t>, std::vector<std::uint8_t>* closestMatch) override
    {
        answers = answers * 6364136223846793005u + 1442695040888963407u;
        if (closestMatch != nullptr && (answers >> 60) == 1)
            closestMatch->assign (format.bytes.begin(), format.bytes.end());
        return (answers >> 62) == 0 ? 0 : static_cast<HResult> (0x88890008);
    }

private:
    std::string name;
    HResult activation;
    std::uint64_t answers;
    DeviceFormatProperty format;
};

class FuzzedSystem final : public EndpointSystem
{
public:
    explicit FuzzedSystem (FuzzedDataProvider& in) : input (in), start (in.ConsumeIntegralInRange (0, 7)) {}

    HResult initialise() override { return start == 1 ? static_cast<HResult> (0x80004005) : 0; }
    HResult createEnumerator() override { return start == 2 ? static_cast<HResult> (0x80040154) : 0; }
    void uninitialise() override {}
    bool activeEndpoints (winstate::Flow, std::vector<std::unique_ptr<Endpoint>>& out) override
    {
        if (start == 3)
            return false;
        for (int n = input.ConsumeIntegralInRange (0, 4); n > 0; --n)
            out.push_back (std::make_unique<FuzzedEndpoint> (input));
        return true;
    }

private:
    FuzzedDataProvider& input;
    int start;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in (data, size);
    // The command line: a length-prefixed block of zero-separated arguments, through the same
    // conversion main uses.
    const auto block = in.ConsumeBytes<std::uint8_t> (in.ConsumeIntegralInRange<std::size_t> (0, 128));
    auto words = fuzz::splitArguments (block.data(), block.size(), 8);
    std::vector<char*> argv { const_cast<char*> ("Capscope") };
    for (auto& w : words)
        argv.push_back (w.data());
    argv.push_back (nullptr);
    const auto args = commandLineArguments (static_cast<int> (argv.size() - 1), argv.data());

    FuzzedSystem system (in);
    std::string out;
    const int code = runCapscope (system, args, out);
    if (code < 0 || code > 2)
        std::abort();

    const auto rate = lunthe::rateFromCapscopeOutput (out, args.empty() ? std::string() : args[0]);
    if (rate != 0 && (rate < 8000 || rate > 400000))
        std::abort();
    return 0;
}
