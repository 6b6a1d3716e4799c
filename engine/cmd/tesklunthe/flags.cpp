/*
 * Turns command-line arguments into values written straight through pointers the caller
 * registered. Each add call stores a flag with a typed pointer and its default as text, so parse
 * comes after the adds. parse walks the arguments from the front, looks each name up with find and
 * passes the value text to assign, which picks the converter from the pointer's type. usage reads
 * the same list but not the targets, so its defaults stay those seen at registration.
 */
#include "flags.h"

#include "internal/base/text.h"

#include <fmt/format.h>

#include <limits>

namespace lunthe
{

namespace
{

    // Reads digits without a sign and gives nothing for empty text, a foreign character or a
    // number above 64 bits.
    std::optional<std::uint64_t> parseMagnitude (std::string_view text)
    {
        unsigned base = 10;
        // At least one character must follow the prefix; a bare "0x" stays decimal and fails at
        // the x.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        {
            base = 16;
            text.remove_prefix (2);
        }
        if (text.empty())
            return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : text)
        {
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned> (c - '0');
            else if (base == 16 && c >= 'a' && c <= 'f')
                digit = static_cast<unsigned> (c - 'a' + 10);
            else if (base == 16 && c >= 'A' && c <= 'F')
                digit = static_cast<unsigned> (c - 'A' + 10);
            else
                return std::nullopt;
            // Tested before the multiplication, which would wrap silently. In decimal,
            // 1844674407370955161 followed by 5 is exactly the maximum and passes; followed by 6
            // the bound drops to 1844674407370955160 and the number is refused.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base)
                return std::nullopt;
            value = value * base + digit;
        }
        return value;
    }

} // namespace

// Takes off one sign and leaves the rest to parseMagnitude, so "-0x10" gives -16 while "+-5" fails
// at the second sign.
std::optional<std::int64_t> parseSignedFlagValue (std::string_view text)
{
    bool negative = false;
    if (! text.empty() && (text[0] == '-' || text[0] == '+'))
    {
        negative = text[0] == '-';
        text.remove_prefix (1);
    }
    const auto magnitude = parseMagnitude (text);
    if (! magnitude)
        return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max());
    if (negative)
    {
        // The negative side reaches one further than the positive. A magnitude of
        // 9223372036854775808 does not fit the signed type before negation, so the minimum is
        // returned directly.
        if (*magnitude > max + 1)
            return std::nullopt;
        return *magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t> (*magnitude);
    }
    if (*magnitude > max)
        return std::nullopt;
    return static_cast<std::int64_t> (*magnitude);
}

std::optional<std::uint64_t> parseUnsignedFlagValue (std::string_view text) { return parseMagnitude (text); }

// Compares whole spellings, so "tRUE" or "yes" gives nothing and assign reports it.
std::optional<bool> parseBoolFlagValue (std::string_view text)
{
    for (const auto* t : { "1", "t", "T", "true", "TRUE", "True" })
        if (text == t)
            return true;
    for (const auto* f : { "0", "f", "F", "false", "FALSE", "False" })
        if (text == f)
            return false;
    return std::nullopt;
}

void FlagSet::addInteger (std::string name, std::int64_t* target, std::string help, std::string defaultText)
{
    // A zero default stays out of the usage unless the caller gave a text for it.
    if (defaultText.empty() && *target != 0)
        defaultText = std::to_string (*target);
    flags.push_back ({ std::move (name), std::move (help), target, std::move (defaultText) });
}

void FlagSet::addUnsigned (std::string name, std::uint64_t* target, std::string help)
{
    flags.push_back ({ std::move (name), std::move (help), target, *target != 0 ? std::to_string (*target) : "" });
}

void FlagSet::addText (std::string name, std::string* target, std::string help)
{
    flags.push_back ({ std::move (name), std::move (help), target, target->empty() ? "" : quoteText (*target) });
}

void FlagSet::addBool (std::string name, bool* target, std::string help)
{
    flags.push_back ({ std::move (name), std::move (help), target, *target ? "true" : "" });
}

// The first match wins, so a second flag registered under the same name is never reached. The
// pointer leads into the vector and may dangle after a later add.
FlagSet::Flag* FlagSet::find (std::string_view name)
{
    for (auto& f : flags)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Gives nothing on success and a message on failure, in which case the target keeps its earlier
// value.
std::optional<std::string> FlagSet::assign (Flag& flag, const std::string& value)
{
    return std::visit (
        [&] (auto* target) -> std::optional<std::string> {
            using T = std::remove_pointer_t<decltype (target)>;
            if constexpr (std::is_same_v<T, std::string>)
            {
                *target = value;
                return std::nullopt;
            }
            else
            {
                std::optional<T> parsed;
                const char* kind = "";
                if constexpr (std::is_same_v<T, bool>)
                    parsed = parseBoolFlagValue (value), kind = "not a boolean";
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    parsed = parseSignedFlagValue (value), kind = "not an integer in range";
                else
                    parsed = parseUnsignedFlagValue (value), kind = "not an unsigned integer in range";
                if (! parsed)
                    return fmt::format ("invalid value {} for flag -{}: {}", quoteText (value), flag.name, kind);
                *target = *parsed;
                return std::nullopt;
            }
        },
        flag.target);
}

FlagSet::Outcome FlagSet::parse (const std::vector<std::string>& arguments)
{
    Outcome out;
    std::size_t i = 0;
    const auto fail = [&] (std::string message) {
        out.kind = Outcome::Kind::error;
        out.message = std::move (message);
        return out;
    };
    while (i < arguments.size())
    {
        const std::string& arg = arguments[i];
        // An empty argument, a plain word or a lone "-" ends the flags and stays in rest. A
        // negative number in this place is taken for a flag name.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t dashes = 1;
        if (arg[1] == '-')
        {
            dashes = 2;
            if (arg.size() == 2)
            {
                ++i; // "--" ends the flags and is consumed
                break;
            }
        }
        // Moved on before the value is read, so that arguments[i] below is the one after the flag.
        ++i;
        const std::string body = arg.substr (dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=')
            return fail ("bad flag syntax: " + arg);

        // Only the first equals sign splits: "-name=a=b" gives the value "a=b".
        const auto eq = body.find ('=');
        const std::string name = body.substr (0, eq);
        const bool hasValue = eq != std::string::npos;
        Flag* flag = find (name);
        if (flag == nullptr)
        {
            if (name == "h" || name == "help")
            {
                out.kind = Outcome::Kind::help;
                return out;
            }
            return fail ("flag provided but not defined: -" + name);
        }

        std::string value;
        if (hasValue)
            value = body.substr (eq + 1);
        else if (std::holds_alternative<bool*> (flag->target))
            value = "true";
        else if (i < arguments.size())
            value = arguments[i++]; // the next argument, whatever it looks like
        else
            return fail ("flag needs an argument: -" + name);

        if (auto error = assign (*flag, value))
            return fail (*error);
    }
    out.rest.assign (arguments.begin() + static_cast<std::ptrdiff_t> (i), arguments.end());
    return out;
}

std::string FlagSet::usage (std::string_view program) const
{
    std::string text = fmt::format ("Usage of {}:\n", program);
    for (const auto& f : flags)
    {
        const char* kind = std::visit (
            [] (auto* target) -> const char* {
                using T = std::remove_pointer_t<decltype (target)>;
                if constexpr (std::is_same_v<T, bool>)
                    return "";
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    return " int";
                else if constexpr (std::is_same_v<T, std::uint64_t>)
                    return " uint";
                else
                    return " string";
            },
            f.target);
        text += fmt::format ("  -{}{}\n      {}", f.name, kind, f.help);
        if (! f.defaultText.empty())
            text += fmt::format (" (default {})", f.defaultText);
        text += '\n';
    }
    return text;
}

} // namespace lunthe
