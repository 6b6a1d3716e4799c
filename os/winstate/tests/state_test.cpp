/*
 * Checks the in-memory State model and its JSON form: registry keys and values, elevation, audio
 * endpoints, device nodes, tasks, USB/IP ports and the refusal of bad files. Most tests build a
 * State by calling its methods, then check return codes and what the state holds afterwards. Many
 * also pass the state through roundTrip, which writes it as JSON and parses it again, so that what
 * holds in memory is shown to hold after a save. The endpoint tests start from endpointFixture and
 * rely on its ids and on what its endpoints support.
 */
#include "os/winstate/state.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

using namespace winstate;

const std::string renderList = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";

// Uses EXPECT because the ASSERT macros need a function that returns void. When parsing fails, the
// caller gets the default State and its own comparison then fails as well.
State roundTrip (const State& s)
{
    State back;
    std::string error;
    EXPECT_TRUE (parseState (stateJson (s), back, error)) << error;
    return back;
}

// ---- registry ----

TEST (Registry, EightByteValueStillReadsEightBytesLongAfterTheFile)
{
    State s;
    ASSERT_EQ (s.createKey (renderList + "\\{e1}\\FxProperties", true), errorSuccess);
    const std::string sw = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";
    // The type says DWORD but the data is eight bytes long. setValue has to keep both as given and
    // must not cut the data to fit the type.
    ASSERT_EQ (s.setValue (renderList + "\\{e1}\\FxProperties", { sw, regDword, qwordData (1) }, true), errorSuccess);

    const State back = roundTrip (s);
    RegistryValue v;
    ASSERT_EQ (back.queryValue (renderList + "\\{e1}\\FxProperties", sw, v), errorSuccess);
    EXPECT_EQ (v.type, regDword);
    EXPECT_EQ (v.data.size(), 8u);
    // The number 1 would fit a DWORD, but the length decides: eight bytes give no value, while the
    // data from dwordData gives 1.
    EXPECT_FALSE (dwordFrom (v.data).has_value()); // "not a DWORD"
    EXPECT_EQ (dwordFrom (dwordData (1)), 1u);
    EXPECT_EQ (back, s);
}

TEST (Registry, ProtectedKeysRefuseWritesUnlessElevated)
{
    State s;
    ASSERT_EQ (s.createKey ("HKLM\\SOFTWARE", true), errorSuccess);
    // findKey hands out a const pointer. The cast is valid because s itself is not const.
    const_cast<RegistryKey*> (s.findKey ("HKLM\\SOFTWARE"))->adminOnly = true;
    // This has to be made as elevated, since its parent is already marked.
    ASSERT_EQ (s.createKey ("HKLM\\SOFTWARE\\Below", true), errorSuccess);
    ASSERT_EQ (s.createKey ("HKCU\\Software\\Run", false), errorSuccess); // the user's own hive

    const RegistryValue one { "v", regDword, dwordData (1) };
    // Protection reaches every key below the marked one, and every kind of write.
    EXPECT_EQ (s.setValue ("HKLM\\SOFTWARE\\Below", one, false), errorAccessDenied);
    // Two levels are missing here. The refusal must come before the first is created, which the
    // next check confirms.
    EXPECT_EQ (s.createKey ("HKLM\\SOFTWARE\\Below\\New\\Deeper", false), errorAccessDenied);
    EXPECT_EQ (s.findKey ("HKLM\\SOFTWARE\\Below\\New"), nullptr); // nothing half-made
    EXPECT_EQ (s.deleteKeyTree ("HKLM\\SOFTWARE\\Below", false), errorAccessDenied);
    EXPECT_EQ (s.setValue ("HKCU\\Software\\Run", one, false), errorSuccess);

    EXPECT_EQ (s.setValue ("HKLM\\SOFTWARE\\Below", one, true), errorSuccess);
    // The value was stored as "v", so these two calls also show that deletion ignores the case of
    // value names.
    EXPECT_EQ (s.deleteValue ("HKLM\\SOFTWARE\\Below", "V", false), errorAccessDenied);
    EXPECT_EQ (s.deleteValue ("HKLM\\SOFTWARE\\Below", "V", true), errorSuccess);
    EXPECT_EQ (s.deleteKeyTree ("HKLM\\SOFTWARE\\Below", true), errorSuccess);
    EXPECT_EQ (s.findKey ("HKLM\\SOFTWARE\\Below"), nullptr);
    // The key was made under the short hive name and is found by the long one. The temporary state
    // lives to the end of the statement, so the returned pointer is still valid here.
    EXPECT_TRUE (roundTrip (s).findKey ("HKEY_LOCAL_MACHINE\\SOFTWARE")->adminOnly);
}

TEST (Registry, SubKeysEnumerateInCreationOrderNotByName)
{
    State s;
    // Each call also creates the missing keys above the one named. The first makes the whole path
    // down to the list, then {zz} and its Properties key.
    for (const char* name : { "{zz}", "{aa}", "{mm}" })
        ASSERT_EQ (s.createKey (renderList + "\\" + name + "\\Properties", true), errorSuccess);
    ASSERT_EQ (s.createKey (renderList + "\\{aa}\\FxProperties", true), errorSuccess);

    std::vector<std::string> names;
    ASSERT_EQ (roundTrip (s).subKeyNames (renderList, names), errorSuccess);
    EXPECT_EQ (names, (std::vector<std::string> { "{zz}", "{aa}", "{mm}" }));
    // names still holds the three entries from before. The call replaces them, so the expected
    // list has just two.
    ASSERT_EQ (s.subKeyNames (renderList + "\\{aa}", names), errorSuccess);
    EXPECT_EQ (names, (std::vector<std::string> { "Properties", "FxProperties" }));
    EXPECT_EQ (s.subKeyNames (renderList + "\\{none}", names), errorFileNotFound);
}

TEST (Registry, KeysAboveAListedKeyExistInCreationOrder)
{
    State s;
    std::string error;
    // The first path brings SOFTWARE, Audio, Render and {b} into being without listing them. The
    // last entry then lists SOFTWARE for the first time, which fills in the existing key and is
    // not a duplicate.
    ASSERT_TRUE (parseState (R"({"registry":[
        {"path":"HKLM\\SOFTWARE\\Audio\\Render\\{b}\\Properties"},
        {"path":"HKLM\\SOFTWARE\\Audio\\Render\\{a}"},
        {"path":"HKLM\\SOFTWARE","adminOnly":true}]})", s, error)) << error;
    std::vector<std::string> names;
    ASSERT_EQ (s.subKeyNames ("HKLM\\SOFTWARE\\Audio\\Render", names), errorSuccess);
    EXPECT_EQ (names, (std::vector<std::string> { "{b}", "{a}" }));
    ASSERT_EQ (s.subKeyNames ("HKLM", names), errorSuccess);
    EXPECT_EQ (names, (std::vector<std::string> { "SOFTWARE" }));
    EXPECT_TRUE (s.keyProtected ("HKLM\\SOFTWARE\\Audio\\Render\\{a}")); // filled in by its own listing
    EXPECT_EQ (roundTrip (s), s);
    // A exists because of A\B, so its own entry at index 1 is accepted. The entry at index 2
    // differs from it in case alone and is the repeat, which is why the error names registry[2].
    EXPECT_FALSE (parseState (R"({"registry":[{"path":"HKLM\\A\\B"},{"path":"HKLM\\A"},{"path":"HKLM\\a"}]})", s, error));
    EXPECT_NE (error.find ("registry[2].path: key listed twice"), std::string::npos) << error;
}

TEST (Registry, NamesAndPathsIgnoreCaseAndHiveSpelling)
{
    State s;
    // A trailing backslash is accepted, unlike the empty part in the middle of a path that is
    // refused further down.
    ASSERT_EQ (s.createKey ("HKEY_LOCAL_MACHINE\\Software\\Policies\\", false), errorSuccess);
    ASSERT_EQ (s.setValue ("hklm\\SOFTWARE\\policies", { "EnableLinkedConnections", regDword, dwordData (1) }, false), errorSuccess);
    // Writes over the value set above, although the case differs. The count of one value and the
    // result 2 below depend on it.
    ASSERT_EQ (s.setValue ("HKLM\\software\\Policies", { "enablelinkedconnections", regDword, dwordData (2) }, false), errorSuccess);
    RegistryValue v;
    ASSERT_EQ (s.queryValue ("HKLM\\SOFTWARE\\POLICIES", "ENABLELINKEDCONNECTIONS", v), errorSuccess);
    EXPECT_EQ (dwordFrom (v.data), 2u);
    EXPECT_EQ (s.findKey ("HKLM\\Software\\Policies")->values.size(), 1u);
    EXPECT_EQ (s.queryValue ("HKLM\\Software\\Policies", "missing", v), errorFileNotFound);
    EXPECT_EQ (s.createKey ("HKXX\\Software", true), errorInvalidParameter);
    EXPECT_EQ (s.createKey ("HKLM\\a\\\\b", true), errorInvalidParameter);
    // The hive name is expanded to its long form, while the rest of the path keeps its spelling.
    EXPECT_EQ (canonicalKeyPath ("hkcu\\Software\\Run"), "HKEY_CURRENT_USER\\Software\\Run");
}

TEST (Registry, StringDataReadsSafelyWhateverItsShape)
{
    EXPECT_EQ (stringFrom (stringData ("KELVRA校准通道")), "KELVRA校准通道");
    EXPECT_EQ (stringData ("A").size(), 4u); // one unit and the terminator
    // This character lies outside the 16-bit range, so it takes two units of two bytes, and the
    // terminator adds two more.
    const auto emoji = stringData ("\xF0\x9F\x8E\xA7");
    EXPECT_EQ (emoji.size(), 6u); // a surrogate pair and the terminator
    EXPECT_EQ (stringFrom (emoji), "\xF0\x9F\x8E\xA7");

    // Units are little-endian, so 0x00, 0xD8 is the unit 0xD800. A lone surrogate becomes U+FFFD,
    // the bytes EF BF BD in UTF-8. That literal is split before "a" because a hex escape would
    // otherwise take in the a as another digit.
    const struct
    {
        std::vector<std::uint8_t> data;
        std::string text;
    } cases[] = {
        { { 'a', 0, 'b', 0 }, "ab" },                 // no terminator
        { { 'a', 0, 'b', 0, 'c' }, "ab" },            // odd length: the last byte is ignored
        { { 'a', 0, 0, 0, 'b', 0 }, "a" },            // stops at the first zero unit
        { { 0x00, 0xD8, 'a', 0 }, "\xEF\xBF\xBD" "a" }, // lone high surrogate
        { { 0x00, 0xDC }, "\xEF\xBF\xBD" },           // lone low surrogate
        { {}, "" },
        { { 'x' }, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (stringFrom (c.data), c.text);
}

// ---- elevation ----

TEST (Elevation, EnvironmentDecidesElseTheFaultSwitch)
{
    // The variable belongs to the whole process. It is cleared before the first check so that the
    // caller's environment has no say, and again at the end so that later tests start without it.
    State s;
    ::unsetenv (elevationVariable);
    EXPECT_TRUE (processElevated (s));
    s.faults.notElevated = true;
    EXPECT_FALSE (processElevated (s));
    ::setenv (elevationVariable, "1", 1);
    // The fault switch still says not elevated at this point, so the variable must have won. The
    // "0" case shows the reverse, with the switch turned off.
    EXPECT_TRUE (processElevated (s)); // a task run with the highest run level
    ::setenv (elevationVariable, "0", 1);
    s.faults.notElevated = false;
    EXPECT_FALSE (processElevated (s));
    ::unsetenv (elevationVariable);
}

// ---- endpoints ----

State endpointFixture()
{
    // Two render endpoints, one active and one disabled, with a capture endpoint between them. The
    // active one supports 48000/24 in shared mode and 96000/16 in exclusive mode, so each format
    // is accepted in one mode and refused in the other.
    State s;
    AudioEndpoint render;
    render.id = "{0.0.0.00000000}.{r1}";
    render.friendlyName = "KELVRA校准通道";
    render.deviceFormat = makeExtensibleFormat (48000, 2, 24, subFormatPcm, 24, 3);
    std::string error;
    FormatSpec spec;
    EXPECT_TRUE (parseFormatSpec ("48000/24", spec, error));
    render.sharedFormats.push_back (spec);
    EXPECT_TRUE (parseFormatSpec ("96000/16", spec, error));
    render.exclusiveFormats.push_back (spec);
    s.putEndpoint (render);
    AudioEndpoint capture;
    capture.id = "{0.0.1.00000000}.{c1}";
    capture.flow = Flow::capture;
    s.putEndpoint (capture);
    // Copied from the active endpoint, so the id and the state are the only differences. A refusal
    // to make it the default can then be put down to its state.
    AudioEndpoint off = render;
    off.id = "{0.0.0.00000000}.{off}";
    off.state = EndpointState::disabled;
    s.putEndpoint (off);
    return s;
}

TEST (Endpoints, FormatSupportFollowsTheListsAndThePlatformContract)
{
    State s = endpointFixture();
    const std::string id = "{0.0.0.00000000}.{r1}";
    const auto f48_24 = makeExtensibleFormat (48000, 2, 24, subFormatPcm, 24, 3);
    const auto f96_16 = makeExtensibleFormat (96000, 2, 16, subFormatPcm, 16, 3);
    // Starts with leftover bytes, so that the check for an empty result shows that the call
    // cleared them.
    std::vector<std::uint8_t> closest { 1, 2, 3 };

    EXPECT_EQ (s.isFormatSupported (id, ShareMode::shared, f48_24, &closest), hrOk);
    EXPECT_TRUE (closest.empty());
    EXPECT_EQ (s.isFormatSupported (id, ShareMode::shared, f96_16, &closest), hrUnsupportedFormat);
    EXPECT_EQ (s.isFormatSupported (id, ShareMode::exclusive, f96_16, nullptr), hrOk);
    EXPECT_EQ (s.isFormatSupported (id, ShareMode::exclusive, f48_24, nullptr), hrUnsupportedFormat);
    // Shared mode needs somewhere to put the closest match; exclusive mode must not be given one.
    EXPECT_EQ (s.isFormatSupported (id, ShareMode::shared, f48_24, nullptr), hrPointer);
    EXPECT_EQ (s.isFormatSupported (id, ShareMode::exclusive, f96_16, &closest), hrInvalidArg);
    EXPECT_EQ (s.isFormatSupported ("gone", ShareMode::exclusive, f96_16, nullptr), hrDeviceInvalidated);
    // 17 bytes are one short of the 18-byte header, so the format counts as unsupported even
    // though its full form is accepted above.
    EXPECT_EQ (s.isFormatSupported (id, ShareMode::exclusive, std::span (f96_16.data(), 17), nullptr), hrUnsupportedFormat);

    // An injected S_FALSE hands back the device format as the closest match.
    s.faults.hresults["IsFormatSupported:shared"] = hrFalse;
    // Without the fault this same call returned hrUnsupportedFormat above.
    EXPECT_EQ (s.isFormatSupported (id, ShareMode::shared, f96_16, &closest), hrFalse);
    EXPECT_EQ (closest, *s.findEndpoint (id)->deviceFormat);
    // A fault can be keyed by share mode or by endpoint id. The exclusive call is not covered by
    // the "shared" entry, and it returned hrOk earlier, so hrFail can only come from this one.
    s.faults.hresults["IsFormatSupported:" + id] = hrFail;
    EXPECT_EQ (s.isFormatSupported (id, ShareMode::exclusive, f96_16, nullptr), hrFail);
}

TEST (Endpoints, SettersAnswerLikeThePolicyInterface)
{
    State s = endpointFixture();
    const std::string id = "{0.0.0.00000000}.{r1}";
    const auto f441 = makeExtensibleFormat (44100, 2, 24, subFormatPcm, 24, 3);
    auto padded = f441;
    // The stored format must end where the structure ends, so none of the 0xEE filler may show up
    // in it.
    padded.resize (64, 0xEE); // a caller's buffer larger than the structure
    EXPECT_EQ (s.setDeviceFormat (id, padded), hrOk);
    EXPECT_EQ (*s.findEndpoint (id)->deviceFormat, f441);
    EXPECT_EQ (s.setDeviceFormat (id, std::span (f441.data(), 30)), hrInvalidArg); // cbSize claims more
    // An unknown id gives hrNotFound here, while isFormatSupported answers hrDeviceInvalidated for
    // one.
    EXPECT_EQ (s.setDeviceFormat ("gone", f441), hrNotFound);

    EXPECT_EQ (s.setDefaultEndpoint (id, Role::console), hrOk);
    EXPECT_EQ (s.defaultRenderEndpoint (Role::console), id);
    EXPECT_EQ (s.setDefaultEndpoint ("{0.0.1.00000000}.{c1}", Role::console), hrInvalidArg);  // capture
    EXPECT_EQ (s.setDefaultEndpoint ("{0.0.0.00000000}.{off}", Role::console), hrInvalidArg); // not active
    // The key names one role. The same endpoint is now refused for console, where it succeeded
    // before, and is still accepted for communications.
    s.faults.hresults["SetDefaultEndpoint:console"] = static_cast<HResult> (0x80070005);
    EXPECT_EQ (s.setDefaultEndpoint (id, Role::console), static_cast<HResult> (0x80070005));
    EXPECT_EQ (s.setDefaultEndpoint (id, Role::communications), hrOk);

    EXPECT_EQ (s.createPolicyConfig(), hrOk);
    s.faults.noPolicyConfig = true;
    EXPECT_EQ (s.createPolicyConfig(), hrClassNotRegistered);

    // The fixture has two render endpoints. The filter value 1 leaves out the disabled one.
    EXPECT_EQ (s.endpointsOf (Flow::render, 1).size(), 1u);
    // The endpoint is the default for two roles, and both must be emptied with it. A default that
    // names no endpoint would make the saved file unreadable, since parseState refuses it.
    EXPECT_TRUE (s.removeEndpoint (id));
    EXPECT_TRUE (s.defaultRenderEndpoint (Role::console).empty());
    EXPECT_TRUE (s.defaultRenderEndpoint (Role::communications).empty());
}

// ---- nodes, tasks, ports ----

TEST (Ports, RemovingAPortTakesItsNodesAndEndpointsAlong)
{
    State s = endpointFixture();
    s.putNode ({ "USB\\VID_1209&PID_CA01\\1", "USB", "TESK Audio", "OK" });
    s.putNode ({ "USB\\VID_1209&PID_CA01&MI_00\\2", "MEDIA", "TESK Audio", "OK" });
    s.putNode ({ "USB\\VID_046D&PID_0A44\\9", "USB", "Headset", "OK" });
    UsbipPort p;
    // Numbering starts at 1, and parseState refuses port 0.
    p.port = s.nextFreePort();
    p.host = "127.0.0.1";
    p.busId = "1-1";
    p.vendorId = 0x1209;
    p.productId = 0xCA01;
    // The first id is spelled in lower case while the node was stored in upper case. Removing the
    // port must still find that node.
    p.nodeIds = { "usb\\vid_1209&pid_ca01\\1", "USB\\VID_1209&PID_CA01&MI_00\\2" }; // case differs
    p.endpointIds = { "{0.0.0.00000000}.{r1}" };
    s.putPort (p);
    EXPECT_EQ (p.port, 1);
    EXPECT_EQ (s.nextFreePort(), 2);
    EXPECT_EQ (roundTrip (s), s);

    EXPECT_TRUE (s.removePort (1));
    // Two of the three nodes belong to the port, so the headset node is the one left. The capture
    // endpoint stays too, because the port does not list it.
    EXPECT_EQ (s.nodes.size(), 1u);
    EXPECT_EQ (s.findEndpoint ("{0.0.0.00000000}.{r1}"), nullptr);
    EXPECT_NE (s.findEndpoint ("{0.0.1.00000000}.{c1}"), nullptr);
    EXPECT_FALSE (s.removePort (1));
    // The number 1 is free again once its port is gone.
    EXPECT_EQ (s.nextFreePort(), 1);
}

TEST (Tasks, ReplacedByNameWithoutRegardToCase)
{
    State s;
    s.putTask ({ "Mornell Virtual Channel", "ONLOGON", RunLevel::limited, "C:\\L\\Lunthe.exe", "-name a" });
    // Takes the place of the first task rather than joining it, so the run level and the arguments
    // below are those of this call.
    s.putTask ({ "MORNELL virtual channel", "ONLOGON", RunLevel::highest, "C:\\L\\Lunthe.exe", "-name b" });
    ASSERT_EQ (s.tasks.size(), 1u);
    EXPECT_EQ (s.findTask ("mornell virtual channel")->arguments, "-name b");
    EXPECT_EQ (roundTrip (s).findTask ("Mornell Virtual Channel")->runLevel, RunLevel::highest);
    EXPECT_TRUE (s.removeTask ("Mornell Virtual Channel"));
    EXPECT_EQ (s.findTask ("Mornell Virtual Channel"), nullptr);
}

// ---- the file format ----

TEST (StateFile, EverythingSurvivesTheFile)
{
    State s = endpointFixture();
    // The bytes are not a usable wave format. They must come back unchanged, so the file may not
    // check or repair them.
    s.endpoints[1].deviceFormat = std::vector<std::uint8_t> { 1, 2, 3 }; // malformed, kept as it is
    // Both ids exist in the fixture, as parseState requires. The empty entry stands for a role
    // without a default.
    s.defaultRender = { "{0.0.0.00000000}.{r1}", "", "{0.0.0.00000000}.{r1}" };
    ASSERT_EQ (s.createKey ("HKLM\\SOFTWARE\\x", true), errorSuccess);
    // A type number without a REG_ name must survive as well as the named ones.
    ASSERT_EQ (s.setValue ("HKLM\\SOFTWARE\\x", { "odd", 0x12345, { 9 } }, true), errorSuccess);
    ASSERT_EQ (s.setValue ("HKLM\\SOFTWARE\\x", { "", regSz, stringData ("默认") }, true), errorSuccess);
    s.putNode ({ "SWD\\MMDEVAPI\\{r1}", "AudioEndpoint", "KELVRA校准通道", "Unknown" });
    // The quotes and backslashes in this task have to be escaped in the JSON and restored when it
    // is read.
    s.putTask ({ "Mornell Disable Channel Effects", "ONLOGON", RunLevel::highest, "C:\\L\\Lunthe.exe", "-fix-effects -name \"x\"" });
    s.faults.hresults["SetDeviceFormat"] = static_cast<HResult> (0x88890004);
    s.faults.notElevated = true;
    s.faults.noPolicyConfig = true;
    s.faults.tools["devnode.exe"] = { 3, "failed\r\n", 50 };
    EXPECT_EQ (roundTrip (s), s);
    // Equal states must also give equal text, so loading and saving without a change leaves the
    // content of the file the same.
    EXPECT_EQ (stateJson (roundTrip (s)), stateJson (s));
}

TEST (StateFile, BadFilesAreRefusedWithTheirPlace)
{
    // Each row pairs a text with a part of the expected message, which is searched for anywhere in
    // the error. Most rows give the path to the fault, with list positions counted from 0, so the
    // second of two endpoints is endpoints[1].
    const struct
    {
        const char* json;
        const char* where;
    } cases[] = {
        { "", "not valid JSON" },
        { "[]", "state: expected an object" },
        { "{\"version\":2}", "unsupported version 2" },
        { "{\"colour\":1}", "unknown member \"colour\"" },
        { "{\"endpoints\":[{\"id\":\"a\",\"flow\":\"out\"}]}", "endpoints[0].flow" },
        { "{\"endpoints\":[{\"flow\":\"render\"}]}", "endpoints[0]: missing \"id\"" },
        { "{\"endpoints\":[{\"id\":\"a\"},{\"id\":\"a\"}]}", "endpoints[1].id: endpoint listed twice" },
        { "{\"endpoints\":[{\"id\":\"a\",\"deviceFormat\":\"abc\"}]}", "endpoints[0].deviceFormat: odd number" },
        { "{\"endpoints\":[{\"id\":\"a\",\"deviceFormat\":\"zz\"}]}", "endpoints[0].deviceFormat: not hex" },
        { "{\"endpoints\":[{\"id\":\"a\",\"shared\":[\"48000/23\"]}]}", "endpoints[0].shared[0]" },
        { "{\"endpoints\":[{\"id\":\"a\",\"friendlyName\":5}]}", "endpoints[0].friendlyName: expected a string" },
        { "{\"registry\":[{\"path\":\"HKXY\\\\a\"}]}", "registry[0].path" },
        { "{\"registry\":[{\"path\":\"HKLM\\\\a\"},{\"path\":\"hklm\\\\A\"}]}", "registry[1].path: key listed twice" },
        { "{\"registry\":[{\"path\":\"HKLM\",\"values\":[{\"name\":\"v\",\"type\":\"REG_WHAT\",\"hex\":\"\"}]}]}", "registry[0].values[0].type" },
        { "{\"registry\":[{\"path\":\"HKLM\",\"values\":[{\"name\":\"v\",\"type\":4,\"hex\":\"\"},{\"name\":\"V\",\"type\":4,\"hex\":\"\"}]}]}", "value listed twice" },
        { "{\"defaultRender\":{\"console\":\"nobody\"}}", "defaultRender.console: no endpoint" },
        { "{\"ports\":[{\"port\":0}]}", "ports[0].port: out of range" },
        { "{\"ports\":[{\"port\":1,\"vendorId\":70000}]}", "ports[0].vendorId: out of range" },
        { "{\"tasks\":[{\"name\":\"t\",\"runLevel\":\"admin\"}]}", "tasks[0].runLevel" },
        { "{\"faults\":{\"hresults\":{\"Activate\":\"80004005\"}}}", "faults.hresults.Activate" },
        { "{\"faults\":{\"notElevated\":\"yes\"}}", "faults.notElevated" },
        { "{\"faults\":{\"tools\":{\"x\":{\"hangMs\":-1}}}}", "faults.tools.x.hangMs" },
    };
    for (const auto& c : cases)
    {
        State s;
        // The default is false, so a parser that reset its target before failing would be noticed.
        s.faults.notElevated = true; // must stay untouched by a failed parse
        std::string error;
        EXPECT_FALSE (parseState (c.json, s, error)) << c.json;
        EXPECT_NE (error.find (c.where), std::string::npos) << c.json << " -> " << error;
        EXPECT_TRUE (s.faults.notElevated);
    }
}

TEST (StateFile, MissingMembersMeanAnEmptyMachine)
{
    State s;
    std::string error;
    ASSERT_TRUE (parseState ("{}", s, error)) << error;
    EXPECT_EQ (s, State {});
    // Parses into the state used just before. The defaults checked below are those for an endpoint
    // that gives nothing but its id.
    ASSERT_TRUE (parseState ("{\"endpoints\":[{\"id\":\"x\"}]}", s, error)) << error;
    EXPECT_EQ (s.endpoints[0].flow, Flow::render);
    EXPECT_EQ (s.endpoints[0].state, EndpointState::active);
    // A missing name or format stays unset, which is not the same as an empty one.
    EXPECT_FALSE (s.endpoints[0].friendlyName.has_value());
    EXPECT_FALSE (s.endpoints[0].deviceFormat.has_value());
}

} // namespace
