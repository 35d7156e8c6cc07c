// The index family under harm, as real processes in a private tree
// (index_family.h): daemons killed at random moments, hostile trees, a
// damaged database, a full disk under the database.
// Each ends with the index holding exactly the files on disk and the
// database's own integrity check passing.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "index_family.h"
#include "index_store.h"

namespace {

using namespace quvaidx::index_test;

class IndexReliability : public IndexFamily {
 protected:
  void TearDown() override {
    IndexFamily::TearDown();
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
  }

  // Every file the index holds, as paths on disk, one entry per row (so a
  // file held twice shows twice); read from the database itself.
  std::multiset<std::string> IndexedFiles() {
    std::multiset<std::string> paths;
    auto row = [&](sqlite3_stmt* rows) {
      std::string parts[3];
      for (int i = 0; i < 3; ++i) {
        parts[i].assign(static_cast<const char*>(sqlite3_column_blob(rows, i)),
                        sqlite3_column_bytes(rows, i));
      }
      paths.insert(quvaindex::JoinPath(parts[0], parts[1], parts[2]));
    };
    EXPECT_EQ(EachRow("SELECT s.path, f.path, i.name FROM items i JOIN "
                      "folders f ON f.id = i.folder_id JOIN shares s ON "
                      "s.id = i.share_id",
                      row),
              1);
    return paths;
  }

  // Every regular file under `folder`, but under `mounted_`.
  std::multiset<std::string> FilesOnDisk(const std::string& folder) {
    std::multiset<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == mounted_) it.disable_recursion_pending();
      if (it->is_regular_file()) paths.insert(it->path().string());
    }
    return paths;
  }

  // Links a private copy of every media fixture `per_fixture` times into
  // `folders` folders of the share, two levels deep: links to the shared
  // fixtures would change as other tests link them too. Returns the number
  // of files.
  int FillShare(const std::string& share, int folders, int per_fixture) {
    std::vector<std::string> fixtures;
    for (const auto& entry : fs::directory_iterator(Fixture(""))) {
      if (!entry.path().has_extension()) continue;
      fixtures.push_back(dir_.File("fixtures/") +
                         entry.path().filename().string());
      Copy(entry.path(), fixtures.back());
    }
    int files = 0;
    for (int f = 0; f < folders; ++f) {
      const std::string folder =
          share + "/g" + std::to_string(f % 5) + "/f" + std::to_string(f);
      fs::create_directories(folder);
      for (int copy = 0; copy < per_fixture; ++copy) {
        for (const std::string& fixture : fixtures) {
          fs::create_hard_link(fixture,
                               folder + "/" + std::to_string(copy) + "-" +
                                   fs::path(fixture).filename().string());
          ++files;
        }
      }
    }
    return files;
  }

  // Makes the folder of the database a tmpfs of `size` in a mount
  // namespace of this process's own; false (with *why) where none can be
  // made.
  bool SmallDiskUnderDatabase(const char* size, std::string* why) {
    const std::string folder = fs::path(Database()).parent_path();
    fs::create_directories(folder);
    return MountPrivately("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV,
                          (std::string("size=") + size).c_str(), why);
  }
  // Mounts as mount(2) does, in a mount namespace of this process's own
  // (the daemons started later share it); false (with *why) where none can
  // be made.
  bool MountPrivately(const std::string& source, const std::string& target,
                      const char* type, unsigned long flags, const char* data,
                      std::string* why) {
    if (unshare(CLONE_NEWNS) != 0) {
      *why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
      return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), target.c_str(), type, flags, data) != 0) {
      *why = std::string("mount: ") + strerror(errno);
      return false;
    }
    mounted_ = target;
    return true;
  }

  // A generator seeded at random, or by KILL_SEED to replay a run that
  // failed; the seed is in every failure's trace.
  std::mt19937 SeededRandom() {
    const char* replay = getenv("KILL_SEED");
    const unsigned seed =
        replay != nullptr ? std::stoul(replay) : std::random_device()();
    seed_trace_.emplace(__FILE__, __LINE__, "seed " + std::to_string(seed));
    return std::mt19937(seed);
  }
  // Kills one daemon of the three, drawn by `random`, and starts it again.
  void KillOne(std::mt19937& random) {
    const Member member = kMembers[random() % 3];
    ASSERT_TRUE(Process(member).Signal(SIGKILL)) << NameOf(member);
    ASSERT_TRUE(Process(member).WaitExit(5, false));
    Start(member);
  }

  std::string mounted_;
  std::optional<::testing::ScopedTrace> seed_trace_;
};

// Any daemon of the three killed at random moments of a first index, and
// started again: the index ends with every file on disk exactly once, and
// each described. The seed is printed, so a failure can be replayed.
TEST_F(IndexReliability, KilledAtRandomMomentsTheIndexEndsExactlyAsTheDisk) {
  Shares({{"media", true}});
  const int files = FillShare(Share("media"), 60, 3);
  ASSERT_GE(files, 2000);
  StartParser();
  StartIndex();
  std::mt19937 random = SeededRandom();
  int killed_busy = 0;
  for (int kill = 0; kill < 24; ++kill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(10, 250)(random)));
    killed_busy += !Ask(R"({"command": "STATUS"})")["idle"].asBool();
    KillOne(random);
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_GT(killed_busy, 0) << "every kill came after the index was done";
  const Json::Value status = WaitIdle();
  EXPECT_EQ(status["files"].asInt(), files);
  // Files of no media table are indexed without being parsed.
  EXPECT_EQ(status["states"]["parsed"].asInt(),
            files - status["tables"]["other"].asInt())
      << FailedReasons() << worker_.Errors();
  EXPECT_EQ(status["states"]["none"], status["tables"]["other"]);
  EXPECT_EQ(IndexedFiles(), FilesOnDisk(Share("media")));
  EXPECT_EQ(IntegrityCheck(), "ok");
  // A restarted quvaindexd keeps the task queue the workers wait on.
  EXPECT_EQ(worker_.Errors().find("msgrcv"), std::string::npos)
      << worker_.Errors();
}

// Changes made while the family runs, and while any daemon of it is killed
// and started again, and a burst that overflows the kernel's queue of
// events: the index ends with every file on disk exactly once.
TEST_F(IndexReliability, ChangesWhileDaemonsAreKilledAndAnOverflowConverge) {
  scand_options_ = {"--watch-method", "inotify"};  // a queue of known size
  Shares({{"media", true}});
  const std::string share = Share("media");
  FillShare(share, 5, 1);
  StartParser();
  StartIndex();
  WaitIdle();
  std::mt19937 random = SeededRandom();
  const std::string song = ReadFile(Fixture("song.flac"));
  std::vector<std::string> made;
  const auto start = std::chrono::steady_clock::now();
  for (int op = 0; op < 400 && std::chrono::steady_clock::now() - start <
                                   std::chrono::seconds(8);
       ++op) {
    const std::string folder =
        share + "/live" + std::to_string(random() % 5) + "/";
    const unsigned what = random() % 10;
    fs::create_directories(folder);
    if (what < 5 || made.size() < 10) {
      made.push_back(folder + "n" + std::to_string(op) +
                     (what % 2 == 0 ? ".flac" : ".txt"));
      WriteFile(made.back(), what % 2 == 0 ? song : "text");
    } else if (what < 7) {
      const size_t i = random() % made.size();
      fs::remove(made[i]);
      made.erase(made.begin() + static_cast<long>(i));
    } else {
      const size_t i = random() % made.size();
      const std::string moved = folder + "m" + std::to_string(op) + "-" +
                                fs::path(made[i]).filename().string();
      fs::rename(made[i], moved);
      made[i] = moved;
    }
    if (op % 100 == 50) KillOne(random);
    ASSERT_FALSE(HasFatalFailure());
  }
  // More events than the kernel's queue holds, while the scan daemon is
  // stopped and cannot read them.
  const int queue =
      std::stoi(ReadFile("/proc/sys/fs/inotify/max_queued_events"));
  if (queue <= 60000) {
    fs::create_directories(share + "/burst");
    int folders = 1;  // the share's own
    for (const auto& entry : fs::recursive_directory_iterator(share))
      folders += entry.is_directory();
    ASSERT_TRUE(WaitUntil(10, [&] {  // every folder watched, "burst" too
      return ScanStatus()["watch"]["folders_watched"].asInt() == folders;
    })) << ScanStatus();
    ASSERT_TRUE(scanner_.Signal(SIGSTOP));
    for (int i = 0; i < queue + 1000; ++i) {
      const int fd = open((share + "/burst/" + std::to_string(i)).c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    ASSERT_TRUE(scanner_.Signal(SIGCONT));
  }
  EXPECT_TRUE(WaitUntil(
      60,
      [&] {
        return Ask(R"({"command": "STATUS", "wait_ms": 1000})")["idle"]
                   .asBool() &&
               IndexedFiles() == FilesOnDisk(share);
      }))
      << IndexedFiles().size() << " indexed, on disk "
      << FilesOnDisk(share).size();
  if (queue <= 60000) {
    EXPECT_GE(ScanStatus()["watch"]["overflows"].asInt(), 1);
  }
  StopIndex();
  EXPECT_EQ(IntegrityCheck(), "ok");
}

// Hostile trees, indexed and then changed live: a folder loop through a
// bind mount (skipped as a mount), 100,000 files in one folder, folders 200
// levels deep, names with a newline or invalid UTF-8. The index ends as the
// disk, and no daemon grows past 64 MB.
TEST_F(IndexReliability, HostileTreesChangedLiveEndAsTheDiskWithinBounds) {
  Shares({{"media", true}});
  const std::string share = Share("media");
  fs::create_directories(share + "/a/loop");
  std::string why;
  if (!MountPrivately(share, share + "/a/loop", nullptr, MS_BIND, nullptr,
                      &why)) {
    GTEST_SKIP() << why;
  }
  fs::create_directories(share + "/many");
  for (int i = 0; i < 100000; ++i) {
    const int fd = open((share + "/many/" + std::to_string(i)).c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::string deep = share + "/deep";
  for (int level = 0; level < 200; ++level) deep += "/d";
  fs::create_directories(deep);
  WriteFile(deep + "/bottom", "x");
  StartParser();
  StartIndex();
  EXPECT_TRUE(WaitUntil(120, [&] {
    return Ask(R"({"command": "STATUS", "wait_ms": 1000})")["idle"].asBool();
  }));
  EXPECT_EQ(IndexedFiles(), FilesOnDisk(share));
  WriteFile(share + "/new\nline.mp3", "x");
  WriteFile(share + "/bad\xff.mp3", "x");
  fs::rename(share + "/many/1", share + "/many/re\nnamed\xfe");
  fs::remove(share + "/many/2");
  WriteFile(deep + "/bottom2", "x");
  WriteFile(share + "/a/loop/through", "x");  // the share's own folder
  EXPECT_TRUE(
      WaitUntil(30, [&] { return IndexedFiles() == FilesOnDisk(share); }))
      << IndexedFiles().size() << " indexed, on disk "
      << FilesOnDisk(share).size();
  for (Member member : kMembers) {
    if (!kMemoryMeasured) break;
    const long peak = PeakKib(dir_.File(std::string(NameOf(member)) + ".pid"));
    EXPECT_TRUE(peak > 0 && peak < 64 * 1024) << NameOf(member) << ": " << peak;
  }
  EXPECT_TRUE(index_.Running() && scanner_.Running() && worker_.Running());
}

// A database cut short or overwritten with garbage while the family was
// down, in whole or in part, or damaged while it runs, is moved aside with a
// log line, and the index is built anew from the disk by the same process,
// which keeps running.
TEST_F(IndexReliability, ADamagedDatabaseIsMovedAsideAndRebuiltFromTheDisk) {
  Shares({{"media", true}});
  const int files = FillShare(Share("media"), 4, 2);
  StartParser();
  StartIndex();
  ASSERT_EQ(WaitIdle()["files"].asInt(), files);
  StopIndex();
  const struct {
    const char* what;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"cut short",
       [](const std::string& whole) {
         return whole.substr(0, whole.size() / 3);
       }},
      {"garbage",
       [](const std::string& whole) {
         return std::string(whole.size(), '\x5a');
       }},
      // Its first page and its length intact: not found at the start but
      // by the first query or write that reads the pages.
      {"pages overwritten",
       [](const std::string& whole) {
         return whole.substr(0, 4096) +
                std::string(whole.size() - 4096, '\x5a');
       }},
  };
  int moved = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string damaged = c.damage(ReadFile(Database()));
    WriteFile(Database(), damaged);
    StartIndex();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(WaitIdle()["files"].asInt(), files);
    EXPECT_NE(
        index_.Errors().find("moved aside to " + Database() + ".damaged-"),
        std::string::npos)
        << index_.Errors();
    EXPECT_TRUE(index_.Running()) << "never a crash loop";
    EXPECT_EQ(IndexedFiles(), FilesOnDisk(Share("media")));
    StopIndex();
    EXPECT_EQ(IntegrityCheck(), "ok");
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(dir_.File("db"))) {
      const std::string name = entry.path().filename();
      if (name.find(".damaged-") == std::string::npos ||
          name.find("-wal") != std::string::npos ||
          name.find("-shm") != std::string::npos) {
        continue;
      }
      ++aside;
      if (ReadFile(entry.path()) == damaged) ++moved;
    }
    EXPECT_EQ(aside, moved) << "each damaged file kept as it was";
  }
  EXPECT_EQ(moved, 3);

  // Damage that comes to the search index's pages while quvaindexd runs is
  // found by the next search or write, and the index built anew without a
  // restart.
  StartIndex();
  ASSERT_EQ(WaitIdle()["files"].asInt(), files);
  // The search index's pages, all in the main file once its log is
  // emptied into it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Database().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  int64_t page_size = 0;
  std::vector<int64_t> pages;
  EachRow("PRAGMA page_size",
          [&](sqlite3_stmt* s) { page_size = sqlite3_column_int64(s, 0); });
  EachRow(
      "SELECT pageno FROM dbstat WHERE name LIKE 'search%'",
      [&](sqlite3_stmt* s) { pages.push_back(sqlite3_column_int64(s, 0)); });
  ASSERT_GT(page_size, 0);
  ASSERT_FALSE(pages.empty());
  const int fd = open(Database().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string garbage(page_size, '\x5a');
  for (int64_t page : pages) {
    EXPECT_EQ(
        pwrite(fd, garbage.data(), garbage.size(), (page - 1) * page_size),
        page_size);
  }
  close(fd);

  Search("song");
  EXPECT_TRUE(WaitUntil(10, [&] {
    return index_.Errors().find("moved aside to " + Database() + ".damaged-") !=
           std::string::npos;
  })) << index_.Errors();
  EXPECT_EQ(WaitIdle()["files"].asInt(), files);
  EXPECT_TRUE(index_.Running());
  EXPECT_EQ(IndexedFiles(), FilesOnDisk(Share("media")));
  EXPECT_FALSE(Search("song").empty());
  StopIndex();
  EXPECT_EQ(IntegrityCheck(), "ok");
}

// A disk that fills under the database refuses writes: nothing is kept of
// the refused ones, the daemons live and answer, and the work resumes by
// itself once there is space again.
TEST_F(IndexReliability, AFullDiskCorruptsNothingAndTheWorkResumesWithSpace) {
  std::string why;
  if (!SmallDiskUnderDatabase("16m", &why)) {
    GTEST_SKIP() << "no small disk can be made here (" << why << ")";
  }
  Shares({{"media", true}});
  Copy(Fixture("song.flac"), Share("media") + "/first.flac");
  StartParser();
  StartIndex();
  ASSERT_EQ(WaitIdle()["files"].asInt(), 1);

  // The disk fills to the last byte; then many files come.
  const std::string filler = dir_.File("db/filler");
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    for (int i = 0; i < 1024 && out.write(block.data(), block.size()); ++i) {
    }
    const std::string byte(1, 'f');
    for (int i = 0; i < 65536 && out.write(byte.data(), 1).flush(); ++i) {
    }
  }
  const std::string song = ReadFile(Fixture("song_id3v24.mp3"));
  fs::create_directories(Share("media") + "/new");
  for (int i = 0; i < 600; ++i) {
    WriteFile(Share("media") + "/new/" + std::string(180, 'n') +
                  std::to_string(i) + ".mp3",
              song);
  }
  Ask(R"({"command": "RESCAN", "share": "media"})");  // may be refused
  EXPECT_TRUE(WaitUntil(30, [&] {
    return index_.Errors().find("refuses writes") != std::string::npos;
  })) << index_.Errors();
  Json::Value status = Ask(R"({"command": "STATUS"})");
  EXPECT_TRUE(status["success"].asBool() && status.isMember("write_error"))
      << status;
  EXPECT_EQ(Search("flac").size(), 1u) << "queries are answered meanwhile";

  fs::remove(filler);
  EXPECT_TRUE(WaitUntil(20, [&] {
    return !Ask(R"({"command": "STATUS"})").isMember("write_error");
  }));
  // A rescan refused while the disk was full is asked for again.
  Ask(R"({"command": "RESCAN", "share": "media"})");
  EXPECT_EQ(WaitIdle()["files"].asInt(), 601);
  // The new files went by the rescan or by the live walk of their folder,
  // tried again once the index took writes.
  const Json::Value scans = ScanStatus();
  EXPECT_GE(scans["scans"].asInt(), 2) << scans;
  EXPECT_GE(scans["sent"].asInt() + scans["watch"]["walks"].asInt(), 2)
      << scans;
  EXPECT_FALSE(scans.isMember("scanning")) << scans;
  EXPECT_TRUE(!scans.isMember("last_error") ||
              scans["last_error"].asString().rfind("live walk", 0) == 0)
      << scans;
  EXPECT_TRUE(index_.Running() && scanner_.Running() && worker_.Running());
  EXPECT_EQ(IndexedFiles(), FilesOnDisk(Share("media")));
  EXPECT_EQ(IntegrityCheck(), "ok");
}

}  // namespace
