// The road of a file with real processes in a private tree: a share of
// media made at test time, the media parser, quvaindexd, quvaindexscand and
// quvaindexworkerd on private sockets, pid files and database, talked to
// as any client would.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon_link.h"
#include "daemon_process.h"
#include "index_text.h"
#include "index_wire.h"
#include "support/fd_check.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using quvaidx::daemon_test::DaemonProcess;
using quvaidx::daemon_test::WaitUntil;
using quvaidx::test::ReadFile;
using quvaidx::test::TempDir;
using quvaidx::test::WriteFile;

std::string Fixture(const std::string& name) {
  const char* dir = getenv("MEDIA_FIXTURES");
  return std::string(dir != nullptr ? dir : "") + "/" + name;
}

void Copy(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Writes `bytes` to `name` in the folder `folders` (components under
// `root`, made as needed) one component at a time, so that paths longer
// than the system takes whole can be made.
bool WriteDeep(const std::string& root, const std::vector<std::string>& folders,
               const std::string& name, const std::string& bytes) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (const std::string& folder : folders) {
    mkdirat(fd, folder.c_str(), 0755);
    int next = openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  close(fd);
  bool written = file >= 0 && write(file, bytes.data(), bytes.size()) ==
                                  static_cast<ssize_t>(bytes.size());
  if (file >= 0) close(file);
  return written;
}

class IndexRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Fixture("song_id3v1_cp1251.mp3")))
        << "MEDIA_FIXTURES is not set or the fixtures are missing";
    // SIGUSR1 wakes the stand-in thumbnail daemon, which is this process.
    signal(SIGUSR1, SIG_IGN);
    chmod(dir_.path().c_str(), 0755);  // nobody reaches the index's socket
    WriteFile(dir_.File("host.conf"), "[system]\ncode_page = windows-1251\n");
    WriteFile(dir_.File("thumb.pid"), std::to_string(getpid()) + "\n");
  }

  void TearDown() override {
    for (DaemonProcess* daemon : {&worker_, &scanner_, &index_}) {
      if (daemon->Signal(SIGTERM)) {
        EXPECT_TRUE(daemon->WaitExit(20)) << daemon->Errors();
      }
    }
  }

  // Declares the shares (name, folder, indexed) in the host's database.
  void Shares(const std::vector<std::pair<std::string, bool>>& shares) {
    std::string text;
    for (const auto& [name, indexed] : shares) {
      text += "[" + name + "]\npath = " + Share(name) +
              "\nstatus = " + (indexed ? "0x20" : "0") + "\n";
      fs::create_directories(Share(name));
    }
    WriteFile(dir_.File("shares.conf"), text);
  }
  std::string Share(const std::string& name) const {
    return dir_.File("shares/" + name);
  }

  void StartParser() {
    ASSERT_TRUE(parser_.Start(MEDIAPARSERD_PATH,
                              {"--foreground", "--socket", dir_.File("mp.sock"),
                               "--pidfile", dir_.File("mp.pid")},
                              dir_.path(), "mediaparserd", "listening"))
        << parser_.Errors();
  }

  void StartIndex() {
    const std::vector<std::string> common = {"--foreground", "--stderr",
                                             "--loglevel", "6"};
    auto with = [&](std::vector<std::string> more) {
      more.insert(more.begin(), common.begin(), common.end());
      return more;
    };
    const std::string db = dir_.File("db/index.db");
    ASSERT_TRUE(
        index_.Start(INDEXD_PATH,
                     with({"--socket", Sock(), "--socket-mode", "0666",
                           "--pidfile", dir_.File("indexd.pid"), "--database",
                           db, "--scand-pidfile", dir_.File("scand.pid"),
                           "--workerd-pidfile", dir_.File("workerd.pid")}),
                     dir_.path(), "indexd", "listening"))
        << index_.Errors();
    ASSERT_TRUE(
        scanner_.Start(SCAND_PATH,
                       with({"--socket", dir_.File("scand.sock"), "--pidfile",
                             dir_.File("scand.pid"), "--database", db,
                             "--index-socket", Sock()}),
                       dir_.path(), "scand", "listening"))
        << scanner_.Errors();
    ASSERT_TRUE(worker_.Start(
        WORKERD_PATH,
        with({"--socket", dir_.File("workerd.sock"), "--pidfile",
              dir_.File("workerd.pid"), "--index-socket", Sock(),
              "--media-parser", dir_.File("mp.sock"), "--plugin-socket",
              dir_.File("no-plugind.sock"), "--thumb-queue",
              dir_.File("thumb.queue"), "--thumb-pidfile",
              dir_.File("thumb.pid"), "--web-queue", dir_.File("web.queue"),
              "--web-pidfile", dir_.File("no-web.pid")}),
        dir_.path(), "workerd", "listening"))
        << worker_.Errors();
  }

  void StopIndex() {
    for (DaemonProcess* daemon : {&worker_, &scanner_, &index_}) {
      ASSERT_TRUE(daemon->Signal(SIGTERM));
      ASSERT_TRUE(daemon->WaitExit(20)) << daemon->Errors();
    }
  }

  std::string Sock() const { return dir_.File("indexd.sock"); }

  Json::Value AskAt(const std::string& socket, const Json::Value& request) {
    quvaindex::DaemonLink link(socket, 2000, 20000);
    Json::Value reply;
    std::string why;
    EXPECT_TRUE(link.Exchange(request, &reply, &why)) << why;
    return reply;
  }
  Json::Value Ask(const Json::Value& request) { return AskAt(Sock(), request); }
  Json::Value Ask(const char* json) {
    Json::Value request;
    Json::Reader().parse(json, request);
    return Ask(request);
  }
  Json::Value Ask(const std::string& json) { return Ask(json.c_str()); }

  // Waits until the index says it is idle; the last STATUS.
  Json::Value WaitIdle() {
    Json::Value status;
    WaitUntil(40, [&] {
      status = Ask(R"({"command": "STATUS"})");
      return status["idle"].asBool();
    });
    EXPECT_TRUE(status["idle"].asBool())
        << status << index_.Errors() << worker_.Errors();
    return status;
  }

  // Every file the index holds directly in the folder `path`, by name.
  std::map<std::string, Json::Value> Listing(const std::string& path) {
    std::map<std::string, Json::Value> items;
    Json::Value request(Json::objectValue);
    request["command"] = "LIST_FOLDER";
    quvaindex::PutBytesCompact(request, "path", path);
    request["limit"] = 2;
    for (int pages = 0; pages < 100; ++pages) {
      Json::Value reply = Ask(request);
      EXPECT_TRUE(reply["success"].asBool()) << path << ": " << reply;
      for (const Json::Value& item : reply["items"]) {
        std::string name;
        EXPECT_TRUE(quvaindex::GetBytes(item, "name", &name));
        items[name] = item;
      }
      if (!reply.isMember("next")) break;
      request["cursor"] = reply["next"];
    }
    return items;
  }

  std::set<std::string> Search(const std::string& words) {
    Json::Value request(Json::objectValue);
    request["command"] = "SEARCH";
    request["words"] = words;
    std::set<std::string> names;
    const Json::Value reply = Ask(request);
    for (const Json::Value& item : reply["items"])
      names.insert(item["name"].asString());
    return names;
  }

  Json::Value WorkerStatus() {
    Json::Value request(Json::objectValue);
    request["command"] = "STATUS";
    return AskAt(dir_.File("workerd.sock"), request);
  }

  TempDir dir_;
  DaemonProcess parser_, index_, scanner_, worker_;
};

// The road once: a share is walked, each media file described once (legacy
// tags decoded, photo folders queued for thumbnails, a file the parser
// cannot read failed with its reason), found by search and listing; a
// restart of the family parses nothing, and a changed or deleted file is
// found by a rescan.
TEST_F(IndexRoad, IndexesAShareOnceAndARestartParsesNothing) {
  Shares({{"media", true}});
  const std::string share = Share("media");
  Copy(Fixture("song_id3v1_cp1251.mp3"), share + "/Music/Кино/a.mp3");
  Copy(Fixture("song_id3v24.mp3"), share + "/Music/b.mp3");
  Copy(Fixture("song.flac"), share + "/Music/c.flac");
  Copy(Fixture("photo_exif.jpg"), share + "/Photos/p.jpg");
  Copy(Fixture("video.mkv"), share + "/Video/v.mkv");
  WriteFile(share + "/Music/broken.mp3", std::string(4000, '\x17'));
  WriteFile(share + "/notes.txt", "not media");
  fs::create_directories(share + "/#recycle/old");
  WriteFile(share + "/#recycle/old/x.mp3", "gone");
  symlink("/etc", (share + "/link").c_str());
  StartParser();
  StartIndex();

  Json::Value status = WaitIdle();
  EXPECT_EQ(status["files"].asInt(), 7) << status;
  EXPECT_EQ(status["tables"]["music"].asInt(), 4);
  EXPECT_EQ(status["tables"]["photo"].asInt(), 1);
  EXPECT_EQ(status["tables"]["video"].asInt(), 1);
  EXPECT_EQ(status["states"]["failed"].asInt(), 1);
  EXPECT_EQ(status["states"]["none"].asInt(), 1) << "notes.txt";
  EXPECT_EQ(status["shares"][0]["state"], "ready");

  // Windows-1251 tags come out as Cyrillic, and are found folded.
  EXPECT_EQ(Search("ПРИВ"), std::set<std::string>{"a.mp3"});
  EXPECT_EQ(Search("кино"), std::set<std::string>{"a.mp3"});
  EXPECT_EQ(Search("uberschrift"), std::set<std::string>{"b.mp3"});
  std::map<std::string, Json::Value> music = Listing(share + "/Music");
  ASSERT_EQ(music.size(), 4u);  // the folder Кино and three files
  EXPECT_EQ(music["Кино"]["kind"], "folder");
  EXPECT_EQ(music["broken.mp3"]["state"], "failed");
  Json::Value item =
      Ask("{\"command\": \"GET_ITEM\", \"id\": " +
          std::to_string(music["broken.mp3"]["id"].asInt64()) + "}")["item"];
  EXPECT_FALSE(item["reason"].asString().empty()) << item;
  Json::Value photo =
      Ask("{\"command\": \"GET_ITEM\", \"id\": " +
          std::to_string(Listing(share + "/Photos")["p.jpg"]["id"].asInt64()) +
          "}")["item"];
  EXPECT_EQ(photo["thumbnails"], "queued");
  EXPECT_GT(photo["media"]["resolutionX"].asInt(), 0);
  EXPECT_EQ(ReadFile(dir_.File("thumb.queue")), share + "/Photos\n");
  EXPECT_TRUE(Listing(share).count("link") == 0 &&
              Listing(share).count("#recycle") == 0);

  // A second start of the family over the same tree parses nothing, and
  // the failed file is not tried again.
  StopIndex();
  StartIndex();
  status = WaitIdle();
  Json::Value worker = WorkerStatus();
  EXPECT_EQ(worker["parsed"].asInt() + worker["failed"].asInt(), 0) << worker;
  EXPECT_EQ(status["files"].asInt(), 7);

  // Changes are found by a rescan: a changed file is described again, a
  // deleted one leaves with its metadata folder.
  fs::create_directories(share + "/Music/.quvameta/b.mp3");
  WriteFile(share + "/Music/.quvameta/b.mp3/QUVAPHOTO_THUMB_S.jpg", "xx");
  fs::remove(share + "/Music/b.mp3");
  Copy(Fixture("song_id3v23_utf16.mp3"), share + "/Music/c.flac");
  EXPECT_TRUE(
      Ask(R"({"command": "RESCAN", "share": "media"})")["success"].asBool());
  status = WaitIdle();
  EXPECT_EQ(status["files"].asInt(), 6);
  EXPECT_EQ(WorkerStatus()["parsed"].asInt(), 1);
  EXPECT_FALSE(fs::exists(share + "/Music/.quvameta/b.mp3"));
  EXPECT_TRUE(Search("uberschrift").empty());

  StopIndex();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir_.File("db/index.db").c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)),
               "ok");
  sqlite3_finalize(check);
  sqlite3_close(db);
}

// Hostile names are indexed and found with their exact bytes, or failed
// with a reason when the media parser cannot be asked about them; nothing
// stops the road.
TEST_F(IndexRoad, HostileNamesAreIndexedExactlyOrFailedWithAReason) {
  Shares({{"media", true}});
  const std::string share = Share("media");
  // Folders deep enough that a file in them has a path of 4096 bytes or
  // more, which no system call takes whole.
  std::vector<std::string> deep_folders;
  std::string deep = share;
  while (deep.size() < 3900) {
    deep_folders.push_back(std::string(200, 'd'));
    deep += "/" + deep_folders.back();
  }
  const struct {
    std::string folder, name;
    const char* state;
  } cases[] = {
      {share, "line\nfeed.mp3", "parsed"},
      {share, "caf\xE9 latin1.mp3", "failed"},
      {share, std::string(251, 'x') + ".mp3", "parsed"},
      {share, "'); DROP TABLE items; --.mp3", "parsed"},
      {share, "\"NEAR(a b)\" OR x*.mp3", "parsed"},
      {share, "-rf --help.mp3", "parsed"},
      {deep, std::string(220, 'y') + ".mp3", "failed"},
  };
  const std::string song = ReadFile(Fixture("song_id3v24.mp3"));
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteDeep(
        share, c.folder == deep ? deep_folders : std::vector<std::string>(),
        c.name, song))
        << c.name;
  }
  StartParser();
  StartIndex();
  Json::Value status = WaitIdle();
  EXPECT_EQ(status["files"].asInt(), static_cast<int>(std::size(cases)));
  for (const auto& c : cases) {
    Json::Value item = Listing(c.folder)[c.name];
    EXPECT_EQ(item["state"], c.state) << c.name << ": " << item;
  }
  EXPECT_EQ(Search("drop items").size(), 1u);
  EXPECT_EQ(Search("\"NEAR(a").size(), 1u);
  EXPECT_TRUE(index_.Running() && scanner_.Running() && worker_.Running());
}

// Unindexing a share removes its rows and only its rows; the requests that
// change the index are refused to other users, queries are not.
TEST_F(IndexRoad, UnindexRemovesOnlyThatShareAndOnlyRootMayAskIt) {
  Shares({{"keep", true}, {"drop", true}});
  Copy(Fixture("song.flac"), Share("keep") + "/a.flac");
  Copy(Fixture("song.flac"), Share("drop") + "/b.flac");
  Copy(Fixture("song.ogg"), Share("drop") + "/sub/c.ogg");
  StartParser();
  StartIndex();
  EXPECT_EQ(WaitIdle()["files"].asInt(), 3);

  const int refused = quvaidx::test::RunUnprivileged([&] {
    quvaindex::DaemonLink link(Sock(), 2000, 10000);
    Json::Value reply, unindex(Json::objectValue), status(Json::objectValue);
    std::string why;
    unindex["command"] = "UNINDEX_SHARE";
    unindex["share"] = "keep";
    status["command"] = "STATUS";
    if (!link.Exchange(unindex, &reply, &why)) return 10;
    if (reply["error"] != "not_permitted") return 11;
    if (!link.Exchange(status, &reply, &why)) return 12;
    return reply["success"].asBool() ? 0 : 13;
  });
  EXPECT_EQ(refused, 0);

  EXPECT_TRUE(Ask(R"({"command": "UNINDEX_SHARE", "share": "drop"})")["success"]
                  .asBool());
  Json::Value status = WaitIdle();
  EXPECT_EQ(status["files"].asInt(), 1);
  EXPECT_EQ(status["shares_total"].asInt(), 1);
  EXPECT_EQ(Search("flac"), std::set<std::string>{"a.flac"});
  EXPECT_NE(ReadFile(dir_.File("shares.conf")).find("status = 0x0"),
            std::string::npos)
      << "the host's mark is cleared";
  Json::Value shares = Ask(R"({"command": "LIST_SHARES"})");
  ASSERT_EQ(shares["items"].size(), 2u) << shares;
  EXPECT_EQ(shares["items"][0]["name"], "drop");
  EXPECT_EQ(shares["items"][0]["state"], "not_indexed");
  EXPECT_TRUE(fs::exists(Share("drop") + "/sub/c.ogg")) << "files stay";
  EXPECT_EQ(Ask(R"({"command": "LIST_FOLDER", "share": "drop"})")["error"],
            "not_found");
}

}  // namespace
