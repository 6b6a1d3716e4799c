// An independent parser reads what a host would read: the descriptor exchange of each
// configuration is written as a usbmon capture and dissected by tshark.

#include "internal/uac1/config.h"
#include "tests/missing_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <sstream>

#include <unistd.h>

#ifndef DESCPCAP_PATH
#error "DESCPCAP_PATH names the descriptor capture tool"
#endif

namespace lunthe::uac1
{
namespace
{

// Outcome of one shell command, with standard output and standard error mixed in output. A status
// of -1 means no exit code was obtained: the command could not be started, or its shell did not
// end by a normal exit.
struct Run
{
    int status = -1;
    std::string output;
};

// Hands the command to the shell, so callers must pass file names and free text through quoteArg.
// The appended redirection merges error text into the same pipe, which lets tests compare messages
// and attach them to failures.
Run run (const std::string& command)
{
    Run r;
    FILE* p = ::popen ((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    std::size_t n = 0;
    // Reads to end of file before pclose; closing the pipe earlier would lose output and could
    // kill a command that is still writing. The buffer has no terminator, so exactly n bytes are
    // appended.
    while ((n = std::fread (buf, 1, sizeof buf, p)) > 0)
        r.output.append (buf, n);
    const int st = ::pclose (p);
    // pclose returns an encoded wait status, and WEXITSTATUS means something only after WIFEXITED
    // has confirmed a normal exit.
    r.status = WIFEXITED (st) ? WEXITSTATUS (st) : -1;
    return r;
}

// Per process: other build trees may run these same tests at the same time.
std::filesystem::path tempFile (const std::string& name)
{
    return std::filesystem::path (::testing::TempDir()) / ("uac1-" + std::to_string (::getpid()) + "-" + name + ".pcap");
}

// The shell's own lookup exits non-zero when the name is not found on PATH, so tshark itself is
// not started here.
bool haveTshark()
{
    return run ("command -v tshark").status == 0;
}

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. Other bytes, including spaces and UTF-8 sequences, pass unchanged.
std::string quoteArg (const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string ("'\\''") : std::string (1, c);
    return q + "'";
}

// One row of the matrix; every field has the tool's default unless set.
struct Row
{
    // Becomes both the test's name suffix and part of the capture's file name, so it must be
    // unique within the matrix and hold only characters googletest accepts in names.
    std::string name;
    Role role = Role::Both;
    bool highSpeed = false;
    int bInterval = 1;
    int channels = 2;
    int bits = 24;
    // Must not be empty and must end with the largest rate: the test takes back() as the maximum
    // when it works out packet sizes.
    std::vector<std::uint32_t> rates { 44100, 48000, 88200, 96000 };
    bool capture16 = true;
    std::string product = "TESK 01";

    // Starts with a space so that it can be appended straight to a command. The default row gives:
    // -role both -binterval 1 -channels 2 -bit 24 -rates 44100,48000,88200,96000
    // -capture-16bit=true -product 'TESK 01'.
    std::string args() const
    {
        std::string a = std::string (" -role ") + (role == Role::Both ? "both" : role == Role::Playback ? "playback" : "capture");
        if (highSpeed)
            a += " -highspeed";
        a += " -binterval " + std::to_string (bInterval) + " -channels " + std::to_string (channels) + " -bit " + std::to_string (bits);
        std::string r;
        for (auto x : rates)
            r += (r.empty() ? "" : ",") + std::to_string (x);
        a += " -rates " + r + " -capture-16bit=" + (capture16 ? "true" : "false") + " -product " + quoteArg (product);
        return a;
    }
};

// googletest finds this by argument-dependent lookup, so it must stay in Row's namespace; failures
// then show the row's name instead of a dump of its bytes.
void PrintTo (const Row& r, std::ostream* os)
{
    *os << r.name;
}

// Thirty-two distinct rates in ascending order, from 8000 to 8000 + 11025 × 31 = 349775.
std::vector<std::uint32_t> run32()
{
    std::vector<std::uint32_t> r;
    for (std::uint32_t i = 0; i < 32; ++i)
        r.push_back (8000 + 11025 * i);
    return r;
}

std::vector<Row> matrix()
{
    std::vector<Row> rows;
    // Each row starts from a fresh default Row, so a lambda states just what differs and no change
    // leaks into the next row.
    const auto add = [&rows] (std::string name, auto change) {
        Row r;
        r.name = std::move (name);
        change (r);
        rows.push_back (r);
    };
    add ("Default", [] (Row&) {});
    add ("PlaybackMono16At8k", [] (Row& r) { r.role = Role::Playback; r.channels = 1; r.bits = 16; r.rates = { 8000 }; });
    add ("Capture44k1Only", [] (Row& r) { r.role = Role::Capture; r.rates = { 44100 }; });
    add ("CaptureWithoutSixteenBit", [] (Row& r) { r.role = Role::Capture; r.capture16 = false; });
    add ("HighSpeedEightCh32At384k", [] (Row& r) { r.highSpeed = true; r.channels = 8; r.bits = 32; r.rates = { 384000 }; });
    add ("HighSpeedInterval4To192k", [] (Row& r) { r.highSpeed = true; r.bInterval = 4; r.rates = { 44100, 48000, 88200, 96000, 176400, 192000 }; });
    add ("HighSpeedPlayback176k4SixCh", [] (Row& r) { r.role = Role::Playback; r.highSpeed = true; r.bInterval = 2; r.channels = 6; r.rates = { 176400 }; });
    add ("SixCh16At48k", [] (Row& r) { r.channels = 6; r.bits = 16; r.rates = { 48000 }; });
    add ("Stereo32At88k2", [] (Row& r) { r.bits = 32; r.rates = { 88200 }; });
    add ("ThirtyTwoRates", [] (Row& r) { r.bits = 16; r.channels = 1; r.rates = run32(); });
    // An interval of 3 is 500 µs, or 96 frames at 192000; 96 × 12 bytes = 1152, more than the 1024
    // one high-speed transaction can carry.
    add ("HighSpeedCaptureTwoTransactions", [] (Row& r) { r.role = Role::Capture; r.highSpeed = true; r.bInterval = 3; r.channels = 4; r.rates = { 96000, 192000 }; });
    // 96 frames of 32 bytes in 250 µs make 3072 bytes, which exactly fills three transactions of
    // 1024.
    add ("HighSpeedThreeTransactions", [] (Row& r) { r.highSpeed = true; r.bInterval = 2; r.channels = 8; r.bits = 32; r.rates = { 48000, 384000 }; });
    add ("EightCh16FullSpeed", [] (Row& r) { r.channels = 8; r.bits = 16; r.rates = { 44100, 48000 }; });
    add ("ChineseProduct", [] (Row& r) { r.role = Role::Playback; r.product = "KELVRA校准通道"; });
    add ("HighSpeedMono16Interval1", [] (Row& r) { r.highSpeed = true; r.channels = 1; r.bits = 16; r.rates = { 8000, 11025, 16000, 22050, 32000, 44100 }; });
    // The interval is reckoned as if the value were 1, yet the endpoint descriptor is still
    // expected to show 0.
    add ("IsoIntervalZero", [] (Row& r) { r.bInterval = 0; });
    add ("ThreeCh16At88k2", [] (Row& r) { r.channels = 3; r.bits = 16; r.rates = { 88200 }; });
    add ("Stereo16At176k4", [] (Row& r) { r.bits = 16; r.rates = { 44100, 176400 }; });
    return rows;
}

// What tshark printed for one format type descriptor and the endpoint after it.
struct Stream
{
    // Fields at -1 were not seen in the dump, so a missing line fails the comparison. transactions
    // starts at 1, the count used when the dump names none.
    int channels = 0, subframe = 0, bits = 0;
    std::vector<std::uint32_t> rates;
    int address = -1, maxPacket = -1, transactionSize = -1, transactions = 1, bInterval = -1;
};

// Counts matches that do not overlap. The searched text must not be empty, or the position would
// never advance. Callers put a newline in front of a heading to match it only at the start of a
// line.
int count (const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto p = text.find (what); p != std::string::npos; p = text.find (what, p + what.size()))
        ++n;
    return n;
}

// Walks the dump line by line as a small state machine: a format heading opens a new Stream, the
// endpoint heading after it directs later fields to that same entry, and other unindented lines
// close the section. The result keeps the order of the dump.
std::vector<Stream> streams (const std::string& text)
{
    std::vector<Stream> out;
    std::istringstream in (text);
    std::string line;
    std::smatch m;
    bool inFormat = false, inEndpoint = false;
    // On success the match stays in m, which points into line; number() must therefore be called
    // before the next search or getline.
    const auto value = [&] (const char* field) {
        return std::regex_search (line, m, std::regex (std::string ("^\\s+") + field + ": (0x[0-9a-f]+|\\d+)"));
    };
    // Base 0 lets the prefix decide, so both 0x82 and 576 are read correctly.
    const auto number = [&] { return static_cast<int> (std::stol (m[1].str(), nullptr, 0)); };
    while (std::getline (in, line))
    {
        if (line.starts_with ("Class-specific Audio Streaming Interface Descriptor: Format type descriptor"))
        {
            out.emplace_back();
            inFormat = true;
            inEndpoint = false;
            continue;
        }
        if (line.starts_with ("ENDPOINT DESCRIPTOR"))
        {
            inFormat = false;
            inEndpoint = ! out.empty();
            continue;
        }
        // Without this, fields of a following descriptor could overwrite those of the endpoint
        // just read.
        if (! line.starts_with (" "))
        {
            inFormat = inEndpoint = false;
            continue;
        }
        if (inFormat)
        {
            if (value ("Number Channels"))
                out.back().channels = number();
            else if (value ("Subframe Size"))
                out.back().subframe = number();
            else if (value ("Bit Resolution"))
                out.back().bits = number();
            else if (value ("Samples Frequence"))
                out.back().rates.push_back (static_cast<std::uint32_t> (number()));
        }
        else if (inEndpoint)
        {
            // The two plain searches match anywhere in a line, whereas value() requires the field
            // name right after the indentation.
            if (value ("bEndpointAddress"))
                out.back().address = number();
            else if (value ("wMaxPacketSize"))
                out.back().maxPacket = number();
            else if (std::regex_search (line, m, std::regex ("Transactions per microframe: (\\d+)")))
                out.back().transactions = number();
            else if (std::regex_search (line, m, std::regex ("Maximum Packet Size: (\\d+)")))
                out.back().transactionSize = number();
            else if (value ("bInterval"))
                out.back().bInterval = number();
        }
    }
    return out;
}

class TsharkDissects : public ::testing::TestWithParam<Row>
{
};

TEST_P (TsharkDissects, DescriptorExchange)
{
    if (! haveTshark())
        LUNTHE_PEER_MISSING ("tshark not installed");
    const auto& row = GetParam();
    const auto file = tempFile (row.name);
    const auto made = run (std::string (DESCPCAP_PATH) + " -o " + quoteArg (file.string()) + row.args());
    ASSERT_EQ (made.status, 0) << made.output;

    const auto dump = run ("tshark -r " + quoteArg (file.string()) + " -V");
    // Removed before the assertion, so a failed dissection leaves no capture behind.
    std::filesystem::remove (file);
    ASSERT_EQ (dump.status, 0) << dump.output;
    const auto& v = dump.output;
    EXPECT_EQ (count (v, "Malformed"), 0) << v;
    EXPECT_EQ (count (v, "[Expert Info (Error"), 0) << v;
    EXPECT_EQ (count (v, "[Expert Info (Warning"), 0) << v;

    const bool play = row.role != Role::Capture;
    const bool cap = row.role != Role::Playback;
    // Each direction has one endpoint at the row's sample size and one at 16 bits, the latter
    // optional for capture.
    const int endpointCount = (play ? 2 : 0) + (cap ? (row.capture16 ? 2 : 1) : 0);
    EXPECT_EQ (count (v, "\nDEVICE DESCRIPTOR"), 2); // the 64-byte probe and the exact read
    EXPECT_EQ (count (v, "\nDEVICE QUALIFIER DESCRIPTOR"), row.highSpeed ? 1 : 0);
    EXPECT_EQ (count (v, "\nCONFIGURATION DESCRIPTOR"), 2); // header, then the whole set
    // One control interface, plus for each direction a setting without an endpoint and one setting
    // per endpoint: 1 + 3 + 3 = 7 for the default row.
    EXPECT_EQ (count (v, "\nINTERFACE DESCRIPTOR ("), 1 + (play ? 3 : 0) + (cap ? 1 + (row.capture16 ? 2 : 1) : 0));
    EXPECT_EQ (count (v, "\nClass-specific Audio Control Interface Descriptor: Header Descriptor"), 1);
    EXPECT_EQ (count (v, "\nClass-specific Audio Control Interface Descriptor: Input terminal descriptor"), (play ? 1 : 0) + (cap ? 1 : 0));
    EXPECT_EQ (count (v, "\nClass-specific Audio Control Interface Descriptor: Feature unit descriptor"), (play ? 1 : 0) + (cap ? 1 : 0));
    EXPECT_EQ (count (v, "\nClass-specific Audio Control Interface Descriptor: Output terminal descriptor"), (play ? 1 : 0) + (cap ? 1 : 0));
    EXPECT_EQ (count (v, "\nClass-specific Audio Streaming Interface Descriptor: General AS Descriptor"), endpointCount);
    EXPECT_EQ (count (v, "\nENDPOINT DESCRIPTOR"), endpointCount);
    EXPECT_EQ (count (v, "\nClass-specific Audio Streaming Endpoint Descriptor"), endpointCount);
    EXPECT_EQ (count (v, "\nSTRING DESCRIPTOR"), 4);
    EXPECT_NE (v.find ("bString: " + row.product + "\n"), std::string::npos);
    EXPECT_NE (v.find (row.highSpeed ? "bcdUSB: 0x0200" : "bcdUSB: 0x0110"), std::string::npos);

    // The service interval, from the speed and bInterval (0 counts as 1), in microseconds.
    const int exponent = std::max (row.bInterval, 1) - 1;
    // High speed with bInterval 4 gives 125 << 3 = 1000 µs; full speed with 0 gives 1000 << 0.
    const std::uint64_t intervalUs = (row.highSpeed ? 125ULL : 1000ULL) << exponent;
    const std::uint32_t maxRate = row.rates.back();
    const bool has48k = std::find (row.rates.begin(), row.rates.end(), 48000u) != row.rates.end();

    const auto found = streams (v);
    ASSERT_EQ (static_cast<int> (found.size()), endpointCount);
    for (std::size_t i = 0; i < found.size(); ++i)
    {
        const auto& s = found[i];
        SCOPED_TRACE (testing::Message() << "stream " << i);
        const bool isCapture = s.address == 0x82;
        EXPECT_EQ (s.address, isCapture ? 0x82 : 0x01);
        // Playback streams come first, so index 1 is playback's 16-bit setting, and capture's is
        // the last entry. With both directions these are indices 1 and 3.
        const bool alt2 = (play && (i == 1)) || (isCapture && i == found.size() - 1 && row.capture16);
        const int bits = alt2 ? 16 : row.bits;
        EXPECT_EQ (s.channels, row.channels);
        EXPECT_EQ (s.bits, bits);
        EXPECT_EQ (s.subframe, bits / 8);
        // Capture lists 48000 alone whenever the row contains it, and otherwise the row's whole
        // list, as in Capture44k1Only.
        EXPECT_EQ (s.rates, isCapture && has48k ? std::vector<std::uint32_t> { 48000 } : row.rates);
        EXPECT_EQ (s.bInterval, row.bInterval);

        // The largest packet a host may send: the frames of one interval at the largest
        // listed rate, rounded up to a whole frame.
        const int frame = row.channels * bits / 8;
        // At 44100 over 1000 µs, 44.1 frames round up to 45. maxRate comes from the row, so a
        // capture stream listing just 48000 is held to the same size.
        const auto framesNeeded = static_cast<int> ((maxRate * intervalUs + 999999) / 1000000);
        // The size is bits 10..0 of the field; this tshark shows only bits 9..0 as "Maximum
        // Packet Size", so a 1024-byte transaction would read as 0 there.
        const int capacity = row.highSpeed ? (s.maxPacket & 0x7FF) * s.transactions : s.maxPacket;
        if (row.highSpeed && s.transactionSize != (s.maxPacket & 0x3FF))
            ADD_FAILURE() << "tshark's size field disagrees with the raw value " << s.maxPacket;
        // Several transactions share one size, so their total may exceed the need; the exact check
        // is kept for a single transaction.
        EXPECT_GE (capacity, framesNeeded * frame);
        if (s.transactions == 1)
        {
            EXPECT_EQ (capacity, framesNeeded * frame) << "one transaction holds exactly the whole frames";
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Uac1, TsharkDissects, ::testing::ValuesIn (matrix()), [] (const auto& p) { return p.param.name; });

// Four channels of 24 bits at 96000 need 96 × 12 = 1152 bytes per millisecond, over full speed's
// limit of 1023. Exit code 1 marks a configuration that cannot be built, 2 a bad argument; the
// exact output comparison also proves nothing else was printed.
TEST (DescriptorCapture, RefusesAConfigurationThatCannotBeBuilt)
{
    const auto file = tempFile ("refused");
    const auto r = run (std::string (DESCPCAP_PATH) + " -o " + quoteArg (file.string()) + " -channels 4 -rates 96000");
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.output, "[ERROR] 1152 byte isochronous packet does not fit full speed\n");
    EXPECT_FALSE (std::filesystem::exists (file));

    const auto bad = run (std::string (DESCPCAP_PATH) + " -o " + quoteArg (file.string()) + " -role mic");
    EXPECT_EQ (bad.status, 2);
    EXPECT_EQ (bad.output, "[ERROR] unknown role \"mic\" (use both, playback or capture)\n");
}

} // namespace
} // namespace lunthe::uac1
