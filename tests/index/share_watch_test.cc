// The scan daemon's watch of the shares, without sockets: which folders
// become due, and when, for the kernel's real events, with each method.
#include "share_watch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd_check.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using quvaidx::test::TempDir;
using scand::DueFolder;
using scand::ShareWatch;

std::string Describe(const std::vector<DueFolder>& due) {
  std::string text;
  for (const DueFolder& folder : due)
    text += folder.share + ":/" + folder.inside +
            (!folder.deep            ? " "
             : folder.inside.empty() ? "** "
                                     : "/** ");
  return text;
}

// The folders due once the events are read and `after_ms` passed.
std::string Due(ShareWatch& watch, int after_ms = scand::kSettleMs) {
  watch.ReadEvents();
  return Describe(watch.TakeDue(ShareWatch::NowMs() + after_ms));
}

scand::WatchLimits Method(bool fanotify) {
  scand::WatchLimits limits;
  limits.fanotify = fanotify;
  return limits;
}

// Gives this test's process a mount namespace of its own with a tmpfs at
// `at`, so that a filesystem mark sees this test's changes only. False
// when that cannot be done, or fanotify cannot be used.
bool PrivateTmpfs(const std::string& at) {
  return geteuid() == 0 && ShareWatch(Method(true)).ok() &&
         unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", at.c_str(), "tmpfs", 0, nullptr) == 0;
}

// With each method (the parameter: fanotify), the same folders are due.
class ShareWatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !PrivateTmpfs(dir_.path()))
      GTEST_SKIP() << "fanotify needs root";
    fs::create_directories(share_ + "/a/b");
    fs::create_directories(share_ + "/.quvameta/x");
    ASSERT_TRUE(watch_.ok());
    watch_.SetShares({{"media", share_}});
    EXPECT_EQ(watch_.Status()["method"], GetParam() ? "fanotify" : "inotify");
  }
  std::string Due(int after_ms) { return ::Due(watch_, after_ms); }
  // The folders watched one by one: none with a filesystem mark.
  int Watched(int with_inotify) { return GetParam() ? 0 : with_inotify; }

  TempDir dir_;
  std::string share_ = dir_.File("share");
  ShareWatch watch_{Method(GetParam())};
};

std::string MethodName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "fanotify" : "inotify";
}
INSTANTIATE_TEST_SUITE_P(Methods, ShareWatchTest, ::testing::Bool(),
                         MethodName);

// A changed folder is due once it settled, alone; a folder made is due
// with what is below it, and watched; a file open for writing holds its
// folder until it is closed, or quiet for long; names the rules refuse
// change nothing.
TEST_P(ShareWatchTest, ChangedFoldersAreDueOnceSettled) {
  EXPECT_EQ(watch_.Status()["folders_watched"].asInt(), Watched(3))
      << "., a, a/b";
  EXPECT_EQ(watch_.NextDueMs(ShareWatch::NowMs()), -1) << "nothing marked";
  quvaidx::test::WriteFile(share_ + "/a/b/song.mp3", "x");
  quvaidx::test::WriteFile(share_ + "/.quvameta/x/T.jpg", "x");
  EXPECT_EQ(Due(0), "") << "not settled";
  EXPECT_EQ(Due(scand::kSettleMs), "media:/a/b ");

  fs::create_directories(share_ + "/a/new/deeper");
  EXPECT_EQ(Due(scand::kSettleMs), "media:/a media:/a/new/** ");
  EXPECT_EQ(watch_.Status()["folders_watched"].asInt(), Watched(5));
  quvaidx::test::WriteFile(share_ + "/a/new/deeper/x.mp3", "x");
  EXPECT_EQ(Due(scand::kSettleMs), "media:/a/new/deeper ");

  const int writer = open((share_ + "/a/held.mp3").c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "abc", 3), 3);
  EXPECT_EQ(Due(scand::kSettleMs), "") << "still open for writing";
  EXPECT_GT(watch_.Status()["pending"].asInt(), 0);
  EXPECT_EQ(Due(scand::kHeldOpenMs), "") << "looked at, for the first time";
  ASSERT_EQ(write(writer, "b", 1), 1);
  EXPECT_EQ(Due(scand::kHeldOpenMs + scand::kStillMs), "") << "it grew";
  EXPECT_EQ(Due(scand::kHeldOpenMs + 2 * scand::kStillMs), "media:/a ")
      << "its size and mtime stood still";
  ASSERT_EQ(write(writer, "d", 1), 1);
  close(writer);
  EXPECT_EQ(Due(scand::kSettleMs), "media:/a ");

  // Renames within the share are paired; the folder keeps its watches.
  fs::rename(share_ + "/a/new", share_ + "/moved");
  fs::rename(share_ + "/moved/deeper/x.mp3", share_ + "/a/y.mp3");
  fs::remove_all(share_ + "/a/b");
  EXPECT_EQ(Due(scand::kSettleMs), "media:/ media:/a media:/moved/** ");
  const std::vector<scand::WatchMove> moves = watch_.TakeMoves();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_TRUE(moves[0].folder && moves[0].from == "a/new" &&
              moves[0].to == "moved");
  EXPECT_TRUE(!moves[1].folder && moves[1].from == "moved/deeper/x.mp3" &&
              moves[1].to == "a/y.mp3");
  EXPECT_EQ(watch_.Status()["folders_watched"].asInt(), Watched(4))
      << "., a, moved, moved/deeper";
  EXPECT_GT(watch_.Status()["last_change"].asInt64(), 0);
  watch_.SetShares({});
  EXPECT_EQ(watch_.Status()["folders_watched"].asInt(), 0);
  EXPECT_EQ(watch_.Status()["filesystems"].asInt(), 0);
}

// More events than the kernel's queue holds make every share walked whole.
TEST_P(ShareWatchTest, AQueueOverflowWalksEveryShareWhole) {
  const int queue =
      std::max(16384, std::stoi(quvaidx::test::ReadFile(
                          "/proc/sys/fs/inotify/max_queued_events")));
  for (int i = 0; i < queue + 100; ++i) {
    const int fd = open((share_ + "/a/" + std::to_string(i)).c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  EXPECT_EQ(Due(scand::kSettleMs), "media:/** ");
  EXPECT_EQ(watch_.Status()["overflows"].asInt(), 1);
}

// A filesystem mounted below a share is marked too: its changes are seen.
TEST(ShareWatchMountTest, FilesystemsMountedBelowAShareAreMarked) {
  TempDir dir;
  const std::string share = dir.File("share");
  if (!PrivateTmpfs(dir.path())) GTEST_SKIP() << "fanotify needs root";
  fs::create_directories(share + "/disk");
  ASSERT_EQ(mount("tmpfs", (share + "/disk").c_str(), "tmpfs", 0, nullptr), 0);
  fs::create_directories(share + "/disk/album");
  ShareWatch watch(Method(true));
  watch.SetShares({{"media", share}});
  EXPECT_EQ(watch.Status()["filesystems"].asInt(), 2);
  quvaidx::test::WriteFile(share + "/disk/album/x.mp3", "x");
  EXPECT_EQ(Due(watch), "media:/disk/album ");
}

class ShareWatchSharesTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Methods, ShareWatchSharesTest, ::testing::Bool(),
                         MethodName);

// A recycle bin made at a share's top is never watched. A folder moved
// from one share to another is no rename: it leaves the first share's
// watches and joins the second's. Renaming "a b" leaves "a/b" alone.
TEST_P(ShareWatchSharesTest, RecycleBinsAndMovesBetweenShares) {
  if (GetParam() && !PrivateTmpfs("/tmp")) GTEST_SKIP() << "needs root";
  TempDir one, two;  // at /tmp/NAME, where a share's recycle bin is known
  fs::create_directories(one.File("a/b"));
  fs::create_directories(one.File("a b"));
  fs::create_directories(two.File("x"));
  fs::create_directories("/tmp/elsewhere");
  ShareWatch watch(Method(GetParam()));
  watch.SetShares({{"one", one.path()}, {"two", two.path()}});
  const int watched = GetParam() ? 0 : 1;
  EXPECT_EQ(watch.Status()["folders_watched"].asInt(), watched * (4 + 2));
  EXPECT_EQ(watch.Status()["filesystems"].asInt(), GetParam() ? 1 : 0);
  quvaidx::test::WriteFile("/tmp/elsewhere/x.mp3", "not in a share");
  fs::create_directories(one.File("#recycle/old"));
  fs::rename(one.File("a b"), one.File("c"));
  fs::rename(one.File("a"), two.File("x/a"));
  EXPECT_EQ(Due(watch), "one:/ one:/c/** two:/x two:/x/a/** ");
  const std::vector<scand::WatchMove> moves = watch.TakeMoves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_TRUE(moves[0].share == "one" && moves[0].from == "a b" &&
              moves[0].to == "c");
  EXPECT_EQ(watch.Status()["folders_watched"].asInt(), watched * (2 + 4))
      << "one: ., c; two: ., x, x/a, x/a/b";
  // A folder outside stops reporting its changes after the first, yet what
  // is moved from it into a share is seen.
  fs::create_directories("/tmp/elsewhere/album");
  for (const char* name : {"n0", "n1", "album/s.mp3", "album/t.mp3"})
    quvaidx::test::WriteFile(std::string("/tmp/elsewhere/") + name, "x");
  watch.ReadEvents();
  fs::rename("/tmp/elsewhere/album", one.File("album"));
  fs::rename("/tmp/elsewhere/n1", two.File("x/n1.mp3"));
  EXPECT_EQ(Due(watch), "one:/ one:/album/** two:/x ");
  quvaidx::test::WriteFile(one.File("album/u.mp3"), "x");
  EXPECT_EQ(Due(watch), "one:/album ") << "a folder moved in is heard again";
  fs::remove_all("/tmp/elsewhere");
}

// A wide tree and a deep one are watched whole with few descriptors
// allowed, and none is left open.
TEST(ShareWatchTreeTest, WideAndDeepTreesAreWatchedWithOneDescriptor) {
  TempDir dir;
  const std::string share = dir.File("share");
  for (int i = 0; i < 2000; ++i)
    fs::create_directories(share + "/wide/" + std::to_string(i));
  std::string deep = share;
  for (int i = 0; i < 200; ++i) {
    deep += "/d";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  const int result = quvaidx::test::RunInChildProcess([&] {
    const struct rlimit few = {32, 32};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 1;
    quvaidx::test::FdLeakCheck leaks;
    {
      ShareWatch watch(Method(false));
      watch.SetShares({{"media", share}});
      const Json::Value status = watch.Status();
      if (status["folders_watched"].asInt() != 1 + 1 + 2000 + 200) return 2;
    }
    return leaks.NoLeak() ? 0 : 3;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
