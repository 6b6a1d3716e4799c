/*
 * Keeps the attached ports in the Windows-state file, with the device node and audio endpoints
 * that belong to each. Recording chooses the port number and writes everything in one update;
 * removal and lookup then need only that number. Endpoint ids are built from direction and port,
 * so a lookup rebuilds the id instead of searching. Each call opens the store from the
 * environment, and nothing is held in memory between calls.
 */
#include "attachments.h"

#include "os/winstate/store.h"

#include <algorithm>
#include <cstdio>

namespace standin::usbip
{
namespace
{

std::optional<winstate::Store> store (std::string& error)
{
    auto s = winstate::Store::fromEnvironment (error);
    if (! s)
        error = "no Windows-state file: " + error;
    return s;
}

// Capture on port 3 gives {0.0.1.00000000}.{5ca1ab1e-0000-4000-8000-000000000003}. Recording and
// lookup both rely on this text, so the same direction and port must keep giving the same id.
std::string endpointId (bool capture, int port)
{
    char id[80];
    std::snprintf (id, sizeof id, "{0.0.%d.00000000}.{5ca1ab1e-0000-4000-8000-%012d}", capture ? 1 : 0, port);
    return id;
}

// What Windows' audio engine accepts on such an endpoint: every rate and sample size the
// device's alternates offer, in exclusive mode; the device format in shared mode.
std::vector<winstate::FormatSpec> exclusiveFormats (const DeviceDescription& d, bool input)
{
    std::vector<winstate::FormatSpec> out;
    for (const auto& a : d.alternates)
        if (a.isInput() == input)
            for (const auto rate : a.rates)
            {
                winstate::FormatSpec spec;
                spec.rate = rate;
                // A subframe of 3 bytes gives 24 bits: this is the size of the sample's slot.
                spec.bits = static_cast<std::uint16_t> (a.subframeBytes * 8);
                spec.channels = static_cast<std::uint16_t> (a.channels);
                // Several alternates can offer the same rate, size and channel count; such a
                // format is listed once, at its first place.
                if (std::find (out.begin(), out.end(), spec) == out.end())
                    out.push_back (spec);
            }
    return out;
}

// 48 kHz at the largest sample size when the device offers it, else its first rate.
std::optional<winstate::FormatSpec> defaultFormat (const DeviceDescription& d, bool input)
{
    std::optional<winstate::FormatSpec> best;
    for (const auto& spec : exclusiveFormats (d, input))
    {
        // The 1000 outweighs any usual sample size: 48 kHz at 16 bits scores 1016 and beats 96 kHz
        // at 32 bits, which scores 32. The strict comparison below keeps the earlier of two equal
        // scores.
        const auto score = [] (const winstate::FormatSpec& f) { return (f.rate == 48000 ? 1000 : 0) + f.bits; };
        if (! best || score (spec) > score (*best))
            best = spec;
    }
    return best;
}

} // namespace

// The caller's port.port is not used; the number is chosen here and returned.
int recordAttachment (const AttachedPort& port, const std::string& productName, const DeviceDescription& device,
                      std::string& error)
{
    const auto s = store (error);
    if (! s)
        return 0;
    int number = 0;
    const std::string name = productName.empty() ? "USB Audio Device" : productName;
    const bool ok = s->update (
        [&] (winstate::State& st, std::string&) {
            // Chosen inside the update, so that the free number and the entry that takes it belong
            // to the same state.
            number = st.nextFreePort();
            winstate::UsbipPort p;
            p.port = number;
            p.host = port.host;
            p.tcpPort = port.tcpPort;
            p.busId = port.busID;
            p.vendorId = port.vendor;
            p.productId = port.product;
            p.ownerPid = port.ownerPid;
            char instance[96];
            // Vendor 1234, product 00AB on port 2 gives
            // USB\VID_1234&PID_00AB&MI_00\7&00000002&0&0000. The port number keeps two equal
            // devices apart.
            std::snprintf (instance, sizeof instance, "USB\\VID_%04X&PID_%04X&MI_00\\7&%08X&0&0000", port.vendor, port.product,
                           static_cast<unsigned> (number));
            st.putNode ({ instance, "MEDIA", name, "OK" });
            // The port lists the nodes and endpoints made for it, which ties them to the number
            // that removal is given.
            p.nodeIds.push_back (instance);
            for (const bool input : { false, true })
            {
                const auto format = defaultFormat (device, input);
                // A device without alternates in this direction gets no endpoint for it, so a
                // playback-only device has just the speakers.
                if (! format)
                    continue;
                winstate::AudioEndpoint e;
                e.id = endpointId (input, number);
                e.flow = input ? winstate::Flow::capture : winstate::Flow::render;
                e.friendlyName = (input ? "Microphone (" : "Speakers (") + name + ")";
                e.deviceFormat = winstate::formatBytes (*format);
                e.sharedFormats = { *format };
                e.exclusiveFormats = exclusiveFormats (device, input);
                const std::string node = "SWD\\MMDEVAPI\\" + e.id;
                st.putNode ({ node, "AudioEndpoint", *e.friendlyName, "OK" });
                p.nodeIds.push_back (node);
                p.endpointIds.push_back (e.id);
                // The endpoint is moved away here, so its id and name must be used before this
                // line.
                st.putEndpoint (std::move (e));
            }
            st.putPort (std::move (p));
            return true;
        },
        error);
    // The number may be set although the update failed afterwards, so ok decides.
    return ok ? number : 0;
}

bool removeAttachment (int port, std::string& error)
{
    const auto s = store (error);
    if (! s)
        return false;
    bool removed = false;
    s->update (
        [&] (winstate::State& st, std::string&) {
            removed = st.removePort (port);
            return removed;
        },
        error);
    return removed;
}

// No value means the state could not be read; an empty list means there are no ports. highSpeed is
// not stored and keeps its default.
std::optional<std::vector<AttachedPort>> listAttachments (std::string& error)
{
    const auto s = store (error);
    if (! s)
        return std::nullopt;
    winstate::State st;
    if (! s->read (st, error))
        return std::nullopt;
    std::vector<AttachedPort> out;
    for (const auto& p : st.ports)
    {
        AttachedPort a;
        a.port = p.port;
        a.host = p.host;
        a.tcpPort = p.tcpPort;
        a.busID = p.busId;
        a.vendor = p.vendorId;
        a.product = p.productId;
        a.ownerPid = p.ownerPid;
        out.push_back (std::move (a));
    }
    return out;
}

EndpointView endpointOf (int port, bool capture, std::string& error)
{
    EndpointView view;
    const auto s = store (error);
    winstate::State st;
    if (! s || ! s->read (st, error))
    {
        view.present = true; // a passing read failure is no detach
        view.unreadable = true;
        return view;
    }
    const auto* p = st.findPort (port);
    if (p == nullptr)
        return view;
    view.present = true;
    const auto* e = st.findEndpoint (endpointId (capture, port));
    // The port exists but has no endpoint in this direction: present stays true with rate 0, which
    // a caller can tell from a detached port.
    if (e == nullptr)
        return view;
    view.play = e->play;
    if (e->deviceFormat)
        if (const auto f = winstate::parseWaveFormat (*e->deviceFormat))
        {
            view.rate = f->samplesPerSec;
            // An extensible format with 24 valid bits in a 32-bit slot gives 24; a plain format,
            // or one with 0 valid bits, gives the slot size.
            view.bits = f->extensible && f->validBitsPerSample != 0 ? f->validBitsPerSample : f->bitsPerSample;
        }
    return view;
}

} // namespace standin::usbip
