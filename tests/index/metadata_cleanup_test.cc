// The metadata folder of a file, in a real tree: removed only for a name
// that is gone, only its regular files; moved with a renamed file; never
// through a link.
#include "metadata_cleanup.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>

#include "index_service.h"
#include "sqlite_db.h"
#include "support/fd_check.h"

namespace {

namespace fs = std::filesystem;
using quvaidx::test::TempDir;

void WriteFile(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  quvaidx::test::WriteFile(path, "x");
}

TEST(MetadataCleanupTest, OnlyTheMetadataOfAGoneNameGoesAndNoLinkIsFollowed) {
  quvaidx::test::FdLeakCheck leaks;
  TempDir dir;
  const std::string share = dir.File("share");
  const std::string meta = share + "/f/.quvameta/";
  WriteFile(share + "/f/here.mp3");  // still there
  WriteFile(meta + "here.mp3/T.jpg");
  WriteFile(meta + "whole.mp3/T_S.jpg");
  WriteFile(meta + "whole.mp3/T_L.jpg");
  WriteFile(meta + "mixed.mp3/T.jpg");
  WriteFile(meta + "mixed.mp3/sub/kept.jpg");
  WriteFile(dir.File("elsewhere/T.jpg"));
  fs::create_directory_symlink(dir.File("elsewhere"), meta + "linked.mp3");
  fs::create_directory_symlink(dir.File("elsewhere"), share + "/l");
  WriteFile(share + "/plain");
  const struct {
    const char* folder;
    const char* name;
    int removed;
  } cases[] = {
      {"missing", "a.mp3", 0},  // the whole folder went
      {"plain", "a.mp3", -1},   // a file where the folder was
      {"l", "T.jpg", -1},       // a link where the folder was
      {"f", "here.mp3", 0},     // the name exists again
      {"f", "none.mp3", 0},     // no metadata folder
      {"f", "linked.mp3", -1},  // a link in its place
      {"f", "whole.mp3", 2},
      {"f", "mixed.mp3", 1},  // a folder inside is not its to remove
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.name);
    std::string why;
    EXPECT_EQ(
        indexd::RemoveMetadataOfDeletedFile({share, c.folder, c.name}, &why),
        c.removed);
    EXPECT_EQ(why.empty(), c.removed >= 0) << why;
  }
  EXPECT_TRUE(fs::exists(meta + "here.mp3/T.jpg"));
  EXPECT_FALSE(fs::exists(meta + "whole.mp3")) << "emptied, so it went";
  EXPECT_TRUE(fs::exists(meta + "mixed.mp3/sub/kept.jpg"));
  EXPECT_FALSE(fs::exists(meta + "mixed.mp3/T.jpg"));
  EXPECT_TRUE(fs::is_symlink(meta + "linked.mp3"));
  EXPECT_TRUE(fs::exists(dir.File("elsewhere/T.jpg")));
  EXPECT_TRUE(leaks.NoLeak());
}

TEST(MetadataCleanupTest, ARenamedFileTakesItsMetadataAlongWithoutLinks) {
  quvaidx::test::FdLeakCheck leaks;
  TempDir dir;
  const std::string share = dir.File("share");
  for (const char* file :
       {"f/b.mp3", "g/c.mp3", "f/kept.mp3", "f/copy.mp3", "f/none2.mp3",
        "f/full2.mp3", "f/link2.mp3", "f/.quvameta/a.mp3/T.jpg",
        "f/.quvameta/c.mp3/T.jpg", "f/.quvameta/copy.mp3/T.jpg",
        "f/.quvameta/full.mp3/T.jpg", "f/.quvameta/full2.mp3/T.jpg",
        "elsewhere/T.jpg"}) {
    WriteFile(share + "/" + file);
  }
  fs::create_directory_symlink(share + "/elsewhere",
                               share + "/f/.quvameta/link.mp3");
  const struct {
    const char* from;
    const char* to;
    int moved;
  } cases[] = {
      {"f/a.mp3", "f/b.mp3", 1},          // renamed in its folder
      {"f/c.mp3", "g/c.mp3", 1},          // into a folder without metadata
      {"f/copy.mp3", "f/kept.mp3", 0},    // the old name is still there
      {"f/none.mp3", "f/none2.mp3", 0},   // nothing made for it yet
      {"f/x.mp3", "f/gone.mp3", 0},       // renamed again since
      {"f/full.mp3", "f/full2.mp3", -1},  // the new name has its own
      {"f/link.mp3", "f/link2.mp3", -1},  // a link in its place
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    std::string why;
    EXPECT_EQ(indexd::MoveMetadataOfRenamedFile(share, c.from, c.to, &why),
              c.moved);
    EXPECT_EQ(why.empty(), c.moved >= 0) << why;
  }
  const std::string meta = share + "/f/.quvameta/";
  EXPECT_TRUE(fs::exists(meta + "b.mp3/T.jpg"));
  EXPECT_FALSE(fs::exists(meta + "a.mp3"));
  EXPECT_TRUE(fs::exists(share + "/g/.quvameta/c.mp3/T.jpg"));
  EXPECT_TRUE(fs::exists(meta + "copy.mp3/T.jpg"));
  EXPECT_FALSE(fs::exists(meta + "kept.mp3"));
  EXPECT_TRUE(fs::exists(meta + "full.mp3/T.jpg"));
  EXPECT_TRUE(fs::exists(meta + "full2.mp3/T.jpg"));
  EXPECT_TRUE(fs::is_symlink(meta + "link.mp3"));
  EXPECT_FALSE(fs::exists(share + "/elsewhere/link2.mp3"));
  EXPECT_TRUE(leaks.NoLeak());
}

// A file that the worker finds gone, after the scan saw it, leaves the
// index through RECORDS with its metadata folder, as one that a scan finds
// gone does.
TEST(MetadataCleanupTest, AFileTheWorkerFindsGoneLeavesWithItsMetadata) {
  TempDir dir;
  const std::string share = dir.File("share");
  WriteFile(share + "/a.mp3");
  WriteFile(share + "/.quvameta/a.mp3/T.jpg");
  fs::create_directories(dir.File("etc"));
  quvaidx::test::WriteFile(dir.File("etc/shares.conf"),
                           "[media]\npath = " + share + "\nstatus = 0x20\n");
  setenv("QUVA_HOST_ETC", dir.File("etc").c_str(), 1);
  indexd::IndexConfig config;
  config.database = dir.File("index.db");
  config.scand_pidfile = config.workerd_pidfile = dir.File("none.pid");
  indexd::IndexService service(config);
  service.Start();
  const auto ask = [&](const std::string& text) {
    Json::Value request, reply;
    EXPECT_TRUE(Json::Reader().parse(text, request)) << text;
    service.Handle(request, 0, &reply);
    EXPECT_TRUE(reply["success"].asBool()) << text << ": " << reply;
    return reply;
  };
  struct stat st;
  ASSERT_EQ(stat((share + "/a.mp3").c_str(), &st), 0);
  const std::string stamp = R"("size": 1, "mtime_ns": 2, "ctime_ns": 3, )"
                            R"("ino": )" +
                            std::to_string(st.st_ino);
  ask(R"({"command": "SCAN_BEGIN", "share": "media", "generation": 1})");
  ask(R"({"command": "FOLDER_DIFF", "share": "media", "generation": 1,
          "folder": "", "remove": [], "put": [{"name": "a.mp3",
          "kind": "file", )" +
      stamp + "}]}");
  std::string id, seq;  // of the task the worker was handed
  {
    quvaindex::Db db;
    ASSERT_EQ(db.Open(config.database, true), SQLITE_OK);
    quvaindex::Stmt pending;
    ASSERT_EQ(pending.Prepare(db, "SELECT id, seq FROM items WHERE state = 0"),
              SQLITE_OK);
    ASSERT_EQ(pending.Step(), SQLITE_ROW);
    id = std::to_string(pending.Int(0));
    seq = std::to_string(pending.Int(1));
  }
  fs::remove(share + "/a.mp3");
  const Json::Value written =
      ask(R"({"command": "RECORDS", "records": [{"id": )" + id +
          ", \"seq\": " + seq + ", \"stamp\": {" + stamp +
          R"(}, "thumbnails": "none", "web_copy": "none", "gone": true}]})");
  EXPECT_EQ(written["written"].asInt(), 1) << written;
  EXPECT_FALSE(fs::exists(share + "/.quvameta/a.mp3"));
  service.Stop();
  unsetenv("QUVA_HOST_ETC");
}

}  // namespace
