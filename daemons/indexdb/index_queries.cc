// The readers' queries. Map:
//   - summaries of files and folders, paths, cursors
//   - the scan daemon's reads and the counts
//   - SEARCH, LIST_FOLDER, LIST_TABLE, GET_ITEM
#include "index_queries.h"

#include <string.h>

#include <algorithm>

#include <sqlite3.h>

#include "index_protocol.h"
#include "index_schema.h"
#include "index_text.h"

namespace quvaindex {
namespace {

// The columns of a file summary, in FileColumn order, and the joins they
// need (items i, folders f, shares s).
constexpr char kFileColumns[] =
    "i.id, i.folder_id, s.name, i.name, f.path, s.path, i.media_table, "
    "i.size, i.mtime_ns, i.state, i.media_type, i.szTitle, i.szArtist, "
    "i.szAlbum, i.szAlbumArtist, i.szGenre, i.year, i.track, i.disc, "
    "i.duration, i.resolutionX, i.resolutionY, i.szTakenTime, i.sort_date";
constexpr char kFileJoins[] =
    " FROM items i JOIN folders f ON f.id = i.folder_id "
    "JOIN shares s ON s.id = i.share_id";
enum FileColumn {
  kId,
  kFolder,
  kShareName,
  kName,
  kFolderPath,
  kSharePath,
  kTable,
  kSize,
  kMtime,
  kState,
  kMediaType,
  kTitle,
  kArtist,
  kAlbum,
  kAlbumArtist,
  kGenre,
  kYear,
  kTrack,
  kDisc,
  kDuration,
  kWidth,
  kHeight,
  kTaken,
  kSortDate,
  kFileColumnCount
};

// The columns of a folder summary (folders fo, shares s).
constexpr char kFolderColumns[] =
    "fo.id, s.name, fo.name, fo.path, s.path, fo.files, fo.subfolders, "
    "fo.parent_id, fo.share_id";
enum FolderColumn {
  kFolderId,
  kFolderShare,
  kFolderName,
  kFolderOwnPath,
  kFolderSharePath,
  kFolderFiles,
  kFolderSubfolders,
  kFolderParent,
  kFolderShareId
};

// An item whose JSON would pass this many bytes carries no path (see
// "path_omitted" in index_protocol.h): a path of thousands of bytes that
// are not UTF-8 takes six JSON bytes per byte, and more in base64.
constexpr size_t kMaxPathJson = 9000;

Json::Value Int(int64_t value) { return static_cast<Json::Int64>(value); }

// "total" and "total_exact" of a search with `total` matches, counted up
// to one more than kSearchCountCap.
void SetTotal(int64_t total, Json::Value* out) {
  (*out)["total"] = Int(total > kSearchCountCap ? kSearchCountCap : total);
  (*out)["total_exact"] = total <= kSearchCountCap;
}

int64_t Seconds(int64_t ns) {
  return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
}

// Moves every member of `from` into `to`, which may hold others already:
// a page of items is handed over, not copied.
void MoveMembers(Json::Value& from, Json::Value* to) {
  // The member names are read once before the loop. Each swap leaves a null behind in `from`, and
  // any member of `to` with the same key is replaced.
  for (const std::string& key : from.getMemberNames())
    (*to)[key].swap(from[key]);
}

// Only paths over 1000 bytes are probed, which spares short paths a second encoding. The probe
// encodes the path on its own to measure its JSON size. Past kMaxPathJson the item gets
// "path_omitted" and no "path" member at all.
void PutPath(Json::Value& item, const std::string& path) {
  if (path.size() > 1000) {
    Json::Value probe(Json::objectValue);
    PutBytes(probe, "path", path);
    if (JsonSize(probe) > kMaxPathJson) {
      item[Json::StaticString("path_omitted")] = true;
      return;
    }
  }
  PutBytes(item, "path", path);
}

// Empty texts are left out of the item, so a reader sees an absent member rather than "".
void PutText(Json::Value& item, const char* key, const std::string& text) {
  if (!text.empty()) item[Json::StaticString(key)] = text;
}

// Zero is left out, so a year, track, disc, width or height of 0 never appears in the reply.
void PutNumber(Json::Value& item, const char* key, int64_t value) {
  if (value != 0) item[Json::StaticString(key)] = Int(value);
}

// Reads a row selected with kFileColumns by FileColumn index. The path is the share path, folder
// path and name joined. Media members are added only for a parsed item; any other state returns
// after "state".
Json::Value FileSummary(const Stmt& s) {
  Json::Value item(Json::objectValue);
  item[Json::StaticString("kind")] = Json::StaticString("file");
  item[Json::StaticString("id")] = Int(s.Int(kId));
  item[Json::StaticString("folder")] = Int(s.Int(kFolder));
  PutBytes(item, "share", s.Bytes(kShareName));
  const std::string name = s.Bytes(kName);
  PutBytes(item, "name", name);
  PutPath(item, JoinPath(s.Bytes(kSharePath), s.Bytes(kFolderPath), name));
  item[Json::StaticString("table")] =
      Json::StaticString(TableName(static_cast<int>(s.Int(kTable))));
  item[Json::StaticString("size")] = Int(s.Int(kSize));
  item[Json::StaticString("mtime")] = Int(Seconds(s.Int(kMtime)));
  const int state = static_cast<int>(s.Int(kState));
  item[Json::StaticString("state")] = Json::StaticString(StateName(state));
  if (state != kParsed) return item;
  PutText(item, "media_type", s.Bytes(kMediaType));
  PutText(item, "title", s.Bytes(kTitle));
  PutText(item, "artist", s.Bytes(kArtist));
  PutText(item, "album", s.Bytes(kAlbum));
  PutText(item, "album_artist", s.Bytes(kAlbumArtist));
  PutText(item, "genre", s.Bytes(kGenre));
  PutNumber(item, "year", s.Int(kYear));
  PutNumber(item, "track", s.Int(kTrack));
  PutNumber(item, "disc", s.Int(kDisc));
  // Duration is a real and is shown only when positive.
  if (s.Real(kDuration) > 0)
    item[Json::StaticString("duration")] = s.Real(kDuration);
  PutNumber(item, "width", s.Int(kWidth));
  PutNumber(item, "height", s.Int(kHeight));
  PutText(item, "taken", s.Bytes(kTaken));
  return item;
}

// Reads a row selected with kFolderColumns. A share's root folder has an empty path, so it is
// named by its share. The path is joined with an empty file name.
Json::Value FolderSummary(const Stmt& s) {
  Json::Value item(Json::objectValue);
  item[Json::StaticString("kind")] = Json::StaticString("folder");
  item[Json::StaticString("id")] = Int(s.Int(kFolderId));
  const std::string share = s.Bytes(kFolderShare);
  PutBytes(item, "share", share);
  const std::string own_path = s.Bytes(kFolderOwnPath);
  PutBytes(item, "name", own_path.empty() ? share : s.Bytes(kFolderName));
  PutPath(item, JoinPath(s.Bytes(kFolderSharePath), own_path, ""));
  item[Json::StaticString("files")] = Int(s.Int(kFolderFiles));
  item[Json::StaticString("folders")] = Int(s.Int(kFolderSubfolders));
  return item;
}

// Cursors: a tag naming the listing, then its position.
constexpr char kFolderCursor[] = "F1:";
constexpr char kSearchCursor[] = "S1:";

// The cursor after a search's row: its id, the order of a search's pages.
std::string SearchCursorOf(const Stmt& s) {
  // The cursor is "S1:" followed by the row id: for id 42 it is "S1:42". Search parses it back and
  // resumes at rowid > 42.
  return kSearchCursor + std::to_string(s.Int(kId));
}
// ListTable appends the sort name and ":a:" or ":d:" to this tag.
constexpr char kTableCursor[] = "T1:";

// compare() clips the length to the text, so a text shorter than the prefix compares unequal and
// yields false.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// The error kinds carried in a QueryError: "bad_request" for a malformed request, "not_found" for
// an absent folder, share or item, and "database" (see Failed).
QueryError BadRequest(const std::string& reason) {
  return {"bad_request", reason};
}

QueryError NotFound(const std::string& reason) { return {"not_found", reason}; }

// A path on disk made comparable: no repeated or final '/'.
std::string TidyPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The sorts of LIST_TABLE: the key columns as the indexes hold them. The
// first `text_keys` are texts compared without ASCII case (COLLATE
// NOCASE); the others, and the id after them, are integers.
struct TableSort {
  // Matches the sort name given in a LIST_TABLE request.
  const char* name;
  // SQL expressions of the sort keys, most significant first.
  const char* keys[4];  // null-terminated
  // How many leading keys are texts; the rest are integers.
  int text_keys;
};
// The title key falls back to the file name when the title is empty, with the name cast to TEXT so
// it can be compared as text. Each key list must agree in order and type with SortKeyOf's branch
// for the same name.
constexpr TableSort kSorts[] = {
    {"title",
     {"coalesce(nullif(i.szTitle, ''), CAST(i.name AS TEXT))", nullptr},
     1},
    {"artist", {"i.szArtist", "i.szAlbum", "i.disc", "i.track"}, 2},
    {"album", {"i.szAlbum", "i.disc", "i.track", nullptr}, 1},
    {"date", {"i.sort_date", nullptr}, 0},
};

// Counts the keys up to the first null, at most four: title 1, artist 4, album 3, date 1.
int KeyCount(const TableSort& sort) {
  int n = 0;
  while (n < 4 && sort.keys[n] != nullptr) ++n;
  return n;
}

// The key values of a file summary row for `sort`, then its id: what a
// cursor resumes after.
Json::Value SortKeyOf(const TableSort& sort, const Stmt& s) {
  // Mirrors the SQL keys in value and type. The title branch repeats coalesce(nullif(...)) by
  // taking the name when the title is empty. For artist the key is [artist, album, disc, track,
  // id], e.g. ["A", "B", 1, 3, 77].
  Json::Value key(Json::arrayValue);
  const std::string name = sort.name;
  if (name == "title") {
    std::string title = s.Bytes(kTitle);
    key.append(title.empty() ? s.Bytes(kName) : title);
  } else if (name == "artist") {
    key.append(s.Bytes(kArtist));
    key.append(s.Bytes(kAlbum));
    key.append(Int(s.Int(kDisc)));
    key.append(Int(s.Int(kTrack)));
  } else if (name == "album") {
    key.append(s.Bytes(kAlbum));
    key.append(Int(s.Int(kDisc)));
    key.append(Int(s.Int(kTrack)));
  } else {
    // Any other name is "date", whose single key is the integer sort_date.
    key.append(Int(s.Int(kSortDate)));
  }
  key.append(Int(s.Int(kId)));
  return key;
}

}  // namespace

// An offset takes precedence: when both are given, the cursor is not read at all. *page is written
// only on success, so it is left untouched after any error.
QueryError ReadPage(const Json::Value& request, Page* page) {
  Page read;
  int64_t limit = kDefaultPageLimit;
  if (Member(request, "limit") != nullptr &&
      !GetInt(request, "limit", 1, kMaxPageLimit, &limit)) {
    return BadRequest("\"limit\" must be a whole number from 1 to " +
                      std::to_string(kMaxPageLimit));
  }
  // The cast narrows a limit already bounded by GetInt to 1..kMaxPageLimit.
  read.limit = static_cast<int>(limit);
  if (Member(request, "offset") != nullptr) {
    // The offset's upper bound is INT64_MAX / 2.
    if (!GetInt(request, "offset", 0, INT64_MAX / 2, &read.offset)) {
      return BadRequest("\"offset\" must be a whole number from 0");
    }
    read.by_offset = true;
  } else if (Member(request, "cursor") != nullptr) {
    if (!GetString(request, "cursor", &read.cursor) ||
        read.cursor.size() > static_cast<size_t>(kMaxCursorBytes)) {
      return BadRequest("\"cursor\" must be a text from an earlier reply");
    }
  }
  *page = std::move(read);
  return QueryError();
}

IndexReader::IndexReader(Db* db) : db_(db) {}
IndexReader::~IndexReader() = default;

// Statements are cached by their exact SQL text. A hit is reset so it steps from the first row
// again. A failed prepare returns null with the code in *result and caches nothing, so the next
// call prepares again. The cache owns each statement for the reader's life, and two requests for
// the same text share one statement, so a caller must finish with it before asking again.
Stmt* IndexReader::Cached(const std::string& sql, int* result) {
  auto found = cache_.find(sql);
  if (found != cache_.end()) {
    found->second->Reset();
    *result = SQLITE_OK;
    return found->second.get();
  }
  auto stmt = std::make_unique<Stmt>();
  *result = stmt->Prepare(*db_, sql.c_str());
  if (*result != SQLITE_OK) return nullptr;
  Stmt* raw = stmt.get();
  cache_.emplace(sql, std::move(stmt));
  return raw;
}

// The database's own message is used while it is open; otherwise the generic text for the result
// code.
QueryError IndexReader::Failed(int result) const {
  return {"database",
          std::string("the index failed the query: ") +
              (db_->is_open() ? db_->error() : sqlite3_errstr(result))};
}

// Appends summaries to (*reply)["items"] until `limit` items have been added in all, or the reply
// budget is spent. *added and the budget both carry over what earlier calls added, so two calls
// can fill one page. The queries fetch one row past the limit, so reaching that row sets *more.
// *cursor names the last row added.
int IndexReader::Fill(Stmt& stmt, int limit,
                      const std::function<Json::Value(const Stmt&)>& summary,
                      const std::function<std::string(const Stmt&)>& cursor_of,
                      Json::Value* reply, int* added, bool* more,
                      std::string* cursor) {
  Json::Value& items = (*reply)["items"];
  if (!items.isArray()) items = Json::Value(Json::arrayValue);
  size_t used = 0;
  // Items already in the reply count against kReplyBudget.
  for (const Json::Value& item : items) used += JsonSizeBound(item);
  int result;
  while ((result = stmt.Step()) == SQLITE_ROW) {
    // `*added` counts every item of the page, including those from an earlier call.
    if (*added >= limit) {
      *more = true;
      break;
    }
    Json::Value item = summary(stmt);
    const size_t size = JsonSizeBound(item);
    // A row that alone passes the budget is still added when it is the first of the page, so every
    // page makes progress.
    if (*added > 0 && used + size > static_cast<size_t>(kReplyBudget)) {
      *more = true;
      break;
    }
    used += size;
    items.append(std::move(item));
    ++*added;
    *cursor = cursor_of(stmt);
  }
  stmt.Reset();
  // Stopping early leaves the last step at SQLITE_ROW, which is as much a success as SQLITE_DONE.
  return result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
}

// --- the scan daemon's reads and the counts
// -----------------------------------

int IndexReader::Shares(std::vector<ShareRow>* shares) {
  int result;
  Stmt* s = Cached(
      std::string("SELECT ") + kShareColumns + " FROM shares ORDER BY name",
      &result);
  if (s == nullptr) return result;
  shares->clear();
  while ((result = s->Step()) == SQLITE_ROW) {
    shares->emplace_back();
    ReadShareRow(*s, &shares->back());
  }
  s->Reset();
  return result == SQLITE_DONE ? SQLITE_OK : result;
}

// Returns SQLITE_ROW when the folder is found, SQLITE_DONE when it is not, and leaves *id
// unchanged unless a row was found. The path is bound as a blob, so it must match the stored bytes
// exactly.
int IndexReader::FindFolder(int64_t share_id, const std::string& path,
                            int64_t* id) {
  int result;
  Stmt* s = Cached("SELECT id FROM folders WHERE share_id = ?1 AND path = ?2",
                   &result);
  if (s == nullptr) return result;
  s->Bind(1, share_id).BindBlob(2, path);
  result = s->Step();
  if (result == SQLITE_ROW) *id = s->Int(0);
  s->Reset();
  return result;
}

// Gives each file's name with its size, mtime, ctime and inode, in the same order GetItem builds a
// Stamp from.
int IndexReader::FolderFiles(int64_t folder_id, std::vector<KnownFile>* files) {
  int result;
  Stmt* s = Cached(
      "SELECT name, size, mtime_ns, ctime_ns, ino FROM items "
      "WHERE folder_id = ?1 ORDER BY name",
      &result);
  if (s == nullptr) return result;
  files->clear();
  s->Bind(1, folder_id);
  while ((result = s->Step()) == SQLITE_ROW) {
    files->push_back(
        {s->Bytes(0), {s->Int(1), s->Int(2), s->Int(3), s->Int(4)}});
  }
  s->Reset();
  return result == SQLITE_DONE ? SQLITE_OK : result;
}

int IndexReader::FolderNames(int64_t folder_id,
                             std::vector<std::string>* names) {
  int result;
  Stmt* s = Cached(
      "SELECT name FROM folders WHERE parent_id = ?1 ORDER BY name", &result);
  if (s == nullptr) return result;
  names->clear();
  s->Bind(1, folder_id);
  while ((result = s->Step()) == SQLITE_ROW) names->push_back(s->Bytes(0));
  s->Reset();
  return result == SQLITE_DONE ? SQLITE_OK : result;
}

// Sums the counts rows per share, skipping rows whose n is 0. A table or state outside its range
// is not counted in its array but still adds to the share's file total.
int IndexReader::Counts(std::map<int64_t, ShareCounts>* counts) {
  int result;
  Stmt* s =
      Cached("SELECT share_id, media_table, state, n FROM counts WHERE n != 0",
             &result);
  if (s == nullptr) return result;
  counts->clear();
  while ((result = s->Step()) == SQLITE_ROW) {
    // operator[] creates a zeroed entry the first time a share is seen.
    ShareCounts& share = (*counts)[s->Int(0)];
    const int64_t table = s->Int(1), state = s->Int(2), n = s->Int(3);
    if (table >= 0 && table < kTableCount) share.tables[table] += n;
    if (state >= 0 && state < kStateCount) share.states[state] += n;
    share.files += n;
  }
  s->Reset();
  return result == SQLITE_DONE ? SQLITE_OK : result;
}

// A share with no folders gets no entry in the map.
int IndexReader::FolderCounts(std::map<int64_t, int64_t>* folders) {
  int result;
  Stmt* s = Cached("SELECT share_id, count(*) FROM folders GROUP BY share_id",
                   &result);
  if (s == nullptr) return result;
  folders->clear();
  while ((result = s->Step()) == SQLITE_ROW) (*folders)[s->Int(0)] = s->Int(1);
  s->Reset();
  return result == SQLITE_DONE ? SQLITE_OK : result;
}

// --- SEARCH
// -------------------------------------------------------------------

int IndexReader::AnyShareRemoving(bool* any) {
  int result;
  Stmt* removing =
      Cached("SELECT EXISTS(SELECT 1 FROM shares WHERE state != 0)", &result);
  if (removing == nullptr) return result;
  result = removing->Step();
  *any = result == SQLITE_ROW && removing->Int(0) != 0;
  removing->Reset();
  return result == SQLITE_ROW ? SQLITE_OK : result;
}

// Sets "total" and "total_exact" of `out` to the number of matches of
// `match` (capped at kSearchCountCap).
QueryError IndexReader::CountMatches(const std::string& match, int table,
                                     const std::string& filter,
                                     Json::Value* out) {
  // Every entry of the search index is a file of a share, and names its
  // table; only a share being removed needs each match's row. Without one
  // the search index counts alone, which costs a fraction of looking up up
  // to kSearchCountCap rows.
  bool any_removing;
  // The query is chosen per call, so this check decides which count runs.
  int result = AnyShareRemoving(&any_removing);
  if (result != SQLITE_OK) return Failed(result);
  Stmt* count =
      !any_removing
          ? Cached(
                "SELECT count(*) FROM (SELECT 1 FROM search WHERE search "
                "MATCH ?1 LIMIT ?3)",
                &result)
          : Cached(
                "SELECT count(*) FROM (SELECT 1 FROM search JOIN items i "
                "ON i.id = search.rowid JOIN shares s ON s.id = "
                "i.share_id" +
                    filter + " LIMIT ?3)",
                &result);
  if (count == nullptr) return Failed(result);
  // ?1 is the match, ?2 the table used by the filter, and ?3 a limit one past the cap. With a cap
  // of 1000, 1001 matches make SetTotal report 1000 with total_exact false.
  count->BindText(1, match)
      .Bind(2, static_cast<int64_t>(table))
      .Bind(3, static_cast<int64_t>(kSearchCountCap) + 1);
  result = count->Step();
  if (result != SQLITE_ROW) {
    count->Reset();
    return Failed(result);
  }
  const int64_t total = count->Int(0);
  count->Reset();
  SetTotal(total, out);
  return QueryError();
}

// The first page when no share is being removed, so that every match is a
// file to show (see CountMatches): one reading of the matches gives both
// the page's ids and the count, which a page and a count apart read twice.
QueryError IndexReader::FirstSearchPage(const std::string& match,
                                        const Page& page, Json::Value* out) {
  // Reads matching rowids in order, up to one past the count cap, keeping the first limit + 1 of
  // them. The extra id lets Fill see that a next page exists. The page's rows are then fetched by
  // id through json_each, in the array's order.
  int result;
  Stmt* matches = Cached(
      "SELECT rowid FROM search WHERE search MATCH ?1 ORDER BY rowid "
      "LIMIT ?2",
      &result);
  if (matches == nullptr) return Failed(result);
  matches->BindText(1, match).Bind(2,
                                   static_cast<int64_t>(kSearchCountCap) + 1);
  // The page's ids, one more than it holds, as a JSON array.
  std::string ids = "[";
  int64_t total = 0;
  while ((result = matches->Step()) == SQLITE_ROW) {
    // The post-increment keeps ids while the count is 0..limit: for a limit of 2 that is three
    // ids. Counting continues past them to give the total.
    if (total++ <= page.limit) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(matches->Int(0));
    }
  }
  matches->Reset();
  // The loop ends only on a non-row result, so SQLITE_DONE is the one success.
  if (result != SQLITE_DONE) return Failed(result);
  ids += ']';
  // j.key is the array position, so rows come back in rowid order. An id with no item row drops
  // out of the join.
  Stmt* rows =
      Cached(std::string("SELECT ") + kFileColumns +
                 " FROM json_each(?1) j JOIN items i ON i.id = j.value "
                 "JOIN folders f ON f.id = i.folder_id "
                 "JOIN shares s ON s.id = i.share_id ORDER BY j.key",
             &result);
  if (rows == nullptr) return Failed(result);
  rows->BindText(1, ids);
  int added = 0;
  bool more = false;
  std::string cursor;
  result = Fill(*rows, page.limit, FileSummary, SearchCursorOf, out, &added,
                &more, &cursor);
  if (result != SQLITE_OK) return Failed(result);
  SetTotal(total, out);
  if (more) (*out)["next"] = cursor;
  return QueryError();
}

// The tokenizer is opened on first use. Only a last word longer than kLongestIndexedPrefix
// characters is expanded, into every indexed term in [word, PrefixEnd(word)). Fetching at_most + 1
// terms detects overflow, and then false is returned. Each text keeps the earlier words in front
// of its term.
bool IndexReader::WholeWords(const std::string& text, size_t at_most,
                             std::vector<std::string>* texts) {
  if (!tokenizer_.ready() && tokenizer_.Open(*db_) != SQLITE_OK) return false;
  std::vector<std::string> parts;
  tokenizer_.Words(text, &parts);
  if (parts.empty() || CharacterCount(parts.back()) <= kLongestIndexedPrefix)
    return false;
  int result;
  Stmt* terms =
      Cached("SELECT term FROM terms WHERE term >= ?1 AND term < ?2 LIMIT ?3",
             &result);
  if (terms == nullptr) return false;
  terms->BindText(1, parts.back())
      .BindText(2, PrefixEnd(parts.back()))
      .Bind(3, static_cast<int64_t>(at_most) + 1);
  // The words before the last are matched as they are, as in the phrase.
  std::string lead;
  for (size_t i = 0; i + 1 < parts.size(); ++i) lead += parts[i] + ' ';
  texts->clear();
  while ((result = terms->Step()) == SQLITE_ROW)
    texts->push_back(lead + terms->Bytes(0));
  terms->Reset();
  return result == SQLITE_DONE && texts->size() <= at_most;
}

// A query that builds no MATCH text, or a table past kTableCount, is answered with no items and an
// exact total of 0 rather than an error. An unfiltered first page goes through FirstSearchPage.
// Any other page joins the items and drops shares whose state is not 0. On an error *reply is left
// as it was.
QueryError IndexReader::Search(const std::vector<std::string>& words, int table,
                               const Page& page, Json::Value* reply) {
  Json::Value out(Json::objectValue);
  out["items"] = Json::Value(Json::arrayValue);
  std::string match;
  const WholeWordsOf whole_words = [this](const std::string& text,
                                          size_t at_most,
                                          std::vector<std::string>* texts) {
    return WholeWords(text, at_most, texts);
  };
  if (!BuildMatchQuery(words, &match, whole_words) || table >= kTableCount) {
    out["total"] = 0;
    out["total_exact"] = true;
    MoveMembers(out, reply);
    return QueryError();
  }
  // One table: its name in the kind column, so that the search index
  // alone finds and counts the table's matches.
  if (table >= 0) match = "(" + match + ") AND kind : " + TableName(table);
  int64_t after = 0;
  // A cursor is read only when no offset is given.
  if (!page.by_offset && !page.cursor.empty()) {
    // The tag is checked first: a cursor may be shorter than it.
    if (!StartsWith(page.cursor, kSearchCursor))
      return BadRequest("\"cursor\" does not belong to this search");
    char* end = nullptr;
    const std::string position = page.cursor.substr(strlen(kSearchCursor));
    // "S1:" alone is rejected for its empty position, "S1:12x" because end stops at 'x', and
    // "S1:-3" for being negative.
    after = strtoll(position.c_str(), &end, 10);
    if (after < 0 || *end != '\0' || position.empty())
      return BadRequest("\"cursor\" does not belong to this search");
  }
  // Equals ReadPage's first page: no cursor, and no offset or an offset of 0.
  const bool first_page =
      page.cursor.empty() && (!page.by_offset || page.offset == 0);
  // Starts true so that pages after the first take the joined query without asking.
  bool any_removing = true;
  int result = first_page ? AnyShareRemoving(&any_removing) : SQLITE_OK;
  if (result != SQLITE_OK) return Failed(result);
  if (first_page && !any_removing) {
    QueryError done = FirstSearchPage(match, page, &out);
    if (done.ok()) MoveMembers(out, reply);
    return done;
  }
  // The same filter is handed to CountMatches, so the count applies the same share and table
  // conditions. A negative ?2 means every table.
  const std::string filter =
      " WHERE search MATCH ?1 AND s.state = 0 AND (?2 < 0 OR "
      "i.media_table = ?2)";
  Stmt* rows = Cached(std::string("SELECT ") + kFileColumns +
                          " FROM search JOIN items i ON i.id = search.rowid "
                          "JOIN folders f ON f.id = i.folder_id "
                          "JOIN shares s ON s.id = i.share_id" +
                          filter +
                          " AND search.rowid > ?3 ORDER BY search.rowid "
                          "LIMIT ?4 OFFSET ?5",
                      &result);
  if (rows == nullptr) return Failed(result);
  // ?3 is the cursor's rowid (0 from the start), ?4 one row past the limit, and ?5 the offset.
  rows->BindText(1, match)
      .Bind(2, static_cast<int64_t>(table))
      .Bind(3, after)
      .Bind(4, static_cast<int64_t>(page.limit) + 1)
      .Bind(5, page.by_offset ? page.offset : 0);
  int added = 0;
  bool more = false;
  std::string cursor;
  result = Fill(*rows, page.limit, FileSummary, SearchCursorOf, &out, &added,
                &more, &cursor);
  if (result != SQLITE_OK) return Failed(result);
  // A first page that holds every match has counted them.
  if (!more && page.cursor.empty() && (!page.by_offset || page.offset == 0)) {
    out["total"] = Int(added);
    out["total_exact"] = true;
  } else {
    QueryError counted = CountMatches(match, table, filter, &out);
    if (!counted.ok()) return counted;
  }
  if (more) out["next"] = cursor;
  MoveMembers(out, reply);
  return QueryError();
}

// --- LIST_FOLDER
// --------------------------------------------------------------

QueryError IndexReader::ListFolder(int64_t folder_id, const std::string* share,
                                   const std::string* disk_path,
                                   const Page& page, Json::Value* reply) {
  // A folder is found by id when folder_id > 0, else by share name as that share's root (empty
  // path), else by the indexed share holding disk_path. Its subfolders are then listed by name,
  // followed by its files by name.
  const std::string folder_select = std::string("SELECT ") + kFolderColumns +
                                    " FROM folders fo JOIN shares s ON "
                                    "s.id = fo.share_id WHERE s.state = 0";
  int result;
  Stmt* find = nullptr;
  if (folder_id > 0) {
    find = Cached(folder_select + " AND fo.id = ?1", &result);
    if (find != nullptr) find->Bind(1, folder_id);
  } else if (share != nullptr) {
    find = Cached(folder_select + " AND s.name = ?1 AND fo.path = ?2", &result);
    if (find != nullptr) find->BindText(1, *share).BindBlob(2, "");
  } else {
    // The indexed share holding the path: the longest share path that is
    // the path itself or a whole-component prefix of it.
    const std::string path = disk_path != nullptr ? TidyPath(*disk_path) : "";
    std::vector<ShareRow> shares;
    if ((result = Shares(&shares)) != SQLITE_OK) return Failed(result);
    const ShareRow* best = nullptr;
    for (const ShareRow& row : shares) {
      const std::string root = TidyPath(row.path);
      const bool holds = row.state == kShareIndexed &&
                         path.compare(0, root.size(), root) == 0 &&
                         (path.size() == root.size() || root == "/" ||
                          path[root.size()] == '/');
      if (holds && (best == nullptr || root.size() > best->path.size()))
        best = &row;
    }
    if (best == nullptr) return NotFound("no indexed share holds the path");
    const std::string root = TidyPath(best->path);
    // Strips the root and its separator; for a root of "/" only the leading '/' goes. A path equal
    // to the root leaves "", the share's root folder.
    std::string inside = path.size() > root.size()
                             ? path.substr(root == "/" ? 1 : root.size() + 1)
                             : "";
    find = Cached(folder_select + " AND fo.share_id = ?1 AND fo.path = ?2",
                  &result);
    if (find != nullptr) find->Bind(1, best->id).BindBlob(2, inside);
  }
  if (find == nullptr) return Failed(result);
  result = find->Step();
  // SQLITE_DONE means no such folder, which is a not-found error rather than a database failure.
  if (result != SQLITE_ROW) {
    find->Reset();
    if (result == SQLITE_DONE)
      return NotFound("the index holds no such folder");
    return Failed(result);
  }
  Json::Value out(Json::objectValue);
  Json::Value folder = FolderSummary(*find);
  // A folder with no parent gets a JSON null.
  folder["parent"] = find->IsNull(kFolderParent)
                         ? Json::Value()
                         : Int(find->Int(kFolderParent));
  // These are read before Reset, after which the row is gone.
  const int64_t id = find->Int(kFolderId);
  const int64_t subfolders = find->Int(kFolderSubfolders);
  const int64_t files = find->Int(kFolderFiles);
  find->Reset();
  out["folder"] = folder;
  // The total comes from the counts stored in the folder row, not from counting the listing.
  out["total"] = Int(subfolders + files);
  out["items"] = Json::Value(Json::arrayValue);

  // Where to begin: among the folders (after a name, or at an offset), or
  // among the files.
  bool folders_phase = true;
  std::string after;
  int64_t offset = 0;
  if (page.by_offset) {
    offset = page.offset;
    if (offset >= subfolders) {
      folders_phase = false;
      offset -= subfolders;
    }
  } else if (!page.cursor.empty()) {
    // The cursor is "F1:", then 'd' or 'f', then ':', then the base64 of the last name. A 'd'
    // cursor resumes among folders after that name, an 'f' cursor among files.
    const size_t head = strlen(kFolderCursor);
    if (!StartsWith(page.cursor, kFolderCursor) ||
        page.cursor.size() < head + 2 || page.cursor[head + 1] != ':' ||
        (page.cursor[head] != 'd' && page.cursor[head] != 'f') ||
        !Base64Decode(page.cursor.substr(head + 2), &after)) {
      return BadRequest("\"cursor\" does not belong to this listing");
    }
    folders_phase = page.cursor[head] == 'd';
  }
  int added = 0;
  bool more = false;
  std::string cursor;
  // Lists the rows of one phase after `after` by name, from `offset`: one
  // more than the page still takes, to tell whether more follow. A row's
  // cursor is its phase's `tag` and the name in column `name_column`.
  auto fill_phase = [&](const std::string& sql,
                        Json::Value (*summary)(const Stmt&), char tag,
                        int name_column) {
    // Each phase gets its own statement from the cache, so the two phases never share one.
    int prepared;
    Stmt* rows = Cached(sql, &prepared);
    if (rows == nullptr) return prepared;
    // LIMIT ?3 is what the page still takes plus one, so Fill can see a following row.
    rows->Bind(1, id)
        .BindBlob(2, after)
        .Bind(3, static_cast<int64_t>(page.limit - added) + 1)
        .Bind(4, offset);
    // The whole page limit is passed because `added` already counts the folders phase.
    return Fill(
        *rows, page.limit, summary,
        [tag, name_column](const Stmt& s) {
          return kFolderCursor + std::string(1, tag) + ":" +
                 Base64Encode(s.Bytes(name_column));
        },
        &out, &added, &more, &cursor);
  };
  // After the folders, `after` and `offset` are cleared so the files start from their first.
  if (folders_phase) {
    result = fill_phase(std::string("SELECT ") + kFolderColumns +
                            " FROM folders fo JOIN shares s ON s.id = "
                            "fo.share_id WHERE fo.parent_id = ?1 AND "
                            "fo.name > ?2 ORDER BY fo.name LIMIT ?3 OFFSET ?4",
                        FolderSummary, 'd', kFolderName);
    if (result != SQLITE_OK) return Failed(result);
    after.clear();
    offset = 0;
  }
  // When the folders filled the page exactly and files exist, `more` is set. The 'd' cursor of the
  // last folder then finds no further folders and goes on to the files.
  if (!more && added < page.limit) {
    result = fill_phase(std::string("SELECT ") + kFileColumns + kFileJoins +
                            " WHERE i.folder_id = ?1 AND i.name > ?2 "
                            "ORDER BY i.name LIMIT ?3 OFFSET ?4",
                        FileSummary, 'f', kName);
    if (result != SQLITE_OK) return Failed(result);
  } else if (folders_phase && added == page.limit && files > 0) {
    more = true;
  }
  if (more) out["next"] = cursor;
  MoveMembers(out, reply);
  return QueryError();
}

// --- LIST_TABLE
// ---------------------------------------------------------------

QueryError IndexReader::ListTable(int table, const std::string& sort_name,
                                  bool descending, const Page& page,
                                  Json::Value* reply) {
  // Finds the named sort; any other name is a bad request.
  const TableSort* sort = nullptr;
  for (const TableSort& candidate : kSorts) {
    if (sort_name == candidate.name) sort = &candidate;
  }
  if (sort == nullptr) {
    return BadRequest(
        "\"sort\" must be \"title\", \"artist\", \"album\" or "
        "\"date\"");
  }
  const int keys = KeyCount(*sort);
  // Example: "T1:artist:d:". A cursor from another sort or direction fails the prefix check.
  const std::string tag =
      std::string(kTableCursor) + sort->name + (descending ? ":d:" : ":a:");
  Json::Value after;
  if (!page.by_offset && !page.cursor.empty()) {
    std::string json;
    Json::Reader parser;
    // The cursor must decode to a JSON array with one entry per key plus the id.
    bool good = StartsWith(page.cursor, tag.c_str()) &&
                Base64Decode(page.cursor.substr(tag.size()), &json) &&
                parser.parse(json, after, false) && after.isArray() &&
                static_cast<int>(after.size()) == keys + 1;
    for (int i = 0; good && i <= keys; ++i) {
      // Text keys must be strings, and the rest integers. The type check rejects reals, including
      // reals with whole values.
      good = i < sort->text_keys
                 ? after[i].isString()
                 : after[i].isInt64() && after[i].type() != Json::realValue;
    }
    if (!good) return BadRequest("\"cursor\" does not belong to this listing");
  }

  // The order, and the position after the cursor's row: a vector
  // comparison for the exact position, and the first key alone, which
  // lets SQLite seek in the index (it does not seek on a vector of
  // expressions). The collation goes on the value side, where SQLite
  // matches the comparison with the index's.
  const char* nocase = " COLLATE NOCASE";
  // Example, album ascending: order "i.szAlbum COLLATE NOCASE, i.disc, i.track, i.id", tuple
  // "i.szAlbum, i.disc, i.track, i.id", marks "?3 COLLATE NOCASE, ?4, ?5, ?6".
  std::string order, tuple, marks;
  for (int i = 0; i < keys; ++i) {
    const bool text = i < sort->text_keys;
    order += std::string(sort->keys[i]) + (text ? nocase : "") +
             (descending ? " DESC, " : ", ");
    tuple += std::string(sort->keys[i]) + ", ";
    marks += "?" + std::to_string(3 + i) + (text ? nocase : "") + ", ";
  }
  order += descending ? "i.id DESC" : "i.id";
  tuple += "i.id";
  marks += "?" + std::to_string(3 + keys);
  std::string sql = std::string("SELECT ") + kFileColumns + kFileJoins +
                    " WHERE i.media_table = ?1 AND s.state = 0";
  if (!after.isNull()) {
    // The first key's bound includes equality, because rows equal on it may still follow. The
    // tuple comparison then excludes the cursor's row and those before it.
    sql += std::string(" AND ") + sort->keys[0] +
           (descending ? " <= " : " >= ") + "?3" +
           (sort->text_keys > 0 ? nocase : "");
    sql +=
        " AND (" + tuple + ") " + (descending ? "<" : ">") + " (" + marks + ")";
  }
  sql += " ORDER BY " + order + " LIMIT ?2";
  // The offset parameter comes after the cursor's numbers, so its index is the same in every form
  // of the query.
  if (page.by_offset) sql += " OFFSET ?" + std::to_string(4 + keys);
  int result;
  Stmt* rows = Cached(sql, &result);
  if (rows == nullptr) return Failed(result);
  rows->Bind(1, static_cast<int64_t>(table))
      .Bind(2, static_cast<int64_t>(page.limit) + 1);
  if (!after.isNull()) {
    for (int i = 0; i <= keys; ++i) {
      if (i < sort->text_keys) {
        rows->BindText(3 + i, after[i].asString());
      } else {
        rows->Bind(3 + i, static_cast<int64_t>(after[i].asInt64()));
      }
    }
  }
  // An offset and a cursor never come together, because ReadPage reads the cursor only when no
  // offset is given.
  if (page.by_offset) rows->Bind(4 + keys, page.offset);

  Json::Value out(Json::objectValue);
  // The total is taken from the counts of indexed shares for this table, not from the query.
  // counts[] yields zeros for a share with no counts rows.
  std::map<int64_t, ShareCounts> counts;
  if ((result = Counts(&counts)) != SQLITE_OK) return Failed(result);
  std::vector<ShareRow> shares;
  if ((result = Shares(&shares)) != SQLITE_OK) return Failed(result);
  int64_t total = 0;
  for (const ShareRow& share : shares) {
    if (share.state == kShareIndexed) total += counts[share.id].tables[table];
  }
  out["total"] = Int(total);
  out["items"] = Json::Value(Json::arrayValue);
  int added = 0;
  bool more = false;
  std::string cursor;
  result = Fill(
      *rows, page.limit, FileSummary,
      [sort, &tag](const Stmt& s) {
        // FastWriter ends its output with a newline, which is cut before encoding so the cursor
        // holds only the key array.
        Json::FastWriter writer;
        std::string key = writer.write(SortKeyOf(*sort, s));
        if (!key.empty() && key.back() == '\n') key.pop_back();
        return tag + Base64Encode(key);
      },
      &out, &added, &more, &cursor);
  if (result != SQLITE_OK) return Failed(result);
  if (more) out["next"] = cursor;
  MoveMembers(out, reply);
  return QueryError();
}

// --- GET_ITEM
// -------------------------------------------------------------------

QueryError IndexReader::GetItem(int64_t id, Json::Value* reply) {
  // After the kFileColumns come ctime, inode, reason, thumbnail state and web-copy state, then one
  // column per media field in kMediaFields order.
  std::string sql = std::string("SELECT ") + kFileColumns +
                    ", i.ctime_ns, i.ino, i.reason, i.thumb, i.web";
  for (int i = 0; i < kMediaFieldCount; ++i)
    sql += std::string(", i.") + kMediaFields[i].name;
  sql += std::string(kFileJoins) + " WHERE i.id = ?1 AND s.state = 0";
  int result;
  Stmt* s = Cached(sql, &result);
  if (s == nullptr) return Failed(result);
  s->Bind(1, id);
  result = s->Step();
  // A hidden share or an unknown id both give SQLITE_DONE, which is reported as not found.
  if (result != SQLITE_ROW) {
    s->Reset();
    if (result == SQLITE_DONE) return NotFound("the index holds no such item");
    return Failed(result);
  }
  // kFileColumnCount is the index of the first column after the kFileColumns.
  const int extra = kFileColumnCount;
  Json::Value item = FileSummary(*s);
  Stamp stamp{s->Int(kSize), s->Int(kMtime), s->Int(extra), s->Int(extra + 1)};
  item["stamp"] = StampJson(stamp);
  // A null reason is left out of the item.
  if (!s->IsNull(extra + 2)) item["reason"] = s->Bytes(extra + 2);
  item["thumbnails"] = ThumbStateName(static_cast<int>(s->Int(extra + 3)));
  item["web_copy"] = WebStateName(static_cast<int>(s->Int(extra + 4)));
  if (s->Int(kState) == kParsed) {
    // The record's fields back in their own types, then the three the row
    // itself gives.
    std::unique_ptr<__tag_QUVA_MEDIA_INFO> media(new __tag_QUVA_MEDIA_INFO());
    char* base = reinterpret_cast<char*>(media.get());
    for (int i = 0; i < kMediaFieldCount; ++i) {
      const MediaField& field = kMediaFields[i];
      const int column = extra + 5 + i;
      char* at = base + field.offset;
      switch (field.kind) {
        case MediaField::kText: {
          const std::string text = s->Bytes(column);
          // Copies at most size - 1 bytes, so the zero left by initialization stays as the
          // terminator.
          memcpy(at, text.data(), std::min(text.size(), field.size - 1));
          break;
        }
        case MediaField::kReal:
          SetRealField(media.get(), field, s->Real(column));
          break;
        default:
          SetIntegerField(media.get(), field, s->Int(column));
          break;
      }
    }
    Json::Value record;
    MediaInfoObject2Json(*media, record);
    // An id above UINT32_MAX is given as 0 in the record.
    record["ID"] = static_cast<Json::UInt>(id <= UINT32_MAX ? id : 0);
    const std::string name = s->Bytes(kName);
    record["szName"] = LossyUtf8(name);
    // Reuses whatever PutPath stored under "path", or "" when the path was omitted.
    record["szPath"] = item.isMember("path") ? item["path"] : Json::Value("");
    item["media"] = record;
  }
  // The statement is reset only after every column, including the media fields, has been read.
  s->Reset();
  (*reply)["item"] = item;
  return QueryError();
}

}  // namespace quvaindex
