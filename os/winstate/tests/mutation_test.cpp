// Bounded random mutation of the outside input the library parses (the state file, format texts,
// wave-format bytes): nothing may crash, and whatever is accepted must survive the file unchanged.

#include "os/winstate/state.h"

#include <gtest/gtest.h>

#include <random>

namespace
{

using namespace winstate;

// Holds at least one entry in each section, so that edits can land in any of them. It must itself
// parse, or the first assertion of the round-trip test stops that test.
const char* seedState = R"({
  "version": 1,
  "registry": [ { "path": "HKLM\\SOFTWARE\\x", "adminOnly": true,
                  "values": [ { "name": "v", "type": "REG_DWORD", "hex": "0100000000000000" } ] } ],
  "nodes": [ { "instanceId": "USB\\VID_1209&PID_CA01\\1", "class": "USB", "friendlyName": "T", "status": "OK" } ],
  "endpoints": [ { "id": "r1", "flow": "render", "state": "active", "friendlyName": "S",
                   "deviceFormat": "feff020080bb000000650400060018001600180003000000010000000000100080000000aa00389b71",
                   "shared": [ "48000/24/2/pcm" ], "exclusive": [ "44100/16" ] } ],
  "defaultRender": { "console": "r1", "multimedia": "", "communications": "r1" },
  "tasks": [ { "name": "t", "trigger": "ONLOGON", "runLevel": "highest", "program": "p", "arguments": "a" } ],
  "ports": [ { "port": 1, "host": "127.0.0.1", "tcpPort": 3251, "busId": "1-1", "vendorId": 4617, "productId": 51713,
               "pid": 42, "nodes": [ "USB\\VID_1209&PID_CA01\\1" ], "endpoints": [ "r1" ] } ],
  "faults": { "hresults": { "Activate:r1": "0x80004005" }, "notElevated": false, "noPolicyConfig": false,
              "tools": { "devnode.exe": { "exitCode": 1, "output": "o", "hangMs": 0 } } }
})";

// Makes one to four edits: overwrite with a character from the alphabet, erase one to eight
// characters, insert one, or overwrite with an arbitrary byte. The loop also ends when the text
// becomes empty, because the position is taken modulo its size.
std::string mutate (std::string text, std::mt19937& rng)
{
    static constexpr char alphabet[] = "{}[]\":,0123456789abcdefx\\-. tnlruefs";
    const int edits = 1 + static_cast<int> (rng() % 4);
    for (int e = 0; e < edits && ! text.empty(); ++e)
    {
        const std::size_t at = rng() % text.size();
        switch (rng() % 4)
        {
            // The - 1 leaves out the terminating zero that sizeof counts.
            case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
            case 1: text.erase (at, 1 + rng() % 8); break;
            case 2: text.insert (at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
            default: text[at] = static_cast<char> (rng()); break;
        }
    }
    return text;
}

TEST (Mutation, StateFileParserNeverCrashesAndAcceptedStatesRoundTrip)
{
    State base;
    std::string error;
    ASSERT_TRUE (parseState (seedState, base, error)) << error;
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng (1234);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i)
    {
        const auto text = mutate (seedState, rng);
        State s;
        if (! parseState (text, s, error))
        {
            EXPECT_FALSE (error.empty());
            continue;
        }
        ++accepted;
        State again;
        ASSERT_TRUE (parseState (stateJson (s), again, error)) << text << "\n" << error;
        // States are compared rather than texts, because an accepted text may differ from the
        // written form in spacing or member order.
        ASSERT_EQ (again, s) << text;
    }
    EXPECT_GT (accepted, 100); // the mutations do reach the checks beyond the JSON syntax
}

TEST (Mutation, DeepNestingIsRefusedWithoutBlowingTheStack)
{
    State s;
    std::string error;
    // The first text never closes its brackets. The second is balanced, so its syntax is no reason
    // to refuse it, and the third puts the same depth below a known member of an object.
    EXPECT_FALSE (parseState (std::string (200000, '['), s, error));
    EXPECT_FALSE (parseState (std::string (100000, '[') + std::string (100000, ']'), s, error));
    EXPECT_FALSE (parseState ("{\"endpoints\":" + std::string (100000, '[') + std::string (100000, ']') + "}", s, error));
}

TEST (Mutation, FormatTextsAndBytesNeverCrash)
{
    std::mt19937 rng (99);
    for (int i = 0; i < 20000; ++i)
    {
        FormatSpec spec;
        std::string error;
        const auto text = mutate ("192000/24/2/wave-float", rng);
        if (parseFormatSpec (text, spec, error))
        {
            FormatSpec again;
            // An accepted spec is checked along two paths: through its text and back, and through
            // its wave-format bytes, which must match the spec again.
            ASSERT_TRUE (parseFormatSpec (formatSpecText (spec), again, error)) << text;
            ASSERT_EQ (again, spec);
            const auto f = parseWaveFormat (formatBytes (spec));
            ASSERT_TRUE (f && formatMatches (spec, *f)) << text;
        }
        std::vector<std::uint8_t> bytes (rng() % 48);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t> (rng());
        // Random bytes would seldom form this header, so about half of the buffers with 18 bytes
        // or more get the tag 0xFFFE and an extra size of 22, both little-endian. The size test
        // keeps index 17 in range.
        if (bytes.size() > 17 && rng() % 2)
            bytes[0] = 0xFE, bytes[1] = 0xFF, bytes[16] = 22, bytes[17] = 0;
        if (const auto f = parseWaveFormat (bytes))
        {
            // 40 is the 18-byte header plus 22 extra bytes. If a 30-byte buffer with the forced
            // header is accepted, it must not be reported as extensible.
            EXPECT_EQ (f->extensible, f->formatTag == 0xFFFE && f->extraSize >= 22 && bytes.size() >= 40);
        }
    }
}

} // namespace
