#include "UpdateCheck.h"


#include <juce_events/juce_events.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace dravik::platform
{

namespace
{
VersionAnswer noAnswer() { return { {}, noVersionAnswerError }; }

VersionRequestLimits versionRequestLimits()
{
    VersionRequestLimits limits;
    limits.headerDeadlineMs = versionRequestTimeoutMs;
    limits.bodyDeadlineMs = versionBodyTimeoutMs;
    limits.redirects = versionRequestRedirects;
    limits.byteLimit = static_cast<std::size_t> (versionFileByteLimit);
    return limits;
}

// The way back to the message thread, shared by the checker and its workers. Closed when the
// program shuts down, before the framework's message queue goes: from then on posting does
// nothing, whenever a worker gets there.
struct Mailbox
{
    void post (std::function<void()> deliver)
    {
        const std::lock_guard guard (lock);
        if (open)
            juce::MessageManager::callAsync (std::move (deliver));
    }
    void close()
    {
        const std::lock_guard guard (lock);
        open = false;
    }

    std::mutex lock;
    bool open = true;
};

// One request: all a worker touches besides the mailbox. The callers' callbacks stay with the
// checker on the message thread, so nothing of theirs is ever used or destroyed on the worker.
struct CheckJob
{
    std::string address;
    VersionRequest request; // cancelled at shutdown, from the message thread
    VersionAnswer answer;   // the worker's until it is posted
};

void runCheck (const std::shared_ptr<CheckJob>& job, const std::shared_ptr<Mailbox>& mailbox);

// The one check on the wire and the callers waiting for its answer (message thread). It goes with
// the framework's other objects deleted at shutdown, while the message queue still exists.
class UpdateChecker : public juce::DeletedAtShutdown
{
public:
    ~UpdateChecker() override
    {
        clearSingletonInstance();
        mailbox->close();
        // A worker on the network gives up at once when its request is cancelled, so it is always
        // waited for: no thread of the check outlives the framework's objects.
        if (job != nullptr)
            job->request.cancel();
        if (worker.joinable())
            worker.join();
    }

    void start (const juce::String& address, UpdateCheckCallback callback)
    {
        waiting.push_back (std::move (callback));
        if (job != nullptr)
            return;
        if (worker.joinable())
            worker.join(); // the last worker posted its answer and is at its end

        job = std::make_shared<CheckJob>();
        job->address = address.toStdString();
        try
        {
            worker = std::thread (runCheck, job, mailbox);
        }
        catch (const std::system_error&)
        {
            // No thread to be had: the callers hear "no answer" as from an unreachable site.
            job->answer = noAnswer();
            mailbox->post ([finished = job] { deliverAnswer (finished); });
        }
    }

    static void deliverAnswer (const std::shared_ptr<CheckJob>& finished)
    {
        if (auto* checker = getInstanceWithoutCreating())
            checker->deliver (finished);
    }

    JUCE_DECLARE_SINGLETON (UpdateChecker, false)

private:
    void deliver (const std::shared_ptr<CheckJob>& finished)
    {
        if (finished != job)
            return;
        job.reset();
        if (worker.joinable())
            worker.join();
        // A callback may start the next check.
        const auto callbacks = std::exchange (waiting, {});
        const auto ok = finished->answer.error.empty();
        for (const auto& callback : callbacks)
            if (callback)
                callback (ok, finished->answer.version, finished->answer.error);
    }

    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::shared_ptr<CheckJob> job;
    std::thread worker;
    std::vector<UpdateCheckCallback> waiting;
};

JUCE_IMPLEMENT_SINGLETON (UpdateChecker)

void runCheck (const std::shared_ptr<CheckJob>& job, const std::shared_ptr<Mailbox>& mailbox)
{
    job->answer = fetchLatestVersion (job->address, job->request, versionRequestLimits());
    mailbox->post ([job] { UpdateChecker::deliverAnswer (job); });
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
    if (auto* checker = UpdateChecker::getInstance())
        checker->start (versionFileAddress, std::move (callback));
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
