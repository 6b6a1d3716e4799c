#pragma once
// Random edits of a text for the bounded fuzz loops: bytes inserted, removed or replaced, and
// pieces of the input's own vocabulary inserted.

#include <random>
#include <span>
#include <string>
#include <string_view>

namespace lunthe::test_support
{
inline std::string mutate (std::string s, std::mt19937& rng, int maxEdits, std::span<const std::string_view> pieces)
{
    const int edits = static_cast<int> (rng() % static_cast<unsigned> (maxEdits + 1));
    for (int e = 0; e < edits; ++e)
    {
        const auto pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 4)
        {
            case 0: s.insert (pos, 1, static_cast<char> (rng() % 256)); break;
            case 1:
                if (pos < s.size())
                    s.erase (pos, 1);
                break;
            case 2: s.insert (pos, pieces[rng() % pieces.size()]); break;
            default:
                if (pos < s.size())
                    s[pos] = static_cast<char> (rng() % 256);
                break;
        }
    }
    return s;
}
} // namespace lunthe::test_support
