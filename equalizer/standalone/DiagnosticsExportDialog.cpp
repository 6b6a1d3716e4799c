#include "standalone/DiagnosticsExportDialog.h"

#include "standalone/ShellMessageBox.h"

#include "platform/DiagnosticsExport.h"

#include <memory>

namespace dravik
{

void exportDiagnosticLogs()
{
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    const auto name = platform::suggestedDiagnosticsFileName (juce::Time::getCurrentTime());
    const auto folder = desktop != juce::File() ? desktop : juce::File::getCurrentWorkingDirectory();
    const auto start = folder.getChildFile (name);

    auto chooser = std::make_shared<juce::FileChooser> (juce::String::fromUTF8 ("导出日志"), start, "*.zip", true);
    // The callback holds a share of the chooser, so it lives until the callback has run.
    chooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                              | juce::FileBrowserComponent::warnAboutOverwriting,
                          [chooser] (const juce::FileChooser& done) { writeDiagnosticsZip (done); });
}

void writeDiagnosticsZip (const juce::FileChooser& chooser)
{
    const auto target = chooser.getResult();
    if (target == juce::File())
        return;

    // Compressing the logs takes a while: off the message thread, the box when it is done.
    platform::writeDiagnosticsArchiveInBackground (target, platform::currentDiagnosticsSources(),
                                                   platform::formatSystemInfo (platform::describeThisSystem()),
                                                   [target] (const juce::Result& result)
                                                   { showMessageBox (platform::describeDiagnosticsExport (target, result), nullptr); });
}

} // namespace dravik
