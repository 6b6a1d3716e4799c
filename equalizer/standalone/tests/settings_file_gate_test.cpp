// The check in front of the framework's settings reader: files the framework itself wrote, in
// each of its forms, pass; the damaged files that kept the program's start in the framework's XML
// reader for ever, or made it read past its buffer, are set aside with their bytes.

#include "standalone/SettingsFileGate.h"

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

#include <string>

using namespace dravik;

namespace
{

std::string bytesOf (const juce::File& file)
{
    juce::MemoryBlock data;
    EXPECT_TRUE (file.loadFileAsData (data));
    return std::string (static_cast<const char*> (data.getData()), data.getSize());
}

// A settings file as the framework writes it, with a Chinese value, a value holding a line break
// and the audio setup as a child document.
juce::File writtenByTheFramework (const juce::File& folder, juce::PropertiesFile::StorageFormat format)
{
    juce::PropertiesFile::Options options;
    options.storageFormat = format;
    const auto file = folder.getChildFile ("Mornell.settings");
    file.deleteFile();
    juce::PropertiesFile settings (file, options);
    settings.setValue ("lastOutputDevice", juce::String::fromUTF8 ("扬声器 (Realtek) \"A\" & <B>\nline"));
    settings.setValue ("channelBufferMs", 80);
    juce::XmlElement setup ("DEVICESETUP");
    setup.setAttribute ("deviceType", "ALSA");
    setup.setAttribute ("audioOutputDeviceName", juce::String::fromUTF8 ("耳机"));
    settings.setValue ("audioSetup", &setup);
    EXPECT_TRUE (settings.save());
    return file;
}

} // namespace

TEST (SettingsFileGate, FilesTheFrameworkWroteInEachFormPass)
{
    // The properties file saves through a timer and a change broadcaster: they need a message manager.
    juce::ScopedJuceInitialiser_GUI framework;
    juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    for (const auto format : { juce::PropertiesFile::storeAsXML, juce::PropertiesFile::storeAsBinary,
                               juce::PropertiesFile::storeAsCompressedBinary })
    {
        const auto file = writtenByTheFramework (folder.getFile(), format);
        SCOPED_TRACE (bytesOf (file).substr (0, 4));
        EXPECT_TRUE (isReadableSettingsFile (bytesOf (file)));
        EXPECT_FALSE (setAsideDamagedSettingsFile (file));
        EXPECT_TRUE (file.existsAsFile());
    }
    folder.getFile().deleteRecursively();
}

TEST (SettingsFileGate, DamagedFilesAreSetAsideWithTheirBytes)
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::string binaryCount = std::string ("PROP") + std::string ("\x01\x00\x00\x00", 4);
    const struct
    {
        const char* name;
        std::string bytes;
    } rows[] = {
        // The framework's XML reader never returns on these two.
        { "processing instruction and a stray character", head + "<PROPERTIES>b<?" "?>/" },
        { "stray ?> and <", head + "\n<PROPERTIES>\n  <VALUE name=\"closeAction\" val=\"quit\"/><?x?>/\n  <VALUE name=\"channelBufferMs\" val=\"80\"/>\n</PROPERTIES>\n" },
        { "stray ?> and < between values", head + "\n<PROPERTIES>\n  <VALUE name=\"closeAction\" val=\"quit\"/>?>\n  <VALUE name=\"x\" val=\"1\"/>\n<?\n  <\n</PROPERTIES>\n" },
        // ...and reads past its buffer on malformed UTF-8.
        { "malformed UTF-8", head + "<PROPERTIES>\n  <VALUE name=\"lastOutputDevice\" val=\"\xe6\x89\"/>\n</PROPERTIES>\n" },
        { "overlong form", head + "<PROPERTIES>\n  <VALUE name=\"a\" val=\"\xc0\xaf\"/>\n</PROPERTIES>\n" },
        { "unclosed root", head + "<PROPERTIES>\n  <VALUE name=\"a\" val=\"1\"/>\n" },
        { "comment", head + "<PROPERTIES><!-- x --></PROPERTIES>" },
        { "empty", "" },
        // The audio setup is parsed again when the holder opens the device.
        { "audio setup that would hang", head + "<PROPERTIES><VALUE name=\"audioSetup\" val=\"&lt;A&gt;b&lt;?" "?&gt;/\"/></PROPERTIES>" },
        { "binary form with malformed UTF-8", binaryCount + "lastOutputDevice" + std::string (1, '\0') + "\xff\xfe" + std::string (1, '\0') },
        { "binary form with an empty key", binaryCount + std::string (1, '\0') + "x" + std::string (1, '\0') },
        // Found by the fuzz target: from the lowest count the framework reads every string, here an
        // audio setup of malformed UTF-8 that its XML reader reads past.
        { "binary form whose count wraps round", std::string ("PROP") + std::string ("\0\0\0\x80", 4) + "audioSetup" + std::string (1, '\0') + "<DEVI\xea" + std::string (1, '\0') },
        // Found by the fuzz target: text beside an element with long attributes crashes the
        // framework when it writes the value's document on one line.
        { "text beside an element", head + "<PROPERTIES><VALUE name=\"audioSetup\">0<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"a long name of an output device\" audioDeviceRate=\"48000\"/></VALUE></PROPERTIES>" },
        { "audio setup with text beside an element", head + "<PROPERTIES><VALUE name=\"audioSetup\" val=\"&lt;A&gt;x&lt;B/&gt;&lt;/A&gt;\"/></PROPERTIES>" },
        { "binary form whose audio setup would hang", binaryCount + "audioSetup" + std::string (1, '\0') + "<A>b<?" "?>/" + std::string (1, '\0') },
    };

    juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    const auto file = folder.getFile().getChildFile ("Mornell.settings");
    const auto setAside = folder.getFile().getChildFile ("Mornell.settings.damaged");
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EXPECT_FALSE (isReadableSettingsFile (row.bytes));
        // The framework deletes a file replaced with nothing.
        ASSERT_TRUE (row.bytes.empty() ? file.create().wasOk() : file.replaceWithData (row.bytes.data(), row.bytes.size()));
        EXPECT_TRUE (setAsideDamagedSettingsFile (file));
        EXPECT_FALSE (file.exists());
        EXPECT_EQ (bytesOf (setAside), row.bytes) << "an older damaged file is replaced";
    }

    // No file: nothing to do.
    EXPECT_FALSE (setAsideDamagedSettingsFile (file));
    folder.getFile().deleteRecursively();
}
