// Quitting while an update check is on its way: the answer is never delivered, the quit does not
// wait for the network, and nothing the worker still touches goes away under it. The thread
// sanitizer's tree runs this too. Each case is one start and quit of the framework, as a program's.

#include "UpdateCheck.h"

#include "presets/tests/MessagePump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

namespace
{

using namespace dravik::platform;

// The version server of the update check's tests, serving one version file.
struct VersionServer
{
    VersionServer()
    {
        unsetenv ("http_proxy"); // the framework's Linux client would send even 127.0.0.1 there
        EXPECT_TRUE (root.getFile().createDirectory());
        EXPECT_TRUE (root.getFile().getChildFile ("version.txt").replaceWithText ("1.1.0\n"));
        EXPECT_TRUE (server.start (juce::StringArray { "/usr/bin/python3", VERSION_SERVER, root.getFile().getFullPathName() },
                                   juce::ChildProcess::wantStdOut));
        juce::String line;
        char c = 0;
        while (server.readProcessOutput (&c, 1) == 1 && c != '\n')
            line += c;
        site = "http://127.0.0.1:" + line.trim();
    }
    ~VersionServer()
    {
        server.kill();
        root.getFile().deleteRecursively();
    }
    int requestCount() const { return juce::StringArray::fromLines (root.getFile().getChildFile ("requests.log").loadFileAsString().trim()).size(); }

    juce::TemporaryFile root;
    juce::ChildProcess server;
    juce::String site;
};

struct Quit
{
    bool delivered = false;
    double quitMs = 0;
};

// Starts the framework, asks for a check, lets `beforeQuit` run (without delivering messages
// unless it pumps them itself), then shuts the framework down as a program's end does.
template <typename BeforeQuit>
Quit startCheckAndQuit (const juce::String& address, BeforeQuit beforeQuit)
{
    Quit result;
    auto delivered = std::make_shared<bool> (false);
    auto gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    checkForUpdates (address, [delivered] (bool, const std::string&, const std::string&) { *delivered = true; });
    beforeQuit();
    const auto started = juce::Time::getMillisecondCounterHiRes();
    gui.reset();
    result.quitMs = juce::Time::getMillisecondCounterHiRes() - started;
    result.delivered = *delivered;
    return result;
}

// The process's threads by their ids.
std::set<juce::String> threadIds()
{
    std::set<juce::String> ids;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
        ids.insert (entry.getFile().getFileName());
    return ids;
}

} // namespace

TEST (UpdateCheckAtQuit, AnswerOnItsWayIsDroppedAndTheQuitDoesNotWaitForIt)
{
    VersionServer server;
    ASSERT_TRUE (server.site.startsWith ("http://127.0.0.1:")) << server.site;

    // Quit at once, again and again: the worker is anywhere in its request.
    for (int i = 0; i < 20; ++i)
    {
        const auto quit = startCheckAndQuit (server.site + "/version.txt", [] {});
        EXPECT_FALSE (quit.delivered);
    }

    // The answer is posted, not yet delivered, when the program ends: it is dropped with the queue.
    const auto asked = server.requestCount();
    const auto quit = startCheckAndQuit (server.site + "/version.txt", [&] {
        while (server.requestCount() == asked)
            juce::Thread::sleep (5);
        juce::Thread::sleep (100);
    });
    EXPECT_FALSE (quit.delivered);

    // A check after a quit runs as the first did.
    juce::ScopedJuceInitialiser_GUI gui;
    bool ok = false;
    std::string version;
    bool arrived = false;
    checkForUpdates (server.site + "/version.txt", [&] (bool answerOk, const std::string& answer, const std::string&) {
        arrived = true;
        ok = answerOk;
        version = answer;
    });
    EXPECT_TRUE (dravik::test::pumpUntil ([&] { return arrived; }, 20000));
    EXPECT_TRUE (ok);
    EXPECT_EQ (version, "1.1.0");
}

// A server that accepts the connection and never answers holds the worker in a read for the
// request's deadline (6 s); the quit cancels the request and joins the worker: no thread of the
// check runs on after it, into the static destruction of a program's end.
TEST (UpdateCheckAtQuit, SilentServerDoesNotHoldTheQuitAndTheWorkerIsJoined)
{
    unsetenv ("http_proxy");
    juce::StreamingSocket silent;
    ASSERT_TRUE (silent.createListener (0, "127.0.0.1"));
    const auto address = "http://127.0.0.1:" + juce::String (silent.getBoundPort()) + "/mornell/version.txt";

    // The thread sanitizer starts a thread of its own with the process's first other thread.
    std::thread ([] {}).join();
    const auto before = threadIds();
    std::unique_ptr<juce::StreamingSocket> accepted; // open and unanswered until the test ends
    const auto quit = startCheckAndQuit (address, [&] {
        // On the wire: the server has the connection and the worker waits for its answer.
        accepted.reset (silent.waitForNextConnection());
        EXPECT_NE (accepted, nullptr);
    });
    std::cout << "  quit with the request on the wire took " << quit.quitMs << " ms\n";
    EXPECT_FALSE (quit.delivered);
    EXPECT_LT (quit.quitMs, versionRequestTimeoutMs / 2.0) << "the quit waited for the network";
    int left = 0;
    for (const auto& id : threadIds())
        left += before.count (id) == 0 ? 1 : 0;
    EXPECT_EQ (left, 0) << "threads started for the check still run after the quit";

    // Nothing listening at all: the worker ends at once and is waited for.
    silent.close();
    EXPECT_FALSE (startCheckAndQuit (address, [] {}).delivered);
}
