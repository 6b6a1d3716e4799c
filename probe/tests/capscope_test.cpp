/*
 * Checks Capscope at two levels. The CapscopeTest fixture writes a JSON state file into a
 * directory of its own, runs the built program as a child process with MORNELL_WINSTATE pointing
 * at that file, and compares the output, the error text and the exit code. The remaining tests
 * call runCapscope and deviceFormatText directly, with a recording endpoint system or hand-built
 * blobs, to see what the program's output cannot show: the arguments of each format query and the
 * handling of cut or random bytes. Expected listings are whole strings, so a change to spacing or
 * wording in the report breaks them.
 */
#include "probe/report.h"

#include "os/winstate/wave_format.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace capscope;
namespace fs = std::filesystem;

// Two render endpoints and one capture endpoint (listed in the file before the render ones, so
// the render-first order is Capscope's own), plus a disabled one that must never show:
//   r1  "Speakers (USB Audio)", extensible float 48000/32
//   r2  no name, no device format, its audio client cannot be activated
//   c1  "Microphone (USB Audio)", plain-tag PCM 44100/16 mono
// The device formats are written out byte by byte from the WAVEFORMATEX layout.
const char* fixture = R"json({
  "endpoints": [
    { "id": "{0.0.1.00000000}.{c1}", "flow": "capture", "friendlyName": "Microphone (USB Audio)",
      "deviceFormat": "0100010044ac000088580100020010000000",
      "shared": [ "44100/16" ] },
    { "id": "{0.0.0.00000000}.{off}", "flow": "render", "state": "disabled", "friendlyName": "Speakers (USB Audio) old",
      "deviceFormat": "0100010044ac000088580100020010000000" },
    { "id": "{0.0.0.00000000}.{r1}", "flow": "render", "friendlyName": "Speakers (USB Audio)",
      "deviceFormat": "feff020080bb000000dc05000800200016002000030000000300000000001000800000aa00389b71",
      "shared": [ "48000/16", "48000/24" ],
      "exclusive": [ "44100/16", "48000/16", "96000/24", "192000/32", "48000/32/2/float" ] },
    { "id": "{0.0.0.00000000}.{r2}", "flow": "render" }
  ],
  "faults": { "hresults": { "Activate:{0.0.0.00000000}.{r2}": "0x88890004" } }
})json";

const std::string speakers = "RENDER  | Speakers (USB Audio)\n"
                             "         device format: 48000 Hz / 2 ch / 32 bit (valid 32) / float\n";
const std::string nameless = "RENDER  | \n"
                             "         device format: <no device format>\n";
const std::string microphone = "CAPTURE | Microphone (USB Audio)\n"
                               "         device format: 44100 Hz / 1 ch / 16 bit / tag 1\n";
// Each list entry turns one dot into a Y: 48000/16 is row 16bit, second column. The exclusive
// entry 48000/32/2/float leaves the 32bit row's 48 kHz column at a dot, because the probe asks for
// PCM only.
const std::string speakersMatrix = "         shared  : 16bit . Y . . . . | 24bit . Y . . . . | 32bit . . . . . . |\n"
                                   "         (order: 44.1 48 88.2 96 176.4 192 kHz)\n"
                                   "         exclusive: 16bit Y Y . . . . | 24bit . . . Y . . | 32bit . . . . . Y |\n";
const std::string namelessMatrix = "         (IAudioClient activation failed)\n";
const std::string microphoneMatrix = "         shared  : 16bit Y . . . . . | 24bit . . . . . . | 32bit . . . . . . |\n"
                                     "         (order: 44.1 48 88.2 96 176.4 192 kHz)\n"
                                     "         exclusive: 16bit . . . . . . | 24bit . . . . . . | 32bit . . . . . . |\n";

struct Outcome
{
    // -1 marks a program that did not exit by itself, such as one killed by a signal.
    int code = -1;
    std::string out, err;
};

class CapscopeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Process id and test name together keep test processes running side by side out of each
        // other's files.
        std::string name = "capscope-test-";
        name += std::to_string (::getpid());
        name += ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = fs::temp_directory_path() / name;
        fs::remove_all (dir);
        fs::create_directories (dir);
        state = dir / "state.json";
        write (fixture);
    }
    void TearDown() override { fs::remove_all (dir); }

    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is in the file before a program starts.
    void write (const std::string& text) { std::ofstream (state) << text; }

    static std::string slurp (const fs::path& p)
    {
        std::ifstream in (p);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Runs a program with its own arguments vector (no shell) and the state file in its
    // environment; `statePath` empty leaves the variable unset.
    Outcome run (const std::string& exe, const std::vector<std::string>& args, const std::string& statePath)
    {
        // Files rather than pipes: the parent waits first and reads afterwards, and a child that
        // filled a pipe would then block for ever.
        const auto out = dir / "out", err = dir / "err";
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            const int o = ::open (out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open (err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2 (o, 1);
            ::dup2 (e, 2);
            // The child inherits the test's environment, so an empty path has to remove the
            // variable actively; otherwise a value set outside would reach the program.
            if (statePath.empty())
                ::unsetenv ("MORNELL_WINSTATE");
            else
                ::setenv ("MORNELL_WINSTATE", statePath.c_str(), 1);
            // execv takes pointers to non-const characters but does not write through them. The
            // first entry is the program's own name, and the strings outlive the call.
            std::vector<char*> argv { const_cast<char*> (exe.c_str()) };
            for (const auto& a : args)
                argv.push_back (const_cast<char*> (a.c_str()));
            argv.push_back (nullptr);
            ::execv (exe.c_str(), argv.data());
            ::_exit (127);
        }
        int status = 0;
        ::waitpid (pid, &status, 0);
        // A program that could not be started shows up as code 127, from the _exit after execv.
        // The files are read only after waitpid, when the output is complete.
        return { WIFEXITED (status) ? WEXITSTATUS (status) : -1, slurp (out), slurp (err) };
    }

    Outcome capscope (const std::vector<std::string>& args) { return run (CAPSCOPE_EXE, args, state.string()); }

    fs::path dir, state;
};

TEST_F (CapscopeTest, GoldenListingRenderFirstWithAndWithoutFilter)
{
    const struct
    {
        std::vector<std::string> args;
        std::string out;
        int code;
    } cases[] = {
        { {}, speakers + nameless + microphone, 0 },
        { { "" }, speakers + nameless + microphone, 0 }, // an empty filter lists every endpoint
        { { "USB Audio" }, speakers + microphone, 0 },   // the nameless one never matches a filter
        { { "Microphone" }, microphone, 0 },
        { { "usb audio" }, "no endpoint matched filter\n", 2 }, // case-sensitive
        { { "Speakers (USB Audio) old" }, "no endpoint matched filter\n", 2 }, // not active
        { { "-x", "Speakers" }, speakers + nameless + microphone, 0 }, // only the first argument filters
        { { "\xff\xfe" }, speakers + nameless + microphone, 0 }, // unconvertible: an empty argument
        { { "--matrix" }, speakers + speakersMatrix + nameless + namelessMatrix + microphone + microphoneMatrix, 0 },
        { { "Speakers", "--matrix" }, speakers + speakersMatrix, 0 },
        { { "Microphone", "extra", "--matrix" }, microphone + microphoneMatrix, 0 },
        { { "Speakers", "--MATRIX" }, speakers, 0 },
    };
    for (const auto& c : cases)
    {
        const auto r = capscope (c.args);
        EXPECT_EQ (r.out, c.out) << (c.args.empty() ? std::string ("(no arguments)") : c.args[0]);
        EXPECT_EQ (r.code, c.code);
        EXPECT_EQ (r.err, "");
    }
}

TEST_F (CapscopeTest, EngineReadsTheRateAWindowsUserSetByHand)
{
    // The engine's own pattern, applied as it applies it: the first match in the output.
    const std::regex ratePattern (R"(device format:\s*(\d+)\s*Hz)");
    const auto rate = [&] (const std::string& name) {
        const auto r = capscope ({ name });
        std::smatch m;
        // Code 0 is required before the search, so a name that matches nothing, which ends with 2,
        // gives rate 0.
        return r.code == 0 && std::regex_search (r.out, m, ratePattern) ? std::stoi (m[1]) : 0;
    };
    EXPECT_EQ (rate ("Speakers"), 48000);
    // The tool gets the file by its --file option and the variable is left unset, so the next
    // Capscope run can see the change only through the file.
    const auto tool = run (WINSTATE_TOOL, { "--file", state.string(), "set-format", "{0.0.0.00000000}.{r1}", "44100/24" }, "");
    ASSERT_EQ (tool.code, 0) << tool.err;
    EXPECT_EQ (rate ("Speakers"), 44100);
    EXPECT_EQ (rate ("USB Audio"), 44100); // render before capture
    EXPECT_EQ (rate ("nobody"), 0);
}

TEST_F (CapscopeTest, ExitCodesOfTheStartUpFailures)
{
    // Cut-off JSON: initialise passes, the enumerator step fails, and the error output names the
    // file.
    write ("{ \"endpoints\": [ ");
    auto r = capscope ({});
    EXPECT_EQ (r.code, 1);
    EXPECT_EQ (r.out, "MMDeviceEnumerator failed 0x80004005\n");
    EXPECT_NE (r.err.find (state.string()), std::string::npos) << r.err;

    r = run (CAPSCOPE_EXE, {}, "");
    EXPECT_EQ (r.code, 1);
    EXPECT_EQ (r.out, "MMDeviceEnumerator failed 0x80004005\n");

    write (R"({"faults":{"hresults":{"CoInitializeEx":"0x8001010e"}}})");
    r = capscope ({ "--matrix" });
    EXPECT_EQ (r.code, 1);
    EXPECT_EQ (r.out, "CoInitializeEx failed 0x8001010e\n");

    write (R"({"endpoints":[{"id":"x","friendlyName":"A"}],"faults":{"hresults":{"MMDeviceEnumerator":"0x80040154"}}})");
    r = capscope ({});
    EXPECT_EQ (r.code, 1);
    EXPECT_EQ (r.out, "MMDeviceEnumerator failed 0x80040154\n");

    // An empty object is a valid state without endpoints, so the result is 2 and not the start-up
    // failure 1.
    write ("{}");
    r = capscope ({ "--matrix" });
    EXPECT_EQ (r.code, 2);
    EXPECT_EQ (r.out, "no endpoint matched filter\n");

    fs::remove (state); // a machine with nothing at all
    r = capscope ({});
    EXPECT_EQ (r.code, 2);
    EXPECT_EQ (r.out, "no endpoint matched filter\n");
}

TEST_F (CapscopeTest, FailedFlowIsSkippedSilentlyAndSFalseCountsAsSupported)
{
    std::string text = fixture;
    // 13 is the length of the searched text, quotes, colon, space and brace included. The new text
    // ends in a comma, so the Activate entry that follows keeps the JSON valid.
    text.replace (text.find ("\"hresults\": {"), 13,
                  "\"hresults\": { \"EnumAudioEndpoints:render\": \"0x80004005\", \"IsFormatSupported:shared\": \"0x00000001\",");
    write (text);
    const auto r = capscope ({ "--matrix" });
    // The capture flow still lists the microphone, and one listed endpoint is enough for code 0.
    // The shared rows turn to Y throughout because S_FALSE is a success code; the fault names
    // shared only, so the exclusive rows keep their dots.
    EXPECT_EQ (r.code, 0);
    EXPECT_EQ (r.out, microphone
                          + "         shared  : 16bit Y Y Y Y Y Y | 24bit Y Y Y Y Y Y | 32bit Y Y Y Y Y Y |\n"
                            "         (order: 44.1 48 88.2 96 176.4 192 kHz)\n"
                            "         exclusive: 16bit . . . . . . | 24bit . . . . . . | 32bit . . . . . . |\n");
}

// ---- the shared code against a recording endpoint ----

struct QueryCall
{
    ShareMode mode;
    bool gotClosestPointer;
    // Copied, because the vector behind the span in printMatrixRows is gone by the next query.
    std::vector<std::uint8_t> format;
};

// Writes each query into a record it does not own. runCapscope destroys the endpoint before it
// returns, so the calls have to live in the system, where the test can read them.
class RecordingEndpoint final : public Endpoint
{
public:
    explicit RecordingEndpoint (std::vector<QueryCall>& c) : calls (c) {}
    std::string friendlyName() override { return "Rec"; }
    DeviceFormatProperty deviceFormat() override { return {}; }
    HResult activateAudioClient() override { return winstate::hrOk; }
    HResult isFormatSupported (ShareMode mode, std::span<const std::uint8_t> format, std::vector<std::uint8_t>* closest) override
    {
        calls.push_back ({ mode, closest != nullptr, std::vector<std::uint8_t> (format.begin(), format.end()) });
        return winstate::hrOk;
    }

private:
    std::vector<QueryCall>& calls;
};

class OneEndpointSystem final : public EndpointSystem
{
public:
    std::vector<QueryCall> calls;
    HResult initialise() override { return winstate::hrOk; }
    HResult createEnumerator() override { return winstate::hrOk; }
    void uninitialise() override {}
    bool activeEndpoints (Flow flow, std::vector<std::unique_ptr<Endpoint>>& out) override
    {
        out.clear();
        // Capture succeeds with an empty list, so the 36 recorded calls come from one endpoint.
        if (flow == Flow::render)
            out.push_back (std::make_unique<RecordingEndpoint> (calls));
        return true;
    }
};

// The platform's contract: shared mode gets a closest-match pointer, exclusive mode none.
TEST (CapscopeMatrix, ExclusiveQueryGetsNoClosestMatchPointer)
{
    OneEndpointSystem system;
    std::string out;
    ASSERT_EQ (runCapscope (system, { "--matrix" }, out), 0);
    const auto& calls = system.calls;
    ASSERT_EQ (calls.size(), 36u); // 3 depths x 6 rates x 2 modes
    // Calls arrive in print order: mode outermost, then depth, then rate. Call 25 is past 18, so
    // exclusive; 25 % 18 = 7 and 7 / 6 = 1 give 24 bits, and 25 % 6 = 1 gives 48000.
    for (std::size_t i = 0; i < calls.size(); ++i)
    {
        const bool shared = i < 18;
        EXPECT_EQ (calls[i].mode, shared ? ShareMode::shared : ShareMode::exclusive) << i;
        EXPECT_EQ (calls[i].gotClosestPointer, shared) << i;
        // The probe format: 16, 24, 32 bits in rows, the six rates in columns.
        const std::uint16_t bits = std::array<std::uint16_t, 3> { 16, 24, 32 }[(i % 18) / 6];
        const std::uint32_t rate = std::array<std::uint32_t, 6> { 44100, 48000, 88200, 96000, 176400, 192000 }[i % 6];
        EXPECT_EQ (calls[i].format, winstate::makeExtensibleFormat (rate, 2, bits, winstate::subFormatPcm, bits, 3)) << i;
    }
}

// ---- the device-format text ----

DeviceFormatProperty blob (std::vector<std::uint8_t> bytes)
{
    DeviceFormatProperty p;
    p.kind = DeviceFormatProperty::Kind::blob;
    // Taken before the move below, which leaves bytes without a known content.
    p.blobSize = bytes.size();
    p.hasData = true;
    p.bytes = std::move (bytes);
    return p;
}

TEST (CapscopeFormatText, EachKindOfPropertyValue)
{
    const auto pcm = winstate::makeExtensibleFormat (48000, 2, 24, winstate::subFormatPcm, 24, 3);
    auto other = pcm;
    // Offset 24 is where the sub-format begins: 18 bytes of base layout, 2 of valid bits and 4 of
    // channel mask.
    other[24] = 0x92; // another sub-format
    auto shortExtra = pcm;
    // Byte 16 is the low byte of cbSize. 21 is one short of the 22 bytes the extension takes, so
    // the blob falls back to the tag form although all 40 bytes are there.
    shortExtra[16] = 21;
    DeviceFormatProperty noData = blob ({});
    // 18 passes the size check, so it is the missing data that decides the text.
    noData.blobSize = 18;
    noData.hasData = false;
    DeviceFormatProperty notBlob;
    notBlob.kind = DeviceFormatProperty::Kind::notBlob;

    const struct
    {
        DeviceFormatProperty property;
        const char* text;
    } cases[] = {
        { blob (pcm), "48000 Hz / 2 ch / 24 bit (valid 24) / pcm" },
        { blob (winstate::makeExtensibleFormat (44100, 2, 32, winstate::subFormatIeeeFloat, 32, 3)), "44100 Hz / 2 ch / 32 bit (valid 32) / float" },
        { blob (winstate::makeExtensibleFormat (96000, 2, 32, winstate::subFormatPcm, 24, 3)), "96000 Hz / 2 ch / 32 bit (valid 24) / pcm" },
        { blob (other), "48000 Hz / 2 ch / 24 bit (valid 24) / other" },
        { blob (shortExtra), "48000 Hz / 2 ch / 24 bit / tag 65534" },
        { blob (winstate::makePlainFormat (44100, 2, 16, 1)), "44100 Hz / 2 ch / 16 bit / tag 1" },
        { blob (winstate::makePlainFormat (48000, 2, 32, 3)), "48000 Hz / 2 ch / 32 bit / tag 3" },
        { blob (std::vector<std::uint8_t> (pcm.begin(), pcm.begin() + 17)), "<no device format>" },
        { noData, "<none>" },
        { notBlob, "<no device format>" },
        { DeviceFormatProperty {}, "<no device format>" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (deviceFormatText (c.property), c.text);
}

// A blob of 18-39 bytes that claims the extensible layout used to be read past its end: the
// extension needs all 40 bytes, otherwise the tag form is printed from the bytes that exist.
TEST (CapscopeFormatText, ExtensibleClaimShorterThanItsLayoutPrintsTheTagForm)
{
    const auto full = winstate::makeExtensibleFormat (48000, 2, 24, winstate::subFormatPcm, 24, 3);
    // 18 is the smallest size accepted at all and 40 the first with a whole extension; the check
    // after the loop covers that upper edge.
    for (std::size_t size = 18; size < 40; ++size)
    {
        // Exactly `size` bytes on the heap, so a reader past the end would hit the guard below.
        const std::vector<std::uint8_t> cut (full.begin(), full.begin() + static_cast<std::ptrdiff_t> (size));
        EXPECT_EQ (deviceFormatText (blob (cut)), "48000 Hz / 2 ch / 24 bit / tag 65534") << size;
    }
    EXPECT_EQ (deviceFormatText (blob (full)), "48000 Hz / 2 ch / 24 bit (valid 24) / pcm");
}

TEST (CapscopeFormatText, RandomBlobsNeverCrashAndStayWithinTheLimit)
{
    // A fixed seed gives the same blobs on every run, so a failure can be repeated.
    std::mt19937 rng (7);
    for (int i = 0; i < 50000; ++i)
    {
        std::vector<std::uint8_t> bytes (rng() % 64);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t> (rng());
        // Random bytes would seldom form the extensible tag, so about half of the blobs that have
        // a full header get it forced: FE FF is 65534 in little-endian order. cbSize becomes 20 to
        // 23, on both sides of the 22 needed.
        if (bytes.size() >= 18 && rng() % 2)
            bytes[0] = 0xFE, bytes[1] = 0xFF, bytes[16] = static_cast<std::uint8_t> (20 + rng() % 4), bytes[17] = 0;
        const auto text = deviceFormatText (blob (bytes));
        ASSERT_LE (text.size(), 255u);
        ASSERT_FALSE (text.empty());
    }
}

} // namespace
