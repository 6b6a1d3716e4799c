// The preset library over a temporary folder: names, listing, the operations and their errors,
// and the faults of a name cleaner that was not idempotent.

#include "PresetsTestHelpers.h"
#include "presets/EqTextReader.h"
#include "presets/EqTextWriter.h"
#include "presets/PresetLibrary.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace dravik;
using test::u;

namespace
{

// Gives each test its own folder two levels below a temporary root. Neither level exists after
// SetUp, so a test can start from a missing folder; place() creates it on demand. The library
// lists the folder in its constructor, so files are placed before it is built, or a rescan
// follows.
class PresetFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused name; the directory itself has to be made.
        root = juce::File::createTempFile ("presets");
        ASSERT_TRUE (root.createDirectory());
        folder = root.getChildFile ("Mornell").getChildFile ("Presets");
    }

    void TearDown() override { root.deleteRecursively(); }

    // The default text is a valid preset with a gain of 0 dB, which the tests can tell from gains
    // they save themselves. Returns void because the ASSERT macros require it.
    void place (const juce::String& fileName, const juce::String& text = "Preamp: 0 dB\r\nFilter 1: ON PK Fc 100 Hz Gain 0 dB Q 1\r\n")
    {
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (folder.getChildFile (fileName).replaceWithText (text));
    }

    juce::StringArray filesInFolder() const
    {
        // Hidden files are included, which the tests on leftover temporaries need. The sort is
        // case-sensitive, so upper-case letters come before "_" and "_" before lower-case ones.
        juce::StringArray names;

        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
            names.add (f.getFileName());

        names.sort (false);
        return names;
    }

    // Keeps the library's own order, so comparing the result also checks the sorting.
    static juce::StringArray listedNames (const PresetLibrary& library)
    {
        juce::StringArray names;

        for (const auto& entry : library.entries)
            names.add (entry.name);

        return names;
    }

    // One band's gain serves as a marker: reading it back from a file shows which save wrote that
    // file.
    static EqPreset presetWithGain (float gain)
    {
        EqPreset preset;
        preset.bands[4].gain = gain;
        return preset;
    }

    juce::File root;
    juce::File folder;
};

} // namespace

TEST (PresetNames, SanitizerTable)
{
    const juce::String longName = juce::String::repeatedString ("a", 130);
    // 119 characters, a blank and "b" make 121. The cut at 120 ends on the blank, and trimming it
    // leaves 119. The limit counts characters, not the three UTF-8 bytes each of these takes.
    const juce::String cjkLong = juce::String::repeatedString (u ("预"), 119) + " " + "b";

    // Traced for " ..My/Preset? ": the leading blank and dots go, the trailing blank goes, and "/"
    // and "?" each become "_", giving "My_Preset_". Device names get a "_" in front in either case
    // and also with an extension, but "CONSOLE" and "COM10" merely begin like one and stay as they
    // are.
    const std::vector<std::pair<juce::String, juce::String>> cases {
        { "", u ("未命名") },
        { "   ", u ("未命名") },
        { "...", u ("未命名") },
        { ". . .", u ("未命名") }, // dots and blanks at the start go together, so a second pass changes nothing
        { " ..My/Preset? ", "My_Preset_" },
        { longName, longName.substring (0, 120) },
        { cjkLong, cjkLong.substring (0, 120).trimEnd() },    // the cut leaves no blank at the end
        { u ("\xe3\x80\x80摇滚 低音\xe3\x80\x80"), u ("摇滚 低音") },
        { "mix 1.2", "mix 1.2" },
        { "a\tb<c>d:e\"f\\g|h*i", "a_b_c_d_e_f_g_h_i" },
        { "abc\n", "abc" }, // a pasted name: line ends and tabs around it go before anything is replaced
        { "\tabc\r\n", "abc" },
        { "\t.abc", "abc" },
        { "a\nb\x01", "a_b_" },
        { "CON", "_CON" },
        { "con", "_con" },
        { "nul.txt", "_nul.txt" },
        { "COM1", "_COM1" },
        { "lpt9 .x", "_lpt9 .x" },
        { u ("COM\xc2\xb9"), u ("_COM\xc2\xb9") },
        { "CONIN$", "_CONIN$" },
        { "CONSOLE", "CONSOLE" },
        { "COM10", "COM10" },
        { "AUX1", "AUX1" },
        { "Flat", "Flat" },
    };

    for (const auto& [input, expected] : cases)
    {
        const auto stem = PresetLibrary::sanitizePresetName (input);
        EXPECT_EQ (stem, expected) << input;
        EXPECT_LE (stem.length(), PresetLibrary::maxPresetNameLength) << input;
        // A cleaned name may be cleaned again when it is used later; if that changed it, the same
        // preset would lead to a second file.
        EXPECT_EQ (PresetLibrary::sanitizePresetName (stem), stem) << "not idempotent: " << input;
    }
}

TEST (PresetNames, NameCleanerIsIdempotentForAnyName)
{
    // The fixed seed makes a failure repeatable. The alphabet is mostly characters the cleaner has
    // to act on, plus letters that can spell device names, so the awkward combinations come up
    // often.
    juce::Random random (23);
    const juce::String alphabet = u (" .\t/\\:*?\"<>|aZ0\xe3\x80\x80预 .CONUL1\xc2\xb9$");

    for (int i = 0; i < 20000; ++i)
    {
        juce::String name;

        // Lengths run from 0 to 139, covering both the empty name and names beyond the limit of
        // 120.
        for (int n = random.nextInt (140); --n >= 0;)
            name += alphabet[random.nextInt (alphabet.length())];

        const auto stem = PresetLibrary::sanitizePresetName (name);
        ASSERT_EQ (PresetLibrary::sanitizePresetName (stem), stem) << name;
        ASSERT_FALSE (PresetLibrary::isReservedDeviceName (stem)) << name;
        ASSERT_TRUE (stem.isNotEmpty() && stem.length() <= 120) << name;
    }
}

TEST (PresetNames, SortOrderIgnoresCaseAndUsesCodePoints)
{
    std::vector<PresetEntry> entries { { u ("默认"), {}, false }, { "b", {}, false }, { "C", {}, false }, { "A", {}, false }, { "ab", {}, false }, { "a", {}, false } };
    // "A" stands before "a" in the input as well, and a stable sort keeps the input order of names
    // that compare equal. "ab" starts ahead of "a" and has to move behind it.
    std::stable_sort (entries.begin(), entries.end(), PresetLibrary::comparePresetNames);

    juce::StringArray names;

    for (const auto& e : entries)
        names.add (e.name);

    EXPECT_EQ (names.joinIntoString (","), u ("A,a,ab,b,C,默认"));
    // An entry must not sort before an equal one: std::stable_sort requires a strict ordering.
    EXPECT_FALSE (PresetLibrary::comparePresetNames ({ "x", {}, false }, { "x", {}, false }));
}

TEST_F (PresetFolder, MissingFolderListsOnlyFlatAndTheFirstSaveCreatesIt)
{
    PresetLibrary library (folder);
    EXPECT_EQ (listedNames (library), juce::StringArray ("Flat"));
    // Building a library only reads; the folder first appears with the save below, which has to
    // create both missing levels.
    EXPECT_FALSE (folder.exists());

    EXPECT_TRUE (library.savePreset ("A", EqPreset()).wasOk());
    EXPECT_TRUE (folder.getChildFile ("A.txt").existsAsFile());
    EXPECT_EQ (listedNames (library), juce::StringArray ("Flat")); // entries change only in rescan
    library.rescan();
    EXPECT_EQ (listedNames (library), juce::StringArray ("Flat", "A"));
}

TEST_F (PresetFolder, ListingTakesTxtFilesOfAnyCaseSortedBehindTheBuiltIn)
{
    place ("b.txt");
    place ("A.txt");
    place (u ("默认.txt"));
    place ("c.TXT");
    place ("x.json");
    place ("A.kelvra.json", "{}");
    place (".hidden.txt");
    ASSERT_TRUE (folder.getChildFile ("sub.txt").createDirectory());

    PresetLibrary library (folder);
    // The two .json files are left out by extension and "sub.txt" because it is a directory, while
    // "c.TXT" counts and is listed without its extension.
    EXPECT_EQ (listedNames (library).joinIntoString ("|"), u ("Flat|.hidden|A|b|c|默认"));
    EXPECT_TRUE (library.entries[0].builtIn);
    // The built-in has no file behind it. User entries keep the file's real spelling, so index 4,
    // "c", points at "c.TXT" and not "c.txt".
    EXPECT_EQ (library.entries[0].file, juce::File());
    EXPECT_EQ (library.entries[4].file, folder.getChildFile ("c.TXT"));
}

// A save killed with SIGKILL while it writes leaves its hidden temporary file behind; a rescan
// must not list it as a preset. Saves are killed at varying moments until one leaves a file.
TEST_F (PresetFolder, SavesKilledMidWayLeaveNoPhantomPresets)
{
    PresetLibrary library (folder);
    ASSERT_TRUE (library.savePreset ("A", presetWithGain (1.0f)).wasOk());

    // Only saves write to this folder and the preset itself is "A.txt", so a name starting with a
    // dot must be a temporary.
    const auto leftOver = [this] {
        int n = 0;

        for (const auto& name : filesInFolder())
            n += name.startsWithChar ('.') ? 1 : 0;

        return n;
    };

    int kills = 0;

    // Stops at three leftovers, or after 2000 tries if the kills keep missing the moment of
    // writing.
    for (; kills < 2000 && leftOver() < 3; ++kills)
    {
        const auto child = ::fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            // The child never leaves this loop and so never returns into the test framework; only
            // the signal ends it. The gain steps by 0.5 from 0 to 10.5 and starts over, so
            // successive saves differ.
            for (float gain = 0.0f;; gain = gain > 10.0f ? 0.0f : gain + 0.5f)
                library.savePreset ("A", presetWithGain (gain));
        }

        // Spreads the kill over 100 to 2099 microseconds: try 0 waits 100, try 1 waits 100 + 7919
        // % 2000 = 2019, try 2 waits 1938.
        std::this_thread::sleep_for (std::chrono::microseconds (100 + (kills * 7919) % 2000));
        ::kill (child, SIGKILL);
        // Waiting for the child ensures it has stopped writing before the leftovers are counted,
        // and leaves no zombie behind.
        ASSERT_EQ (::waitpid (child, nullptr, 0), child);
    }

    ASSERT_GT (leftOver(), 0) << "no save was caught mid-way in " << kills << " kills";
    library.rescan();
    EXPECT_EQ (listedNames (library).joinIntoString ("|"), "Flat|A") << filesInFolder().joinIntoString ("|");
    // The preset still reads without errors after the kills, so an interrupted save has not left
    // it half written.
    EXPECT_TRUE (library.loadLibraryPreset ("A").errors.isEmpty());
    EXPECT_GT (leftOver(), 0) << "fresh temporaries may belong to a save still running elsewhere";
}

TEST_F (PresetFolder, RescanRemovesOnlyOwnStaleTemporaries)
{
    struct Case
    {
        const char* name;
        // True sets the file's time back by an hour; false leaves it just written.
        bool old;
        bool removed;
    };

    // A file goes only if it is old, hidden and named by the full pattern: "_temp", hex digits,
    // perhaps a counter, then the extension. "12g4" fails because g is not a hex digit, and the
    // ".bak" file because something follows the extension.
    const Case files[] = {
        { ".A_temp1a2b3c4d.txt", true, true },
        { ".A.kelvra_temp5f00.json", true, true },
        { ".A_tempdeadbeef2.txt", true, true },      // the counter the framework adds when the name was taken
        { ".A_temp12345678_2.TXT", true, true },
        { ".A_temp9.txt", false, false },            // fresh: a save may still be writing it
        { ".A_temp12g4.txt", true, false },          // not the framework's pattern
        { ".A_tempxyz.txt", true, false },
        { ".notes.txt", true, false },
        { "A_temp1a2b.txt", true, false },           // visible: a user's preset of that name
        { ".A_temp1a2b.txt.bak", true, false },
    };

    for (const auto& f : files)
    {
        place (f.name);

        if (f.old)
        {
            // Done after writing, since writing sets the time to now.
            ASSERT_TRUE (folder.getChildFile (f.name).setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1)));
        }
    }

    // The constructor's own scan does the removing, so the files have to be in place and aged by
    // now.
    PresetLibrary library (folder);

    for (const auto& f : files)
        EXPECT_EQ (folder.getChildFile (f.name).exists(), ! f.removed) << f.name;

    // The fresh temporary is left alone but never listed; hidden files of other names are presets.
    EXPECT_EQ (listedNames (library).joinIntoString ("|"), "Flat|.A_temp12g4|.A_tempxyz|.notes|A_temp1a2b");
}

TEST_F (PresetFolder, OperationsTable)
{
    PresetLibrary library (folder);

    enum Op { create, save, remove };
    struct Case
    {
        Op op;
        const char* name;
        const char* error; // UTF-8; empty means success
    };

    // The rows run in order on one folder and build on each other. "  " is created as "未命名", which
    // is why "..." then clashes with it; " ..My/Preset? " becomes "My_Preset_", which the last row
    // deletes under another case. Inserting or moving a row changes what the later ones meet.
    const Case cases[] {
        { create, "A", "" },
        { create, "A", "已有同名预设：A" },
        { create, "a", "已有同名预设：a" }, // names that differ only in case are one preset
        { save, "a", "" },                  // and saving under the other case overwrites it
        { create, "FLAT", "已有同名预设，不能覆盖内置预设：Flat" },
        { create, " flat ", "已有同名预设，不能覆盖内置预设：Flat" },
        { save, "FLAT", "内置预设不可覆盖：Flat" },
        { save, " flat ", "内置预设不可覆盖：Flat" },
        { remove, "Flat", "内置预设不可删除：Flat" },
        { remove, "flat", "找不到用户预设：flat" },
        { create, "摇滚 低音", "" },
        { create, "  ", "" },
        { create, "...", "已有同名预设：未命名" },
        { create, "CON", "" },
        { create, "nul.x", "" },
        { create, "mix 1.2", "" },
        { create, " ..My/Preset? ", "" },
        { remove, "missing", "找不到用户预设：missing" },
        { remove, "my_preset_", "" },
    };

    for (const auto& c : cases)
    {
        const auto name = u (c.name);
        // Creating writes a gain of 2 and saving one of -3, so a file's content tells which of the
        // two wrote it last.
        const auto result = c.op == create ? library.createPreset (name, presetWithGain (2.0f))
                          : c.op == save   ? library.savePreset (name, presetWithGain (-3.0f))
                                           : library.deletePreset (name);
        EXPECT_EQ (result.getErrorMessage(), u (c.error)) << c.name;
        // Entries change only in a rescan, so this lets each row start from a list that matches
        // the folder.
        library.rescan();
    }

    EXPECT_EQ (filesInFolder().joinIntoString ("|"), u ("A.txt|_CON.txt|_nul.x.txt|mix 1.2.txt|摇滚 低音.txt|未命名.txt"));
    // "a" was saved over "A": the one file holds the saved gain.
    EXPECT_FLOAT_EQ (readEqTextFile (folder.getChildFile ("A.txt")).bands[4].gain, -3.0f);
    // The order differs from the file names above because case is ignored here: "mix" compares
    // like "MIX", and "M" comes before "_", whereas a lower-case "m" comes after it.
    EXPECT_EQ (listedNames (library).joinIntoString ("|"), u ("Flat|A|mix 1.2|_CON|_nul.x|摇滚 低音|未命名"));
}

TEST_F (PresetFolder, ListedNamesAddressTheirOwnFilesNotTheCleanedStem)
{
    // " x" is listed under its own stem; cleaning it again would make it "x", another preset.
    place (" x.txt");
    place ("x.txt");
    // The two state files hold different modes, so a read that went to the neighbour's file shows
    // at once.
    place (" x.kelvra.json", "{\"channelMode\": 1}");
    place ("x.kelvra.json", "{\"channelMode\": 2}");
    PresetLibrary library (folder);
    juce::StringArray logged; // the placed state files hold only one key
    library.logMessage = [&] (const juce::String& line) { logged.add (line); };
    ASSERT_EQ (listedNames (library).joinIntoString ("|"), "Flat| x|x");

    EXPECT_EQ (library.readPresetState (" x").channelMode, 1);
    EXPECT_EQ (library.readPresetState ("x").channelMode, 2);

    // Writes a third value, 0, under " x"; the mode of "x" must remain 2.
    PresetState state;
    state.channelMode = 0;
    ASSERT_TRUE (library.writePresetState (" x", state).wasOk());
    EXPECT_EQ (library.readPresetState ("x").channelMode, 2);

    // The same check for the preset text: 5 dB lands in " x.txt", while "x.txt" keeps the 0 dB it
    // was placed with.
    ASSERT_TRUE (library.savePreset (" x", presetWithGain (5.0f)).wasOk());
    EXPECT_FLOAT_EQ (readEqTextFile (folder.getChildFile (" x.txt")).bands[4].gain, 5.0f);
    EXPECT_FLOAT_EQ (readEqTextFile (folder.getChildFile ("x.txt")).bands[4].gain, 0.0f);

    ASSERT_TRUE (library.deletePreset (" x").wasOk());
    EXPECT_FALSE (folder.getChildFile (" x.txt").exists());
    EXPECT_TRUE (folder.getChildFile ("x.txt").existsAsFile());
    EXPECT_TRUE (library.loadLibraryPreset ("x").errors.isEmpty());
}

TEST_F (PresetFolder, OrphanStateFileIsNotInheritedByANewPresetOfTheSameName)
{
    PresetLibrary library (folder);
    ASSERT_TRUE (library.createPreset ("P", EqPreset()).wasOk());
    library.rescan();

    // Both values are the opposite of the defaults expected at the end, so an inherited state file
    // could not go unnoticed.
    PresetState locked;
    locked.uiLocked = true;
    locked.limiter = false;
    ASSERT_TRUE (library.writePresetState ("P", locked).wasOk());

    ASSERT_TRUE (library.deletePreset ("P").wasOk());
    EXPECT_FALSE (folder.getChildFile ("P.txt").exists());
    EXPECT_TRUE (folder.getChildFile ("P.kelvra.json").existsAsFile()); // deleting keeps the state file
    library.rescan();

    // Creating is the step that clears away the state file left by the deleted preset; the last
    // check confirms it is gone from the disk.
    ASSERT_TRUE (library.createPreset ("P", EqPreset()).wasOk());
    library.rescan();
    const auto state = library.readPresetState ("P");
    EXPECT_FALSE (state.uiLocked);
    EXPECT_TRUE (state.limiter);
    EXPECT_FALSE (folder.getChildFile ("P.kelvra.json").exists());
}

TEST_F (PresetFolder, LoadingFlatListedAndRemovedPresets)
{
    // A user file with the built-in's name is listed as a second "Flat". Its preamp of -6 dB
    // differs from the built-in's 0, so the loaded volume tells which one was read.
    place ("Flat.txt", "Preamp: -6 dB\r\nFilter 1: ON PK Fc 100 Hz Gain 3 dB Q 1\r\n");
    place ("B.txt", "Preamp: 0 dB\r\nFilter 1: ON PK Fc 100 Hz Gain 3 dB Q 1\r\n");
    PresetLibrary library (folder);
    EXPECT_EQ (listedNames (library).joinIntoString ("|"), "Flat|B|Flat");

    juce::String text;
    // The return value is the error, empty on success, and the text comes back through the second
    // argument. The built-in is found by its exact spelling only, so "flat" is an error.
    ASSERT_TRUE (PresetLibrary::getBuiltInPresetText ("Flat", text).isEmpty());
    EXPECT_EQ (text, writeEqText (EqPreset(), false));
    EXPECT_TRUE (PresetLibrary::getBuiltInPresetText ("flat", text).isNotEmpty());

    const auto flat = library.loadLibraryPreset ("Flat");
    EXPECT_TRUE (flat.errors.isEmpty());
    EXPECT_FLOAT_EQ (flat.volumeDb, 0.0f); // the built-in, not the user file "Flat.txt"

    EXPECT_TRUE (library.loadLibraryPreset ("B").errors.isEmpty());
    EXPECT_EQ (library.loadLibraryPreset ("b").errors, juce::StringArray (u ("找不到预设：b")));

    // The library is not rescanned, so "B" is still listed. A listed preset whose file has gone
    // gives the same error as an unknown name.
    ASSERT_TRUE (folder.getChildFile ("B.txt").deleteFile());
    EXPECT_EQ (library.loadLibraryPreset ("B").errors, juce::StringArray (u ("找不到预设：B")));
}

TEST_F (PresetFolder, FolderThatCannotBeCreatedFailsWithTheSystemText)
{
    // A plain file takes the place of the parent folder, so creating "Presets" below it fails
    // whatever permissions the test runs with.
    ASSERT_TRUE (root.getChildFile ("Mornell").replaceWithText ("a file where the folder should be"));
    PresetLibrary library (folder);

    const auto saved = library.savePreset ("A", EqPreset());
    const auto created = library.createPreset ("A", EqPreset());
    EXPECT_TRUE (saved.failed());
    EXPECT_TRUE (created.failed());
    EXPECT_TRUE (saved.getErrorMessage().isNotEmpty());
    EXPECT_EQ (listedNames (library), juce::StringArray ("Flat"));
}

TEST (PresetFolders, PresetsFolderFollowsTheRoamingFolder)
{
    EXPECT_EQ (PresetLibrary::getPresetsFolder().getFileName(), "Presets");
    EXPECT_EQ (PresetLibrary::getPresetsFolder().getParentDirectory().getFileName(), "Mornell");
    // Only the last extension is replaced, so the dot in "1.2" survives. The paths need not exist:
    // the name is derived from the path alone.
    EXPECT_EQ (PresetLibrary::getStateFileFor (juce::File ("/p/mix 1.2.txt")).getFullPathName(), "/p/mix 1.2.kelvra.json");
    EXPECT_EQ (PresetLibrary::getStateFileFor (juce::File ("/p/c.TXT")).getFullPathName(), "/p/c.kelvra.json");
}
