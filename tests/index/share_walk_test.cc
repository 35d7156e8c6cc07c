// The scan daemon's walk against a real index, without sockets: what it
// sends is applied to the index as the index daemon would, so a second walk
// shows what the first one left to do.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "index_queries.h"
#include "index_schema.h"
#include "index_store.h"
#include "index_wire.h"
#include "share_walk.h"
#include "support/fd_check.h"

namespace {

using quvaidx::test::TempDir;

// Writes `path`, with the folders above it.
void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  quvaidx::test::WriteFile(path, content);
}

class ShareWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = dir_.File("share");
    mkdir(share_.c_str(), 0755);
    quvaindex::OpenReport report;
    std::string error;
    ASSERT_EQ(quvaindex::OpenIndexForWriting(dir_.File("index.db"), &db_,
                                             &report, &error),
              SQLITE_OK)
        << error;
    store_.reset(new quvaindex::IndexStore(&db_));
    ASSERT_EQ(store_->Prepare(), SQLITE_OK);
    ASSERT_EQ(quvaindex::OpenIndexForReading(dir_.File("index.db"), &read_db_),
              SQLITE_OK);
    reader_.reset(new quvaindex::IndexReader(&read_db_));
    ASSERT_EQ(store_->IndexShare("media", share_, true, &row_), SQLITE_OK);
  }

  // One walk; each FOLDER_DIFF is applied to the index unless `refuse_at`
  // names its number (from 1), which is refused and stops the walk.
  scand::WalkResult Walk(int refuse_at = 0, const std::string& inside = "",
                         bool deep = true) {
    packets_ = 0;
    scand::ShareWalk walk(
        reader_.get(),
        [&](const Json::Value& request, std::string* why) {
          if (++packets_ == refuse_at) {
            *why = "refused here";
            return false;
          }
          if (before_apply_) before_apply_(request["folder"].asString());
          Apply(request);
          return true;
        },
        &stop_);
    return walk.Walk(row_, 1, inside, deep);
  }

  void Apply(const Json::Value& request) {
    std::string folder;
    ASSERT_TRUE(quvaindex::GetBytes(request, "folder", &folder));
    std::vector<quvaindex::DiffEntry> lists[2];
    const char* keys[2] = {"put", "remove"};
    for (int i = 0; i < 2; ++i) {
      for (const Json::Value& item : request[keys[i]]) {
        quvaindex::DiffEntry entry;
        ASSERT_TRUE(quvaindex::GetBytes(item, "name", &entry.name));
        entry.folder = item["kind"] == "folder";
        entry.deleted = item["deleted"].asBool();
        entry.stamp.size = item["size"].asInt64();
        entry.stamp.mtime_ns = item["mtime_ns"].asInt64();
        entry.stamp.ctime_ns = item["ctime_ns"].asInt64();
        entry.stamp.ino = item["ino"].asInt64();
        lists[i].push_back(entry);
      }
    }
    int puts, removed;
    std::vector<quvaindex::RemovedFile> deleted;
    ASSERT_EQ(store_->ApplyFolderDiff(row_, folder, lists[0], lists[1], &puts,
                                      &removed, &deleted),
              SQLITE_OK);
  }

  // The files the index holds, as paths inside the share.
  std::set<std::string> Indexed() {
    std::vector<quvaindex::PendingFile> files;
    EXPECT_EQ(store_->PendingAfter(0, 100000, &files), SQLITE_OK);
    std::set<std::string> paths;
    for (const auto& file : files)
      paths.insert(quvaindex::ChildPath(file.folder_path, file.name));
    return paths;
  }

  TempDir dir_;
  std::string share_;
  quvaindex::Db db_, read_db_;
  std::unique_ptr<quvaindex::IndexStore> store_;
  std::unique_ptr<quvaindex::IndexReader> reader_;
  quvaindex::ShareRow row_;
  std::atomic<bool> stop_{false};
  int packets_ = 0;
  // Called with each FOLDER_DIFF's folder, before it is applied: the tree
  // may change under the walk there.
  std::function<void(const std::string&)> before_apply_;
};

// The index ends holding exactly the regular files the rules admit; a walk
// of an unchanged tree sends nothing, and a changed one sends just the
// change.
TEST_F(ShareWalkTest, TheIndexEndsAsTheTreeAndOnlyChangesAreSent) {
  quvaidx::test::FdLeakCheck leaks;
  WriteFile(share_ + "/a.mp3", "a");
  WriteFile(share_ + "/sub/b.flac", "b");
  WriteFile(share_ + "/sub/deep/c.jpg", "c");
  WriteFile(share_ + "/gone/d.mp3", "d");
  ASSERT_EQ(symlink("/etc", (share_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("a.mp3", (share_ + "/e.mp3").c_str()), 0);
  ASSERT_EQ(mkfifo((share_ + "/pipe.mp3").c_str(), 0644), 0);
  scand::WalkResult first = Walk();
  EXPECT_TRUE(first.complete && !first.unavailable) << first.why;
  EXPECT_EQ(first.folders, 4);
  EXPECT_EQ(first.files, 4);
  EXPECT_EQ(first.errors, 0);
  EXPECT_EQ(Indexed(), (std::set<std::string>{"a.mp3", "sub/b.flac",
                                              "sub/deep/c.jpg", "gone/d.mp3"}));

  EXPECT_TRUE(Walk().complete);
  EXPECT_EQ(packets_, 0) << "nothing changed";

  WriteFile(share_ + "/a.mp3", "longer");
  unlink((share_ + "/gone/d.mp3").c_str());
  rmdir((share_ + "/gone").c_str());
  unlink((share_ + "/sub/deep/c.jpg").c_str());
  scand::WalkResult second = Walk();
  EXPECT_TRUE(second.complete) << second.why;
  EXPECT_EQ(packets_, 2) << "the root and sub/deep changed, sub did not";
  EXPECT_EQ(Indexed(), (std::set<std::string>{"a.mp3", "sub/b.flac"}));
  EXPECT_TRUE(leaks.NoLeak());
}

// Folders that change while the walk is in them: a subfolder gone, turned
// into a link or a file after its folder was listed is passed by; a folder
// moved elsewhere while walked, whose parent was replaced meanwhile, cannot
// be backed out of safely, so the rest of that parent waits (one error).
// Nothing is followed, and the next walk makes the index the tree again.
TEST_F(ShareWalkTest, FoldersChangedUnderTheWalkAreLeftForTheNextOne) {
  quvaidx::test::FdLeakCheck leaks;
  for (const char* file : {"a/1.mp3", "a/b/2.mp3", "a/c/3.mp3", "a/d/4.mp3",
                           "a/f/h/5.mp3", "a/g/6.mp3", "e/7.mp3"}) {
    WriteFile(share_ + "/" + file, file);
  }
  namespace fs = std::filesystem;
  before_apply_ = [&](const std::string& folder) {
    if (folder == "a") {
      fs::remove_all(share_ + "/a/b");
      fs::remove_all(share_ + "/a/c");
      fs::create_directory_symlink("../e", share_ + "/a/c");
      fs::remove_all(share_ + "/a/d");
      WriteFile(share_ + "/a/d", "now a file");
    } else if (folder == "a/f/h") {
      fs::rename(share_ + "/a/f", share_ + "/e/f");
      fs::rename(share_ + "/a", share_ + "/old");
      fs::create_directory(share_ + "/a");
    }
  };
  scand::WalkResult first = Walk();
  before_apply_ = nullptr;
  EXPECT_TRUE(first.complete) << first.why;
  EXPECT_EQ(first.errors, 1);
  EXPECT_EQ(Indexed().count("a/g/6.mp3"), 0u) << "not reached";
  EXPECT_EQ(Indexed().count("a/c/7.mp3"), 0u) << "no link followed";

  EXPECT_TRUE(Walk().complete);
  EXPECT_EQ(Indexed(), (std::set<std::string>{"old/1.mp3", "old/g/6.mp3",
                                              "e/7.mp3", "e/f/h/5.mp3"}));
  EXPECT_TRUE(leaks.NoLeak());
}

// A walk from one folder, as the watch asks: that folder alone, or with
// everything below; a folder gone, or one the rules keep out, sends nothing.
TEST_F(ShareWalkTest, AWalkFromOneFolderSendsThatFolderOrItsTree) {
  WriteFile(share_ + "/top.mp3", "t");
  WriteFile(share_ + "/a/1.mp3", "1");
  WriteFile(share_ + "/a/b/2.mp3", "2");
  WriteFile(share_ + "/a/.quvameta/x/3.mp3", "3");
  EXPECT_TRUE(Walk(0, "a", false).complete);
  EXPECT_EQ(Indexed(), std::set<std::string>{"a/1.mp3"});
  EXPECT_TRUE(Walk(0, "a", true).complete);
  EXPECT_EQ(Indexed(), (std::set<std::string>{"a/1.mp3", "a/b/2.mp3"}));
  for (const char* inside : {"gone", "a/.quvameta/x", "top.mp3"}) {
    scand::WalkResult nothing = Walk(0, inside, true);
    EXPECT_TRUE(nothing.complete && !nothing.unavailable) << inside;
    EXPECT_EQ(packets_, 0) << inside;
  }
  EXPECT_EQ(Indexed().count("top.mp3"), 0u) << "the root was not walked";
}

// A folder too large for one request goes in several; a refused request
// stops the walk at once with the reason, and a stop between folders ends it.
TEST_F(ShareWalkTest, LargeFoldersGoInPiecesAndARefusalStopsTheWalk) {
  for (int i = 0; i < 300; ++i)
    WriteFile(share_ + "/" + std::string(90, 'f') + std::to_string(i) + ".mp3",
              "");
  WriteFile(share_ + "/sub/x.mp3", "x");
  scand::WalkResult refused = Walk(2);
  EXPECT_FALSE(refused.complete);
  EXPECT_EQ(refused.why, "refused here");
  EXPECT_EQ(packets_, 2) << "nothing is sent after a refusal";

  scand::WalkResult whole = Walk();
  EXPECT_TRUE(whole.complete) << whole.why;
  EXPECT_GE(packets_, 3);
  EXPECT_EQ(Indexed().size(), 301u);

  WriteFile(share_ + "/sub/y.mp3", "y");
  stop_ = true;
  scand::WalkResult stopped = Walk();
  EXPECT_FALSE(stopped.complete);
  EXPECT_EQ(stopped.why, "the daemon is stopping");
  EXPECT_EQ(Indexed().count("sub/y.mp3"), 0u);
}

// A share whose folder is missing, is a file, or lies in a recycle bin is
// unavailable: the walk ends at once and the index keeps its rows.
TEST_F(ShareWalkTest, AShareFolderThatCannotBeUsedIsUnavailable) {
  WriteFile(share_ + "/a.mp3", "a");
  ASSERT_TRUE(Walk().complete);
  WriteFile(dir_.File("plain"), "");
  WriteFile(dir_.File("#recycle/old/b.mp3"), "b");
  for (const std::string& path :
       {dir_.File("missing"), dir_.File("plain"), dir_.File("#recycle/old")}) {
    row_.path = path;
    scand::WalkResult result = Walk();
    EXPECT_TRUE(result.complete && result.unavailable) << path;
    EXPECT_FALSE(result.why.empty()) << path;
    EXPECT_EQ(packets_, 0) << path;
  }
  EXPECT_EQ(Indexed(), std::set<std::string>{"a.mp3"});
}

}  // namespace
