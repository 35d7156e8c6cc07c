// The road of a file with real processes in a private tree (index_family.h):
// indexed once, found, changed, hostile names, unindexing.
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "index_family.h"
#include "support/unprivileged.h"

namespace {

using namespace quvaidx::index_test;

class IndexRoad : public IndexFamily {
 protected:
  // The share "media", holding a.flac, indexed by the whole family and
  // watched by the scan daemon; its folder.
  std::string WatchedShareWithASong() {
    Shares({{"media", true}});
    const std::string share = Share("media");
    Copy(Fixture("song.flac"), share + "/a.flac");
    StartParser();
    StartIndex();
    EXPECT_EQ(WaitIdle()["files"].asInt(), 1);
    EXPECT_TRUE(WaitUntil(10, [&] {  // its filesystem or its one folder
      const Json::Value watch = ScanStatus()["watch"];
      return watch["filesystems"].asInt() + watch["folders_watched"].asInt() ==
             1;
    })) << ScanStatus();
    return share;
  }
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
  EXPECT_GE(status["daemons"]["workerd"]["last_seen"].asInt(), 0);

  // Windows-1251 tags come out as Cyrillic, and are found folded.
  EXPECT_EQ(Search("ПРИВ"), std::set<std::string>{"a.mp3"});
  EXPECT_EQ(Search("кино"), std::set<std::string>{"a.mp3"});
  EXPECT_EQ(Search("uberschrift"), std::set<std::string>{"b.mp3"});
  std::map<std::string, Json::Value> music = Listing(share + "/Music");
  ASSERT_EQ(music.size(), 4u);  // the folder Кино and three files
  EXPECT_EQ(music["Кино"]["kind"], "folder");
  EXPECT_EQ(music["broken.mp3"]["state"], "failed");
  const Json::Value item = Item(music["broken.mp3"]["id"]);
  EXPECT_FALSE(item["reason"].asString().empty()) << item;
  const Json::Value photo = Item(Listing(share + "/Photos")["p.jpg"]["id"]);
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

  // Changes are found by a rescan: a changed file is described again (the
  // failed one too), a deleted one leaves with its metadata folder.
  fs::create_directories(share + "/Music/.quvameta/b.mp3");
  WriteFile(share + "/Music/.quvameta/b.mp3/QUVAPHOTO_THUMB_S.jpg", "xx");
  fs::remove(share + "/Music/b.mp3");
  Copy(Fixture("song_id3v23_utf16.mp3"), share + "/Music/c.flac");
  Copy(Fixture("song_id3v1_cp1251.mp3"), share + "/Music/broken.mp3");
  EXPECT_TRUE(
      Ask(R"({"command": "RESCAN", "share": "media"})")["success"].asBool());
  status = WaitIdle();
  EXPECT_EQ(status["files"].asInt(), 6);
  worker = WorkerStatus();
  EXPECT_EQ(worker["parsed"].asInt(), 2) << worker;
  EXPECT_EQ(worker["failed"].asInt(), 0) << worker;
  EXPECT_EQ(Listing(share + "/Music")["broken.mp3"]["state"], "parsed");
  EXPECT_FALSE(fs::exists(share + "/Music/.quvameta/b.mp3"));
  EXPECT_TRUE(Search("uberschrift").empty());

  StopIndex();
  EXPECT_EQ(IntegrityCheck(), "ok");
}

// Changes made while the family runs reach the index without a scan: a new
// folder with its file, a file only once its writer has closed it, a
// deletion, a folder and a file renamed, which are rewritten where they
// are in the index: nothing is parsed twice.
TEST_F(IndexRoad, ChangesReachTheIndexWhileTheFamilyRuns) {
  const std::string share = WatchedShareWithASong();
  ASSERT_FALSE(HasFailure());
  // What the index lists as `name` in `folder` (a folder it may not hold):
  // null when nothing.
  auto item_of = [&](const std::string& folder, const std::string& name) {
    Json::Value request(Json::objectValue);
    request["command"] = "LIST_FOLDER";
    request["path"] = share + folder;
    const Json::Value reply = Ask(request);
    for (const Json::Value& item : reply["items"]) {
      if (item["name"] == name) return item;
    }
    return Json::Value();
  };
  auto indexed = [&](const std::string& folder, const std::string& name) {
    return !item_of(folder, name).isNull();
  };
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Copy(Fixture("song_id3v24.mp3"), share + "/Music/new.mp3");
  Copy(Fixture("song_id3v24.mp3"), share + "/#recycle/binned.mp3");
  EXPECT_TRUE(WaitUntil(10, [&] { return indexed("/Music", "new.mp3"); }));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  // A file written slowly, over seconds, is indexed once it is closed:
  // once, whole.
  WaitIdle();
  const int parsed_before = WorkerStatus()["parsed"].asInt();
  const std::string song = ReadFile(Fixture("song.ogg"));
  FILE* slow = fopen((share + "/slow.ogg").c_str(), "w");
  ASSERT_NE(slow, nullptr);
  for (size_t part = 0; part < 4; ++part) {
    const size_t from = song.size() * part / 4,
                 to = song.size() * (part + 1) / 4;
    fwrite(song.data() + from, 1, to - from, slow);
    fflush(slow);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(indexed("", "slow.ogg")) << "part " << part << " written";
  }
  fclose(slow);
  Json::Value item;
  EXPECT_TRUE(WaitUntil(10, [&] {
    item = item_of("", "slow.ogg");
    return item["state"] == "parsed";
  })) << item;
  EXPECT_EQ(item["size"].asUInt64(), song.size());
  EXPECT_NEAR(item["duration"].asDouble(), 1.0, 0.05) << item;
  EXPECT_EQ(WorkerStatus()["parsed"].asInt(), parsed_before + 1);

  // Renames are rewritten, not parsed again, and take the metadata folder
  // along; a deletion leaves.
  WaitIdle();
  fs::create_directories(share + "/.quvameta/slow.ogg");
  WriteFile(share + "/.quvameta/slow.ogg/T.jpg", "thumbnail");
  const int parsed = WorkerStatus()["parsed"].asInt();
  fs::remove(share + "/a.flac");
  fs::rename(share + "/Music", share + "/Songs");
  fs::rename(share + "/slow.ogg", share + "/Songs/renamed.ogg");
  EXPECT_TRUE(WaitUntil(10, [&] {
    return !indexed("", "a.flac") && !indexed("", "Music") &&
           indexed("/Songs", "new.mp3") && indexed("/Songs", "renamed.ogg");
  }));
  // The index daemon tells what the scan daemon watches, and is idle once
  // the changes seen are walked.
  const Json::Value status = WaitIdle();
  EXPECT_EQ(status["files"].asInt(), 2) << status;
  EXPECT_EQ(status["states"]["parsed"].asInt(), 2) << status;
  EXPECT_FALSE(indexed("", "#recycle") || indexed("/#recycle", "binned.mp3"))
      << "a recycle bin stays out";
  const Json::Value watch = status["watch"];
  // fanotify as root where the filesystem can be marked, inotify else.
  const bool marked = watch["method"] == "fanotify";
  EXPECT_TRUE(marked || watch["method"] == "inotify") << watch;
  EXPECT_EQ(marked, geteuid() == 0 && watch["filesystems"].asInt() == 1);
  EXPECT_EQ(watch["folders_watched"].asInt(), marked ? 0 : 2) << watch;
  EXPECT_EQ(watch["pending"].asInt(), 0) << watch;
  EXPECT_GT(watch["last_change"].asInt64(), 0) << watch;
  EXPECT_GE(watch["walks"].asInt(), 4) << watch;
  EXPECT_EQ(watch["moves"].asInt(), 2) << watch;
  EXPECT_EQ(WorkerStatus()["parsed"].asInt(), parsed) << "nothing again";
  EXPECT_EQ(Search("renamed"), std::set<std::string>{"renamed.ogg"});
  EXPECT_TRUE(fs::exists(share + "/Songs/.quvameta/renamed.ogg/T.jpg"));
  // Once the writes pause, the search index is merged into one segment.
  EXPECT_TRUE(WaitUntil(10, [&] {
    return QueryInt("SELECT count(DISTINCT segid) FROM search_idx") == 1;
  }));
  EXPECT_EQ(Search("renamed"), std::set<std::string>{"renamed.ogg"});
}

// A share whose folder goes while the family runs is unavailable, and its
// rows are kept; back, and rescanned, it is watched again.
TEST_F(IndexRoad, AShareWhoseFolderGoesIsUnavailableAndWatchedWhenBack) {
  const std::string share = WatchedShareWithASong();
  ASSERT_FALSE(HasFailure());
  fs::rename(share, share + ".away");
  Json::Value status;
  EXPECT_TRUE(WaitUntil(10, [&] {
    status = Ask(R"({"command": "STATUS"})");
    return status["shares"][0]["state"] == "unavailable";
  })) << status;
  EXPECT_EQ(status["files"].asInt(), 1) << "its rows are kept";

  fs::rename(share + ".away", share);
  EXPECT_TRUE(
      Ask(R"({"command": "RESCAN", "share": "media"})")["success"].asBool());
  EXPECT_TRUE(WaitUntil(10, [&] {
    const Json::Value watch = ScanStatus()["watch"];
    return watch["filesystems"].asInt() + watch["folders_watched"].asInt() ==
               1 &&
           Ask(R"({"command": "STATUS"})")["shares"][0]["state"] == "ready";
  }));
  Copy(Fixture("song.ogg"), share + "/back.ogg");
  EXPECT_TRUE(WaitUntil(10, [&] { return Search("back").size() == 1; }));
}

// Beyond the watch limit (one folder here), the folders not watched are
// walked on their period, and the status says how many are watched.
TEST_F(IndexRoad, FoldersBeyondTheWatchLimitAreWalkedOnAPeriod) {
  Shares({{"media", true}});
  const std::string share = Share("media");
  fs::create_directories(share + "/Music/Old");
  scand_options_ = {"--watch-method",     "inotify", "--max-watches", "1",
                    "--unwatched-rescan", "2"};
  StartParser();
  StartIndex();
  Json::Value watch;
  ASSERT_TRUE(WaitUntil(10, [&] {
    watch = Ask(R"({"command": "STATUS"})")["watch"];
    return watch["folders_total"].asInt() == 3;
  })) << watch;
  EXPECT_EQ(watch["folders_watched"].asInt(), 1);
  Copy(Fixture("song.flac"), share + "/Music/Old/late.flac");
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(WaitUntil(10, [&] {
    return Search("late") == std::set<std::string>{"late.flac"};
  }));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(scanner_.Errors().find("the watch limit is reached"),
            std::string::npos)
      << scanner_.Errors();
}

// A STATUS with "wait_ms" is answered once the index is idle, or busy when
// the time is over; a wait out of bounds is refused.
TEST_F(IndexRoad, StatusWaitsForIdleWithinItsTime) {
  Shares({{"media", true}});
  Copy(Fixture("song.flac"), Share("media") + "/a.flac");
  StartParser();
  Start(kIndexd);
  Start(kScand);
  for (const char* wait : {"-1", "60001", "\"1\"", "0.5"}) {
    EXPECT_EQ(Ask(std::string(R"({"command": "STATUS", "wait_ms": )") + wait +
                  "}")["error"],
              "bad_request")
        << wait;
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  Json::Value status = Ask(R"({"command": "STATUS", "wait_ms": 300})");
  EXPECT_FALSE(status["idle"].asBool()) << "no worker: the file waits";
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  start = Clock::now();
  std::future<Json::Value> held = std::async(std::launch::async, [&] {
    return Ask(R"({"command": "STATUS", "wait_ms": 15000})");
  });
  Start(kWorkerd);
  status = held.get();
  EXPECT_TRUE(status["idle"].asBool()) << status;
  EXPECT_EQ(status["states"]["parsed"].asInt(), 1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // The database's size is that of its file and its write-ahead log.
  int64_t bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    struct stat st;
    if (stat((status["database"]["path"].asString() + suffix).c_str(), &st) ==
        0)
      bytes += st.st_size;
  }
  EXPECT_GT(bytes, 4096);
  EXPECT_EQ(status["database"]["bytes"].asInt64(), bytes);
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

// Unindexing a share removes its rows and only its rows, whether asked of
// the index daemon or done on the host while the family was down; the
// requests that change the index are refused to other users, queries are
// not.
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
  Json::Value page(Json::objectValue);  // one at a time, each once
  page["command"] = "LIST_SHARES";
  page["limit"] = 1;
  page["cursor"] = Ask(page)["next"];
  const Json::Value second = Ask(page);
  EXPECT_EQ(second["items"][0]["name"], shares["items"][1]["name"]) << second;
  EXPECT_FALSE(second.isMember("next")) << second;
  EXPECT_TRUE(fs::exists(Share("drop") + "/sub/c.ogg")) << "files stay";
  EXPECT_EQ(Ask(R"({"command": "LIST_FOLDER", "share": "drop"})")["error"],
            "not_found");

  // Indexed again, it is walked anew and marked on the host.
  const Json::Value again =
      Ask(R"({"command": "INDEX_SHARE", "share": "drop"})");
  EXPECT_EQ(again["share"]["name"], "drop") << again;
  EXPECT_EQ(WaitIdle()["files"].asInt(), 3);
  EXPECT_EQ(ReadFile(dir_.File("shares.conf")).find("status = 0x0"),
            std::string::npos);

  // A share unindexed on the host while the family was down loses its rows
  // at the next start.
  StopIndex();
  Shares({{"keep", false}, {"drop", false}});
  StartIndex();
  status = WaitIdle();
  EXPECT_EQ(status["files"].asInt(), 0) << status;
  EXPECT_EQ(status["shares_total"].asInt(), 0) << status;
  EXPECT_TRUE(Search("flac").empty());
}

// A scan daemon that cannot reach the index says why in its STATUS, and
// scans once the index daemon is back.
TEST_F(IndexRoad, AScanThatCannotReachTheIndexSaysWhyAndTriesAgain) {
  Shares({{"media", true}});
  Copy(Fixture("song.flac"), Share("media") + "/a.flac");
  Start(kIndexd);
  EXPECT_TRUE(WaitUntil(10, [&] {
    return Ask(R"({"command": "STATUS"})")["shares_total"] == 1;
  }));
  EXPECT_EQ(Ask(R"({"command": "STATUS"})")["daemons"]["workerd"]["last_seen"],
            -1)
      << "no worker has asked anything yet";
  ASSERT_TRUE(index_.Signal(SIGTERM));
  ASSERT_TRUE(index_.WaitExit(20)) << index_.Errors();
  Start(kScand);
  const Json::Value status = ScanError();
  EXPECT_NE(
      status["last_error"].asString().find("scan of share media not begun: "),
      std::string::npos)
      << status;
  EXPECT_EQ(status["scans"].asInt(), 0) << status;
  Start(kIndexd);
  StartParser();
  Start(kWorkerd);
  EXPECT_EQ(WaitIdle()["files"].asInt(), 1);
}

// A share whose folder is missing is scanned as unavailable: the scan daemon
// says why, and the share's state tells it.
TEST_F(IndexRoad, AShareWhoseFolderIsMissingIsUnavailable) {
  Shares({{"media", true}});
  fs::remove_all(Share("media"));
  Start(kIndexd);
  Start(kScand);
  const Json::Value scan = ScanError();
  EXPECT_EQ(
      scan["last_error"].asString().rfind("share media is unavailable: ", 0),
      0u)
      << scan;
  Json::Value shares;
  EXPECT_TRUE(WaitUntil(10, [&] {
    shares = Ask(R"({"command": "LIST_SHARES"})");
    return shares["items"][0]["state"] == "unavailable";
  })) << shares;
}

// Each malformed request is refused for its own reason and changes nothing;
// the daemon goes on answering.
TEST_F(IndexRoad, MalformedRequestsAreRefusedForTheirReason) {
  Shares({{"media", true}, {"spare", false}});
  Start(kIndexd);
  const std::string stamp =
      R"("stamp": {"size": 1, "mtime_ns": 1, "ctime_ns": 1, "ino": 1})";
  const std::string diff =
      R"({"command": "FOLDER_DIFF", "share": "media", "folder": "", )";
  const std::string record = R"({"command": "RECORDS", "records": [{"id": 1, )";
  const struct {
    std::string request;
    const char* error;
    const char* reason;  // a part of the reason given
  } cases[] = {
      {R"([1])", "bad_request", "\"command\""},
      {R"({"command": "NOPE"})", "unknown_command", "NOPE"},
      {R"({"command": "SEARCH", "words": 5})", "bad_request", "a text or"},
      {R"({"command": "SEARCH", "words": [1]})", "bad_request", "hold texts"},
      {R"({"command": "SEARCH", "words": ["", ""]})", "bad_request", "from 1"},
      {R"({"command": "SEARCH", "words": "a b c d e f g h i j k l m n o p q"})",
       "bad_request", "to 16 words"},
      {R"({"command": "SEARCH", "words": ")" + std::string(129, 'x') + "\"}",
       "bad_request", "at most 128"},
      {R"({"command": "SEARCH", "words": "a", "table": "films"})",
       "bad_request", "\"table\""},
      {R"({"command": "LIST_FOLDER"})", "bad_request", "give"},
      {R"({"command": "LIST_FOLDER", "folder": 0})", "bad_request",
       "folder id"},
      {R"({"command": "LIST_FOLDER", "share": 1})", "bad_request",
       "share name"},
      {R"({"command": "LIST_FOLDER", "path": "media"})", "bad_request",
       "absolute"},
      {R"({"command": "LIST_TABLE", "table": "films"})", "bad_request",
       "\"table\""},
      {R"({"command": "LIST_TABLE", "table": "music", "sort": 1})",
       "bad_request", "\"sort\""},
      {R"({"command": "LIST_TABLE", "table": "music", "descending": 1})",
       "bad_request", "\"descending\""},
      {R"({"command": "GET_ITEM", "id": 0})", "bad_request", "item id"},
      {R"({"command": "SEARCH", "words": "a", "limit": 0})", "bad_request",
       "\"limit\""},
      {R"({"command": "LIST_FOLDER", "share": "media", "offset": -1})",
       "bad_request", "\"offset\""},
      {R"({"command": "LIST_TABLE", "table": "music", "cursor": 5})",
       "bad_request", "\"cursor\""},
      {R"({"command": "INDEX_SHARE", "share": ""})", "bad_request", "share"},
      {R"({"command": "INDEX_SHARE", "share": "nosuch"})", "not_found",
       "nosuch"},
      {R"({"command": "UNINDEX_SHARE", "share": ""})", "bad_request", "share"},
      {R"({"command": "UNINDEX_SHARE", "share": "nosuch"})", "not_found",
       "nosuch"},
      {R"({"command": "RESCAN", "share": 1})", "bad_request", "share name"},
      {R"({"command": "RESCAN", "share": "spare"})", "not_indexed", "spare"},
      {R"({"command": "SCAN_BEGIN", "share": 1})", "bad_request", "share"},
      {R"({"command": "SCAN_BEGIN", "share": "spare", "generation": 1})",
       "not_indexed", "spare"},
      {R"({"command": "SCAN_BEGIN", "share": "media"})", "bad_request",
       "\"generation\""},
      {R"({"command": "SCAN_END", "share": "media", "generation": 1})",
       "bad_request", "\"complete\""},
      {R"({"command": "FOLDER_DIFF", "share": "media", "folder": "a//b"})",
       "bad_request", "\"folder\""},
      {R"({"command": "FOLDER_DIFF", "share": "media", "folder_b64": "YQBi"})",
       "bad_request", "\"folder\""},  // "a\0b"
      {diff + R"("put": {}})", "bad_request", "\"put\" must be"},
      {diff + R"("put": [{"name": "..", "kind": "file"}]})", "bad_request",
       "no name"},
      {diff + R"("remove": [{"name": "a", "kind": "link"}]})", "bad_request",
       "\"kind\""},
      {diff + R"("put": [{"name": "a.mp3", "kind": "file", "size": 1}]})",
       "bad_request", "\"ino\""},
      {diff + R"("remove": [{"name": "a", "kind": "file", "deleted": 1}]})",
       "bad_request", "\"deleted\""},
      {R"({"command": "MOVE", "share": "media", "from": "a", "to": "../b"})",
       "bad_request", "paths inside"},
      {R"({"command": "MOVE", "share": "media", "from": "a", "to": "b"})",
       "bad_request", "\"kind\""},
      {R"({"command": "MOVE", "share": "media", "from": "a", "to": "b",
           "kind": "file", "stamp": {"size": 1}})",
       "bad_request", "\"stamp\""},
      {R"({"command": "WATCH_STATUS"})", "bad_request", "\"method\""},
      {R"({"command": "WATCH_STATUS", "method": "inotify", "pending": -1})",
       "bad_request", "\"pending\""},
      {R"({"command": "RECORDS", "records": {}})", "bad_request", "at most 64"},
      {R"({"command": "RECORDS", "records": [{"id": 1, "seq": 1}]})",
       "bad_request", "\"stamp\""},
      {record + R"("seq": 1, "thumbnails": "lost", )" + stamp + "}]}",
       "bad_request", "\"thumbnails\""},
      {record + R"("seq": 1, )" + stamp + "}]}", "bad_request", "\"gone\""},
  };
  for (const auto& c : cases) {
    Json::Value request;
    ASSERT_TRUE(Json::Reader().parse(c.request, request)) << c.request;
    const Json::Value reply = Ask(request);
    EXPECT_EQ(reply["error"], c.error) << c.request << "\n" << reply;
    EXPECT_NE(reply["reason"].asString().find(c.reason), std::string::npos)
        << c.request << "\n"
        << reply;
  }
  EXPECT_TRUE(Ask(R"({"command": "HANDSHAKE"})")["success"].asBool());
  const Json::Value status = Ask(R"({"command": "STATUS"})");
  EXPECT_EQ(status["files"].asInt(), 0) << status;
  EXPECT_EQ(status["shares_total"].asInt(), 1) << status;
  EXPECT_NE(ReadFile(dir_.File("shares.conf")).find("status = 0\n"),
            std::string::npos)
      << "the unindexed share stays so";
}

}  // namespace
