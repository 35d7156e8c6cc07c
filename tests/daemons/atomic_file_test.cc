// Files written whole, as the preview daemons and the plug-in daemon write
// their thumbnails, copies' records and queue files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "atomic_file.h"
#include "support/fd_check.h"

namespace quvaidx::daemon_test {
namespace {

using quvaidx::test::ReadFile;
using quvaidx::test::TempDir;
using quvaidx::test::WriteFile;
using quvaidx_daemons::WriteAtomicallyAt;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The new bytes replace the old whole, with or without a preparation; a
// link in the entry's place, or a preparation that fails, leaves every file
// as it was and no temporary file behind.
TEST(AtomicFile, ReplacesWholeOrLeavesAllAsItWas) {
  TempDir dir;
  WriteFile(dir.File("target"), "outside");
  std::filesystem::create_directory(dir.File("d"));
  const int fd = open(dir.File("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string text = "new bytes";
  EXPECT_EQ(WriteAtomicallyAt(fd, "a", ".part-", text.data(), text.size(), {},
                              false, "a"),
            "");
  EXPECT_EQ(ReadFile(dir.File("d/a")), text);
  int prepared = -1;
  EXPECT_EQ(WriteAtomicallyAt(
                fd, "a", ".part-", "second", 6,
                [&](int file) {
                  prepared = fchmod(file, 0644);
                  return std::string();
                },
                true, "a"),
            "");
  EXPECT_EQ(prepared, 0);
  EXPECT_EQ(ReadFile(dir.File("d/a")), "second");
  struct stat st;
  ASSERT_EQ(stat(dir.File("d/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(WriteAtomicallyAt(
                fd, "a", ".part-", "third", 5,
                [](int) { return std::string("no owner"); }, false, "a"),
            "cannot write a: no owner");
  EXPECT_EQ(ReadFile(dir.File("d/a")), "second");
  ASSERT_EQ(symlink(dir.File("target").c_str(), dir.File("d/link").c_str()), 0);
  EXPECT_EQ(WriteAtomicallyAt(fd, "link", ".part-", "x", 1, {}, false, "it"),
            "cannot write it: a symbolic link is in its place");
  EXPECT_EQ(ReadFile(dir.File("target")), "outside");
  EXPECT_EQ(Names(dir.File("d")), (std::vector<std::string>{"a", "link"}));
  close(fd);
}

}  // namespace
}  // namespace quvaidx::daemon_test
