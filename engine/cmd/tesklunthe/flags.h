#pragma once

// The engine's command-line flag syntax: one or two leading dashes; the value after a blank or
// an equals sign; a boolean flag alone means true and takes a value only after "=" (so
// "-attach=false"); parsing stops at the first argument that is not a flag ("--" is consumed,
// a lone "-" is kept); a flag may be repeated, the last one counting. "-h" and "-help" ask for
// the usage listing unless a flag of that name exists.
//
// Numbers: integers are decimal or hexadecimal with "0x", signed ones with an optional sign;
// no blanks, no other bases, nothing outside the value's range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lunthe
{

std::optional<std::int64_t> parseSignedFlagValue (std::string_view text);
std::optional<std::uint64_t> parseUnsignedFlagValue (std::string_view text);
std::optional<bool> parseBoolFlagValue (std::string_view text);

class FlagSet
{
public:
    // `defaultText`, when given, is shown in the usage in place of the default value.
    void addInteger (std::string name, std::int64_t* target, std::string help, std::string defaultText = {});
    void addUnsigned (std::string name, std::uint64_t* target, std::string help);
    void addText (std::string name, std::string* target, std::string help);
    void addBool (std::string name, bool* target, std::string help);

    struct Outcome
    {
        enum class Kind
        {
            parsed,
            help,  // -h or -help: the caller prints the usage and ends with 0
            error, // `message` says what was wrong
        };
        Kind kind = Kind::parsed;
        std::string message;
        std::vector<std::string> rest; // the arguments from the first non-flag on
    };

    // Parses the arguments after the program name into the targets. The targets hold their
    // defaults when the flags are added; values already parsed stay set on an error.
    Outcome parse (const std::vector<std::string>& arguments);

    // Every flag in declaration order: name, value kind, help text, and the default when it is
    // not zero or empty.
    std::string usage (std::string_view program) const;

private:
    struct Flag
    {
        std::string name;
        std::string help;
        std::variant<std::int64_t*, std::uint64_t*, std::string*, bool*> target;
        std::string defaultText; // empty: no default shown
    };

    Flag* find (std::string_view name);
    static std::optional<std::string> assign (Flag& flag, const std::string& value);

    std::vector<Flag> flags;
};

} // namespace lunthe
