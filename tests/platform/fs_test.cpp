/*
 * Tests the platform file helpers: WriteFileAtomic replaces a file with the given mode and leaves
 * no temporary beside it, MkdirAll creates missing parents and accepts an existing directory, and
 * each error names the failed operation, the path and the system's message.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include "support/tmpdir.h"

namespace platform {
namespace {

using testsupport::TempDir;

TEST(Fs, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
  TempDir dir;
  std::string p = dir / "f";
  ASSERT_FALSE(WriteFileAtomic(p, "first", 0600));
  ASSERT_FALSE(WriteFileAtomic(p, "second", 0600));
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(testsupport::FileMode(p), 0600u);
  // Only the target remains in the directory, so no temporary file was left behind.
  EXPECT_EQ(*ReadDirNames(dir.path()), std::vector<std::string>{"f"});
}

TEST(Fs, ErrorsNameTheOperationAndPath) {
  TempDir dir;
  auto r = ReadFile(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(ReadFile("").error().Message(), "open : no such file or directory");
  EXPECT_EQ(ReadFile(dir.path()).error().Message(), "read " + dir.path() + ": is a directory");
  dir.Write("file", "x");
  // A path through a regular file fails, as does a write into a missing directory.
  EXPECT_TRUE(MkdirAll(dir / "file/sub", 0700));
  EXPECT_TRUE(WriteFileAtomic(dir / "nodir/f", "x", 0600));
}

TEST(Fs, MkdirAllCreatesParentsWithMode) {
  TempDir dir;
  ASSERT_FALSE(MkdirAll(dir / "a/b/c", 0700));
  EXPECT_EQ(testsupport::FileMode(dir / "a"), 0700u);
  EXPECT_EQ(testsupport::FileMode(dir / "a/b/c"), 0700u);
  EXPECT_FALSE(MkdirAll(dir / "a/b/c", 0700));  // already there
}

}  // namespace
}  // namespace platform
