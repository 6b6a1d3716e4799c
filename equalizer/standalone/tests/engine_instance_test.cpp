// MORNELL_ENGINE_INSTANCE, read from the environment of the Linux program: a table of texts and a
// bounded run of random and mutated ones.

#include "standalone/ControllerViewChannel.h"

#include <gtest/gtest.h>

#include <random>

using namespace dravik;

TEST (EngineInstance, OnlyAPortWithRoomAboveItOrZeroAndAPlainPrefixAreTaken)
{
    struct Case
    {
        const char* text;
        int port; // -1: refused
        const char* prefix;
    };
    const Case cases[] = {
        { "3251:Fenwar", 3251, "Fenwar" },
        { "65534:a_1", 65534, "a_1" },
        { "0012:x", 12, "x" },
        { "1:abcdefghijklmnopqrstuvwxyz012345", 1, "abcdefghijklmnopqrstuvwxyz012345" },
        { "1:abcdefghijklmnopqrstuvwxyz0123456", -1, "" }, // 33 characters
        { "65535:x", -1, "" },                            // no control port above it
        { "0:x", 0, "x" },                               // ports the system picks
        { "00:x", 0, "x" },
        { "99999:x", -1, "" },
        { "123456:x", -1, "" },
        { "+12:x", -1, "" },
        { " 12:x", -1, "" },
        { "12:", -1, "" },
        { ":x", -1, "" },
        { "12", -1, "" },
        { "", -1, "" },
        { "12:a b", -1, "" },
        { "12:a:b", -1, "" },
        { "12:a/../b", -1, "" },
        { "12:a\\b", -1, "" },
        { "12:a\"b", -1, "" },
        { "12:Fenwar\n", -1, "" },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.text);
        std::uint16_t port = 7;
        juce::String prefix = "unchanged";
        const bool taken = parseEngineInstance (juce::String::fromUTF8 (k.text), port, prefix);
        EXPECT_EQ (taken, k.port >= 0);
        EXPECT_EQ (port, taken ? k.port : 7);
        EXPECT_EQ (prefix, taken ? juce::String (k.prefix) : juce::String ("unchanged"));
    }
}

// The program gets the text as characters (the environment read checks its bytes first): the
// edits work on characters, some of them outside ASCII.
TEST (EngineInstance, RandomTextsNeverGiveAnUnsafePrefixOrPort)
{
    using Text = std::u32string;
    std::mt19937 random (2512);
    const Text seeds[] = { U"3251:Fenwar", U"65534:Shot1_", U"1:x" };
    const Text alphabet = U"0123456789:_abcXYZ /\\\"'.-+\n\t\u6821\u00ff\U0001F600";
    for (int i = 0; i < 20000; ++i)
    {
        auto chars = seeds[static_cast<size_t> (i) % 3];
        const int edits = static_cast<int> (random() % 6);
        for (int e = 0; e < edits; ++e)
        {
            const auto c = alphabet[random() % alphabet.size()];
            const auto at = chars.empty() ? 0 : random() % (chars.size() + 1);
            switch (random() % 3)
            {
                case 0: chars.insert (at, 1, c); break;
                case 1: if (at < chars.size()) chars.erase (at, 1); break;
                default: if (at < chars.size()) chars[at] = c; break;
            }
        }
        const juce::String text { juce::CharPointer_UTF32 (reinterpret_cast<const juce::juce_wchar*> (chars.c_str())) };
        std::uint16_t port = 0;
        juce::String prefix;
        if (! parseEngineInstance (text, port, prefix))
            continue;
        ASSERT_LE (port, 65534) << text;
        ASSERT_TRUE (prefix.isNotEmpty() && prefix.length() <= 32) << text;
        ASSERT_TRUE (prefix.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_")) << text;
    }
}

// Bytes that are no UTF-8 are refused before the framework converts them (it takes them
// unchecked); well-formed ones are read as the text.
TEST (EngineInstance, MalformedBytesFromTheEnvironmentAreRefused)
{
    const std::pair<const char*, bool> cases[] = {
        { nullptr, false },          { "3251:Fenwar", true },     { "3251:Fen\xffwar", false },
        { "3251:\xe6\xa0", false }, { "3251:\xc0\xbax", false }, { "3251:\xe6\xa0\xa1", false },
        { "3251:Fen\xc0\x80war", false },
    };
    for (const auto& [bytes, taken] : cases)
    {
        std::uint16_t port = 7;
        juce::String prefix = "unchanged";
        EXPECT_EQ (parseEngineInstanceBytes (bytes, port, prefix), taken) << (bytes ? bytes : "(unset)");
        EXPECT_EQ (port, taken ? 3251 : 7);
        EXPECT_EQ (prefix, taken ? juce::String ("Fenwar") : juce::String ("unchanged"));
    }
}
