// Path cleaning and directory creation.
#include "base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace rozi::base {
namespace {

// Holds CleanPath, JoinPath and DirName to fixed expected strings, then lets MkdirAll create real
// directories under a TempDir and reads their modes back with stat.
TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},         {"a//b/./c", "a/b/c"}, {"/a/b/../c", "/a/c"},    {"../x", "../x"},
      {"a/../..", ".."}, {"/..", "/"},          {"./Veltrak", "Veltrak"}, {"a/b/", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"", "Veltrak", "edge.json"}), "Veltrak/edge.json");
  EXPECT_EQ(JoinPath({"/home/pit/", ".config"}), "/home/pit/.config");
  EXPECT_EQ(DirName("edge.json"), ".");
  EXPECT_EQ(DirName("/a/b/edge.json"), "/a/b");
}

TEST(Paths, MkdirAllCreatesParentsWithTheMode) {
  testsupport::TempDir tmp;
  // With umask 0 nothing is masked off, so the modes read below are those MkdirAll set. The mask
  // belongs to the whole process, so it is put back before an assertion can leave the test.
  const mode_t old = umask(0);
  const auto st = MkdirAll(tmp.path() + "/a/b/c", 0700);
  umask(old);
  ASSERT_TRUE(st.ok()) << st.error().text;
  for (const char* p : {"/a", "/a/b", "/a/b/c"}) {
    struct stat info {};
    ASSERT_EQ(stat((tmp.path() + p).c_str(), &info), 0) << p;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(MkdirAll(tmp.path() + "/a/b/c", 0700).ok()) << "existing directory is accepted";

  const std::string file = tmp.path() + "/file";
  // A regular file now stands where a parent directory is needed, so making "sub" below it must
  // fail.
  UniqueFd fd(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_TRUE(fd.valid());
  const auto under = MkdirAll(file + "/sub", 0700);
  ASSERT_FALSE(under.ok());
  // The error names the part of the path that is in the way.
  EXPECT_EQ(under.error().text, "mkdir " + file + ": Not a directory");
}

}  // namespace
}  // namespace rozi::base
