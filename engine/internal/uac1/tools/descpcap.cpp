// uac1-descpcap: writes the GET_DESCRIPTOR exchange a host performs with one virtual sound
// device (device, qualifier at high speed, configuration header then the whole set, string
// descriptors) as a usbmon capture (pcap link type 220, 64-byte mmapped headers), so that an
// independent dissector can check the bytes.
//
//   uac1-descpcap -o FILE [-cable N] [-role R] [-highspeed] [-binterval N] [-channels N]
//                 [-bit N] [-rates LIST] [-capture-16bit=BOOL] [-product TEXT]

#include "internal/uac1/descriptors.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{

using lunthe::errorf;
using lunthe::Result;
using lunthe::Status;
using lunthe::uac1::Bytes;
using lunthe::uac1::Config;

// Settings gathered by parseArgs. config starts from the defaults of cable 1, so a flag that is
// not given keeps that default, while output has none and must be set.
struct Options
{
    std::string output;
    Config config = lunthe::uac1::DefaultConfig (1);
};

// Accepts text only if the whole of it is a number that fits T. With T = std::uint8_t, "16" gives
// 16, "300" fails as out of range, and "16x" fails because parsing stops before the end. Empty
// text, a leading space and a leading plus sign are refused too.
template <typename T>
Result<T> parseNumber (std::string_view flag, std::string_view text)
{
    T v {};
    const auto [end, ec] = std::from_chars (text.data(), text.data() + text.size(), v);
    if (ec != std::errc {} || end != text.data() + text.size())
        return errorf ("flag -{}: bad number \"{}\"", flag, text);
    return v;
}

Result<bool> parseBool (std::string_view flag, std::string_view text)
{
    if (text == "true" || text == "1")
        return true;
    if (text == "false" || text == "0")
        return false;
    return errorf ("flag -{}: bad boolean \"{}\"", flag, text);
}

// Splits at commas, front to back, and stops at the first bad piece. "44100,48000" gives two
// rates. A trailing comma is accepted, since nothing is left after it, but a leading or doubled
// one yields an empty piece, which parseNumber refuses. Empty text gives an empty list and no
// error here.
Result<std::vector<std::uint32_t>> parseRates (std::string_view text)
{
    std::vector<std::uint32_t> rates;
    while (! text.empty())
    {
        const auto comma = text.find (',');
        auto r = parseNumber<std::uint32_t> ("rates", text.substr (0, comma));
        if (! r)
            return r.error();
        rates.push_back (*r);
        text = comma == std::string_view::npos ? std::string_view {} : text.substr (comma + 1);
    }
    return rates;
}

Result<Options> parseArgs (int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-')
            return errorf ("unexpected argument \"{}\"", arg);
        arg.remove_prefix (arg.starts_with ("--") ? 2 : 1);
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // Only the first equals sign splits, so a value such as a product text may contain more of
        // them.
        if (const auto eq = arg.find ('='); eq != std::string_view::npos)
        {
            name = arg.substr (0, eq);
            value = arg.substr (eq + 1);
        }
        // Consumes the following argument by advancing the loop's own i, so it may run just once
        // per flag. That argument is taken as it is, even when it begins with a dash.
        const auto next = [&]() -> Result<std::string_view> {
            if (value)
                return *value;
            if (i + 1 >= argc)
                return errorf ("flag -{} needs a value", name);
            return std::string_view (argv[++i]);
        };
        const bool isBool = name == "highspeed" || name == "capture-16bit";
        // A boolean flag never looks at the next argument: "-highspeed" alone means true, and
        // false has to be written "-highspeed=false". In "-highspeed false" the second word would
        // come round the loop as an unexpected argument.
        Result<std::string_view> v = isBool ? Result<std::string_view> (value.value_or ("true")) : next();
        if (! v)
            return v.error();

        Status s;
        auto& c = o.config;
        if (name == "o")
            o.output = *v;
        else if (name == "cable")
        {
            auto n = parseNumber<int> (name, *v);
            if (! n)
                return n.error();
            // The defaults depend on the cable number, so the configuration is built anew and the
            // fields set by other flags are carried over. Product is not among them: it takes the
            // new cable's default, so -product holds only when it comes after -cable. A new flag
            // that sets another field needs a line here to be independent of order.
            auto fresh = lunthe::uac1::DefaultConfig (*n);
            fresh.Role = c.Role;
            fresh.HighSpeed = c.HighSpeed;
            fresh.IsoInterval = c.IsoInterval;
            fresh.Format = c.Format;
            fresh.Capture16BitAlt = c.Capture16BitAlt;
            c = fresh;
        }
        else if (name == "role")
        {
            auto r = lunthe::uac1::ParseRole (*v);
            if (! r)
                return r.error();
            c.Role = *r;
        }
        else if (name == "highspeed" || name == "capture-16bit")
        {
            auto b = parseBool (name, *v);
            if (! b)
                return b.error();
            (name == "highspeed" ? c.HighSpeed : c.Capture16BitAlt) = *b;
        }
        else if (name == "binterval")
        {
            auto n = parseNumber<std::uint8_t> (name, *v);
            if (! n)
                return n.error();
            c.IsoInterval = *n;
        }
        else if (name == "channels" || name == "bit")
        {
            auto n = parseNumber<int> (name, *v);
            if (! n)
                return n.error();
            (name == "channels" ? c.Format.Channels : c.Format.BitDepth) = *n;
        }
        else if (name == "rates")
        {
            auto r = parseRates (*v);
            if (! r)
                return r.error();
            c.Format.SampleRates = *r;
        }
        else if (name == "product")
            c.Product = *v;
        else
            return errorf ("unknown flag -{}", name);
    }
    // Catches a missing -o as well as an empty value given as "-o=".
    if (o.output.empty())
        return errorf ("no output file (-o FILE)");
    return o;
}

// Little-endian writers: the capture is marked as written on a little-endian host, and the
// usbmon header is in the capturing host's byte order.
void put16 (Bytes& b, std::uint16_t v)
{
    for (int i = 0; i < 2; ++i)
        b.push_back (static_cast<std::uint8_t> (v >> (8 * i)));
}

// Lowest byte first: 0xA1B2C3D4 is stored as D4 C3 B2 A1.
void put32 (Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back (static_cast<std::uint8_t> (v >> (8 * i)));
}

void put64 (Bytes& b, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b.push_back (static_cast<std::uint8_t> (v >> (8 * i)));
}

// Builds the whole capture in memory, in file order: the constructor writes the 24-byte pcap
// header, then controlIn appends two records per transfer through event.
class UsbmonCapture
{
public:
    UsbmonCapture()
    {
        // Readers tell the file's byte order from how this magic number is stored, so it has to go
        // through the same little-endian writer as the rest.
        put32 (file, 0xA1B2C3D4); // microsecond time stamps
        put16 (file, 2);
        put16 (file, 4);
        put32 (file, 0); // thiszone
        put32 (file, 0); // sigfigs
        // Snapshot length, the largest record a reader should expect.
        put32 (file, 65535);
        put32 (file, 220); // LINKTYPE_USB_LINUX_MMAPPED
    }

    // One control IN transfer on endpoint 0: the submission with its setup packet, then the
    // completion carrying the reply (cut to wLength) or a stall.
    void controlIn (std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                    std::uint16_t length, const std::optional<Bytes>& reply)
    {
        // Both events of a transfer carry this id, which is how a dissector pairs a completion
        // with its submission. The counter is raised first, so the ids start at 0xFFFF888000000100
        // and do not repeat.
        const std::uint64_t id = 0xFFFF888000000000ULL + 0x100 * ++urbs;
        Bytes setup;
        setup.push_back (requestType);
        setup.push_back (request);
        put16 (setup, value);
        put16 (setup, index);
        put16 (setup, length);
        event (id, 'S', true, -115 /* -EINPROGRESS */, length, setup, {});

        // An 18-byte reply to a 64-byte request stays at 18 bytes, and a longer one asked for with
        // length 9 is cut to 9. Without a reply the data stays empty and the status reports the
        // stall.
        Bytes data;
        if (reply)
            data.assign (reply->begin(), reply->begin() + std::min<std::ptrdiff_t> (length, static_cast<std::ptrdiff_t> (reply->size())));
        // The length field differs between the two events: the submission gives the size asked
        // for, the completion the size delivered.
        event (id, 'C', false, reply ? 0 : -32 /* -EPIPE */, static_cast<std::uint32_t> (data.size()), {}, data);
    }

    const Bytes& bytes() const { return file; }

private:
    void event (std::uint64_t id, char type, bool submission, std::int32_t status, std::uint32_t length, const Bytes& setup,
                const Bytes& data)
    {
        // Time is made up, 125 microseconds per event from a fixed start, so stamps always rise
        // and do not depend on when the tool runs.
        usec += 125;
        Bytes h;
        put64 (h, id);
        h.push_back (static_cast<std::uint8_t> (type));
        h.push_back (2);    // control transfer
        h.push_back (0x80); // endpoint 0, IN
        h.push_back (devnum);
        put16 (h, busnum);
        // In usbmon a zero flag means the part is present; a printable character says why it is
        // not.
        h.push_back (submission ? 0 : '-');  // setup present only in the submission
        h.push_back (submission ? '<' : 0); // IN data comes with the completion
        put64 (h, 1700000000 + usec / 1000000);
        put32 (h, static_cast<std::uint32_t> (usec % 1000000));
        put32 (h, static_cast<std::uint32_t> (status));
        put32 (h, length);
        put32 (h, static_cast<std::uint32_t> (data.size()));
        Bytes s = setup;
        // The setup field has a fixed width of eight bytes. A completion passes none and gets
        // zeros, which keeps the fields after it in place.
        s.resize (8, 0);
        for (auto x : s)
            h.push_back (x);
        put32 (h, 0);     // interval
        put32 (h, 0);     // start_frame
        put32 (h, 0x200); // transfer flags: URB_DIR_IN
        put32 (h, 0);     // ndesc

        // The fields above add up to 64 bytes, the header size this link type demands, so a field
        // added or dropped would shift the data for every reader. With an 18-byte reply the record
        // is 82 bytes. It is written twice, as captured and as original length, because nothing is
        // truncated.
        const auto captured = static_cast<std::uint32_t> (h.size() + data.size());
        put32 (file, static_cast<std::uint32_t> (1700000000 + usec / 1000000));
        put32 (file, static_cast<std::uint32_t> (usec % 1000000));
        put32 (file, captured);
        put32 (file, captured);
        for (auto x : h)
            file.push_back (x);
        for (auto x : data)
            file.push_back (x);
    }

    // The same address in each event lets a dissector join the descriptors into one device.
    static constexpr std::uint8_t devnum = 2;
    static constexpr std::uint16_t busnum = 1;
    Bytes file;
    std::uint64_t urbs = 0;
    std::uint64_t usec = 0;
};

constexpr std::uint8_t getDescriptor = 6;
constexpr std::uint8_t deviceToHost = 0x80;

// The setup packet's value holds the type in its high byte and the index in its low one: type 3
// with index 2 gives 0x0302. An empty result from GetDescriptor is recorded as a stall.
void getDescriptorExchange (UsbmonCapture& cap, const lunthe::uac1::Descriptors& d, std::uint8_t type, std::uint8_t index,
                            std::uint16_t langID, std::uint16_t length)
{
    cap.controlIn (deviceToHost, getDescriptor, static_cast<std::uint16_t> (type << 8 | index), langID, length,
                   d.GetDescriptor (type, index));
}

} // namespace

// Exit status: 2 for bad arguments, 1 when the descriptors cannot be built or the file cannot be
// written, 0 on success.
int main (int argc, char** argv)
{
    namespace u = lunthe::uac1;
    auto opts = parseArgs (argc, argv);
    if (! opts)
    {
        std::fprintf (stderr, "[ERROR] %s\n", opts.error().message().c_str());
        return 2;
    }
    auto d = u::NewDescriptors (opts->config);
    if (! d)
    {
        std::fprintf (stderr, "[ERROR] %s\n", d.error().message().c_str());
        return 1;
    }

    // In the order a host enumerates: device (first 64 bytes, then exactly), the qualifier
    // of a high-speed device, the configuration header for its total length, the whole set,
    // the language list, then the strings in the host's language.
    UsbmonCapture cap;
    getDescriptorExchange (cap, *d, u::descDevice, 0, 0, 64);
    getDescriptorExchange (cap, *d, u::descDevice, 0, 0, 18);
    if (d->Config.HighSpeed)
        getDescriptorExchange (cap, *d, u::descDeviceQualifier, 0, 0, 10);
    getDescriptorExchange (cap, *d, u::descConfiguration, 0, 0, 9);
    getDescriptorExchange (cap, *d, u::descConfiguration, 0, 0, static_cast<std::uint16_t> (d->Configuration.size()));
    // A descriptor states its own size in one byte, so 255 is enough for any string. Index 0 is
    // the language list and takes language 0.
    getDescriptorExchange (cap, *d, u::descString, 0, 0, 255);
    // 0x0409 is US English.
    for (std::uint8_t i : { 2, 1, 3 })
        getDescriptorExchange (cap, *d, u::descString, i, 0x0409, 255);

    // Opened only now, so bad options or a refused configuration leave an existing file untouched.
    std::ofstream out (opts->output, std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (cap.bytes().data()), static_cast<std::streamsize> (cap.bytes().size()));
    // Closing flushes the buffer, and a failure there shows only afterwards, so the check has to
    // follow it. It also catches a failed open.
    out.close();
    if (! out)
    {
        std::fprintf (stderr, "[ERROR] write %s: %s\n", opts->output.c_str(), std::strerror (errno));
        return 1;
    }
    return 0;
}
