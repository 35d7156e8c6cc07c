// The index database as a library: the writer's changes, the readers'
// queries, and opening a damaged file, on private databases. Every test
// ends with the database's own integrity checks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index_queries.h"
#include "index_schema.h"
#include "index_store.h"
#include "index_text.h"
#include "index_wire.h"
#include "share_fs.h"
#include "support/fd_check.h"

namespace quvaindex {
namespace {

using quvaidx::test::TempDir;
using quvaidx::test::WriteFile;

DiffEntry File(const std::string& name, int64_t size = 10, int64_t ino = 1) {
  DiffEntry entry;
  entry.name = name;
  entry.stamp = {size, 1000000000, 1000000000, ino};
  return entry;
}

DiffEntry Folder(const std::string& name) {
  DiffEntry entry;
  entry.name = name;
  entry.folder = true;
  return entry;
}

class IndexDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("index.db");
    ASSERT_NO_FATAL_FAILURE(Open(true));
    ASSERT_EQ(store_->IndexShare("music", "/srv/music", true, &music_),
              SQLITE_OK);
  }

  // (Re)opens the writer and a reader on the index, which must be made
  // anew when `created`, else be kept.
  void Open(bool created) {
    reader_.reset();
    store_.reset();
    read_db_.Close();
    db_.Close();
    OpenReport report;
    std::string error;
    ASSERT_EQ(OpenIndexForWriting(path_, &db_, &report, &error), SQLITE_OK)
        << error;
    ASSERT_EQ(report.created, created);
    EXPECT_TRUE(report.moved_aside.empty());
    store_.reset(new IndexStore(&db_));
    ASSERT_EQ(store_->Prepare(), SQLITE_OK);
    ASSERT_EQ(OpenIndexForReading(path_, &read_db_), SQLITE_OK);
    reader_.reset(new IndexReader(&read_db_));
  }

  void TearDown() override {
    // Every word the search index holds outside the kind column is in
    // the term list: "ok" when none is missing.
    ASSERT_EQ(db_.Exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.words USING "
                       "fts5vocab(main, search, col)"),
              SQLITE_OK);
    for (const char* check :
         {"PRAGMA integrity_check",
          "INSERT INTO search(search) VALUES('integrity-check')",
          "SELECT coalesce(group_concat(term), 'ok') FROM temp.words WHERE "
          "col != 'kind' AND term NOT IN (SELECT term FROM terms)"}) {
      Stmt stmt;
      ASSERT_EQ(stmt.Prepare(db_, check), SQLITE_OK) << db_.error();
      int result = stmt.Step();
      if (result == SQLITE_ROW) {
        EXPECT_EQ(stmt.Bytes(0), "ok");
      } else {
        EXPECT_EQ(result, SQLITE_DONE) << check << ": " << db_.error();
      }
    }
  }

  // Applies one diff to `folder` of the music share.
  void Diff(const std::string& folder, const std::vector<DiffEntry>& put,
            const std::vector<DiffEntry>& remove = {},
            int* put_count = nullptr) {
    int puts = 0, removed = 0;
    std::vector<RemovedFile> deleted;
    ASSERT_EQ(store_->ApplyFolderDiff(music_, folder, put, remove, &puts,
                                      &removed, &deleted),
              SQLITE_OK)
        << db_.error();
    if (put_count != nullptr) *put_count = puts;
  }

  std::vector<PendingFile> Pending() {
    std::vector<PendingFile> files;
    EXPECT_EQ(store_->PendingAfter(0, 1000, &files), SQLITE_OK);
    return files;
  }

  // The worker's result of `kind` for the pending file `file`.
  static ParseResult Outcome(const PendingFile& file, ParseResult::Kind kind) {
    ParseResult result;
    result.id = file.id;
    result.seq = file.seq;
    result.stamp = file.stamp;
    result.kind = kind;
    return result;
  }

  // A parsed record for the pending file `file`, titled `title`.
  ParseResult Parsed(const PendingFile& file, const std::string& title,
                     const std::string& artist = "") {
    ParseResult result = Outcome(file, ParseResult::kMedia);
    result.media.reset(new __tag_QUVA_MEDIA_INFO());
    snprintf(result.media->szTitle, sizeof result.media->szTitle, "%s",
             title.c_str());
    snprintf(result.media->szArtist, sizeof result.media->szArtist, "%s",
             artist.c_str());
    result.media_type = "music";
    return result;
  }

  void Write(ParseResult result, int expect_written) {
    std::vector<ParseResult> results;
    results.push_back(std::move(result));
    Write(std::move(results), expect_written);
  }

  void Write(std::vector<ParseResult> results, int expect_written) {
    int written = 0, dropped = 0;
    ASSERT_EQ(store_->ApplyRecords(results, &written, &dropped, &gone_),
              SQLITE_OK);
    EXPECT_EQ(written, expect_written);
  }

  // The names a search finds (in one table when `table` is one); their
  // number must be the reply's "total".
  std::set<std::string> Found(const std::vector<std::string>& words,
                              const char* table = nullptr) {
    Json::Value reply;
    Page page;
    page.limit = 500;
    QueryError error = reader_->Search(
        words, table != nullptr ? TableFromName(table) : -1, page, &reply);
    EXPECT_TRUE(error.ok()) << error.reason;
    EXPECT_EQ(reply["total"].asUInt(), reply["items"].size());
    std::set<std::string> names;
    for (const Json::Value& item : reply["items"]) {
      std::string name;
      EXPECT_TRUE(GetBytes(item, "name", &name));
      names.insert(name);
    }
    return names;
  }

  // The music share's counts.
  ShareCounts MusicCounts() {
    std::map<int64_t, ShareCounts> counts;
    EXPECT_EQ(reader_->Counts(&counts), SQLITE_OK);
    return counts[music_.id];
  }

  // A page of the music share's top folder; its first 10 entries by default.
  QueryError ListTop(const Page& page, Json::Value* reply) {
    return reader_->ListFolder(0, &music_.name, nullptr, page, reply);
  }
  Json::Value Top() {
    Json::Value reply;
    Page page;
    page.limit = 10;
    EXPECT_TRUE(ListTop(page, &reply).ok());
    return reply;
  }

  // Every entry of a listing, following "next" with pages of `limit`; each
  // page's "total" must be `total` when that is given.
  std::vector<std::string> ListAll(
      int limit,
      const std::function<QueryError(const Page&, Json::Value*)>& ask,
      int total = -1) {
    std::vector<std::string> names;
    Page page;
    page.limit = limit;
    for (int pages = 0; pages < 1000; ++pages) {
      Json::Value reply;
      QueryError error = ask(page, &reply);
      EXPECT_TRUE(error.ok()) << error.reason;
      if (total >= 0) {
        EXPECT_EQ(reply["total"].asInt(), total) << pages;
      }
      for (const Json::Value& item : reply["items"]) {
        std::string name;
        GetBytes(item, "name", &name);
        names.push_back(name);
      }
      if (!reply.isMember("next")) break;
      page.cursor = reply["next"].asString();
    }
    return names;
  }

  TempDir dir_;
  std::string path_;
  Db db_, read_db_;
  std::unique_ptr<IndexStore> store_;
  std::unique_ptr<IndexReader> reader_;
  ShareRow music_;
  std::vector<RemovedFile> gone_;  // of the last Write
};

// A diff applied twice changes nothing the second time; a changed stamp
// makes the file pending again; removing a folder takes everything below.
TEST_F(IndexDbTest, DiffsAreIdempotentAndFoldersGoWithTheirContents) {
  int puts = -1;
  Diff("", {File("a.mp3"), File("notes.txt"), Folder("Albums")});
  Diff("Albums/2020", {File("b.flac"), File("c.jpg")});
  Diff("", {File("a.mp3"), File("notes.txt"), Folder("Albums")}, {}, &puts);
  EXPECT_EQ(puts, 0);
  EXPECT_EQ(Pending().size(), 3u) << "notes.txt is not media: not pending";

  ShareCounts counts = MusicCounts();
  EXPECT_EQ(counts.files, 4);
  EXPECT_EQ(counts.states[kNotMedia], 1);
  EXPECT_EQ(counts.tables[kTablePhoto], 1);

  Write(Parsed(Pending()[0], "Song A"), 1);
  Diff("", {File("a.mp3", 11)}, {}, &puts);
  EXPECT_EQ(puts, 1);
  ASSERT_EQ(Pending().size(), 3u) << "a.mp3 changed: pending again";

  Diff("", {}, {Folder("Albums")});
  EXPECT_EQ(MusicCounts().files, 2);
  int64_t id;
  EXPECT_EQ(reader_->FindFolder(music_.id, "Albums/2020", &id), SQLITE_DONE);
  const Json::Value reply = Top();
  EXPECT_EQ(reply["total"].asInt(), 2) << reply;
  EXPECT_EQ(reply["folder"]["folders"].asInt(), 0);
}

// A move keeps the file's row, record and search entry under its new name,
// a folder everything below it; a pending file moved gets a new task; a
// moved file that changed, a move to another table or onto itself, or one
// of nothing known moves nothing.
TEST_F(IndexDbTest, MovesRewritePathsAndParseNothingAgain) {
  Diff("", {File("a.mp3"), File("held.mp3"), Folder("Old")});
  Diff("Old/deep", {File("b.mp3"), File("c.mp3")});
  Diff("Old", {Folder("deep")});
  std::vector<PendingFile> pending = Pending();
  ASSERT_EQ(pending.size(), 4u);
  Write(Parsed(pending[0], "Anthem"), 1);  // a.mp3
  Write(Parsed(pending[2], "Ballad"), 1);  // Old/deep/b.mp3
  auto move = [&](const std::string& from, const std::string& to, bool folder,
                  const Stamp* stamp = nullptr) {
    bool moved = false;
    EXPECT_EQ(store_->MoveEntry(music_, from, to, folder, stamp, &moved),
              SQLITE_OK)
        << db_.error();
    return moved;
  };
  // The rename's new ctime is taken; the record stays.
  const Stamp renamed = {10, 1000000000, 2000000000, 1};
  EXPECT_TRUE(move("a.mp3", "New/z.mp3", false, &renamed));
  EXPECT_EQ(Found({"anthem"}), std::set<std::string>{"z.mp3"});
  EXPECT_EQ(Found({"a"}).count("a.mp3"), 0u);
  int64_t folder_id;
  ASSERT_EQ(reader_->FindFolder(music_.id, "New", &folder_id), SQLITE_ROW);
  std::vector<KnownFile> files;
  ASSERT_EQ(reader_->FolderFiles(folder_id, &files), SQLITE_OK);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].stamp, renamed) << "a walk of New finds it unchanged";
  EXPECT_FALSE(move("New/z.mp3", "New/z.mp3", false)) << "onto itself";
  EXPECT_FALSE(move("New", "New", true));
  EXPECT_EQ(Found({"anthem"}), std::set<std::string>{"z.mp3"});

  EXPECT_TRUE(move("Old", "New/Moved", true));
  ASSERT_EQ(reader_->FindFolder(music_.id, "New/Moved/deep", &folder_id),
            SQLITE_ROW);
  EXPECT_EQ(reader_->FindFolder(music_.id, "Old", &folder_id), SQLITE_DONE);
  EXPECT_EQ(Found({"ballad"}), std::set<std::string>{"b.mp3"});
  std::vector<PendingFile> now = Pending();
  ASSERT_EQ(now.size(), 2u) << "held.mp3 and c.mp3 still wait";
  EXPECT_EQ(now[1].folder_path, "New/Moved/deep");
  EXPECT_GT(now[1].seq, pending[3].seq) << "a new task for the new path";
  Write(Parsed(pending[3], "Stale"), 0);  // the task of the old path
  EXPECT_EQ(Top()["folder"]["folders"].asInt(), 1) << Top();  // New

  // Onto a file the index holds: that one goes, as on disk.
  EXPECT_TRUE(move("held.mp3", "New/z.mp3", false));
  EXPECT_TRUE(Found({"anthem"}).empty());
  EXPECT_FALSE(move("New/z.mp3", "New/z.jpg", false)) << "another table";
  EXPECT_FALSE(move("gone.mp3", "x.mp3", false));
  EXPECT_FALSE(move("Nowhere", "Else", true));
  EXPECT_EQ(MusicCounts().files, 3);

  // The task numbers that moves gave outlive the writer: a file added by
  // the next one gets a newer number than any of them.
  int64_t newest = 0;
  for (const PendingFile& file : Pending()) newest = std::max(newest, file.seq);
  store_.reset(new IndexStore(&db_));
  ASSERT_EQ(store_->Prepare(), SQLITE_OK);
  Diff("", {File("later.mp3")});
  for (const PendingFile& file : Pending()) {
    if (file.name == "later.mp3") {
      EXPECT_GT(file.seq, newest);
    }
  }
}

// Results come back for the task they were made for; a file changed since
// has a newer task, so the older result is dropped. A failure is kept with
// its reason and not retried until the file changes.
TEST_F(IndexDbTest, RecordsAreWrittenOnlyForTheFilesLatestTask) {
  Diff("", {File("a.mp3")});
  const PendingFile first = Pending().at(0);
  Diff("", {File("a.mp3", 20)});
  const PendingFile second = Pending().at(0);
  EXPECT_GT(second.seq, first.seq);
  Write(Parsed(first, "Old"), 0);
  ParseResult failed = Outcome(second, ParseResult::kFailed);
  failed.reason = "not a media file";
  Write(std::move(failed), 1);
  EXPECT_TRUE(Pending().empty());

  Json::Value reply;
  ASSERT_TRUE(reader_->GetItem(second.id, &reply).ok());
  EXPECT_EQ(reply["item"]["state"], "failed");
  EXPECT_EQ(reply["item"]["reason"], "not a media file");
  EXPECT_FALSE(reply["item"].isMember("media"));

  Diff("", {File("a.mp3", 20)});
  EXPECT_TRUE(Pending().empty()) << "same stamp: not tried again";
  Diff("", {File("a.mp3", 21)});
  ASSERT_EQ(Pending().size(), 1u);
  Write(Parsed(Pending()[0], "New", "Someone"), 1);
  ASSERT_TRUE(reader_->GetItem(second.id, &reply).ok());
  EXPECT_EQ(reply["item"]["media"]["szTitle"], "New");
  EXPECT_EQ(reply["item"]["media"]["ID"].asInt64(), second.id);
  EXPECT_EQ(reply["item"]["media"]["szPath"], "/srv/music/a.mp3");
  EXPECT_EQ(Found({"new"}), std::set<std::string>{"a.mp3"});
  EXPECT_TRUE(Found({"old"}).empty()) << "the old title left the search";

  // A file the worker found gone leaves the index, and its place is told,
  // so that its metadata folder can go too.
  Diff("sub", {File("b.mp3")});
  Write(Outcome(Pending().at(0), ParseResult::kGone), 1);
  ASSERT_EQ(gone_.size(), 1u);
  EXPECT_EQ(
      gone_[0].share_path + "|" + gone_[0].folder_path + "|" + gone_[0].name,
      "/srv/music|sub|b.mp3");
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(Found({"b"}).empty());
}

// A written record reads back field for field, numbers of every width at
// their limits included.
TEST_F(IndexDbTest, ARecordReadsBackFieldForField) {
  Diff("", {File("a.mp4")});
  const int64_t id = Pending().at(0).id;
  ParseResult result = Parsed(Pending().at(0), "Title", "Artist");
  __tag_QUVA_MEDIA_INFO& media = *result.media;
  snprintf(media.szModel, sizeof media.szModel, "EOS R5");
  media.track = -3;
  media.year = INT32_MAX;
  media.audio_bitrate = UINT32_MAX;
  media.fileSize = (1ull << 40) + 7;
  media.duration = 12.5f;
  media.resolutionX = 3840;
  media.resolutionY = 2160;
  media.disc = 2;
  snprintf(media.szAlbum, sizeof media.szAlbum, "Album");
  snprintf(media.szAlbumArtist, sizeof media.szAlbumArtist, "Band");
  snprintf(media.szGenre, sizeof media.szGenre, "Jazz");
  snprintf(media.szTakenTime, sizeof media.szTakenTime, "2024:01:02 03:04:05");
  Json::Value expected;
  MediaInfoObject2Json(media, expected);
  Write(std::move(result), 1);
  Json::Value reply;
  EXPECT_STREQ(reader_->GetItem(id + 1, &reply).error, "not_found");
  ASSERT_TRUE(reader_->GetItem(id, &reply).ok());
  Json::Value got = reply["item"]["media"];
  for (const char* own : {"ID", "szPath", "szName"}) {
    got.removeMember(own);
    expected.removeMember(own);
  }
  EXPECT_EQ(got, expected);
  // A listing's summary holds the fields that matter for the kind.
  Json::Value summary = Top()["items"][0];
  for (const char* varying : {"id", "folder", "mtime", "path"})
    summary.removeMember(varying);
  Json::Value want;
  Json::Reader().parse(R"({"kind": "file", "share": "music", "name": "a.mp4",
      "table": "video", "size": 10, "state": "parsed", "media_type": "music",
      "title": "Title", "artist": "Artist", "album": "Album",
      "album_artist": "Band", "genre": "Jazz", "year": 2147483647,
      "track": -3, "disc": 2, "duration": 12.5, "width": 3840,
      "height": 2160, "taken": "2024:01:02 03:04:05"})",
                       want);
  EXPECT_EQ(summary, want) << summary;
}

// Names are bytes: each hostile one is stored, listed back exactly and
// found by a word of it; none is ever read as SQL or search syntax.
TEST_F(IndexDbTest, HostileNamesAreKeptExactlyAndFound) {
  const struct {
    std::string name;
    std::vector<std::string> words;  // a search that finds it
  } cases[] = {
      {"line\nfeed.mp3", {"feed"}},
      {"caf\xE9 latin1.mp3", {"latin1"}},
      {std::string(251, 'x') + ".mp3", {std::string(20, 'x')}},
      {"'); DROP TABLE items; --.mp3", {"drop", "items"}},
      {"\"NEAR(a b)\" OR x* NOT y.mp3", {"\"NEAR(a", "NOT"}},
      {"-rf --help.mp3", {"-rf"}},
      {"\xE5\xAD\xA6\xE4\xB8\xAD\xE6\x96\x87\xE6\xAD\x8C.mp3",  // 学中文歌
       {"\xE4\xB8\xAD\xE6\x96\x87"}},                           // 中文
  };
  std::vector<DiffEntry> files;
  for (const auto& c : cases) files.push_back(File(c.name));
  Diff("", files);
  for (const auto& c : cases) {
    EXPECT_EQ(Found(c.words).count(c.name), 1u) << c.name;
  }
  std::vector<std::string> listed =
      ListAll(3, [&](const Page& page, Json::Value* reply) {
        return ListTop(page, reply);
      });
  std::set<std::string> expected;
  for (const auto& c : cases) expected.insert(c.name);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  // A path that is not UTF-8 cannot be sent to the media parser: failed at
  // once, with the reason, instead of waiting for ever.
  for (const PendingFile& file : Pending()) EXPECT_TRUE(IsUtf8(file.name));
  EXPECT_EQ(Pending().size(), std::size(cases) - 1);
  // Nor can a path of 4096 bytes or more, which no system call takes;
  // 4095 can.
  std::string folder = std::string(100, 'd');
  while (folder.size() < 3850) folder += "/" + std::string(100, 'd');
  const size_t share_path = music_.path.size() + 2;  // and two slashes
  for (size_t length : {4095u, 4096u}) {
    const std::string name =
        std::string(length - share_path - folder.size() - 4, 'n') + ".mp3";
    Diff(folder, {File(name)});
    EXPECT_EQ(Pending().size(), std::size(cases)) << length;
  }
}

// Accents and case fold, words match as prefixes, Chinese and Japanese
// text matches inside; search syntax in the words is never an error; a
// search in one table finds only its files, and a table's name is no word
// of its files.
TEST_F(IndexDbTest, SearchFoldsAccentsAndMatchesPrefixesAndInsideCjk) {
  Diff("", {File("1.mp3"), File("2.mp3"), File("3.mp3"), File("4.mp3"),
            File("5.jpg")});
  std::vector<PendingFile> pending = Pending();
  std::vector<ParseResult> results;
  results.push_back(
      Parsed(pending[0], "Caf\xC3\xA9 del Mar", "Beyonc\xC3\xA9"));
  results.push_back(
      Parsed(pending[1],
             "\xD0\xA9\xD0\xB5\xD0\xB4\xD1\x80\xD0\xB8\xD0\xBA"));  // Щедрик
  results.push_back(Parsed(pending[2],
                           "\xE3\x81\x82\xE3\x82\x8A\xE3\x81\x8C\xE3\x81\xA8"
                           "\xE3\x81\x86"));  // ありがとう
  results.push_back(Parsed(pending[3], "AC/DC Live"));
  Write(std::move(results), 4);
  const struct {
    std::vector<std::string> words;
    std::set<std::string> found;
  } cases[] = {
      {{"cafe"}, {"1.mp3"}},
      {{"CAF\xC3\x89", "mar"}, {"1.mp3"}},
      {{"beyonce"}, {"1.mp3"}},
      {{"\xD0\xA9\xD0\x95\xD0\x94"}, {"2.mp3"}},  // ЩЕД
      {{"\xE3\x81\x8C\xE3\x81\xA8"}, {"3.mp3"}},  // がと, inside
      {{"ac/dc"}, {"4.mp3"}},
      // Beyond the prefix indexes: the whole words, or no match at all.
      {{"beyon"}, {"1.mp3"}},
      {{"BEYONC\xC3\x89"}, {"1.mp3"}},
      {{"beyonces"}, {}},
      {{"\xD0\xA9\xD0\xB5\xD0\xB4\xD1\x80\xD0\xB8"}, {"2.mp3"}},
      {{"dc-liv"}, {"4.mp3"}},  // a phrase ending in a prefix
      {{"ac-live"}, {}},
      {{"cafe", "live"}, {}},
      {{"\"", "*", "(", "NEAR("}, {}},
      {{"\"", "*", "-"}, {}},  // no word at all
      {{"mp3", "OR", "x"}, {}},
      {{"mp3"}, {"1.mp3", "2.mp3", "3.mp3", "4.mp3"}},
      {{"music"}, {}},
      {{"photo"}, {}},
  };
  const std::set<std::string> songs = {"1.mp3", "2.mp3", "3.mp3", "4.mp3"};
  auto check_tables = [&](const char* when) {
    EXPECT_EQ(Found({"mp3"}, "music"), songs) << when;
    EXPECT_EQ(Found({"5"}, "photo"), std::set<std::string>{"5.jpg"}) << when;
    EXPECT_TRUE(Found({"5"}, "music").empty()) << when;
    EXPECT_TRUE(Found({"mp3"}, "video").empty()) << when;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Found(c.words), c.found) << c.words[0];
  }
  check_tables("new");
  // An index of schema version 1 or 2 gets its search index made anew
  // from the rows when opened, and one of version 3 its list of words from
  // the search index: the same words find the same files, and a file
  // removed afterwards leaves it whole (its texts were added as the writer
  // removes them).
  for (const char* older : {"1", "2", "3"}) {
    SCOPED_TRACE(older);
    ASSERT_EQ(db_.Exec("DROP TABLE terms"), SQLITE_OK);
    // Version 2's search index had no kind column.
    if (older == std::string("2")) {
      ASSERT_EQ(db_.Exec("DROP TABLE search; CREATE VIRTUAL TABLE search "
                         "USING fts5(title, artist, album, album_artist, "
                         "composer, genre, name, content='', columnsize=0, "
                         "prefix='2 3')"),
                SQLITE_OK);
    }
    ASSERT_EQ(db_.Exec((std::string("PRAGMA user_version = ") + older).c_str()),
              SQLITE_OK);
    ASSERT_NO_FATAL_FAILURE(Open(false));
    for (const auto& c : cases) {
      EXPECT_EQ(Found(c.words), c.found) << "migrated: " << c.words[0];
    }
    check_tables("migrated");
  }
  Diff("", {}, {File("1.mp3"), File("5.jpg")});
  EXPECT_TRUE(Found({"cafe"}).empty());
  EXPECT_TRUE(Found({"beyon"}).empty());
  EXPECT_TRUE(Found({"5"}).empty());
  // A prefix of more words than a query takes is matched as a prefix.
  std::vector<DiffEntry> many;
  std::set<std::string> names;
  for (int i = 0; i < 40; ++i)
    names.insert("track" + std::to_string(i) + ".ogg");
  for (const std::string& name : names) many.push_back(File(name));
  Diff("", many);
  EXPECT_EQ(Found({"track"}), names);
  EXPECT_EQ(Found({"track1"}).size(), 11u);  // 1 and 10 to 19
}

// Each change of the search index adds a segment that every search reads;
// merging in steps leaves one, and every word found as before.
TEST_F(IndexDbTest, MergingTheSearchIndexLeavesOneSegmentAndEveryWord) {
  auto segments = [this] {
    Stmt count;
    EXPECT_EQ(
        count.Prepare(db_, "SELECT count(DISTINCT segid) FROM search_idx"),
        SQLITE_OK);
    EXPECT_EQ(count.Step(), SQLITE_ROW);
    return count.Int(0);
  };
  std::set<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.insert("song" + std::to_string(i) + ".mp3");
    Diff("", {File("song" + std::to_string(i) + ".mp3")});
  }
  EXPECT_GT(segments(), 1);
  int steps = 0;
  for (bool more = true; more && steps < 1000; ++steps)
    ASSERT_EQ(store_->MergeSearchStep(&more), SQLITE_OK);
  EXPECT_FALSE(store_->merge_wanted());
  EXPECT_EQ(segments(), 1);
  EXPECT_EQ(Found({"mp3"}), names);
  EXPECT_EQ(Found({"song11"}), std::set<std::string>{"song11.mp3"});
  Diff("", {File("late.mp3")});
  EXPECT_TRUE(store_->merge_wanted());
}

// Pages by cursor visit each entry once, folders first, in bytewise name
// order; offsets give the same pages; table listings follow their sort.
TEST_F(IndexDbTest, PagingVisitsEveryEntryOnceInOrder) {
  std::vector<DiffEntry> entries;
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    entries.push_back(Folder("dir" + std::to_string(100 + i)));
    expected.push_back("dir" + std::to_string(100 + i));
  }
  for (int i = 0; i < 250; ++i) {
    entries.push_back(File("f" + std::to_string(1000 + i) + ".mp3", 10, i));
    expected.push_back("f" + std::to_string(1000 + i) + ".mp3");
  }
  Diff("", entries);
  auto list_folder = [&](const Page& page, Json::Value* reply) {
    return ListTop(page, reply);
  };
  for (int limit : {1, 7, 30, 31, 500}) {
    EXPECT_EQ(ListAll(limit, list_folder), expected) << limit;
  }
  // A page that its folders fill, with no file after them, is the last.
  Diff("dir100", {Folder("a"), Folder("b")});
  int64_t only_folders;
  ASSERT_EQ(reader_->FindFolder(music_.id, "dir100", &only_folders),
            SQLITE_ROW);
  Page two;
  two.limit = 2;
  Json::Value full;
  ASSERT_TRUE(
      reader_->ListFolder(only_folders, nullptr, nullptr, two, &full).ok());
  EXPECT_EQ(full["items"].size(), 2u);
  EXPECT_FALSE(full.isMember("next")) << full;
  Page page;
  page.limit = 20;
  page.by_offset = true;
  page.offset = 25;
  Json::Value reply;
  ASSERT_TRUE(list_folder(page, &reply).ok());
  ASSERT_EQ(reply["items"].size(), 20u);
  EXPECT_EQ(reply["items"][0]["name"], expected[25]);
  EXPECT_EQ(reply["items"][19]["name"], expected[44]);
  EXPECT_EQ(reply["total"].asInt(), 280);
  // A search's pages, in all tables or one, visit each match once in the
  // order they were indexed, and each counts every match.
  const std::vector<std::string> files(expected.begin() + 30, expected.end());
  for (int limit : {7, 249, 250, 251}) {
    for (int table : {-1, int{kTableMusic}}) {
      EXPECT_EQ(ListAll(
                    limit,
                    [&](const Page& page, Json::Value* reply) {
                      return reader_->Search({"mp3"}, table, page, reply);
                    },
                    250),
                files)
          << limit << " " << table;
    }
  }

  // Titles in reverse order of the files, with ties broken by id.
  std::vector<ParseResult> results;
  std::vector<PendingFile> pending = Pending();
  for (size_t i = 0; i < pending.size(); ++i) {
    results.push_back(Parsed(pending[i], "t" + std::to_string(5000 - (i / 2)),
                             "ar" + std::to_string(i % 5)));
  }
  Write(std::move(results), 250);
  std::vector<std::string> by_title =
      ListAll(33, [&](const Page& page, Json::Value* reply) {
        return reader_->ListTable(kTableMusic, "title", true, page, reply);
      });
  ASSERT_EQ(by_title.size(), files.size());
  // Descending by title, then by id: the file order, pairs reversed.
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(by_title[i], files[i ^ 1]) << i;
  }
  // Every sort pages through each entry once, in the order of one page.
  for (const char* sort : {"artist", "album", "date"}) {
    for (bool down : {false, true}) {
      auto list_table = [&](const Page& page, Json::Value* reply) {
        return reader_->ListTable(kTableMusic, sort, down, page, reply);
      };
      const std::vector<std::string> whole = ListAll(500, list_table);
      EXPECT_EQ(whole.size(), 250u) << sort;
      EXPECT_EQ(ListAll(7, list_table), whole) << sort << " " << down;
    }
  }
  // A cursor belongs to its listing: not to a folder's, nor to the same
  // table in the other direction, and it holds the keys of its sort only.
  page = Page();
  page.limit = 5;
  ASSERT_TRUE(
      reader_->ListTable(kTableMusic, "title", true, page, &reply).ok());
  const std::string descending = reply["next"].asString();
  const std::string too_long = "T1:title:a:" + Base64Encode("[\"t\", 5, 6]");
  // Each key of its type: a text for the title, a whole number for the id.
  const std::string text_id = "T1:title:a:" + Base64Encode("[\"t\", \"5\"]");
  const std::string number_title = "T1:title:a:" + Base64Encode("[4, 5]");
  for (const std::string& cursor : {std::string("F1:d:Zm9v"), descending,
                                    too_long, text_id, number_title}) {
    page.cursor = cursor;
    EXPECT_EQ(
        reader_->ListTable(kTableMusic, "title", false, page, &reply).error,
        std::string("bad_request"))
        << cursor;
  }
  // Cursors shorter than any tag, or of another listing, are refused by
  // every listing, never read past their end.
  for (const std::string& cursor :
       {std::string("F"), std::string("Fc"), std::string("S1"),
        std::string("S1:"), std::string("S1:-3"), std::string("T1:")}) {
    page.cursor = cursor;
    EXPECT_EQ(reader_->Search({"mp3"}, -1, page, &reply).error,
              std::string("bad_request"))
        << cursor;
    EXPECT_EQ(ListTop(page, &reply).error, std::string("bad_request"))
        << cursor;
    EXPECT_EQ(
        reader_->ListTable(kTableMusic, "title", false, page, &reply).error,
        std::string("bad_request"))
        << cursor;
  }
}

// A change that fails half-way leaves nothing of itself behind, in the
// items or in the search index, and the next change is whole.
TEST_F(IndexDbTest, AFailedChangeLeavesNothingOfItselfBehind) {
  ASSERT_EQ(db_.Exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.items "
                     "WHEN new.name = CAST('bad.mp3' AS BLOB) BEGIN "
                     "SELECT RAISE(ABORT, 'refused'); END"),
            SQLITE_OK);
  int puts, removed;
  std::vector<RemovedFile> deleted;
  EXPECT_NE(
      store_->ApplyFolderDiff(music_, "", {File("a.mp3"), File("bad.mp3")}, {},
                              &puts, &removed, &deleted),
      SQLITE_OK);
  ASSERT_EQ(db_.Exec("DROP TRIGGER refuse"), SQLITE_OK);
  Diff("", {File("c.mp3")});
  EXPECT_EQ(Found({"mp3"}), std::set<std::string>{"c.mp3"});
  EXPECT_TRUE(Found({"a"}).empty()) << "no word of the failed change";
  ASSERT_EQ(Pending().size(), 1u);
  Write(Parsed(Pending()[0], "Song"), 1);
  EXPECT_EQ(Found({"song"}), std::set<std::string>{"c.mp3"});
  // Nor does one that fails while its words are listed: they are listed
  // when it is made again (TearDown checks the list).
  ASSERT_EQ(db_.Exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.terms "
                     "WHEN new.term = 'refused' BEGIN "
                     "SELECT RAISE(ABORT, 'refused'); END"),
            SQLITE_OK);
  const std::vector<DiffEntry> both = {File("kept.mp3"), File("refused.mp3")};
  EXPECT_NE(
      store_->ApplyFolderDiff(music_, "", both, {}, &puts, &removed, &deleted),
      SQLITE_OK);
  ASSERT_EQ(db_.Exec("DROP TRIGGER refuse"), SQLITE_OK);
  Diff("", both);
  EXPECT_EQ(Found({"kept"}), std::set<std::string>{"kept.mp3"});
}

// Removing a share takes its rows, and only its rows, in steps.
TEST_F(IndexDbTest, UnindexRemovesThatShareAndOnlyIt) {
  ShareRow video;
  ASSERT_EQ(store_->IndexShare("video", "/srv/video", true, &video), SQLITE_OK);
  Diff("", {File("a.mp3"), Folder("x")});
  Diff("x", {File("b.mp3")});
  int puts, removed;
  std::vector<RemovedFile> deleted;
  ASSERT_EQ(store_->ApplyFolderDiff(video, "y", {File("a.mkv"), File("a2.mkv")},
                                    {}, &puts, &removed, &deleted),
            SQLITE_OK);
  ASSERT_EQ(store_->MarkRemoving(music_.id), SQLITE_OK);
  for (const PendingFile& file : Pending()) EXPECT_EQ(file.name[0], 'a');
  // While its rows go, the share is gone from searches, counts included.
  Json::Value reply;
  Page one;
  one.limit = 1;
  ASSERT_TRUE(reader_->Search({"a"}, -1, one, &reply).ok());
  EXPECT_EQ(reply["total"].asInt(), 2) << reply;
  bool finished = false;
  for (int steps = 0; !finished && steps < 10; ++steps) {
    ASSERT_EQ(store_->RemoveSome(music_.id, 1, &finished), SQLITE_OK);
  }
  EXPECT_TRUE(finished);
  std::vector<ShareRow> shares;
  ASSERT_EQ(reader_->Shares(&shares), SQLITE_OK);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].name, "video");
  std::map<int64_t, ShareCounts> counts;
  ASSERT_EQ(reader_->Counts(&counts), SQLITE_OK);
  EXPECT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[video.id].files, 2);
  int64_t id;
  EXPECT_EQ(reader_->FindFolder(video.id, "y", &id), SQLITE_ROW);
  EXPECT_EQ(Found({"b"}).size(), 0u);
}

// A file that is not an index, cut short or of a newer schema is moved
// aside and a new index made in its place; a good one is opened as it is.
TEST(IndexOpenTest, DamagedFilesAreMovedAsideAndANewIndexMade) {
  TempDir dir;
  const std::string path = dir.File("sub/index.db");
  Db good;
  OpenReport report;
  std::string error;
  ASSERT_EQ(OpenIndexForWriting(path, &good, &report, &error), SQLITE_OK);
  ASSERT_EQ(good.Exec("CREATE TABLE filler(x); WITH RECURSIVE n(i) AS "
                      "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                      "INSERT INTO filler SELECT randomblob(100) FROM n;"
                      "PRAGMA wal_checkpoint(TRUNCATE);"),
            SQLITE_OK);
  good.Close();
  const std::string whole = quvaidx::test::ReadFile(path);
  const struct {
    const char* what;
    std::string bytes;
    bool moved;
  } cases[] = {
      {"good", whole, false},
      {"garbage", std::string(8192, '\x5a'), true},
      {"cut short", whole.substr(0, whole.size() / 3), true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.bytes);
    Db db;
    ASSERT_EQ(OpenIndexForWriting(path, &db, &report, &error), SQLITE_OK)
        << c.what << ": " << error;
    EXPECT_EQ(!report.moved_aside.empty(), c.moved) << c.what;
    if (c.moved) {
      EXPECT_EQ(quvaidx::test::ReadFile(report.moved_aside), c.bytes);
      EXPECT_TRUE(report.created);
    }
    IndexStore store(&db);
    EXPECT_EQ(store.Prepare(), SQLITE_OK) << c.what;
  }
  Db newer;
  ASSERT_EQ(newer.Open(path, false), SQLITE_OK);
  ASSERT_EQ(newer.Exec("PRAGMA user_version = 99"), SQLITE_OK);
  newer.Close();
  Db db;
  ASSERT_EQ(OpenIndexForWriting(path, &db, &report, &error), SQLITE_OK);
  EXPECT_NE(report.damage.find("newer"), std::string::npos) << report.damage;
  // A database named without a folder is made in the working directory.
  const std::string here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Db bare;
  EXPECT_EQ(OpenIndexForWriting("bare.db", &bare, &report, &error), SQLITE_OK)
      << error;
  std::filesystem::current_path(here);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.File("bare.db")));
}

// A share's folder is reached one real folder at a time: an empty, "." or
// ".." component or a link is refused, and no descriptor is left open.
TEST(ShareFolderTest, OnlyRealFoldersAreReachedAndNothingIsLeftOpen) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("share/a/b"));
  ASSERT_EQ(symlink("a", dir.File("share/link").c_str()), 0);
  quvaidx::test::FdLeakCheck leaks;
  const int fd = OpenShareFolder(dir.File("share"), "a/b");
  EXPECT_GE(fd, 0);
  close(fd);
  for (const char* refused : {"a/../a", "a//b", "./a", "a/b/..", "link/b"}) {
    errno = 0;
    EXPECT_EQ(OpenShareFolder(dir.File("share"), refused), -1) << refused;
    EXPECT_NE(errno, 0) << refused;
  }
  EXPECT_TRUE(leaks.NoLeak());
}

TEST(IndexTextTest, BytesSurviveAsTextAndBase64) {
  const std::string cases[] = {"",
                               "a",
                               "ab",
                               "abc",
                               "caf\xE9",
                               std::string("\xFF\xFE\x00x", 4),
                               "\xED\xA0\x80",
                               "\xF4\x90\x80\x80",
                               "\xC3\xA9\xE4\xB8\xAD"};
  for (const std::string& bytes : cases) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes), &back));
    EXPECT_EQ(back, bytes);
    EXPECT_TRUE(IsUtf8(LossyUtf8(bytes)));
  }
  // The first and last lead bytes of each length: ©, ß, न, the last
  // character of the BMP, 😀, U+10FFFF.
  for (const char* valid :
       {"\xC2\xA9", "\xDF\x9F", "\xE0\xA4\xA8", "\xEF\xBF\xBD",
        "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(IsUtf8(valid)) << valid;
    EXPECT_EQ(LossyUtf8(valid), valid);
  }
  EXPECT_FALSE(IsUtf8("\xED\xA0\x80")) << "a surrogate";
  EXPECT_FALSE(IsUtf8("\xED\xBF\xBF")) << "the last surrogate";
  EXPECT_FALSE(IsUtf8("\xC0\xAF")) << "an overlong '/'";
  std::string out = "kept";
  for (const char* bad : {"abc", "ab=c", "a===", "ab$d", "Zg==Zg=="})
    EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
  EXPECT_EQ(out, "kept");
}

// Words are quoted, so no text is query syntax; a long prefix becomes the
// whole words it stands for (at most 4 for a word alone, 64 beside
// others), or matches nothing when it stands for none; the kind column is
// left out only where a word could match a table's name there.
TEST(IndexTextTest, MatchQueryQuotesWordsAndReadsLongPrefixesAsWholeWords) {
  std::vector<size_t> asked;
  const WholeWordsOf wholes = [&](const std::string& text, size_t at_most,
                                  std::vector<std::string>* texts) {
    asked.push_back(at_most);
    if (text == "Beyon") *texts = {"beyonce", "beyonces"};
    if (text == "Photos") *texts = {"photos"};
    return text == "Beyon" || text == "Photos" || text == "none";
  };
  const struct {
    std::vector<std::string> words;
    const char* query;  // null: nothing can match
  } cases[] = {
      {{"Beyon", "a\"b"}, "((\"beyonce\" OR \"beyonces\") AND \"a\"\"b\"*)"},
      {{"mus"}, "- {kind} : (\"mus\"*)"},
      {{"OTH"}, "- {kind} : (\"OTH\"*)"},
      {{"Photos"}, "((\"photos\"))"},
      {{"otherwise"}, "(\"otherwise\"*)"},
      {{"ac/dc", "x"}, "(\"ac/dc\"* AND \"x\"*)"},
      {{"ac/dc", "p"}, "- {kind} : (\"ac/dc\"* AND \"p\"*)"},
      {{"m\xC3\xBAs"}, "- {kind} : (\"m\xC3\xBAs\"*)"},  // may fold
      {{"Beyon", "none"}, nullptr},
      {{"\"", "*", "-"}, nullptr},
  };
  for (const auto& c : cases) {
    std::string query = "untouched";
    EXPECT_EQ(BuildMatchQuery(c.words, &query, wholes), c.query != nullptr)
        << c.words[0];
    if (c.query != nullptr) {
      EXPECT_EQ(query, c.query);
    }
  }
  asked.clear();
  std::string query;
  BuildMatchQuery({"Beyon"}, &query, wholes);
  BuildMatchQuery({"Beyon", "-", "x"}, &query, wholes);
  EXPECT_EQ(asked, (std::vector<size_t>{4, 64, 64}));
}

// The size a reply's budget is filled by is never below what the packet
// carries, so a page never outgrows its packet, and it is exact for the
// ASCII text that most fields hold.
TEST(IndexWireTest, SizeBoundIsExactForAsciiAndNeverBelowTheText) {
  Json::Value item(Json::objectValue);
  item["name"] = "song.mp3";
  item["id"] = Json::Int64(-1234567890123);
  item["size"] = Json::UInt64(18446744073709551615ULL);
  item["flags"] = Json::Value(Json::arrayValue);
  item["flags"].append(true);
  item["flags"].append(false);
  item["flags"].append(Json::Value());
  item["nested"]["zero"] = 0;
  item["quote\"d"] = "back\\slash";
  EXPECT_EQ(JsonSizeBound(item), JsonSize(item));
  EXPECT_EQ(JsonSizeBound(Json::Value(Json::arrayValue)),
            JsonSize(Json::Value(Json::arrayValue)));
  item["real"] = 0.1 + 0.2;
  EXPECT_GE(JsonSizeBound(item), JsonSize(item));
  // Random bytes, most of them high or control bytes: every escape, whole
  // characters and broken ones.
  std::mt19937 random(7);
  const unsigned char kLikely[] = {0x00, 0x1F, '"',  '\\', 0x7F, 0x80, 0xBF,
                                   0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4,
                                   0xF5, 0xFF, 0xA0, 0x9F, 0x90, 0x8F, 'a'};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    for (int i = static_cast<int>(random() % 12); i > 0; --i) {
      bytes += static_cast<char>(
          random() % 2 ? kLikely[random() % sizeof kLikely] : random() % 256);
    }
    Json::Value value(Json::objectValue);
    value[bytes] = bytes;
    ASSERT_GE(JsonSizeBound(value), JsonSize(value))
        << ::testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace quvaindex
