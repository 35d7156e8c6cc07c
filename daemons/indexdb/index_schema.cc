#include "index_schema.h"

#include "index_text.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <quvaidx/media_type.h>

namespace quvaindex {
namespace {

constexpr const char* kStateNames[kStateCount] = {"pending", "parsed", "failed",
                                                  "none"};
constexpr const char* kThumbNames[kThumbStateCount] = {"none", "queued",
                                                       "not_queued", "refused"};
constexpr const char* kWebNames[kWebStateCount] = {
    "none", "not_needed", "queued", "not_queued", "unknown"};

int FindName(const char* const* names, int count, const std::string& name) {
  for (int i = 0; i < count; ++i) {
    if (name == names[i]) return i;
  }
  return -1;
}

// The T at `field` of a record, and storing one there; T is the type the
// field's kind stands for. Copied as bytes, as the record is a plain
// buffer of its caller's.
template <typename T>
T LoadField(const __tag_QUVA_MEDIA_INFO& media, const MediaField& field) {
  T value;
  memcpy(&value, reinterpret_cast<const char*>(&media) + field.offset,
         sizeof value);
  return value;
}

template <typename T>
void StoreField(__tag_QUVA_MEDIA_INFO* media, const MediaField& field,
                T value) {
  memcpy(reinterpret_cast<char*>(media) + field.offset, &value, sizeof value);
}

// The fixed part of the schema; the media columns are added from
// kMediaFields.
constexpr char kSchemaHead[] = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE shares(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  path BLOB NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  available INTEGER NOT NULL DEFAULT 1,
  scan_wanted INTEGER NOT NULL DEFAULT 0,
  scan_done INTEGER NOT NULL DEFAULT 0,
  scanning INTEGER NOT NULL DEFAULT 0,
  scan_started INTEGER NOT NULL DEFAULT 0,
  scan_ended INTEGER NOT NULL DEFAULT 0,
  scan_errors INTEGER NOT NULL DEFAULT 0);
CREATE TABLE folders(
  id INTEGER PRIMARY KEY,
  share_id INTEGER NOT NULL,
  parent_id INTEGER,
  path BLOB NOT NULL,
  name BLOB NOT NULL,
  files INTEGER NOT NULL DEFAULT 0,
  subfolders INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX folders_by_path ON folders(share_id, path);
CREATE INDEX folders_by_parent ON folders(parent_id, name);
CREATE TABLE counts(
  share_id INTEGER NOT NULL,
  media_table INTEGER NOT NULL,
  state INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(share_id, media_table, state)) WITHOUT ROWID;
)sql";

constexpr char kSchemaTail[] = R"sql(
CREATE UNIQUE INDEX items_by_name ON items(folder_id, name);
CREATE INDEX items_pending ON items(seq) WHERE state = 0;
CREATE INDEX items_by_title ON items(media_table,
  coalesce(nullif(szTitle, ''), CAST(name AS TEXT)) COLLATE NOCASE, id);
CREATE INDEX items_by_artist ON items(media_table, szArtist COLLATE NOCASE,
  szAlbum COLLATE NOCASE, disc, track, id);
CREATE INDEX items_by_album ON items(media_table, szAlbum COLLATE NOCASE,
  disc, track, id);
CREATE INDEX items_by_date ON items(media_table, sort_date, id);
$SEARCH
CREATE TRIGGER items_added AFTER INSERT ON items BEGIN
  INSERT INTO counts VALUES(new.share_id, new.media_table, new.state, 1)
    ON CONFLICT DO UPDATE SET n = n + 1;
  UPDATE folders SET files = files + 1 WHERE id = new.folder_id;
END;
CREATE TRIGGER items_removed AFTER DELETE ON items BEGIN
  UPDATE counts SET n = n - 1 WHERE share_id = old.share_id
    AND media_table = old.media_table AND state = old.state;
  UPDATE folders SET files = files - 1 WHERE id = old.folder_id;
END;
CREATE TRIGGER items_recounted AFTER UPDATE OF share_id, media_table, state
  ON items WHEN old.share_id != new.share_id
    OR old.media_table != new.media_table OR old.state != new.state BEGIN
  UPDATE counts SET n = n - 1 WHERE share_id = old.share_id
    AND media_table = old.media_table AND state = old.state;
  INSERT INTO counts VALUES(new.share_id, new.media_table, new.state, 1)
    ON CONFLICT DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER items_moved AFTER UPDATE OF folder_id ON items
  WHEN old.folder_id != new.folder_id BEGIN
  UPDATE folders SET files = files - 1 WHERE id = old.folder_id;
  UPDATE folders SET files = files + 1 WHERE id = new.folder_id;
END;
CREATE TRIGGER folders_added AFTER INSERT ON folders
  WHEN new.parent_id IS NOT NULL BEGIN
  UPDATE folders SET subfolders = subfolders + 1 WHERE id = new.parent_id;
END;
CREATE TRIGGER folders_removed AFTER DELETE ON folders
  WHEN old.parent_id IS NOT NULL BEGIN
  UPDATE folders SET subfolders = subfolders - 1 WHERE id = old.parent_id;
END;
)sql";

// The search index, made at the current version and remade by migration.
// Its prefix indexes are those kLongestIndexedPrefix names. Any two
// segments of a level may be merged (IndexStore::MergeSearchStep).
constexpr char kSearchSql[] = R"sql(
CREATE VIRTUAL TABLE search USING fts5(title, artist, album, album_artist,
  composer, genre, name, kind, content='', columnsize=0, prefix='2 3',
  tokenize='unicode61 remove_diacritics 2');
INSERT INTO search(search, rank) VALUES('usermerge', 2);
)sql";

// Every word the search index holds, or held: a word whose last file went
// stays, and costs a search for a prefix of it one empty branch.
constexpr char kTermsSql[] = R"sql(
CREATE TABLE terms(term TEXT PRIMARY KEY) WITHOUT ROWID;
)sql";

std::string SchemaTailSql() {
  std::string tail = kSchemaTail;
  tail.replace(tail.find("$SEARCH"), 7, std::string(kSearchSql) + kTermsSql);
  return tail;
}

std::string ItemsTableSql() {
  std::string sql =
      "CREATE TABLE items(\n"
      "  id INTEGER PRIMARY KEY,\n"
      "  share_id INTEGER NOT NULL,\n"
      "  folder_id INTEGER NOT NULL,\n"
      "  name BLOB NOT NULL,\n"
      "  size INTEGER NOT NULL,\n"
      "  mtime_ns INTEGER NOT NULL,\n"
      "  ctime_ns INTEGER NOT NULL,\n"
      "  ino INTEGER NOT NULL,\n"
      "  media_table INTEGER NOT NULL,\n"
      "  state INTEGER NOT NULL,\n"
      "  seq INTEGER NOT NULL DEFAULT 0,\n"
      "  reason TEXT,\n"
      "  media_type TEXT NOT NULL DEFAULT '',\n"
      "  thumb INTEGER NOT NULL DEFAULT 0,\n"
      "  web INTEGER NOT NULL DEFAULT 0,\n"
      "  sort_date INTEGER NOT NULL DEFAULT 0";
  for (int i = 0; i < kMediaFieldCount; ++i) {
    const MediaField& field = kMediaFields[i];
    sql += ",\n  ";
    sql += field.name;
    switch (field.kind) {
      case MediaField::kText:
        sql += " TEXT NOT NULL DEFAULT ''";
        break;
      case MediaField::kReal:
        sql += " REAL NOT NULL DEFAULT 0";
        break;
      default:
        sql += " INTEGER NOT NULL DEFAULT 0";
        break;
    }
  }
  sql += ");\n";
  return sql;
}

int ReadUserVersion(Db* db, int* version) {
  Stmt stmt;
  int result = stmt.Prepare(*db, "PRAGMA user_version");
  if (result != SQLITE_OK) return result;
  result = stmt.Step();
  if (result != SQLITE_ROW) return result;
  *version = static_cast<int>(stmt.Int(0));
  return SQLITE_OK;
}

// quick_check: "ok", or the first problem it found. Returns the result
// code of running it (a damaged file may fail to run it at all).
int QuickCheck(Db* db, std::string* verdict) {
  Stmt stmt;
  int result = stmt.Prepare(*db, "PRAGMA quick_check(1)");
  if (result != SQLITE_OK) return result;
  result = stmt.Step();
  if (result != SQLITE_ROW) return result;
  *verdict = stmt.Bytes(0);
  for (char& c : *verdict) {
    if (c == '\n') c = ' ';  // one log line
  }
  return SQLITE_OK;
}

int CountTables(Db* db, int* count) {
  Stmt stmt;
  int result = stmt.Prepare(
      *db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
  if (result != SQLITE_OK) return result;
  result = stmt.Step();
  if (result != SQLITE_ROW) return result;
  *count = static_cast<int>(stmt.Int(0));
  return SQLITE_OK;
}

int CreateSchema(Db* db) {
  Transaction transaction(db);
  if (transaction.begun() != SQLITE_OK) return transaction.begun();
  std::string sql = kSchemaHead + ItemsTableSql() + SchemaTailSql();
  sql += "INSERT INTO meta VALUES('next_seq', 1);\n";
  sql += "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";\n";
  int result = db->Exec(sql.c_str());
  if (result != SQLITE_OK) return result;
  return transaction.Commit();
}

// Versions 1 and 2 to 3: the search index gains its prefix indexes (from
// version 1) and its kind column. A contentless index cannot be read back,
// so it is made anew from the rows, with the texts IndexStore adds and
// removes (the same columns, through the same SearchText), in one
// transaction.
int RebuildSearch(Db* db) {
  Transaction transaction(db);
  if (transaction.begun() != SQLITE_OK) return transaction.begun();
  int result = db->Exec("DROP TABLE search;");
  if (result == SQLITE_OK) result = db->Exec(kSearchSql);
  if (result != SQLITE_OK) return result;
  Stmt rows, insert;
  result = rows.Prepare(*db,
                        "SELECT id, szTitle, szArtist, szAlbum, szAlbumArtist, "
                        "szComposer, szGenre, name, media_table FROM items");
  if (result == SQLITE_OK) {
    result = insert.Prepare(
        *db,
        "INSERT INTO search(rowid, title, artist, album, album_artist, "
        "composer, genre, name, kind) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  }
  while (result == SQLITE_OK && (result = rows.Step()) == SQLITE_ROW) {
    insert.Bind(1, rows.Int(0));
    for (int i = 1; i < 8; ++i)
      insert.BindText(i + 1, SearchText(LossyUtf8(rows.Bytes(i))));
    insert.BindText(9, TableName(static_cast<int>(rows.Int(8))));
    result = insert.Run();
    insert.Reset();
    result = result == SQLITE_DONE ? SQLITE_OK : result;
  }
  if (result != SQLITE_DONE && result != SQLITE_OK) return result;
  result = db->Exec("PRAGMA user_version = 3;");
  if (result != SQLITE_OK) return result;
  return transaction.Commit();
}

// Version 3 to 4: the list of the search index's words, read from the
// index itself, and the search index's merging of any two segments.
int AddTerms(Db* db) {
  Transaction transaction(db);
  if (transaction.begun() != SQLITE_OK) return transaction.begun();
  int result = db->Exec("DROP TABLE IF EXISTS terms;");
  if (result == SQLITE_OK) result = db->Exec(kTermsSql);
  if (result == SQLITE_OK) {
    result = db->Exec(
        "CREATE VIRTUAL TABLE temp.search_words USING fts5vocab(main, "
        "search, row);"
        "INSERT INTO terms SELECT term FROM temp.search_words;"
        "DROP TABLE temp.search_words;"
        "INSERT INTO search(search, rank) VALUES('usermerge', 2);"
        "PRAGMA user_version = 4;");
  }
  if (result != SQLITE_OK) return result;
  return transaction.Commit();
}

// Moves `path` and its -wal and -shm files aside. Returns the new name of
// the database file, or "" when it could not be moved (errno set).
std::string MoveAside(const std::string& path) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm_now);
  std::string target = path + ".damaged-" + stamp;
  // A second damage within the same second gets a number of its own.
  for (int i = 1; access(target.c_str(), F_OK) == 0 && i < 100; ++i) {
    target = path + ".damaged-" + stamp + "-" + std::to_string(i);
  }
  if (rename(path.c_str(), target.c_str()) != 0) return "";
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string from = path + suffix;
    if (rename(from.c_str(), (target + suffix).c_str()) != 0) {
      unlink(from.c_str());  // don't care if this fails: nothing there
    }
  }
  return target;
}

// Settings of every writer connection.
int Configure(Db* db) {
  int result = db->Exec(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
      "PRAGMA foreign_keys = OFF; PRAGMA journal_size_limit = 67108864;");
  return result;
}

// Opens `path` and checks what is there: SQLITE_OK with the schema in
// place; SQLITE_CORRUPT with *damage when the file must be set aside; any
// other code for a failure that setting the file aside would not cure.
// Whether the file at `path` was closed cleanly: no write-ahead log is left
// beside it (the last connection to close removes it).
bool ClosedCleanly(const std::string& path) {
  struct stat log;
  return stat((path + "-wal").c_str(), &log) != 0 ? errno == ENOENT
                                                  : log.st_size == 0;
}

// Whether the open file at `path` is as long as its header says.
int SizeAgrees(Db* db, const std::string& path, bool* agrees) {
  int64_t values[2] = {0, 0};
  const char* const pragmas[2] = {"PRAGMA page_count", "PRAGMA page_size"};
  for (int i = 0; i < 2; ++i) {
    Stmt stmt;
    int result = stmt.Prepare(*db, pragmas[i]);
    if (result == SQLITE_OK) result = stmt.Step();
    if (result != SQLITE_ROW) return result;
    values[i] = stmt.Int(0);
  }
  struct stat file;
  *agrees = stat(path.c_str(), &file) == 0 &&
            file.st_size == static_cast<off_t>(values[0] * values[1]);
  return SQLITE_OK;
}

// Opens the index at `path`, checked: a file closed cleanly and as long as
// its header says is trusted without reading it all, so that a start costs
// nothing per item; one left by a crash (its log still there), or cut or
// grown, gets the whole quick_check. Damage found later, by a query or a
// write, is handled where it is found (IndexService::Rebuild).
int OpenAndCheck(const std::string& path, Db* db, bool* created,
                 std::string* damage) {
  const bool clean = ClosedCleanly(path);
  int result = db->Open(path, false);
  if (result != SQLITE_OK) return result;
  result = Configure(db);
  bool trusted = false;
  if (result == SQLITE_OK && clean) result = SizeAgrees(db, path, &trusted);
  std::string verdict = "ok";
  if (result == SQLITE_OK && !trusted) result = QuickCheck(db, &verdict);
  if (IsDamage(result)) {
    *damage = db->error();
    return SQLITE_CORRUPT;
  }
  if (result != SQLITE_OK) return result;
  if (verdict != "ok") {
    *damage = "quick_check: " + verdict;
    return SQLITE_CORRUPT;
  }
  int version = 0;
  result = ReadUserVersion(db, &version);
  if (result != SQLITE_OK) return result;
  if (version > kSchemaVersion) {
    *damage = "schema version " + std::to_string(version) +
              " is newer than this program's " + std::to_string(kSchemaVersion);
    return SQLITE_CORRUPT;
  }
  if (version >= 1 && version < 3 && (result = RebuildSearch(db)) != SQLITE_OK)
    return result;
  if (version >= 1 && version < 4 && (result = AddTerms(db)) != SQLITE_OK)
    return result;
  if (version >= 1) return SQLITE_OK;
  // Version 0: a new file, or a database that is not an index.
  int tables = 0;
  result = CountTables(db, &tables);
  if (result != SQLITE_OK) return result;
  if (tables != 0) {
    *damage = "not an index (schema version 0 with tables)";
    return SQLITE_CORRUPT;
  }
  *created = true;
  return CreateSchema(db);
}

}  // namespace

#define FIELD(name, kind)                                           \
  {                                                                 \
#name, MediaField::kind, offsetof(__tag_QUVA_MEDIA_INFO, name), \
        sizeof(__tag_QUVA_MEDIA_INFO::name)                         \
  }

const MediaField kMediaFields[] = {
    FIELD(szDesc, kText),
    FIELD(track, kInt32),
    FIELD(disc, kInt32),
    FIELD(year, kInt32),
    FIELD(szTitle, kText),
    FIELD(szAlbum, kText),
    FIELD(szArtist, kText),
    FIELD(szAlbumArtist, kText),
    FIELD(szGenre, kText),
    FIELD(szComposer, kText),
    FIELD(szComment, kText),
    FIELD(szMake, kText),
    FIELD(szModel, kText),
    FIELD(szExposure, kText),
    FIELD(szAperture, kText),
    FIELD(szTakenTime, kText),
    FIELD(szDate, kText),
    FIELD(szMDate, kText),
    FIELD(duration, kReal),
    FIELD(audio_bitrate, kUint32),
    FIELD(frame_bitrate, kUint32),
    FIELD(video_bitrate, kUint32),
    FIELD(frame_rate_num, kInt32),
    FIELD(frame_rate_den, kInt32),
    FIELD(frequency, kInt32),
    FIELD(channel, kInt32),
    FIELD(resolutionX, kInt32),
    FIELD(resolutionY, kInt32),
    FIELD(fileSize, kUint64),
    FIELD(song_count, kInt32),
    FIELD(blTitleUTF16, kInt32),
    FIELD(blArtistUTF16, kInt32),
    FIELD(blAlbumUTF16, kInt32),
    FIELD(blGenreUTF16, kInt32),
    FIELD(blComposerUTF16, kInt32),
    FIELD(blCommentUTF16, kInt32),
    FIELD(coverCount, kInt32),
    FIELD(iso, kInt32),
    FIELD(szVideoCodec, kText),
    FIELD(szContainerType, kText),
    FIELD(videoProfile, kInt32),
    FIELD(videoLevel, kInt32),
    FIELD(szAudioCodec, kText),
    FIELD(szFsUUID, kText),
};
#undef FIELD
const int kMediaFieldCount = sizeof(kMediaFields) / sizeof(kMediaFields[0]);
static_assert(sizeof(kMediaFields) / sizeof(kMediaFields[0]) == 44,
              "every field of the record but ID, szPath and szName");

int TableFromName(const std::string& name) {
  for (int table = 0; table < kTableCount; ++table) {
    if (name == TableName(table)) return table;
  }
  return -1;
}

int64_t IntegerFieldValue(const __tag_QUVA_MEDIA_INFO& media,
                          const MediaField& field) {
  switch (field.kind) {
    case MediaField::kInt32:
      return LoadField<int32_t>(media, field);
    case MediaField::kUint32:
      return LoadField<uint32_t>(media, field);
    case MediaField::kUint64: {
      const uint64_t value = LoadField<uint64_t>(media, field);
      return static_cast<int64_t>(value > INT64_MAX ? INT64_MAX : value);
    }
    default:
      return 0;
  }
}

double RealFieldValue(const __tag_QUVA_MEDIA_INFO& media,
                      const MediaField& field) {
  if (field.kind != MediaField::kReal) return 0;
  return LoadField<float>(media, field);
}

void SetIntegerField(__tag_QUVA_MEDIA_INFO* media, const MediaField& field,
                     int64_t value) {
  if (field.kind == MediaField::kInt32) {
    StoreField(media, field, static_cast<int32_t>(value));
  } else if (field.kind == MediaField::kUint32) {
    StoreField(media, field, static_cast<uint32_t>(value));
  } else if (field.kind == MediaField::kUint64) {
    StoreField(media, field, static_cast<uint64_t>(value));
  }
}

void SetRealField(__tag_QUVA_MEDIA_INFO* media, const MediaField& field,
                  double value) {
  if (field.kind == MediaField::kReal) {
    StoreField(media, field, static_cast<float>(value));
  }
}

const char* StateName(int state) {
  return state >= 0 && state < kStateCount ? kStateNames[state] : "pending";
}

const char* ThumbStateName(int state) {
  return state >= 0 && state < kThumbStateCount ? kThumbNames[state] : "none";
}

int ThumbStateFromName(const std::string& name) {
  return FindName(kThumbNames, kThumbStateCount, name);
}

const char* WebStateName(int state) {
  return state >= 0 && state < kWebStateCount ? kWebNames[state] : "none";
}

int WebStateFromName(const std::string& name) {
  return FindName(kWebNames, kWebStateCount, name);
}

int OpenIndexForWriting(const std::string& path, Db* db, OpenReport* report,
                        std::string* error) {
  *report = OpenReport();
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = folder + ": " + strerror(errno);
      return SQLITE_CANTOPEN;
    }
  }
  std::string damage;
  int result = OpenAndCheck(path, db, &report->created, &damage);
  if (result == SQLITE_OK) return SQLITE_OK;
  if (result != SQLITE_CORRUPT) {
    *error = db->error();
    db->Close();
    return result;
  }
  db->Close();
  report->damage = damage;
  report->moved_aside = MoveAside(path);
  if (report->moved_aside.empty()) {
    *error =
        "cannot move the damaged index aside: " + std::string(strerror(errno));
    return SQLITE_CANTOPEN;
  }
  damage.clear();
  result = OpenAndCheck(path, db, &report->created, &damage);
  if (result != SQLITE_OK) {
    *error = damage.empty() ? db->error() : damage;
    db->Close();
  }
  return result;
}

std::string MoveIndexAside(const std::string& path) { return MoveAside(path); }

int OpenIndexForReading(const std::string& path, Db* db) {
  int result = db->Open(path, true);
  if (result != SQLITE_OK) return result;
  const std::string cache =
      "PRAGMA cache_size = -" + std::to_string(kReaderCacheKiB);
  db->Exec(cache.c_str());  // a smaller cache only costs time
  // The schema must be there: a reader never makes one.
  int version = 0;
  result = ReadUserVersion(db, &version);
  if (result == SQLITE_OK && version != kSchemaVersion) result = SQLITE_SCHEMA;
  if (result != SQLITE_OK) db->Close();
  return result;
}

}  // namespace quvaindex
