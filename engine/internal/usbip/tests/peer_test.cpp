// Our records read by peers written apart from them: the Linux usbip tool over loopback TCP,
// and the Python test client's decoders (engine/tests/usbip_client).

#include "internal/usbip/management.h"
#include "internal/usbip/urb.h"

#include "fd_stream.h"
#include "test_bytes.h"
#include "test_env.h"
#include "tests/missing_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <numeric>
#include <thread>

namespace lunthe::usbip
{
namespace
{

using namespace testing;

// Both tests expect these bytes back: the usbip tool must print 1209:ca03 and the Python client
// 51715, and the control reply below carries all 18 of them. Change the expectations together with
// the descriptor.
const Bytes cableDeviceDescriptor = hex ("12 01 0002 00 00 00 40 0912 03CA 0001 01 02 03 01");

// Builds the exported form through exportDevice, so the tests check real descriptors rather than
// hand-made ones. Only number 2 is marked high speed, so a list of both devices covers both values
// of the flag.
ExportedDevice cable (std::string_view busId, std::uint32_t number, bool playback, bool capture)
{
    DeviceFacts f;
    f.busId = busId;
    f.number = number;
    f.deviceDescriptor = cableDeviceDescriptor;
    f.hasPlayback = playback;
    f.hasCapture = capture;
    f.highSpeed = number == 2;
    auto x = exportDevice (f);
    EXPECT_TRUE (x.ok());
    return *x;
}

// Returns what the command wrote to standard output, read until it closes, or an empty string if
// it could not be started. The exit status is dropped, so callers judge by the text and add 2>&1
// to see error messages too.
std::string run (const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen (command.c_str(), "r"))
    {
        std::array<char, 4096> buf {};
        while (auto n = std::fread (buf.data(), 1, buf.size(), p))
            out.append (buf.data(), n);
        ::pclose (p);
    }
    return out;
}

bool haveProgram (const char* path) { return ::access (path, X_OK) == 0; }

// A one-connection listener on 127.0.0.1 that answers one device-list request.
TEST (Peers, LinuxUsbipToolListsOurDevices)
{
    const char* tool = "/usr/sbin/usbip";
    if (! haveProgram (tool))
        LUNTHE_PEER_MISSING ("usbip tool not installed");

    const int listener = ::socket (AF_INET, SOCK_STREAM, 0);
    ASSERT_GE (listener, 0);
    // The port stays 0, so the kernel picks a free one and parallel runs do not collide;
    // getsockname reads it back for the tool's command line.
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ASSERT_EQ (::bind (listener, reinterpret_cast<sockaddr*> (&addr), sizeof addr), 0);
    // Listening starts before the tool does, so its connection is queued even if the serving
    // thread has not reached accept yet.
    ASSERT_EQ (::listen (listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname (listener, reinterpret_cast<sockaddr*> (&addr), &len);
    const int port = ntohs (addr.sin_port);

    const std::vector<ExportedDevice> devices { cable ("1-1", 1, true, true), cable ("1-2", 2, true, false) };
    // Serves on its own thread because run() blocks this one until the tool exits. The result is
    // an empty string on success, otherwise the step that failed.
    auto served = std::async (std::launch::async, [&]() -> std::string
                              {
                                  pollfd p { listener, POLLIN, 0 };
                                  // Without this limit a tool that never connects would leave
                                  // served.get() waiting for ever.
                                  if (::poll (&p, 1, 20000) != 1)
                                      return "no connection";
                                  const int fd = ::accept (listener, nullptr, nullptr);
                                  // No deadline is set on this stream. A tool that connects but
                                  // sends nothing is ended by the 20 s timeout in its command,
                                  // which closes the connection and lets the read return.
                                  FdStream s (fd);
                                  auto h = readOpHeader (s);
                                  std::string result = ! h ? h.error().message()
                                                     : h->Code != opReqDevlist
                                                         ? "wrong code"
                                                         : (writeDeviceList (s, devices).ok() ? "" : "write failed");
                                  ::close (fd);
                                  return result;
                              });
    const auto out = run (fmt::format ("timeout 20 {} --tcp-port {} list -r 127.0.0.1 2>&1", tool, port));
    // Waits for the serving thread, which uses the listener and the devices by reference, so this
    // has to come before the close.
    EXPECT_EQ (served.get(), "");
    ::close (listener);

    SCOPED_TRACE (out);
    EXPECT_NE (out.find ("1-1:"), std::string::npos);
    EXPECT_NE (out.find ("1-2:"), std::string::npos);
    EXPECT_NE (out.find ("(1209:ca03)"), std::string::npos);
    EXPECT_NE (out.find ("/sys/devices/platform/tesk-audio-virtual-cables/1-1"), std::string::npos);
    // 3 interfaces for 1-1, 2 for 1-2: one control and three streaming lines in all.
    auto count = [&] (std::string_view needle)
    {
        std::size_t n = 0;
        for (auto at = out.find (needle); at != std::string::npos; at = out.find (needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ (count ("(01/01/00)"), 2u);
    EXPECT_EQ (count ("(01/02/00)"), 3u);
}

// The Python client frames and checks replies exactly as a client must: the reply's own
// fields, the data only for IN, the descriptors, and the sum of the packets' actual lengths.
TEST (Peers, PythonClientDecodesOurReplies)
{
    const char* python = "/usr/bin/python3";
    const std::filesystem::path client = std::filesystem::path (USBIP_CLIENT_DIR) / "usbipclient.py";
    if (! haveProgram (python) || ! std::filesystem::exists (client))
        LUNTHE_PEER_MISSING ("python3 or the USB/IP test client is missing");

    TempDir tmp;
    // Writes one record into memory, then to a file named for the script to open. A failed ASSERT
    // leaves only this lambda: the test goes on without the file, and the script's own failure
    // then shows in the output. The stream is a temporary, so the file is complete when the
    // statement ends.
    auto save = [&] (const char* name, const std::function<Status (Writer&)>& write)
    {
        VectorWriter w;
        ASSERT_TRUE (write (w).ok());
        std::ofstream (tmp.path / name, std::ios::binary).write (reinterpret_cast<const char*> (w.bytes.data()),
                                                                 static_cast<std::streamsize> (w.bytes.size()));
    };

    const std::vector<ExportedDevice> devices { cable ("1-1", 1, true, true), cable ("1-2", 2, false, true) };
    save ("devlist", [&] (Writer& w) { return writeDeviceList (w, devices); });
    save ("import", [&] (Writer& w) { return writeImportReply (w, &devices[0].device); });

    SubmitRequest in;
    in.Basic = { cmdSubmit, 41, 0x10001, dirIn, 2 };
    in.TransferBufferLength = 8 * 192;
    in.StartFrame = 3;
    in.NumberOfPackets = 8;
    std::vector<IsoPacket> packets;
    // Every second packet is 6 bytes short, so the actual lengths add up to 4 * 192 + 4 * 186 =
    // 1512, not the 1536 requested. A writer that used the requested lengths would be caught by
    // this.
    for (std::uint32_t i = 0; i < 8; ++i)
        packets.push_back ({ i * 192, 192, i % 2 == 0 ? 192u : 186u, 0 });
    Bytes data (8 * 192);
    // Each byte holds its index modulo 256. Packet 0 is full, so packet 1 starts at byte 192 and
    // its first two bytes must decode as 192 and 193.
    std::iota (data.begin(), data.end(), std::uint8_t { 0 });
    // More data and a larger actual length than the packets carry: the writer takes their sum.
    save ("retiso", [&] (Writer& w) { return writeRetSubmit (w, in, 0, 8 * 192, data, packets, 0); });

    SubmitRequest ctrl;
    ctrl.Basic = { cmdSubmit, 42, 0x10001, dirIn, 0 };
    ctrl.TransferBufferLength = 18;
    save ("retctrl", [&] (Writer& w) { return writeRetSubmit (w, ctrl, 0, 18, cableDeviceDescriptor, {}, 0); });
    save ("retunlink", [&] (Writer& w) { return writeRetUnlink (w, BasicHeader { cmdUnlink, 43 }, statusConnReset); });

    const auto script = tmp.path / "decode.py";
    // The outstanding entries repeat the sequence numbers, lengths and packet count of the
    // requests above, and {43} is the unlink, so both sides must change together. The reader keeps
    // its position, which makes the "left" values the bytes a decoder did not consume.
    std::ofstream (script) << R"(import sys, json
sys.path.insert(0, sys.argv[1])
import usbipclient as c
d = sys.argv[2]
def reader(name):
    buf = open(f"{d}/{name}", "rb").read()
    pos = [0]
    def read(n):
        out = buf[pos[0]:pos[0] + n]
        if len(out) != n: raise c.ConnectionClosed("short")
        pos[0] += n
        return out
    return read, buf, pos
out = {}
read, buf, pos = reader("devlist")
out["devlist"] = c.read_devlist_reply(read); out["devlist_left"] = len(buf) - pos[0]
read, buf, pos = reader("import")
out["import"] = c.read_import_reply(read, "1-1"); out["import_left"] = len(buf) - pos[0]
outstanding = {41: c.Outstanding(c.DIR_IN, 8 * 192, 8, 0.0), 42: c.Outstanding(c.DIR_IN, 18, None, 0.0)}
recs = []
for name in ("retiso", "retctrl", "retunlink"):
    b = open(f"{d}/{name}", "rb").read()
    rec, used = c.parse_urb_record(b, outstanding, {43})
    recs.append({"type": type(rec).__name__, "seq": rec.seqnum, "status": rec.status, "used": used, "size": len(b),
                 "actual": getattr(rec, "actual_length", None), "data": len(getattr(rec, "data", b"")),
                 "npackets": getattr(rec, "number_of_packets", None), "start": getattr(rec, "start_frame", None),
                 "problems": getattr(rec, "problems", []),
                 "first_packet_bytes": list(rec.packet_data()[1][:2]) if name == "retiso" else None})
out["urbs"] = recs
print(json.dumps(out, sort_keys=True))
)";
    // The first argument is the directory the script imports the client from, the second the one
    // holding the saved records. A Python traceback lands in the output through 2>&1 and is shown
    // by the trace.
    const auto out = run (fmt::format ("{} {} {} {} 2>&1", python, script.string(), client.parent_path().string(),
                                       tmp.path.string()));
    SCOPED_TRACE (out);
    // The decoded fields, checked as text so no JSON library is needed here.
    auto has = [&] (std::string_view s) { return out.find (s) != std::string::npos; };
    // Zero bytes left means the decoder's idea of the record's length agrees with the writer's.
    EXPECT_TRUE (has ("\"devlist_left\": 0"));
    EXPECT_TRUE (has ("\"import_left\": 0"));
    EXPECT_TRUE (has ("\"busid\": \"1-2\""));
    EXPECT_TRUE (has ("\"speed\": 3"));
    EXPECT_TRUE (has ("\"idProduct\": 51715")); // 0xCA03
    EXPECT_TRUE (has ("\"bNumInterfaces\": 3"));
    EXPECT_TRUE (has ("{\"bInterfaceClass\": 1, \"bInterfaceProtocol\": 0, \"bInterfaceSubClass\": 2}"));
    const auto isoSum = 4 * 192 + 4 * 186;
    // These long matches rely on sort_keys and on json.dumps' default separators. The size is a
    // 48-byte header, 1512 bytes of data and 8 packet descriptors of 16 bytes: 48 + 1512 + 128 =
    // 1688.
    EXPECT_TRUE (has (fmt::format ("\"actual\": {}, \"data\": {}, \"first_packet_bytes\": [192, 193], "
                                   "\"npackets\": 8, \"problems\": [], \"seq\": 41, \"size\": {}, \"start\": 3, "
                                   "\"status\": 0, \"type\": \"RetSubmit\", \"used\": {}",
                                   isoSum, isoSum, 48 + isoSum + 8 * 16, 48 + isoSum + 8 * 16)));
    // A transfer without packets must carry 4294967295, all bits set, as its packet count, not 0.
    // The size is 48 + 18 = 66.
    EXPECT_TRUE (has ("\"actual\": 18, \"data\": 18, \"first_packet_bytes\": null, \"npackets\": 4294967295, "
                      "\"problems\": [], \"seq\": 42, \"size\": 66, \"start\": 0, \"status\": 0, \"type\": "
                      "\"RetSubmit\", \"used\": 66"));
    // An unlink reply is the header alone, with no data or packets after it, and -104 is Linux's
    // ECONNRESET negated.
    EXPECT_TRUE (has ("\"seq\": 43, \"size\": 48, \"start\": null, \"status\": -104, \"type\": \"RetUnlink\", "
                      "\"used\": 48"));
}

} // namespace
} // namespace lunthe::usbip
