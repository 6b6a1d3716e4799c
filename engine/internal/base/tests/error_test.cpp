/*
 * Tests errors passed as values: a helper fails, its caller wraps the error with context, and the
 * message, the cause and the success path are checked.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace lunthe
{
namespace
{

Result<int> parsePositive (int v)
{
    if (v <= 0)
        return errorf ("bad value {}", v);
    return v;
}

Status openCable (int n)
{
    auto r = parsePositive (n);
    if (! r)
        return wrapf (r.error(), "bridge cable {}", n);
    return {};
}

TEST (Error, WrapKeepsCauseAndPrefixesContext)
{
    auto s = openCable (-3);
    ASSERT_FALSE (s.ok());
    EXPECT_EQ (s.error().message(), "bridge cable -3: bad value -3");
    ASSERT_NE (s.error().cause(), nullptr);
    EXPECT_EQ (s.error().cause()->message(), "bad value -3");
    // Compares whole messages along the chain, so this matches the cause and not part of the outer
    // text.
    EXPECT_TRUE (s.error().contains ("bad value -3"));
    EXPECT_FALSE (s.error().contains ("other"));
}

TEST (Error, SuccessCarriesValue)
{
    EXPECT_TRUE (openCable (2).ok());
    auto r = parsePositive (7);
    ASSERT_TRUE (r);
    EXPECT_EQ (*r, 7);
}

} // namespace
} // namespace lunthe
