// The update check against a real HTTP server on 127.0.0.1 (Python's http.server with a few
// misbehaving paths, version_server.py): the version files the vendor might publish, redirects,
// a slow server, error statuses, bodies without end, and the offer the automatic check makes.

#include "UpdateCheck.h"

#include "ScriptedHttpServer.h"
#include "presets/tests/MessagePump.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>

namespace
{

using namespace dravik::platform;
using dravik::test::pumpUntil;

// What the callback of one check reported. It is held by shared pointer in both the test and the
// callback, so an answer that comes after a test has stopped waiting still writes to live memory.
struct Outcome
{
    // Written in the same assignment as the other fields, so once it is true they hold the answer.
    bool arrived = false;
    // Measured inside the callback, because afterwards nothing tells which thread it ran on.
    bool onMessageThread = false;
    bool ok = false;
    std::string version, error;
};

// One framework and one server process serve the whole suite. The members are static because the
// test framework builds a new fixture object for each test. Published files and the request log
// therefore carry over from test to test: a test has to compare the log with an earlier count or
// look at its last line, and must not expect it to start empty.
class UpdateServer : public testing::Test
{
protected:
    // A pointer, so that the framework starts and ends with the suite and not during static
    // initialisation and destruction.
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    static inline std::unique_ptr<juce::TemporaryFile> folderName;
    static inline juce::File root;
    static inline juce::ChildProcess server;
    static inline juce::String site;

    static void SetUpTestSuite()
    {
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        unsetenv ("http_proxy"); // the framework's Linux client would send even 127.0.0.1 there
        // Only supplies an unused path; the directory at that path is created below and removed at
        // tear-down.
        folderName = std::make_unique<juce::TemporaryFile>();
        root = folderName->getFile();
        ASSERT_TRUE (root.createDirectory());
        ASSERT_TRUE (server.start (juce::StringArray { "/usr/bin/python3", VERSION_SERVER, root.getFullPathName() },
                                   juce::ChildProcess::wantStdOut));
        // The server prints its port once it listens.
        juce::String line;
        char c = 0;
        // Read byte by byte because the server keeps running: a larger read could block waiting
        // for output that does not come. If the process ends early the loop ends too, and the port
        // assertion below fails on the empty line.
        while (server.readProcessOutput (&c, 1) == 1 && c != '\n')
            line += c;
        ASSERT_GT (line.getIntValue(), 0) << line;
        // Has no slash at its end; the paths added to it bring their own.
        site = "http://127.0.0.1:" + line.trim();
    }

    static void TearDownTestSuite()
    {
        // The server goes first, so that it no longer uses the directory being deleted.
        server.kill();
        root.deleteRecursively();
        gui.reset();
    }

    // Writes a file below the served root and returns its path with a leading slash, ready to
    // append to the site or to one of the server's special paths. Publishing the same name again
    // replaces the content.
    static juce::String publish (const juce::String& name, const std::string& body)
    {
        const auto file = root.getChildFile (name);
        // The name may contain folders, as "mornell/version.txt" does.
        EXPECT_TRUE (file.getParentDirectory().createDirectory());
        // The framework deletes a file that is replaced with nothing.
        EXPECT_TRUE (body.empty() ? file.deleteFile() && file.create().wasOk() : file.replaceWithData (body.data(), body.size()));
        return "/" + name;
    }

    // One entry per request, oldest first: the path at the start and the cache directive at the
    // end. Trimming removes the last newline, which would otherwise add a blank entry and spoil
    // both the counts and the look at the last line. A log not yet written gives no entries.
    static juce::StringArray requests() { return juce::StringArray::fromLines (root.getChildFile ("requests.log").loadFileAsString().trim()); }

    // Starts a check; the outcome fills in on the message thread.
    static std::shared_ptr<Outcome> start (const juce::String& address)
    {
        auto outcome = std::make_shared<Outcome>();
        checkForUpdates (address, [outcome] (bool ok, const std::string& version, const std::string& error) {
            *outcome = { true, juce::MessageManager::existsAndIsCurrentThread(), ok, version, error };
        });
        return outcome;
    }

    // Runs the message loop until the callback has filled the outcome, for at most 40 s, which is
    // longer than the slowest reply used here. After a time-out the expectation fails and the
    // defaults are returned, so the test goes on with a failed outcome instead of hanging.
    static Outcome wait (const std::shared_ptr<Outcome>& outcome)
    {
        EXPECT_TRUE (pumpUntil ([&] { return outcome->arrived; }, 40000));
        return *outcome;
    }

    static Outcome check (const juce::String& address)
    {
        // No messages are pumped between these two lines, so an outcome that has already arrived
        // would mean the callback was called directly from within checkForUpdates.
        auto outcome = start (address);
        EXPECT_FALSE (outcome->arrived) << "never before checkForUpdates returns";
        return wait (outcome);
    }
};

// What the automatic check would show for an answer, with the program at 1.0.9 and a fresh settings file.
std::vector<MessageBoxRequest> offersFor (juce::PropertySet& settings, const Outcome& outcome)
{
    // The boxes are only recorded and never answered, which is why the result handler is left
    // empty. The settings belong to the caller, who can look afterwards at what was remembered.
    std::vector<MessageBoxRequest> shown;
    onStartupUpdateCheckResult (&settings, "1.0.9", outcome.ok, outcome.version, outcome.error,
                                [&] (const MessageBoxRequest& box, std::function<void (int)>) { shown.push_back (box); }, {});
    return shown;
}

TEST_F (UpdateServer, VersionFilesTheVendorMightPublish)
{
    // One published file with what the check must report for it and whether the automatic check
    // then shows a box.
    struct Row
    {
        // Also becomes the file name, with hyphens for spaces: "redirect once" is served as
        // redirect-once.txt.
        const char* name;
        std::string body; // the file served, under a path of its own
        const char* path; // a path of the server's in front of the file's
        // Whether the check succeeded, which is not the same as an offer: an older version is a
        // good answer that offers nothing.
        bool ok;
        // Compared for failures too: the single number is rejected, yet "2" is still passed along.
        const char* version;
        const char* error;
        bool offered;
    };
    const auto noAnswer = noVersionAnswerError;
    const auto badFile = badVersionFileError;
    const Row rows[] = {
        { "newer", "1.1.0\n", "", true, "1.1.0", "", true },
        { "same", "1.0.9\n", "", true, "1.0.9", "", false },
        { "same with a zero", "1.0.9.0", "", true, "1.0.9.0", "", false },
        { "older", "1.0.8\r\n", "", true, "1.0.8", "", false },
        { "newer with v", "v1.1\n", "", true, "v1.1", "", true },
        { "blank lines first", "\r\n\n   1.2.0  \r\nrelease notes 3.0\n", "", true, "1.2.0", "", true },
        { "single number", "2\n", "", false, "2", badFile, false },
        { "garbage", "<html><body>Not here</body></html>", "", false, "", badFile, false },
        { "garbage with a dot", "hello.world", "", true, ".", "", false },
        { "empty", "", "", false, "", badFile, false },
        { "redirect once", "1.1.0\n", "/redirect/1", true, "1.1.0", "", true },
        { "redirect three times", "1.1.0\n", "/redirect/3", true, "1.1.0", "", true },
        { "redirect four times", "1.1.0\n", "/redirect/4", false, "", noAnswer, false },
        { "not found with a version", "1.1.0\n", "/status/404", false, "", noAnswer, false },
        { "server error with a version", "1.1.0\n", "/status/500", false, "", noAnswer, false },
        { "no content", "1.1.0\n", "/status/204", false, "", noAnswer, false },
        { "endless body", "", "/endless", true, "1.1.0", "", true },
    };

    for (const auto& row : rows)
    {
        const auto file = publish (juce::String (row.name).replaceCharacter (' ', '-') + ".txt", row.body);
        // For example the site, then "/redirect/3", then "/redirect-three-times.txt".
        const auto address = site + juce::String (row.path) + file;
        const auto outcome = check (address);
        // New for each row: 1.1.0 is published by several rows, and if one remembered it the next
        // would no longer offer it.
        juce::PropertySet settings;
        const auto shown = offersFor (settings, outcome);
        std::cout << "  " << row.name << ": ok " << outcome.ok << ", version \"" << outcome.version << "\", error \""
                  << outcome.error << "\", offered " << shown.size() << "\n";

        SCOPED_TRACE (row.name);
        EXPECT_TRUE (outcome.onMessageThread);
        EXPECT_EQ (outcome.ok, row.ok);
        EXPECT_EQ (outcome.version, row.version);
        EXPECT_EQ (outcome.error, row.error);
        EXPECT_EQ (shown.size(), row.offered ? 1u : 0u);
        // The version is remembered exactly as it was reported, "v1.1" with its letter, and only
        // when a box was shown.
        EXPECT_EQ (settings.getValue (promptedUpdateVersionKey), row.offered ? juce::String (row.version) : "");
    }

    // Every request asked caches on the way to let it through.
    for (const auto& line : requests())
        EXPECT_TRUE (line.endsWith (" no-cache")) << line;
}

TEST_F (UpdateServer, SlowServerIsNoAnswerAtTheTimeOut)
{
    const auto file = publish ("slow.txt", "1.1.0\n");
    const auto started = juce::Time::getMillisecondCounterHiRes();
    // The server holds its reply back for 25 s. That is shorter than the 40 s of wait(), so a
    // check without a limit of its own would come back with a good 1.1.0 and fail the expectations
    // below.
    const auto outcome = check (site + "/slow/25" + file);
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    std::cout << "  slow beyond the limit: ok " << outcome.ok << ", error \"" << outcome.error << "\" after " << seconds << " s\n";
    EXPECT_FALSE (outcome.ok);
    EXPECT_EQ (outcome.error, noVersionAnswerError);
    EXPECT_LT (seconds, 25.0) << "the answer came before the server would have sent anything";
}

TEST_F (UpdateServer, TrickledBodyIsNoAnswerAtItsLimit)
{
    // Each byte comes sooner than the connection time-out; the whole body does not.
    const auto outcome = check (site + "/trickle");
    std::cout << "  trickled body: ok " << outcome.ok << ", version \"" << outcome.version << "\"\n";
    EXPECT_FALSE (outcome.ok);
    // Whatever part of the body came in before the limit is not reported as a version.
    EXPECT_EQ (outcome.version, "");
    EXPECT_EQ (outcome.error, noVersionAnswerError);
}

TEST_F (UpdateServer, NoServerOrNoWebAddressIsNoAnswer)
{
    // Port 0 lets the system pick a free port. Closing the socket again leaves a port number on
    // which nothing listens, so the connection is refused.
    juce::StreamingSocket unused;
    ASSERT_TRUE (unused.createListener (0, "127.0.0.1"));
    const auto closedPort = unused.getBoundPort();
    unused.close();

    // Holds a valid, newer version, so the file address below can only fail because of its scheme
    // and not because of its content.
    const auto local = publish ("local.txt", "1.1.0\n");
    // A refused connection, a file address, an FTP address and an empty one. The leading slash
    // from publish() is cut off because getChildFile would take such a name as an absolute path
    // and leave the root.
    const juce::StringArray addresses { "http://127.0.0.1:" + juce::String (closedPort) + "/mornell/version.txt",
                                        juce::URL (root.getChildFile (local.substring (1))).toString (false),
                                        "ftp://127.0.0.1/x.txt", "" };
    for (const auto& address : addresses)
    {
        const auto outcome = check (address);
        EXPECT_FALSE (outcome.ok) << address;
        EXPECT_EQ (outcome.error, noVersionAnswerError) << address;
    }
}

TEST_F (UpdateServer, NeverTwoChecksAtOnceTheLaterCallerSharesTheAnswer)
{
    const auto slow = publish ("first.txt", "1.1.0\n");
    const auto other = publish ("second.txt", "1.0.8\n");
    // The log already holds the requests of earlier tests, so only the difference counts.
    const auto before = requests().size();

    // The delay of one second keeps the first check under way while the second is started.
    auto first = start (site + "/slow/1" + slow);
    auto second = start (site + other);
    const auto a = wait (first);
    const auto b = wait (second);
    EXPECT_EQ (a.version, "1.1.0");
    // The second address serves 1.0.8, so 1.1.0 here shows that the later caller got the running
    // check's answer and that its own address was not asked.
    EXPECT_EQ (b.version, "1.1.0");
    const auto asked = requests();
    // Exactly one more request than before; an assertion, because the last entry is read next.
    ASSERT_EQ (asked.size(), before + 1) << asked.joinIntoString ("\n");
    EXPECT_TRUE (asked[asked.size() - 1].startsWith ("/slow/1" + slow));

    // Once answered, the next check goes out again.
    EXPECT_EQ (check (site + other).version, "1.0.8");
}

// Answers a server may send that the check must never act on. The first overwrote the checking
// thread's stack in the framework's Linux client: its chunk decoder took the size as -1 and read
// the rest of the stream into a one-byte buffer.
TEST_F (UpdateServer, HostileChunkedReplyIsNoAnswer)
{
    // Puts plenty of data behind the headers, so that a reader going past the stated size would
    // find something to read.
    const std::string filler (20000, 'A');
    // All of these count as no answer, even where a version can be read in the reply. The
    // well-formed chunks do carry 1.1.0, so a chunked reply is refused whatever its content. The
    // short body brings 6 of its promised 100 bytes and is refused as incomplete. The redirect
    // must not lead to a local file.
    const struct
    {
        const char* name;
        std::string reply;
    } rows[] = {
        { "chunk size of all ones", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n" + filler },
        { "well-formed chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n1.1.0\n\r\n0\r\n\r\n" },
        { "negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n1.1.0\n" + filler },
        { "body short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n1.1.0\n" },
        { "header without end", "HTTP/1.1 200 OK\r\nX: " + filler + filler },
        { "no status line", "1.1.0\n\r\n\r\n1.1.0\n" },
        { "redirect elsewhere than http", "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n" },
    };
    dravik::test::ScriptedHttpServer hostile;
    ASSERT_GT (hostile.port, 0);
    for (const auto& row : rows)
    {
        // Set before the check starts, since the server is shared by all rows and replies with
        // what it was last given.
        hostile.answerWith (row.reply);
        const auto outcome = check (hostile.address());
        SCOPED_TRACE (row.name);
        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.version, "");
        EXPECT_EQ (outcome.error, noVersionAnswerError);
    }

    // The same server with a plain answer is heard.
    hostile.answerWith ("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n1.1.0\n");
    // Without this a server that never replied would satisfy every row above. The length of 6 is
    // the five characters of the version and the newline.
    EXPECT_EQ (check (hostile.address()).version, "1.1.0");
}

// A listener whose backlog is full drops every further connection attempt unanswered, as an
// address whose SYNs go nowhere does: the check still answers at its own deadline.
TEST_F (UpdateServer, UnansweredConnectIsNoAnswerAtTheDeadline)
{
    const int listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one; getsockname then writes the chosen port back
    // into this structure for both connections below.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);
    ASSERT_EQ (::bind (listener, reinterpret_cast<sockaddr*> (&address), length), 0);
    ASSERT_EQ (::listen (listener, 0), 0); // room for one connection, never accepted
    ASSERT_EQ (::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length), 0);
    // Non-blocking, so connect returns at once and the wait for it happens in poll, which has a
    // limit.
    const int filling = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect (filling, reinterpret_cast<sockaddr*> (&address), length);
    // The socket becomes writable when its connection is established. This has to be seen before
    // the check starts, or the check's own connection could take the one free place.
    pollfd connected { filling, POLLOUT, 0 };
    ASSERT_EQ (::poll (&connected, 1, 30000), 1) << "the first connection fills the backlog";

    const auto started = juce::Time::getMillisecondCounterHiRes();
    // The port is stored in network byte order and has to be converted for the address text.
    const auto outcome = check ("http://127.0.0.1:" + juce::String (ntohs (address.sin_port)) + "/mornell/version.txt");
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    std::cout << "  connect never answered: ok " << outcome.ok << " after " << seconds << " s\n";
    EXPECT_TRUE (outcome.arrived);
    EXPECT_FALSE (outcome.ok);
    EXPECT_EQ (outcome.error, noVersionAnswerError);
    // A refused connection would fail the check as well, but at once. The lower bound tells the
    // two apart, with half a second of slack for timing.
    EXPECT_GE (seconds, versionRequestTimeoutMs / 1000.0 - 0.5) << "answered before the deadline: did the connect go through?";
    ::close (filling);
    ::close (listener);
}

// The program's site comes from the settings: tests point it here, the program keeps its own.
TEST_F (UpdateServer, TheSiteIsASettingWithTheBuiltInAddressAsDefault)
{
    // Without settings the built-in site is used for both addresses.
    EXPECT_EQ (getVersionFileAddress (nullptr), juce::String (defaultVendorSite) + "/mornell/version.txt");
    EXPECT_EQ (getProductPageAddress (nullptr), juce::String (defaultVendorSite) + "/mornell");
    EXPECT_TRUE (juce::String (defaultVendorSite).startsWith ("https://"));

    juce::PropertySet settings;
    // A value of nothing but spaces counts as not set.
    settings.setValue (vendorSiteKey, "  ");
    EXPECT_EQ (getVendorSite (&settings), defaultVendorSite);
    // The slash at the end is dropped when addresses are built, so the result has "/mornell" and
    // not "//mornell".
    settings.setValue (vendorSiteKey, site + "/");
    EXPECT_EQ (getProductPageAddress (&settings), site + "/mornell");

    publish ("mornell/version.txt", "1.3.0\n");
    auto outcome = std::make_shared<Outcome>();
    // This overload works out the address from the settings itself, so check(), which takes an
    // address, cannot be used. The thread is not measured here: the second value is a constant
    // that this test does not read.
    checkForUpdates (&settings, [outcome] (bool ok, const std::string& version, const std::string& error) {
        *outcome = { true, true, ok, version, error };
    });
    EXPECT_EQ (wait (outcome).version, "1.3.0");
    EXPECT_TRUE (requests()[requests().size() - 1].startsWith ("/mornell/version.txt"));
}

// The automatic check offers each new version once; the box's answer decides about the page.
TEST_F (UpdateServer, StartupOfferShowsOncePerVersionAndReturnOpensTheProductPage)
{
    // Kept across all the starts below, as a settings file would be; what it remembers decides
    // whether a box is shown.
    juce::PropertySet settings;
    settings.setValue (vendorSiteKey, site);
    std::vector<MessageBoxRequest> shown;
    // Holds the callback of the latest box, so that the test can answer it later, as a user would.
    std::function<void (int)> answerBox;
    std::vector<juce::URL> opened;

    // Plays one program start: publishes a file, checks the address taken from the settings and
    // hands the outcome to the automatic check. Nothing is opened here; that can happen only once
    // answerBox is called.
    auto startUp = [&] (const std::string& published) {
        publish ("mornell/version.txt", published);
        const auto outcome = check (getVersionFileAddress (&settings));
        onStartupUpdateCheckResult (
            &settings, "1.0.9", outcome.ok, outcome.version, outcome.error,
            [&] (const MessageBoxRequest& box, std::function<void (int)> onResult) {
                shown.push_back (box);
                answerBox = std::move (onResult);
            },
            [&] (int result) {
                // Records the page instead of launching a browser.
                openVendorHomePage (&settings, result, [&] (const juce::URL& page) {
                    opened.push_back (page);
                    return true;
                });
            });
    };

    startUp ("1.1.0\n");
    ASSERT_EQ (shown.size(), 1u);
    EXPECT_EQ (settings.getValue (promptedUpdateVersionKey), "1.1.0") << "remembered before any answer";
    // A reference into the vector, valid only until another box is added, so it must not be used
    // after the start with 1.2.0 below.
    const auto& box = shown[0];
    EXPECT_EQ (box.icon, MessageBoxRequest::Icon::info);
    EXPECT_EQ (box.title, juce::String::fromUTF8 ("发现新版本"));
    EXPECT_EQ (box.message, juce::String::fromUTF8 ("当前版本 v1.0.9，官网最新 v1.1.0。\n\n要打开官网下载更新吗？"));
    ASSERT_EQ (box.buttons.size(), 2u);
    EXPECT_EQ (box.buttons[0].text, juce::String::fromUTF8 ("前往官网下载"));
    // The numbers matter beyond the box: they are passed on to openVendorHomePage, which opens the
    // page for 1 and for none of the other results tried here.
    EXPECT_EQ (box.buttons[0].result, 1);
    EXPECT_EQ (box.buttons[0].shortcut, MessageBoxRequest::Shortcut::returnKey);
    EXPECT_EQ (box.buttons[1].text, juce::String::fromUTF8 ("以后再说"));
    EXPECT_EQ (box.buttons[1].result, 0);
    EXPECT_EQ (box.buttons[1].shortcut, MessageBoxRequest::Shortcut::escapeKey);

    answerBox (0); // Escape
    EXPECT_TRUE (opened.empty());

    // The offer was declined, but 1.1.0 was remembered when the box was shown, so it is not
    // offered again.
    startUp ("1.1.0\n"); // the next start, same file
    EXPECT_EQ (shown.size(), 1u);

    startUp ("1.2.0\n");
    ASSERT_EQ (shown.size(), 2u);
    EXPECT_TRUE (shown[1].message.contains (juce::String::fromUTF8 ("官网最新 v1.2.0。")));
    // Answers the second box, whose callback replaced the first one during the last start.
    answerBox (1); // Return
    ASSERT_EQ (opened.size(), 1u);
    EXPECT_EQ (opened[0].toString (false), site + "/mornell");
    EXPECT_EQ (settings.getValue (promptedUpdateVersionKey), "1.2.0");

    // A failed check later is silent and forgets nothing.
    startUp ("2\n");
    // "2" has no dot, so the check failed although it passed the number along. The failure
    // outweighs the version: no box appears and 1.2.0 is not overwritten.
    EXPECT_EQ (shown.size(), 2u);
    EXPECT_EQ (settings.getValue (promptedUpdateVersionKey), "1.2.0");
}

TEST (StartupOffer, WithoutSettingsEveryStartOffersAndNothingIsStored)
{
    int shown = 0;
    const auto show = [&] (const MessageBoxRequest&, std::function<void (int)>) { ++shown; };
    // With no settings there is nowhere to remember the version, so the same one is offered twice.
    // The third call brings 1.1.0 with a failed check and shows nothing, hence 2 boxes from 3
    // calls.
    onStartupUpdateCheckResult (nullptr, "1.0.9", true, "1.1.0", "", show, {});
    onStartupUpdateCheckResult (nullptr, "1.0.9", true, "1.1.0", "", show, {});
    onStartupUpdateCheckResult (nullptr, "1.0.9", false, "1.1.0", noVersionAnswerError, show, {});
    EXPECT_EQ (shown, 2);

    // Any result but 1 opens nothing.
    int launched = 0;
    // The launcher would count any call, so a count of zero shows that it was never reached for 0,
    // -1 or 2.
    for (int result : { 0, -1, 2 })
        openVendorHomePage (nullptr, result, [&] (const juce::URL&) { return ++launched > 0; });
    EXPECT_EQ (launched, 0);
}

} // namespace
