#pragma once

// The check for a newer version on the vendor's web site: one short-lived worker reads the
// version file and posts the answer to the message thread. At most one request is on the wire:
// a check asked for while one runs gets that one's answer. At shutdown (with the framework's
// objects deleted at shutdown) no answer is delivered any more; a worker still on the wire has its
// request cancelled, which ends it without waiting on the network, and is joined.

#include "MessageBoxRequest.h"
#include "VersionRequest.h"
#include "VersionText.h"

#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <string>

namespace dravik::platform
{

// Called on the message thread; ok exactly when error is empty (both texts UTF-8).
using UpdateCheckCallback = std::function<void (bool ok, const std::string& version, const std::string& error)>;

// The vendor's web site: the setting "vendorSite" (absent or blank: the built-in address), without
// a trailing "/". Its "/mornell/version.txt" is the version file, "/mornell" the product page.
inline constexpr const char* vendorSiteKey = "vendorSite";
inline constexpr const char* defaultVendorSite = "https://www.kelvra.example";
inline constexpr const char* promptedUpdateVersionKey = "promptedUpdateVersion";

juce::String getVendorSite (juce::PropertySet* settings);
juce::String getVersionFileAddress (juce::PropertySet* settings);
juce::String getProductPageAddress (juce::PropertySet* settings);

// Limits of one request: how long connecting (every redirect included) until the answer's header
// may take, the redirects followed, the most of a body that is read and how long reading it may take.
inline constexpr int versionRequestTimeoutMs = 6000;
inline constexpr int versionRequestRedirects = 3;
inline constexpr int versionFileByteLimit = 8192;
inline constexpr int versionBodyTimeoutMs = 6000;

// Message thread; returns at once. `callback` runs later on the message thread, never before this
// returns. The address is the version file's on the settings' site.
void checkForUpdates (juce::PropertySet* settings, UpdateCheckCallback callback);
void checkForUpdates (const juce::String& versionFileAddress, UpdateCheckCallback callback);

// The automatic check's answer, 5 s after start: silent on failure and when latest is not newer
// than currentVersion or was already offered ("promptedUpdateVersion"); otherwise remembers latest
// before offering it, so a declined offer is not repeated. `onChoice` gets the box's result.
void onStartupUpdateCheckResult (juce::PropertySet* settings, const std::string& currentVersion, bool ok,
                                 const std::string& latest, const std::string& error, const ShowMessageBox& show,
                                 std::function<void (int)> onChoice);

// "发现新版本" offering latest over currentVersion; "前往官网下载" gives 1 (Return), "以后再说" 0 (Escape).
MessageBoxRequest makeNewVersionPrompt (const std::string& currentVersion, const std::string& latest);

// Result 1 opens the product page through `launch`; anything else does nothing.
using OpenAddress = std::function<bool (const juce::URL&)>;
void openVendorHomePage (juce::PropertySet* settings, int result, const OpenAddress& launch);

} // namespace dravik::platform
