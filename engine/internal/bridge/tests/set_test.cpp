/*
 * Exercises a group of cable sections through its whole life: creation, numbering, heartbeat,
 * closing, and the JSON manifest written from it, plus the timestamp formatter on its own. The
 * fixture sets a process-wide section prefix before each test, and the tests build the expected
 * section names under that same prefix. Sections are checked from outside the set, by opening them
 * by name or reading raw bytes of the mapped view. Manifest tests write below a per-process
 * temporary directory, which is removed after each test.
 */
#include "internal/bridge/manifest.h"
#include "internal/bridge/set.h"
#include "os/named_section.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

namespace
{

using namespace lunthe::bridge;
namespace fs = std::filesystem;

class BridgeSet : public testing::Test
{
protected:
    void SetUp() override { SetSectionPrefix (bridge_test::uniquePrefix ("Set")); }
    void TearDown() override
    {
        SetSectionPrefix ("TesvanBridge");
        // The error_code overload does not throw, and a missing directory is no error, so tests
        // that write no manifest pass through here too.
        std::error_code ec;
        fs::remove_all (dir, ec);
    }

    // Only the path is fixed here; nothing creates the directory until a test writes into it. The
    // tests of one process share the path, so each must leave it removed for the next.
    const fs::path dir = fs::temp_directory_path() / ("bridge-set-" + std::to_string (::getpid()));
};

// Any failure to open counts as absent, because the error is dropped.
bool sectionExists (const std::string& name)
{
    os::NamedSection probe;
    os::SectionError err;
    return probe.open (name, 0, err);
}

TEST_F (BridgeSet, CablesAreNumberedFromOne)
{
    auto set = NewSet (bridge_test::stereo24 (48000, "TESK Audio"), 3, 600, 600);
    ASSERT_TRUE (set.ok()) << set.error().message();
    ASSERT_EQ (set->Cables.size(), 3u);
    const char* names[] = { "TESK Audio 01", "TESK Audio 02", "TESK Audio 03" };
    for (int i = 0; i < 3; ++i)
    {
        const auto& c = set->Cables[static_cast<std::size_t> (i)];
        EXPECT_EQ (c.Index, i + 1);
        EXPECT_EQ (c.Name, names[i]);
        EXPECT_EQ (c.Section->Name, SectionName (i + 1));
        // Byte 72 of the view holds the cable's name, read up to its terminating NUL.
        EXPECT_EQ (std::string (reinterpret_cast<const char*> (c.Section->View() + 72)), names[i]);
    }
}

// The number suffix appears only when there are several cables: a count of 1 gives "TESK Audio",
// not "TESK Audio 01".
TEST_F (BridgeSet, OneCableTakesTheBaseName)
{
    auto set = NewSet (bridge_test::stereo24 (48000, "TESK Audio"), 1, 600, 600);
    ASSERT_TRUE (set.ok());
    EXPECT_EQ (set->Cables[0].Name, "TESK Audio");
}

TEST_F (BridgeSet, CableCountMustBePositive)
{
    for (int n : { 0, -1 })
    {
        auto set = NewSet (bridge_test::stereo24(), n, 600, 600);
        ASSERT_FALSE (set.ok());
        EXPECT_EQ (set.error().message(), "bridge: cable count must be positive");
    }
}

TEST_F (BridgeSet, FailureOnTheSecondCableClosesTheFirst)
{
    // Another process maps a smaller section under cable 2's name.
    os::NamedSection blocker;
    os::SectionError err;
    // 64 bytes cannot hold even the section header, so mapping cable 2 fails after cable 1 has
    // been built. The blocker must stay alive across NewSet to keep the name taken.
    ASSERT_TRUE (blocker.create (SectionName (2), 64, err));

    auto set = NewSet (bridge_test::stereo24 (48000, "TESK Audio"), 3, 600, 600);
    ASSERT_FALSE (set.ok());
    // rfind with position 0 matches only at the start. The outer message is the cable number put
    // before the cause's own text.
    EXPECT_EQ (set.error().message().rfind ("bridge cable 2: bridge: MapViewOfFile: ", 0), 0u) << set.error().message();
    ASSERT_NE (set.error().cause(), nullptr);
    EXPECT_EQ (set.error().cause()->message().rfind ("bridge: MapViewOfFile: ", 0), 0u);
    EXPECT_FALSE (sectionExists (SectionName (1))) << "cable 1's section was closed";
    EXPECT_FALSE (sectionExists (SectionName (3)));
}

TEST_F (BridgeSet, BeatStampsEverySectionAndCloseEmptiesTheSet)
{
    auto set = NewSet (bridge_test::stereo24(), 2, 600, 600);
    ASSERT_TRUE (set.ok());
    // Clear the 8-byte stamp at offset 64 first, so that a nonzero value afterwards can only come
    // from Beat.
    for (auto& c : set->Cables)
        bridge_test::put (c.Section->View(), 64, 0, 8);
    set->Beat();
    for (auto& c : set->Cables)
        EXPECT_NE (bridge_test::le64 (c.Section->View(), 64), 0u);
    set->Close();
    EXPECT_TRUE (set->Cables.empty());
    // A second Close and a Beat on the emptied set must both be harmless.
    set->Close();
    set->Beat();
    EXPECT_FALSE (sectionExists (SectionName (1)));
}

TEST_F (BridgeSet, ManifestListsTheCablesWithTheirCurrentRates)
{
    // The two capacities differ so that swapped fields would show, and both are whole 6-byte
    // frames (15360 and 12000), so the manifest must give them unrounded.
    auto set = NewSet (bridge_test::stereo24 (48000, "TESK Audio"), 2, 92160, 72000);
    ASSERT_TRUE (set.ok());
    // Changed after creation and on one cable only: its entry must say 96000 while the top level
    // and cable 1 stay at 48000.
    set->Cables[1].Section->SetRate (96000);
    // Neither "nested" nor "data" exists yet, so WriteManifest has to create the parents.
    const auto path = dir / "nested" / "data" / "bridge.json";
    ASSERT_TRUE (set->WriteManifest (path).ok());
    EXPECT_FALSE (fs::exists (path.string() + ".tmp"));
    EXPECT_EQ (fs::status (path.parent_path()).permissions() & fs::perms::all, fs::perms (0755));

    std::ifstream in (path, std::ios::binary);
    const std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE (text.empty());
    EXPECT_EQ (text.back(), '\n');
    EXPECT_NE (text.find ("\n  \"version\": 2,\n"), std::string::npos) << "two-space indent, one key per line";

    // ordered_json keeps the keys in file order; plain json would sort them, and the comparisons
    // below would no longer check the written order.
    const auto doc = nlohmann::ordered_json::parse (text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items())
        keys.push_back (k);
    EXPECT_EQ (keys, (std::vector<std::string> { "version", "generated", "mode", "sampleRate", "channels", "bytesPerSample",
                                                 "frameSize", "cables" }));
    EXPECT_EQ (doc["version"], 2);
    EXPECT_EQ (doc["mode"], "external-bridge");
    EXPECT_EQ (doc["sampleRate"], 48000);
    EXPECT_EQ (doc["channels"], 2);
    EXPECT_EQ (doc["bytesPerSample"], 3);
    EXPECT_EQ (doc["frameSize"], 6);
    EXPECT_TRUE (std::regex_match (doc["generated"].get<std::string>(),
                                   std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
        << doc["generated"];

    ASSERT_EQ (doc["cables"].size(), 2u);
    const auto& second = doc["cables"][1];
    keys.clear();
    for (const auto& [k, v] : second.items())
        keys.push_back (k);
    EXPECT_EQ (keys, (std::vector<std::string> { "index", "name", "section", "sampleRate", "channels", "bytesPerSample",
                                                 "inCapacityBytes", "outCapacityBytes" }));
    EXPECT_EQ (second["index"], 2);
    EXPECT_EQ (second["name"], "TESK Audio 02");
    EXPECT_EQ (second["section"], SectionName (2));
    EXPECT_EQ (second["sampleRate"], 96000);
    EXPECT_EQ (doc["cables"][0]["sampleRate"], 48000);
    EXPECT_EQ (second["inCapacityBytes"], 92160);
    EXPECT_EQ (second["outCapacityBytes"], 72000);

    // An independent parser agrees.
    if (fs::exists ("/usr/bin/python3"))
    {
        // After C++ and Python unescaping the expected prefix ends in a single backslash. A failed
        // assert makes python exit nonzero.
        const auto r = bridge_test::run ({ "/usr/bin/python3", "-c",
                                           "import json,sys; d=json.load(open(sys.argv[1])); "
                                           "assert d['cables'][1]['section'].startswith('Local\\\\'); print('ok')",
                                           path.string() });
        EXPECT_EQ (r.exitCode, 0) << r.output;
    }
}

TEST_F (BridgeSet, ManifestRenameFailureLeavesTheTemporaryFile)
{
    auto set = NewSet (bridge_test::stereo24(), 1, 600, 600);
    ASSERT_TRUE (set.ok());
    const auto path = dir / "bridge.json";
    fs::create_directories (path / "occupied"); // a non-empty directory cannot be replaced
    const auto wrote = set->WriteManifest (path);
    ASSERT_FALSE (wrote.ok());
    EXPECT_NE (wrote.error().message().find ("rename"), std::string::npos) << wrote.error().message();
    EXPECT_TRUE (fs::exists (path.string() + ".tmp"));
}

TEST (Rfc3339, OffsetsAndUtc)
{
    // Fixed instants under fixed zones, checked against what the C library says for them.
    const auto t = std::chrono::system_clock::from_time_t (1700000000); // 2023-11-14T22:13:20Z
    struct Case
    {
        const char* tz;
        const char* expected;
    };
    // POSIX TZ offsets count westward, so "XST-5:30" lies east of UTC: 22:13:20 plus 5:30 is
    // 03:43:20 on the next day. "YST8" is eight hours behind, 14:13:20.
    const Case cases[] = {
        { "UTC0", "2023-11-14T22:13:20Z" },
        { "XST-5:30", "2023-11-15T03:43:20+05:30" },
        { "YST8", "2023-11-14T14:13:20-08:00" },
    };
    const char* old = std::getenv ("TZ");
    // Copied because setenv may invalidate the pointer getenv returned.
    const std::string saved = old != nullptr ? old : "";
    for (const auto& c : cases)
    {
        ::setenv ("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ (Rfc3339Local (t), c.expected);
    }
    // An unset TZ and an empty one mean different things, so the unset case is restored by
    // removing the variable.
    if (old != nullptr)
        ::setenv ("TZ", saved.c_str(), 1);
    else
        ::unsetenv ("TZ");
    ::tzset();
}

} // namespace
