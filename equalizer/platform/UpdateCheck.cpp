#include "UpdateCheck.h"


#include <juce_events/juce_events.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace dravik::platform
{

namespace
{
VersionAnswer noAnswer() { return { {}, noVersionAnswerError }; }

// The one check on the wire and the callers waiting for its answer. Never destroyed: a worker
// the program did not wait for may still finish while the process exits.
struct CheckState
{
    std::mutex lock;
    bool running = false;
    std::vector<UpdateCheckCallback> waiting;
};

CheckState& checkState()
{
    static auto* state = new CheckState();
    return *state;
}

// The answer on its way to the message thread; the framework drops it when no message loop is
// left to run it.
struct UpdateCheckResult : juce::CallbackMessage
{
    std::vector<UpdateCheckCallback> callbacks;
    VersionAnswer answer;

    void messageCallback() override
    {
        const auto ok = answer.error.empty();
        for (auto& callback : callbacks)
            if (callback)
                callback (ok, answer.version, answer.error);
    }
};

void postAnswer (const VersionAnswer& answer)
{
    auto* result = new UpdateCheckResult();
    {
        auto& state = checkState();
        const std::lock_guard guard (state.lock);
        result->callbacks.swap (state.waiting);
        state.running = false;
    }
    result->answer = answer;
    result->post();
}

void runCheck (const juce::String& address) { postAnswer (fetchLatestVersion (address)); }

bool isWebAddress (const juce::String& address)
{
    return address.startsWithIgnoreCase ("http://") || address.startsWithIgnoreCase ("https://");
}
} // namespace

juce::String getVendorSite (juce::PropertySet* settings)
{
    auto site = settings != nullptr ? settings->getValue (vendorSiteKey).trim() : juce::String();
    if (site.isEmpty())
        site = defaultVendorSite;
    while (site.endsWithChar ('/'))
        site = site.dropLastCharacters (1);
    return site;
}

juce::String getVersionFileAddress (juce::PropertySet* settings) { return getVendorSite (settings) + "/mornell/version.txt"; }
juce::String getProductPageAddress (juce::PropertySet* settings) { return getVendorSite (settings) + "/mornell"; }

void checkForUpdates (juce::PropertySet* settings, UpdateCheckCallback callback)
{
    checkForUpdates (getVersionFileAddress (settings), std::move (callback));
}

void checkForUpdates (const juce::String& versionFileAddress, UpdateCheckCallback callback)
{
    auto& state = checkState();
    {
        const std::lock_guard guard (state.lock);
        state.waiting.push_back (std::move (callback));
        if (state.running)
            return;
        state.running = true;
    }

    try
    {
        std::thread (runCheck, versionFileAddress).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the callers hear "no answer" as from an unreachable site.
        postAnswer (noAnswer());
    }
}

VersionAnswer fetchLatestVersion (const juce::String& versionFileAddress)
{
    // A local file or another scheme would be read just as well by the framework: only the web.
    if (! isWebAddress (versionFileAddress))
        return noAnswer();

    int status = 0;
    const auto options = juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                             .withConnectionTimeoutMs (versionRequestTimeoutMs)
                             .withNumRedirectsToFollow (versionRequestRedirects)
                             .withExtraHeaders ("Cache-Control: no-cache\r\n")
                             .withStatusCode (&status);
    const auto stream = juce::URL (versionFileAddress).createInputStream (options);
    // A redirect beyond the limit arrives as its own 3xx answer: no answer either.
    if (stream == nullptr || status != 200)
        return noAnswer();

    // Byte by byte: every read then waits at most the connection time-out, so a server that
    // trickles its body cannot hold the worker (and every later check) beyond the body's limit.
    std::string body;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + versionBodyTimeoutMs;
    char c = 0;
    while (body.size() < static_cast<std::size_t> (versionFileByteLimit))
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return noAnswer();
        if (stream->read (&c, 1) != 1)
            break;
        body.push_back (c);
    }

    // Cut short (a stall, or the connection lost before the announced length) is no answer;
    // a body longer than the limit is judged by what was read, its first line.
    const auto length = stream->getTotalLength();
    const auto complete = body.size() == static_cast<std::size_t> (versionFileByteLimit)
                       || (stream->isExhausted() && (length < 0 || length == static_cast<juce::int64> (body.size())));
    if (! complete)
        return noAnswer();

    return readVersionFile (body.data(), body.size());
}

MessageBoxRequest makeNewVersionPrompt (const std::string& currentVersion, const std::string& latest)
{
    MessageBoxRequest box;
    box.icon = MessageBoxRequest::Icon::info;
    box.title = juce::String::fromUTF8 ("发现新版本");
    box.message = juce::String::fromUTF8 ("当前版本 v") + juce::String::fromUTF8 (currentVersion.c_str())
                + juce::String::fromUTF8 ("，官网最新 v") + juce::String::fromUTF8 (latest.c_str())
                + juce::String::fromUTF8 ("。\n\n要打开官网下载更新吗？");
    box.buttons = { { juce::String::fromUTF8 ("前往官网下载"), 1, MessageBoxRequest::Shortcut::returnKey },
                    { juce::String::fromUTF8 ("以后再说"), 0, MessageBoxRequest::Shortcut::escapeKey } };
    return box;
}

void onStartupUpdateCheckResult (juce::PropertySet* settings, const std::string& currentVersion, bool ok,
                                 const std::string& latest, const std::string&, const ShowMessageBox& show,
                                 std::function<void (int)> onChoice)
{
    if (! ok || ! isNewerVersion (latest, currentVersion))
        return;

    const auto latestText = juce::String::fromUTF8 (latest.c_str());
    if (settings != nullptr && settings->getValue (promptedUpdateVersionKey) == latestText)
        return;

    // Remembered before the box shows: a declined offer is not repeated for this version.
    if (settings != nullptr)
        settings->setValue (promptedUpdateVersionKey, latestText);

    if (show)
        show (makeNewVersionPrompt (currentVersion, latest), std::move (onChoice));
}

void openVendorHomePage (juce::PropertySet* settings, int result, const OpenAddress& launch)
{
    if (result == 1 && launch)
        launch (juce::URL (getProductPageAddress (settings)));
}

} // namespace dravik::platform
