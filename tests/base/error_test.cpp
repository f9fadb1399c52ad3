/*
 * Checks that Error wraps messages while keeping the cause and its errno code reachable, and that
 * Result<int> holds either a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapKeepsCauseAndCode) {
  Error inner = Error::FromErrno("open /x", ENOENT);
  EXPECT_EQ(inner.Message(), "open /x: no such file or directory");
  Error outer = Error::Wrap("ler /x", inner);
  // Wrap puts its text and ": " in front of the inner message, and Is still finds the inner
  // error's errno code through the wrap.
  EXPECT_EQ(outer.Message(), "ler /x: open /x: no such file or directory");
  EXPECT_EQ(outer.Cause().Message(), inner.Message());
  EXPECT_TRUE(outer.Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(Error::Wrap("x", Error()));  // wrapping nothing is nothing
  EXPECT_FALSE(Error());
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = Error::New("boom");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  // An ok Result yields an empty Error, which tests false.
  EXPECT_FALSE(ok.error());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "boom");
}

}  // namespace
}  // namespace base
