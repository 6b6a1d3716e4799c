/*
 * Feeds argument lists to the command-line parser and checks the options, exit code and the two
 * output texts that come back, where an absent exit code means the program may go on. Tests that
 * look only at the result go through parse, which hands the hooks of a short-lived Recorder to
 * parseFlags. Tests about the priority or the order of steps keep their own Recorder and read it
 * after the call. The value readers for rates, terminal words and names are also called directly.
 * The last test sends randomly damaged arguments through the same path and checks the limits that
 * accepted options must keep.
 */
#include "flags.h"
#include "host_scripts.h"
#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace
{

using lunthe::options;
using lunthe::ParseHooks;
using lunthe::parseFlags;

// Hooks that only record: no priority change, no URB log.
struct Recorder
{
    // The classes passed to setPriority, in call order; it stays empty when the parser did not
    // call the hook.
    std::vector<os::PriorityClass> priorities;
    int urbLogStarts = 0;
    // One log shared by the four hooks, so the order between different hooks can be compared. The
    // one-shot entries carry the cable count at that moment, which shows whether normalisation had
    // already run.
    std::vector<std::string> steps;

    // The lambdas hold a pointer to this Recorder, so it must stay alive and in place for as long
    // as the returned hooks may be called.
    ParseHooks hooks()
    {
        ParseHooks h;
        h.setPriority = [this] (os::PriorityClass c) {
            priorities.push_back (c);
            steps.push_back ("priority");
            return true;
        };
        h.startUrbLog = [this] {
            ++urbLogStarts;
            steps.push_back ("urblog");
        };
        // Logs before it answers, so the step is recorded whether or not the parse ends here. A
        // value becomes the exit code of the parse, and no value lets it go on to the next step.
        h.firstOneShot = [this] (const options& o) -> std::optional<int> {
            steps.push_back ("first:" + std::to_string (o.cables));
            return o.version ? std::optional<int> (0) : std::nullopt;
        };
        // Answers to -self-test as the first check does to -version, so a test can choose at which
        // of the two checks the parse ends.
        h.secondOneShot = [this] (const options& o) -> std::optional<int> {
            steps.push_back ("second:" + std::to_string (o.cables));
            return o.selfTest ? std::optional<int> (0) : std::nullopt;
        };
        return h;
    }
};

// The Recorder outlives the call because it is destroyed after the return value is made. What it
// recorded is lost, so a test that needs the steps or priorities must call parseFlags itself.
lunthe::ParseResult parse (std::vector<std::string> args)
{
    Recorder r;
    return parseFlags (args, r.hooks());
}

TEST (Flags, SyntaxTable)
{
    struct Case
    {
        std::vector<std::string> args;
        // As wide as the option's own type, so the comparison below has no narrowing.
        std::int64_t cables;
        std::string name;
        bool attach;
        bool warmup;
    };
    // The empty first row fixes the defaults that the other rows build on: 4 cables, no name, no
    // attach, warm-up on. One and two dashes mean the same, and a value may follow "=" or be the
    // next argument. Numbers may have a 0x prefix, so "0x10" gives 16. Text values keep their
    // blanks at this stage, as " X " shows.
    const Case cases[] = {
        { {}, 4, "", false, true },
        { { "-cables", "2" }, 2, "", false, true },
        { { "--cables", "3" }, 3, "", false, true },
        { { "-cables=5" }, 5, "", false, true },
        { { "--cables=6" }, 6, "", false, true },
        { { "-cables", "0x10" }, 16, "", false, true },
        { { "-cables", "2", "-cables", "7" }, 7, "", false, true },      // the last one counts
        { { "-attach" }, 4, "", true, true },
        { { "-attach=true", "-warmup=false" }, 4, "", true, false },
        { { "--warmup=0", "-attach=1" }, 4, "", true, false },
        { { "-attach", "false", "-cables", "9" }, 4, "", true, true },  // a boolean takes no separate value: stops at "false"
        { { "-name", "-cables" }, 4, "-cables", false, true },         // a text value is the next argument, whatever it is
        { { "-name=" }, 4, "", false, true },
        { { "-name= X " }, 4, " X ", false, true },
        { { "-name", "a=b" }, 4, "a=b", false, true },
        { { "stop", "-cables", "9" }, 4, "", false, true },            // the first non-flag ends the parse
        { { "-cables", "2", "--", "-cables", "9" }, 2, "", false, true },
        { { "-cables", "2", "-", "-cables", "9" }, 2, "", false, true },
        { { "-name", "校准通道" }, 4, "校准通道", false, true },
    };
    for (const auto& c : cases)
    {
        const auto r = parse (c.args);
        // Stops the whole test at the first refused row, since the options of a refused line say
        // nothing about the values checked below.
        ASSERT_FALSE (r.exitCode.has_value()) << ::testing::PrintToString (c.args) << r.err;
        EXPECT_EQ (r.opts.cables, c.cables) << ::testing::PrintToString (c.args);
        EXPECT_EQ (r.opts.name, c.name) << ::testing::PrintToString (c.args);
        EXPECT_EQ (r.opts.attach, c.attach) << ::testing::PrintToString (c.args);
        EXPECT_EQ (r.opts.warmup, c.warmup) << ::testing::PrintToString (c.args);
    }
}

TEST (Flags, ErrorsEndWithCode2AndTheUsageOnStandardError)
{
    // Each row breaks a different rule: an unknown flag, a missing or empty value, text that is
    // not a whole number, a leading blank, a third dash, or no flag name. "99999999999999999999"
    // exceeds 64 bits, and "0x" has a prefix without digits. "-set-rate -1" fails here because
    // that flag takes no negative number, whereas "-cables -5" parses and is normalised later.
    const std::vector<std::vector<std::string>> bad = {
        { "-nosuch" },       { "--nosuch=1" }, { "-cables" },         { "-cables", "abc" },  { "-cables", "1.5" },
        { "-cables", " 2" }, { "-cables=" },   { "-attach=maybe" },   { "---cables", "2" },  { "-=x" },
        { "-set-rate", "-1" }, { "-fixed-rate", "48k" }, { "-cables", "99999999999999999999" }, { "-pid-base", "0x" },
    };
    for (const auto& args : bad)
    {
        const auto r = parse (args);
        ASSERT_TRUE (r.exitCode.has_value()) << ::testing::PrintToString (args);
        EXPECT_EQ (*r.exitCode, 2) << ::testing::PrintToString (args);
        EXPECT_NE (r.err.find ("Usage of Lunthe:"), std::string::npos);
        // Errors must leave the normal output empty; help does the reverse and leaves the error
        // text empty.
        EXPECT_EQ (r.out, "");
    }
    // rfind with start 0 can match only at the very beginning, so a result of 0 proves that the
    // message comes before the usage text.
    EXPECT_EQ (parse ({ "-nosuch" }).err.rfind ("flag provided but not defined: -nosuch\n", 0), 0u);
    EXPECT_EQ (parse ({ "-cables", "abc" }).err.rfind ("invalid value \"abc\" for flag -cables", 0), 0u);
}

TEST (Flags, HelpListsEveryFlagAndEndsWith0)
{
    for (const auto* h : { "-h", "--help", "-help" })
    {
        const auto r = parse ({ h });
        ASSERT_EQ (r.exitCode, 0);
        EXPECT_EQ (r.err, "");
        // The name must be followed by a blank or a line end. Otherwise "bridge" would be found
        // inside "-bridge-ms" and "terminal" inside "-terminal-in", and a missing entry would go
        // unnoticed.
        for (const auto* flag : { "cables", "name", "bit", "rates", "fixed-rate", "channels", "highspeed", "binterval", "role",
                                  "buffer-ms", "pid-base", "priority", "section-prefix", "listen", "control-port", "attach",
                                  "set-rate", "warmup", "bridge", "bridge-ms", "terminal", "capture-16bit", "terminal-in", "self-test",
                                  "dump-descriptors", "version", "detach", "fix-effects", "register-fix-task" })
            EXPECT_TRUE (r.out.find (std::string ("\n  -") + flag + " ") != std::string::npos
                         || r.out.find (std::string ("\n  -") + flag + "\n") != std::string::npos)
                << flag;
    }
    // The product ID default is shown in both notations, and a text default in quotes. A boolean
    // has no value word after its name, so the line ends directly after "-warmup". A default of
    // false, as for -attach, is not mentioned.
    const auto usage = lunthe::usageText ("Lunthe");
    EXPECT_NE (usage.find ("(default 51713 (0xCA01))"), std::string::npos);
    EXPECT_NE (usage.find ("(default \"127.0.0.1:3240\")"), std::string::npos);
    EXPECT_NE (usage.find ("-warmup\n"), std::string::npos);
    EXPECT_EQ (usage.find ("-attach\n      attach the cables to Windows after starting (default"), std::string::npos);
}

TEST (Flags, PidBaseTakesDecimalAndHex)
{
    // 0x5A01 is 0x5A * 256 + 1 = 90 * 256 + 1 = 23041, so the first three lines give the same ID.
    // The prefix and the digits may be in either case.
    EXPECT_EQ (parse ({ "-pid-base", "23041" }).opts.pidBase, 0x5A01);
    EXPECT_EQ (parse ({ "-pid-base", "0x5A01" }).opts.pidBase, 0x5A01);
    EXPECT_EQ (parse ({ "-pid-base=0X5a01" }).opts.pidBase, 0x5A01);
    EXPECT_EQ (parse ({ "-pid-base", "0" }).opts.pidBase, 0);
}

// Accepted: every device's product ID fits 16 bits, one after the other from -pid-base.
TEST (Flags, PidBaseThatDoesNotFit16BitsIsRefused)
{
    struct Case
    {
        std::vector<std::string> args;
        bool accepted;
        // Left empty where only the exit code and the flag's name in the message are checked.
        std::string upTo = {}; // refused: the last product ID the refusal names
        int devices = 0;       // accepted: how many devices get IDs
    };
    // The last ID is base + devices - 1, where the pair role makes two devices per cable and the
    // others here make one. So 65533 with 4 cables needs 65536 and is refused, and 65473 with 32
    // pairs needs 65473 + 63 = 65536 and is refused too, while 65472 just fits. The count is taken
    // after normalisation, and the role is read without regard to case or outer blanks.
    const Case cases[] = {
        { { "-pid-base", "65532", "-cables", "4" }, true, {}, 4 },       // 65532..65535
        { { "-pid-base", "65533", "-cables", "4" }, false, "65536" },
        { { "-pid-base", "65534", "-cables", "2", "-role", "pair" }, false, "65537" }, // four devices
        { { "-pid-base", "65532", "-cables", "2", "-role", " PAIR " }, true, {}, 4 },
        { { "-pid-base", "65535", "-cables", "1", "-role", "" }, false, "65536" }, // empty role is pair: two devices
        { { "-pid-base", "0x10000" }, false },
        { { "-pid-base", "-1" }, false },
        { { "-pid-base", "0", "-cables", "32" }, true },                  // 0 keeps the devices' default IDs
        { { "-pid-base", "65535", "-cables", "40", "-role", "both" }, true, {}, 1 }, // 40 cables normalise to one
        { { "-pid-base", "1", "-cables", "32", "-role", "pair" }, true, {}, 64 },
        { { "-pid-base", "65535", "-cables", "1", "-role", "playback" }, true, {}, 1 },
        { { "-pid-base", "65504", "-cables", "32", "-role", "capture" }, true, {}, 32 }, // ..65535
        { { "-pid-base", "65505", "-cables", "32", "-role", "capture" }, false, "65536" },
        { { "-pid-base", "65473", "-cables", "32", "-role", "pair" }, false, "65536" },
        { { "-pid-base", "65472", "-cables", "32", "-role", "pair" }, true, {}, 64 },
        // At the top of the 64-bit range the sum would wrap to a small, "fitting" ID.
        { { "-pid-base", "9223372036854775807", "-cables", "2", "-role", "both" }, false, "9223372036854775808" },
        { { "-pid-base", "9223372036854775807", "-cables", "1", "-role", "both" }, false, "9223372036854775807" },
        { { "-pid-base", "9223372036854775807", "-cables", "32", "-role", "pair" }, false, "9223372036854775870" },
        { { "-pid-base", "9223372036854775744", "-cables", "32", "-role", "pair" }, false, "9223372036854775807" },
        { { "-pid-base", "0x7FFFFFFFFFFFFFFF", "-cables", "2" }, false },
        { { "-pid-base", "-9223372036854775808", "-cables", "2" }, false, "-9223372036854775807" },
        { { "-pid-base", "-9223372036854775807", "-cables", "32", "-role", "pair" }, false, "-9223372036854775744" },
    };
    for (const auto& c : cases)
    {
        const auto r = parse (c.args);
        const auto what = ::testing::PrintToString (c.args);
        EXPECT_EQ (! r.exitCode.has_value(), c.accepted) << what << r.err;
        if (! c.accepted)
        {
            EXPECT_EQ (r.exitCode, 2) << what;
            EXPECT_NE (r.err.find ("-pid-base"), std::string::npos) << what;
            // Compares the exact number, which catches a sum that wrapped: 9223372036854775807 + 1
            // must read 9223372036854775808, not a negative or small value.
            if (! c.upTo.empty())
            {
                EXPECT_NE (r.err.find (" need product IDs up to " + c.upTo + ", beyond 16 bits"), std::string::npos) << what << r.err;
            }
            continue;
        }
        // With a base of 0 there is no run of IDs to check, and that row leaves its device count
        // at 0.
        if (r.opts.pidBase == 0)
            continue;
        const auto ids = lunthe::cableProductIDs (r.opts.pidBase, c.devices);
        // Must stop the test on a wrong size, because front() on an empty list is undefined.
        ASSERT_EQ (ids.size(), static_cast<std::size_t> (c.devices)) << what;
        EXPECT_EQ (ids.front(), r.opts.pidBase) << what;
        // With 16-bit elements the sum is done in int, so 65535 followed by 0 would compare 0 with
        // 65536 and fail.
        for (std::size_t i = 1; i < ids.size(); ++i)
            EXPECT_EQ (ids[i], ids[i - 1] + 1) << what << " device " << i + 1; // never wraps to 0x0000
    }
}

TEST (Flags, NonLoopbackListenIsRefused)
{
    struct Case
    {
        std::string listen;
        bool accepted;
    };
    const Case cases[] = {
        { "127.0.0.1:3240", true },  { "127.0.0.1:3251", true }, { "127.1.2.3:3240", true },  { "localhost:3240", true },
        { "LocalHost:1", true },     { "[::1]:3240", true },     { "127.0.0.1:", true },      { "0.0.0.0:3240", false },
        { "192.168.1.5:3240", false }, { "[::]:3240", false },   { "example.com:3240", false }, { "127.0.0.1.evil:3240", false },
        { "128.0.0.1:3240", false }, { "127.0.0.256:3240", false }, { ":3240", false },       { "3240", false },
        { "-x:3240", false },        { "-127.0.0.1:3240", false },
    };
    for (const auto& c : cases)
    {
        const auto r = parse ({ "-listen", c.listen });
        EXPECT_EQ (! r.exitCode.has_value(), c.accepted) << c.listen << " " << r.err;
        if (! c.accepted)
        {
            EXPECT_EQ (r.exitCode, 2) << c.listen;
        }
    }
    // A leading dash gets its own message, apart from the general one about loopback addresses.
    EXPECT_NE (parse ({ "-listen", "-o:1" }).err.find ("must not begin with \"-\""), std::string::npos);
    EXPECT_NE (parse ({ "-listen", "0.0.0.0:3240" }).err.find ("loopback"), std::string::npos);
}

// The control port follows -listen (port + 1) unless -control-port names one; a -listen port of 0
// makes the system pick both, so a test never picks a port and lets it go first.
TEST (Flags, ControlPortFollowsListenUnlessGivenAndIsTheSystemsWithPortZero)
{
    struct Case
    {
        std::string listen, controlPort;
        int exitCode;    // -1: parsed
        // Not read in the rows with exit code 2, where the 0 only fills the field.
        int choice;      // -1: none (the -listen port + 1)
    };
    // ":0" hands the choice to the system, but ":00" does not and still gives no choice. An
    // explicit control port wins over a -listen port of 0. Its text must be plain digits up to
    // 65535, so a sign, a blank, 65536 and 123456 are all refused.
    const Case cases[] = {
        { "127.0.0.1:3240", "", -1, -1 },    { "127.0.0.1:0", "", -1, 0 },        { "127.0.0.1:00", "", -1, -1 },
        { "127.0.0.1:3240", "0", -1, 0 },    { "127.0.0.1:0", "5000", -1, 5000 }, { "127.0.0.1:3240", "65535", -1, 65535 },
        { "127.0.0.1:3240", "65536", 2, 0 }, { "127.0.0.1:3240", "-1", 2, 0 },    { "127.0.0.1:3240", " 1", 2, 0 },
        { "127.0.0.1:3240", "+1", 2, 0 },    { "127.0.0.1:3240", "x", 2, 0 },     { "127.0.0.1:3240", "123456", 2, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.listen + " / " + c.controlPort);
        std::vector<std::string> args { "-listen", c.listen };
        // An empty text means that the flag is left off, not that it is given an empty value.
        if (! c.controlPort.empty())
            args.insert (args.end(), { "-control-port", c.controlPort });
        const auto r = parse (args);
        if (c.exitCode >= 0)
        {
            EXPECT_EQ (r.exitCode, c.exitCode);
            EXPECT_NE (r.err.find ("-control-port"), std::string::npos) << r.err;
            continue;
        }
        ASSERT_FALSE (r.exitCode.has_value()) << r.err;
        // No value means the -listen port + 1, while 0 is a real answer that leaves the pick to
        // the system. The two must not be mixed up, so presence and value are checked separately.
        const auto choice = lunthe::controlPortChoice (r.opts);
        EXPECT_EQ (choice.has_value(), c.choice >= 0);
        // EXPECT does not stop the test, so this guard keeps an empty choice from being
        // dereferenced after a mismatch.
        if (choice && c.choice >= 0)
        {
            EXPECT_EQ (*choice, c.choice);
        }
    }
}

TEST (Flags, FixedRateBoundsAndRateText)
{
    struct Case
    {
        std::string rate;
        bool accepted;
    };
    // Both bounds are tested at the edge and one step outside. 18446744073709551615 is the largest
    // unsigned 64-bit number, so it parses as a number and must be caught by the bounds check.
    for (const auto& c : { Case { "8000", true }, Case { "384000", true }, Case { "48000", true }, Case { "7999", false },
                           Case { "384001", false }, Case { "18446744073709551615", false } })
    {
        const auto r = parse ({ "-rates", "44100,96000", "-fixed-rate", c.rate });
        if (c.accepted)
        {
            EXPECT_FALSE (r.exitCode.has_value()) << c.rate;
            // A fixed rate replaces the whole -rates list with its own text, so "44100,96000" is
            // gone.
            EXPECT_EQ (r.opts.rates, c.rate);
        }
        else
        {
            EXPECT_EQ (r.exitCode, 2) << c.rate;
            // Compares the full text: unlike a syntax error, a value outside the bounds prints
            // this one line and no usage.
            EXPECT_EQ (r.err, "[ERROR] -fixed-rate " + c.rate + " is outside 8000..384000\n");
        }
    }
    EXPECT_EQ (parse ({ "-rates", "44100,96000" }).opts.rates, "44100,96000");
}

TEST (Flags, NormalisationRanges)
{
    struct Case
    {
        std::string flag;
        std::string value;
        // A pointer to the option under test, so that one table can serve several fields of the
        // same type.
        std::int64_t options::*field;
        std::int64_t expected;
    };
    // A value outside the range is not moved to the nearest bound but replaced with a fixed one:
    // 33 cables become 1, not 32, and a buffer of 2001 becomes 250, not 2000. The ends of the
    // ranges, 1 and 32 or 10 and 2000, are kept.
    const Case cases[] = {
        { "-cables", "0", &options::cables, 1 },        { "-cables", "33", &options::cables, 1 },
        { "-cables", "1", &options::cables, 1 },        { "-cables", "32", &options::cables, 32 },
        { "-cables", "-5", &options::cables, 1 },       { "-buffer-ms", "9", &options::latencyMS, 250 },
        { "-buffer-ms", "2001", &options::latencyMS, 250 }, { "-buffer-ms", "10", &options::latencyMS, 10 },
        { "-buffer-ms", "2000", &options::latencyMS, 2000 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (parse ({ c.flag, c.value }).opts.*c.field, c.expected) << c.flag << " " << c.value;
}

TEST (Flags, TerminalWords)
{
    struct Case
    {
        std::string word;
        std::uint16_t out;
        std::uint16_t in;
    };
    // The same word is read once for the output and once for the input side. A word known to one
    // side only gives the other its fallback, so "mic" is 0x0201 for the input and still 0x0301
    // for the output. Hex works with or without 0x and then applies to both sides. Unknown words,
    // a prefix without digits, and values over 16 bits fall back without an error.
    const Case cases[] = {
        { "", 0x0301, 0x0603 },            { "speaker", 0x0301, 0x0603 },    { "Speakers", 0x0301, 0x0603 },
        { "HEADPHONES", 0x0302, 0x0603 },  { "headphone", 0x0302, 0x0603 },  { " line ", 0x0603, 0x0603 },
        { "linelevel", 0x0603, 0x0603 },   { "mic", 0x0301, 0x0201 },        { "microphone", 0x0301, 0x0201 },
        { "0x0604", 0x0604, 0x0604 },      { "604", 0x0604, 0x0604 },        { "zz", 0x0301, 0x0603 },
        { "0x10000", 0x0301, 0x0603 },     { "0x", 0x0301, 0x0603 },         { "0X0201", 0x0201, 0x0201 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (lunthe::terminalCode (c.word), c.out) << c.word;
        EXPECT_EQ (lunthe::terminalInCode (c.word), c.in) << c.word;
    }
    // An empty -terminal-in is not the same as leaving the flag off: given empty it yields 0x0603,
    // while the defaults below have 0x0201.
    const auto r = parse ({ "-terminal", "HEADPHONES", "-terminal-in=" });
    EXPECT_EQ (r.opts.terminal, 0x0302);
    EXPECT_EQ (r.opts.terminalIn, 0x0603);
    const auto defaults = parse ({});
    EXPECT_EQ (defaults.opts.terminal, 0x0301);
    EXPECT_EQ (defaults.opts.terminalIn, 0x0201);
}

TEST (Flags, PriorityWords)
{
    struct Case
    {
        std::string word;
        // No value means the word is not accepted and the hook must not be called.
        std::optional<os::PriorityClass> cls;
    };
    // An empty word asks for normal, so the hook is still called for it, unlike for "idle" and
    // "below".
    const Case cases[] = {
        { "high", os::PriorityClass::high },        { " HIGH ", os::PriorityClass::high },
        { "above", os::PriorityClass::aboveNormal }, { "Above-Normal", os::PriorityClass::aboveNormal },
        { "abovenormal", os::PriorityClass::aboveNormal }, { "normal", os::PriorityClass::normal },
        { "", os::PriorityClass::normal },           { "realtime", os::PriorityClass::realtime },
        { "Real-Time", os::PriorityClass::realtime }, { "idle", std::nullopt }, { "below", std::nullopt },
    };
    for (const auto& c : cases)
    {
        Recorder rec;
        const auto r = parseFlags ({ "-priority", c.word }, rec.hooks());
        // An unknown word is no parse error and leaves the error text empty.
        EXPECT_EQ (r.err, "");
        // Comparing the whole list also proves that the hook was called exactly once.
        if (c.cls)
            EXPECT_EQ (rec.priorities, std::vector<os::PriorityClass> { *c.cls }) << c.word;
        else
            EXPECT_TRUE (rec.priorities.empty()) << c.word;
    }
}

TEST (Flags, StepsAfterParsingRunInOrder)
{
    Recorder rec;
    // -version ends the run at the first check, so no "second" entry may appear.
    const auto r = parseFlags ({ "-cables", "40", "-version" }, rec.hooks());
    EXPECT_EQ (r.exitCode, 0);
    // The first one-shot check sees the options before normalisation; the priority is set
    // also in a one-shot mode.
    EXPECT_EQ (rec.steps, (std::vector<std::string> { "urblog", "priority", "first:40" }));

    // The second check runs after normalisation: 40 cables are out of range and have become 1 by
    // then.
    Recorder second;
    const auto s = parseFlags ({ "-cables", "40", "-self-test" }, second.hooks());
    EXPECT_EQ (s.exitCode, 0);
    EXPECT_EQ (second.steps, (std::vector<std::string> { "urblog", "priority", "first:40", "second:1" }));

    // The bounds check comes before all hooks, so a bad fixed rate wins over -version and leaves
    // nothing started.
    Recorder bad;
    const auto b = parseFlags ({ "-fixed-rate", "7999", "-version" }, bad.hooks());
    EXPECT_EQ (b.exitCode, 2);
    EXPECT_TRUE (bad.steps.empty());
}

TEST (Rates, ParseRatesTable)
{
    struct Case
    {
        std::string text;
        std::vector<std::uint32_t> rates;
    };
    // The result is in ascending order without duplicates, and blanks around a number are dropped.
    // A piece that is not plain digits or does not fit 32 bits is skipped without spoiling the
    // rest: 4294967295 stays, 4294967296 goes. 0 is kept, so this reader applies no lower bound.
    const Case cases[] = {
        { " 48000 , 44100 ,,48000,abc, 96000", { 44100, 48000, 96000 } },
        { "", {} },
        { ",,,", {} },
        { "4294967295,0", { 0, 4294967295u } },
        { "4294967296,8000", { 8000 } },
        { "-48000,+44100,0x1F40,48000.0", {} },
        { "\t192000\t", { 192000 } },
        { "00044100", { 44100 } },
        { "99999999999999999999999,8000", { 8000 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (lunthe::parseRates (c.text), c.rates) << c.text;
}

TEST (Options, DeviceBaseName)
{
    // Works on options filled in by hand, so the default name must come from the function itself
    // and not from the parser.
    options o;
    EXPECT_EQ (lunthe::deviceBaseName (o), "TESK Audio");
    // A name of blanks alone counts as no name; otherwise only the outer blanks are removed.
    o.name = "  \t ";
    EXPECT_EQ (lunthe::deviceBaseName (o), "TESK Audio");
    o.name = " 校准通道 ";
    EXPECT_EQ (lunthe::deviceBaseName (o), "校准通道");
}

// Bounded random mutation of valid command lines: the parser must end every one with a
// result or a clear error, never crash or hang.
TEST (FlagsFuzz, RandomCommandLinesNeverCrash)
{
    // Mixes flags, values and separators with numbers at the edges of the 16-bit and 64-bit
    // ranges, so the random lines often get past the flag names and reach the range checks.
    const std::vector<std::string> seeds = { "-cables", "--cables=2", "-attach", "-attach=false", "-name", "校准", "-listen",
                                             "127.0.0.1:3240", "--", "-", "=", "-fixed-rate", "48000", "0x", "-pid-base",
                                             "-h", "-role", "pair", "-terminal", "0xFFFF", "", " ", "-priority", "idle",
                                             "9223372036854775807", "-9223372036854775808", "65535", "65504", "0x7FFFFFFFFFFFFFFF" };
    // The fixed seed makes every run produce the same lines, so a failure can be repeated.
    std::mt19937 rng (13);
    for (int round = 0; round < 20000; ++round)
    {
        std::vector<std::string> args;
        const int n = static_cast<int> (rng() % 8);
        for (int i = 0; i < n; ++i)
        {
            std::string a = seeds[rng() % seeds.size()];
            const int edits = static_cast<int> (rng() % 3);
            for (int e = 0; e < edits; ++e)
            {
                // The position may equal the length, which lets an insertion append. Removing and
                // replacing need an existing byte, so they do nothing there.
                const auto pos = a.empty() ? 0 : rng() % (a.size() + 1);
                switch (rng() % 3)
                {
                    case 0: a.insert (pos, 1, static_cast<char> (rng() % 256)); break;
                    case 1: if (! a.empty() && pos < a.size()) a.erase (pos, 1); break;
                    default: if (! a.empty() && pos < a.size()) a[pos] = static_cast<char> (rng() % 256); break;
                }
            }
            // The value readers see the same texts.
            const auto rates = lunthe::parseRates (a);
            // Looks for a neighbour pair whose first rate is not smaller than the second. Finding
            // none proves strictly ascending order, which also rules out duplicates.
            EXPECT_TRUE (std::adjacent_find (rates.begin(), rates.end(), std::greater_equal<>()) == rates.end()) << a;
            (void) lunthe::terminalCode (a);
            (void) lunthe::terminalInCode (a);
            (void) lunthe::isLoopbackHost (a);
            args.push_back (a);
        }
        const auto r = parse (args);
        // Only code 2 must come with an error text; help, for example, ends with 0 and writes
        // none.
        if (r.exitCode && *r.exitCode == 2)
        {
            EXPECT_FALSE (r.err.empty());
        }
        if (! r.exitCode)
        {
            EXPECT_GE (r.opts.cables, 1);
            EXPECT_LE (r.opts.cables, 32);
            // Every cable's first device has a 16-bit product ID.
            if (r.opts.pidBase != 0)
            {
                EXPECT_GE (r.opts.pidBase, 1) << ::testing::PrintToString (args);
                // With 4 cables the bound is 65535 - 3 = 65532. The pair role needs twice as many
                // IDs, so this holds for every role but is not the tightest limit for pairs.
                EXPECT_LE (r.opts.pidBase, 0xFFFF - (r.opts.cables - 1)) << ::testing::PrintToString (args);
            }
        }
    }
}

} // namespace
