// The writer's statements. Map:
//   - statements and their preparation
//   - shares: lookup, indexing, scan generations, removal
//   - folder differences: folders, files put and removed
//   - parse results
//   - the pending files for the task queue
#include "index_store.h"

#include <string.h>
#include <time.h>

#include <unordered_set>

#include <sqlite3.h>

#include "index_schema.h"
#include "index_text.h"
#include "search_terms.h"

namespace quvaindex {
namespace {

// A statement run to its end is a success.
int Done(int result) { return result == SQLITE_DONE ? SQLITE_OK : result; }

// Resets a statement when taken and when left, so that no statement keeps
// a cursor (and with it a read transaction) open between uses.
class Using {
 public:
  explicit Using(Stmt& stmt) : stmt_(stmt) { stmt_.Reset(); }
  // Runs on every return path, including the many early error returns in this file, so a statement
  // whose Step stopped at SQLITE_ROW never keeps its cursor, and the read transaction with it,
  // open until its next use.
  ~Using() { stmt_.Reset(); }
  Stmt* operator->() { return &stmt_; }
  Stmt& operator*() { return stmt_; }

 private:
  Stmt& stmt_;
};

// Wall-clock seconds, stored as the scan_started and scan_ended times of a share.
int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// "YYYY-MM-DD HH:MM:SS" as seconds (read as UTC: only the order matters);
// 0 when the text is not such a time.
int64_t ParseTakenTime(const char* text) {
  // Zeroed first, so that the fields strptime does not fill (such as the day of the week and the
  // daylight flag) hold 0 when timegm reads them.
  struct tm tm = {};
  const char* end = strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
  // Text that does not match the format, or that has anything after the seconds (a zone letter,
  // say), gives 0, which SortDate takes as "no taken time".
  if (end == nullptr || *end != '\0') return 0;
  return static_cast<int64_t>(timegm(&tm));
}

// The sort key of LIST_TABLE "date".
int64_t SortDate(const __tag_QUVA_MEDIA_INFO* media, const Stamp& stamp) {
  // The media record is null for a file just put (PutFile) and for a failed parse, so those rows
  // sort by modification time; a parsed file without a usable taken time falls back the same way.
  if (media != nullptr) {
    int64_t taken = ParseTakenTime(media->szTakenTime);
    if (taken != 0) return taken;
  }
  // Whole seconds, truncated toward zero: an mtime_ns of 1,500,000,000,000 gives 1500.
  return stamp.mtime_ns / 1000000000;
}

std::string FieldText(const __tag_QUVA_MEDIA_INFO& media, size_t offset,
                      size_t size) {
  // The text field lives at `offset` inside the record; strnlen caps the read at the field's
  // capacity, so a field filled to its last byte without a terminating NUL is still read only
  // within its own bytes.
  const char* text = reinterpret_cast<const char*>(&media) + offset;
  return std::string(text, strnlen(text, size));
}

// The column list of the record's fields, "szDesc = ?1, track = ?2, ...",
// numbered from `first`.
std::string MediaAssignments(int first) {
  // With first = 1 the parameters run from ?1 to ?kMediaFieldCount in kMediaFields order.
  // BindMedia must be called with the same `first`, since both number the fields by their index in
  // the same array.
  std::string sql;
  for (int i = 0; i < kMediaFieldCount; ++i) {
    if (i > 0) sql += ", ";
    sql += kMediaFields[i].name;
    sql += " = ?" + std::to_string(first + i);
  }
  return sql;
}

// Binds each field by kind: text is passed through LossyUtf8 so the column always gets valid
// UTF-8, a real as a double, and every integer kind through IntegerFieldValue, which caps a
// kUint64 at INT64_MAX.
void BindMedia(Stmt& s, int first, const __tag_QUVA_MEDIA_INFO& media) {
  for (int i = 0; i < kMediaFieldCount; ++i) {
    const MediaField& field = kMediaFields[i];
    const int index = first + i;
    switch (field.kind) {
      case MediaField::kText:
        s.BindText(index,
                   LossyUtf8(FieldText(media, field.offset, field.size)));
        break;
      case MediaField::kReal:
        s.Bind(index, RealFieldValue(media, field));
        break;
      default:
        s.Bind(index, IntegerFieldValue(media, field));
        break;
    }
  }
}

}  // namespace

// ReadShareRow reads these columns by position, so their order here and the indices there must
// change together.
const char kShareColumns[] =
    "id, name, path, state, available, scan_wanted, scan_done, scanning, "
    "scan_started, scan_ended, scan_errors";

// Fills *share from a row of a statement that selected kShareColumns, in that order; name and path
// are read as bytes.
void ReadShareRow(const Stmt& s, ShareRow* share) {
  share->id = s.Int(0);
  share->name = s.Bytes(1);
  share->path = s.Bytes(2);
  share->state = static_cast<int>(s.Int(3));
  share->available = s.Int(4) != 0;
  share->scan_wanted = s.Int(5);
  share->scan_done = s.Int(6);
  share->scanning = s.Int(7);
  share->scan_started = s.Int(8);
  share->scan_ended = s.Int(9);
  share->scan_errors = s.Int(10);
}

// Joins the parts with single slashes and skips empty parts: "/data/music" + "a/b" + "x.mp3" gives
// "/data/music/a/b/x.mp3", and a share path of "/" with folder "" and name "x" gives "/x". With an
// empty name it yields the folder's full path, as MoveFile uses it.
std::string JoinPath(const std::string& share_path,
                     const std::string& folder_path, const std::string& name) {
  std::string path = share_path;
  for (const std::string* part : {&folder_path, &name}) {
    if (part->empty()) continue;
    if (path.empty() || path.back() != '/') path += '/';
    path += *part;
  }
  return path;
}

std::string ChildPath(const std::string& folder_path, const std::string& name) {
  // Folder paths are relative to the share and the root's is "", so a child of the root is its
  // bare name and a child of "a" is "a/name", matching the paths kept in the folders table.
  return folder_path.empty() ? name : folder_path + "/" + name;
}

// --- statements -------------------------------------------------------------

struct IndexStore::Statements {
  // One prepared statement per query the writer runs, all prepared by IndexStore::Prepare and kept
  // for the store's lifetime.
  Stmt shares_all, share_by_name, share_insert, share_reset, share_ask,
      share_begin, share_end, share_end_incomplete, share_removing,
      share_delete, counts_delete;
  Stmt folder_by_path, folder_insert, folder_last_of_share, folder_tree,
      folder_delete, folder_tree_paths, folder_move, folder_set_path,
      folder_count_subfolders;
  Stmt item_by_name, item_insert, item_restamp, item_delete, items_of_folder,
      item_search_values, item_for_record, item_write_record, item_move,
      item_set_ctime, item_set_seq, pending_of_folder;
  Stmt search_insert, search_delete, term_insert, search_merge;
  Stmt pending_after, seq_load, seq_save;
};

// The statements exist from here but are unprepared until Prepare succeeds; every other method
// needs Prepare to have returned SQLITE_OK first.
IndexStore::IndexStore(Db* db) : db_(db), st_(new Statements) {}
IndexStore::~IndexStore() = default;

int IndexStore::Prepare() {
  const std::string share_select =
      std::string("SELECT ") + kShareColumns + " FROM shares";
  // The 44 media columns take ?1 to ?44 (MediaAssignments(1)), and the row's own columns follow
  // from ?45, with the id last at ?55; ApplyRecords binds by these same numbers.
  const std::string write_record =
      "UPDATE items SET " + MediaAssignments(1) + ", media_type = ?45, " +
      "state = ?46, reason = ?47, size = ?48, mtime_ns = ?49, " +
      "ctime_ns = ?50, ino = ?51, thumb = ?52, web = ?53, sort_date = ?54 " +
      "WHERE id = ?55";
  static_assert(44 + 1 == 45, "the record's fields come first");
  // Column order of the search table for both insert and delete: the first seven match
  // SearchChange::texts[0..6] (name is texts[6]) and kind takes the last parameter, ?9.
  const std::string search_columns =
      "title, artist, album, album_artist, composer, genre, name, kind";
  struct {
    Stmt* stmt;
    std::string sql;
  } list[] = {
      {&st_->shares_all, share_select + " ORDER BY name"},
      {&st_->share_by_name, share_select + " WHERE name = ?1"},
      {&st_->share_insert, "INSERT INTO shares(name, path) VALUES(?1, ?2)"},
      {&st_->share_reset,
       "UPDATE shares SET path = ?2, state = 0, scanning = 0 WHERE id = ?1"},
      {&st_->share_ask,
       "UPDATE shares SET scan_wanted = scan_wanted + 1 WHERE id = ?1"},
      {&st_->share_begin,
       "UPDATE shares SET scanning = ?2, scan_started = ?3 WHERE id = ?1"},
      {&st_->share_end,
       "UPDATE shares SET scanning = 0, scan_done = max(scan_done, ?2), "
       "available = ?3, scan_ended = ?4, scan_errors = ?5 WHERE id = ?1"},
      {&st_->share_end_incomplete,
       "UPDATE shares SET scanning = 0 WHERE id = ?1"},
      {&st_->share_removing,
       "UPDATE shares SET state = 1, scanning = 0 WHERE id = ?1"},
      {&st_->share_delete, "DELETE FROM shares WHERE id = ?1"},
      {&st_->counts_delete, "DELETE FROM counts WHERE share_id = ?1"},
      {&st_->folder_by_path,
       "SELECT id FROM folders WHERE share_id = ?1 AND path = ?2"},
      {&st_->folder_insert,
       "INSERT INTO folders(share_id, parent_id, path, name) "
       "VALUES(?1, ?2, ?3, ?4)"},
      {&st_->folder_last_of_share,
       "SELECT id FROM folders WHERE share_id = ?1 ORDER BY path DESC "
       "LIMIT 1"},
      {&st_->folder_tree,
       "SELECT id FROM folders WHERE share_id = ?1 AND (path = ?2 OR "
       "(path >= ?3 AND path < ?4))"},
      {&st_->folder_delete, "DELETE FROM folders WHERE id = ?1"},
      {&st_->folder_tree_paths,
       "SELECT id, parent_id, path FROM folders WHERE share_id = ?1 AND "
       "(path = ?2 OR (path >= ?3 AND path < ?4)) ORDER BY path"},
      {&st_->folder_move,
       "UPDATE folders SET parent_id = ?2, path = ?3, name = ?4 WHERE id = ?1"},
      {&st_->folder_set_path, "UPDATE folders SET path = ?2 WHERE id = ?1"},
      {&st_->folder_count_subfolders,
       "UPDATE folders SET subfolders = subfolders + ?2 WHERE id = ?1"},
      {&st_->item_move,
       "UPDATE items SET folder_id = ?2, name = ?3 WHERE id = ?1"},
      {&st_->item_set_ctime, "UPDATE items SET ctime_ns = ?2 WHERE id = ?1"},
      {&st_->item_set_seq, "UPDATE items SET seq = ?2 WHERE id = ?1"},
      {&st_->pending_of_folder,
       "SELECT id FROM items WHERE folder_id = ?1 AND state = 0"},
      {&st_->item_by_name,
       "SELECT id, size, mtime_ns, ctime_ns, ino, state FROM items "
       "WHERE folder_id = ?1 AND name = ?2"},
      {&st_->item_insert,
       "INSERT INTO items(share_id, folder_id, name, size, mtime_ns, "
       "ctime_ns, ino, media_table, state, seq, reason, sort_date) "
       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"},
      {&st_->item_restamp,
       "UPDATE items SET size = ?2, mtime_ns = ?3, ctime_ns = ?4, ino = ?5, "
       "state = ?6, seq = ?7, reason = ?8 WHERE id = ?1"},
      {&st_->item_delete, "DELETE FROM items WHERE id = ?1"},
      {&st_->items_of_folder, "SELECT id FROM items WHERE folder_id = ?1"},
      {&st_->item_search_values,
       "SELECT szTitle, szArtist, szAlbum, szAlbumArtist, szComposer, "
       "szGenre, name, media_table FROM items WHERE id = ?1"},
      {&st_->item_for_record,
       "SELECT i.state, i.seq, i.name, f.path, s.path, i.media_table "
       "FROM items i "
       "JOIN folders f ON f.id = i.folder_id "
       "JOIN shares s ON s.id = i.share_id WHERE i.id = ?1"},
      {&st_->item_write_record, write_record},
      {&st_->search_insert, "INSERT INTO search(rowid, " + search_columns +
                                ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                                "?9)"},
      {&st_->search_delete,
       "INSERT INTO search(search, rowid, " + search_columns +
           ") VALUES('delete', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
      {&st_->term_insert, "INSERT OR IGNORE INTO terms VALUES(?1)"},
      {&st_->search_merge, "INSERT INTO search(search, rank) VALUES('merge', " +
                               std::to_string(kMergePages) + ")"},
      {&st_->pending_after,
       "SELECT i.id, i.seq, i.name, i.media_table, i.size, i.mtime_ns, "
       "i.ctime_ns, i.ino, f.path, s.path FROM items i "
       "JOIN folders f ON f.id = i.folder_id "
       "JOIN shares s ON s.id = i.share_id "
       "WHERE i.state = 0 AND i.seq > ?1 AND s.state = 0 "
       "ORDER BY i.seq LIMIT ?2"},
      {&st_->seq_load, "SELECT value FROM meta WHERE key = 'next_seq'"},
      {&st_->seq_save, "UPDATE meta SET value = ?1 WHERE key = 'next_seq'"},
  };
  // Stops at the first statement that fails to prepare and returns its code; the ones before it
  // stay prepared.
  for (auto& entry : list) {
    int result = entry.stmt->Prepare(*db_, entry.sql.c_str());
    if (result != SQLITE_OK) return result;
  }
  // The tokenizer, opened on the same database, is what CommitWithSearch uses to split texts into
  // the words it lists in terms.
  int result = tokenizer_.Open(*db_);
  if (result != SQLITE_OK) return result;
  Using load(st_->seq_load);
  result = load->Step();
  // With no "next_seq" row (SQLITE_DONE) next_seq_ keeps the value it had and Prepare still
  // succeeds.
  if (result == SQLITE_ROW) next_seq_ = load->Int(0);
  return result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
}

int IndexStore::SaveSeq() {
  // Writes the counter inside whatever transaction is open, so a sequence number handed out is
  // saved with the rows that carry it; callers run it only when next_seq_ moved.
  Using save(st_->seq_save);
  save->Bind(1, next_seq_);
  int result = save->Run();
  return Done(result);
}

// --- shares -----------------------------------------------------------------

int IndexStore::LoadShares(std::vector<ShareRow>* shares) {
  // On an error midway, *shares keeps the rows read so far, in name order.
  shares->clear();
  Using all(st_->shares_all);
  int result;
  while ((result = all->Step()) == SQLITE_ROW) {
    shares->emplace_back();
    ReadShareRow(*all, &shares->back());
  }
  return Done(result);
}

int IndexStore::FindShare(const std::string& name, ShareRow* share) {
  Using find(st_->share_by_name);
  find->BindText(1, name);
  // Returns SQLITE_ROW when the share exists and SQLITE_DONE when it does not, not SQLITE_OK;
  // callers test for those two.
  int result = find->Step();
  if (result == SQLITE_ROW) ReadShareRow(*find, share);
  return result;
}

int IndexStore::IndexShare(const std::string& name, const std::string& path,
                           bool ask_scan, ShareRow* share) {
  ShareRow existing;
  int result = FindShare(name, &existing);
  // RemoveSome runs in batches of 5000 counted entries, each batch its own committed transaction,
  // until the share row itself is gone; the result is then set to SQLITE_DONE so the share is
  // inserted below as a new one with a new id.
  if (result == SQLITE_ROW && existing.state == kShareRemoving) {
    // Whatever is left of its rows goes first: the share starts afresh.
    bool finished = false;
    while (!finished) {
      result = RemoveSome(existing.id, 5000, &finished);
      if (result != SQLITE_OK) return result;
    }
    result = SQLITE_DONE;
  }
  if (result != SQLITE_ROW && result != SQLITE_DONE) return result;
  // The share row, its root folder and the scan request are committed together; any early return
  // below leaves the transaction uncommitted.
  Transaction transaction(db_);
  if (transaction.begun() != SQLITE_OK) return transaction.begun();
  int64_t id;
  if (result == SQLITE_ROW) {
    id = existing.id;
    Using reset(st_->share_reset);
    // An existing share keeps its id and rows; only its path changes, its state goes back to
    // indexed and any scan it was marked as running is cleared.
    reset->Bind(1, id).BindBlob(2, path);
    if ((result = reset->Run()) != SQLITE_DONE) return result;
  } else {
    Using insert(st_->share_insert);
    insert->BindText(1, name).BindBlob(2, path);
    if ((result = insert->Run()) != SQLITE_DONE) return result;
    id = db_->last_insert_id();
  }
  int64_t root;
  // Makes the root folder (path "", parent NULL) when it is missing, and only looks it up when it
  // exists.
  if ((result = EnsureFolder(id, "", &root)) != SQLITE_OK) return result;
  if (ask_scan) {
    Using ask(st_->share_ask);
    ask->Bind(1, id);
    if ((result = ask->Run()) != SQLITE_DONE) return result;
  }
  if ((result = transaction.Commit()) != SQLITE_OK) return result;
  // Read back after the commit so that *share carries the columns the insert left to their table
  // defaults.
  result = FindShare(name, share);
  return result == SQLITE_ROW ? SQLITE_OK : result;
}

int IndexStore::AskScan(int64_t share_id) {
  Using ask(st_->share_ask);
  ask->Bind(1, share_id);
  return Done(ask->Run());
}

int IndexStore::BeginScan(int64_t share_id, int64_t generation) {
  Using begin(st_->share_begin);
  // `scanning` holds the generation being scanned, so it is non-zero exactly while a scan is
  // marked running.
  begin->Bind(1, share_id).Bind(2, generation).Bind(3, Now());
  return Done(begin->Run());
}

int IndexStore::EndScan(int64_t share_id, int64_t generation, bool complete,
                        bool unavailable, int64_t errors) {
  int result;
  // Only a complete scan records its generation, availability, end time and error count; max()
  // keeps scan_done from going back when an older generation ends after a newer one. An incomplete
  // scan only clears `scanning`.
  if (complete) {
    Using end(st_->share_end);
    end->Bind(1, share_id)
        .Bind(2, generation)
        .Bind(3, static_cast<int64_t>(unavailable ? 0 : 1))
        .Bind(4, Now())
        .Bind(5, errors);
    result = end->Run();
  } else {
    Using end(st_->share_end_incomplete);
    end->Bind(1, share_id);
    result = end->Run();
  }
  return Done(result);
}

int IndexStore::MarkRemoving(int64_t share_id) {
  // A share in state 1 drops out of pending_after (which requires s.state = 0); its rows are
  // deleted later by RemoveSome.
  Using mark(st_->share_removing);
  mark->Bind(1, share_id);
  return Done(mark->Run());
}

// Deletes folders deepest-first: in descending path order "a/b" comes before "a", so every child
// goes before its parent. Each folder counts as one plus its files; with max_files 5000, a folder
// of 4999 files counts 5000 and ends the batch.
int IndexStore::RemoveSome(int64_t share_id, int max_files, bool* finished) {
  *finished = false;
  Transaction transaction(db_);
  if (transaction.begun() != SQLITE_OK) return transaction.begun();
  // Drops search changes left queued by a transaction that returned early, so they are not written
  // with this one.
  search_changes_.clear();  // of a transaction that failed
  int removed = 0;
  int result;
  while (removed < max_files) {
    int64_t folder_id;
    {
      Using last(st_->folder_last_of_share);
      last->Bind(1, share_id);
      result = last->Step();
      if (result == SQLITE_DONE) break;
      if (result != SQLITE_ROW) return result;
      folder_id = last->Int(0);
    }
    int count = 0;
    if ((result = RemoveFolderFiles(folder_id, &count)) != SQLITE_OK)
      return result;
    removed += count + 1;
    Using remove(st_->folder_delete);
    remove->Bind(1, folder_id);
    if ((result = remove->Run()) != SQLITE_DONE) return result;
  }
  // Fewer than max_files counted means the loop ended because no folder was left, so the counts
  // rows and the share row go too; reaching exactly max_files leaves the share for one more call,
  // which finds no folders.
  if (removed < max_files) {
    for (Stmt* stmt : {&st_->counts_delete, &st_->share_delete}) {
      Using remove(*stmt);
      remove->Bind(1, share_id);
      if ((result = remove->Run()) != SQLITE_DONE) return result;
    }
    *finished = true;
  }
  // Writes the search deletes queued by DeleteItem, then commits.
  return CommitWithSearch(&transaction);
}

// --- folder differences
// -------------------------------------------------------

int IndexStore::EnsureFolder(int64_t share_id, const std::string& path,
                             int64_t* id, bool* created) {
  // Missing ancestors are made first, by recursion: for "a/b/c" with only the root indexed it
  // inserts "a", then "a/b", then "a/b/c". *created reports only on the folder asked for, not on
  // its ancestors.
  if (created != nullptr) *created = false;
  {
    Using find(st_->folder_by_path);
    find->Bind(1, share_id).BindBlob(2, path);
    int result = find->Step();
    if (result == SQLITE_ROW) {
      *id = find->Int(0);
      return SQLITE_OK;
    }
    if (result != SQLITE_DONE) return result;
  }
  int64_t parent = 0;
  std::string name;
  if (!path.empty()) {
    // Splits at the last slash: "a/b/c" has parent "a/b" and name "c", and "a" has parent "" (the
    // root) and name "a".
    size_t slash = path.rfind('/');
    std::string parent_path =
        slash == std::string::npos ? "" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    int result = EnsureFolder(share_id, parent_path, &parent);
    if (result != SQLITE_OK) return result;
  }
  Using insert(st_->folder_insert);
  insert->Bind(1, share_id);
  if (path.empty()) {
    insert->BindNull(2);
  } else {
    insert->Bind(2, parent);
  }
  insert->BindBlob(3, path).BindBlob(4, name);
  int result = insert->Run();
  if (result != SQLITE_DONE) return result;
  *id = db_->last_insert_id();
  if (created != nullptr) *created = true;
  return SQLITE_OK;
}

int IndexStore::PutFile(const ShareRow& share, int64_t folder_id,
                        const std::string& folder_path, const DiffEntry& entry,
                        bool* changed) {
  *changed = false;
  int64_t id = 0;
  Stamp known;
  int result;
  {
    Using find(st_->item_by_name);
    find->Bind(1, folder_id).BindBlob(2, entry.name);
    result = find->Step();
    if (result == SQLITE_ROW) {
      id = find->Int(0);
      known = {find->Int(1), find->Int(2), find->Int(3), find->Int(4)};
    } else if (result != SQLITE_DONE) {
      return result;
    }
  }
  // A known file with an equal stamp changes nothing and leaves *changed false; any difference in
  // the stamp marks it changed.
  if (id != 0 && known == entry.stamp) return SQLITE_OK;
  *changed = true;

  // What becomes of a new or changed file, by its name and path.
  const int table = TableOfFileName(entry.name.c_str());
  int state = kPending;
  const char* reason = nullptr;
  if (table == kTablePlaylist || table == kTableOther) {
    state = kNotMedia;
  } else {
    // Only files of media tables are checked: a full path that is not UTF-8, or of 4096 bytes or
    // more, fails right away with a reason and is never queued.
    const std::string path = JoinPath(share.path, folder_path, entry.name);
    if (!IsUtf8(path)) {
      state = kFailed;
      reason = "path is not UTF-8 (the media parser is asked by a JSON string)";
    } else if (path.size() >= 4096) {
      state = kFailed;
      reason = "path too long";
    }
  }
  // Only a pending file takes a sequence number; the post-increment hands out the current value
  // and moves the counter on, which ApplyFolderDiff then saves.
  const int64_t seq = state == kPending ? next_seq_++ : 0;
  // A changed known file is restamped and set back to its new state; its media columns and search
  // entry are left as they were, and no search change is queued.
  if (id != 0) {
    Using restamp(st_->item_restamp);
    restamp->Bind(1, id)
        .Bind(2, entry.stamp.size)
        .Bind(3, entry.stamp.mtime_ns)
        .Bind(4, entry.stamp.ctime_ns)
        .Bind(5, entry.stamp.ino)
        .Bind(6, static_cast<int64_t>(state))
        .Bind(7, seq);
    if (reason != nullptr) restamp->BindText(8, reason);
    result = restamp->Run();
    return Done(result);
  }
  // A new file sorts by its mtime until parsed, and its search entry starts with its name and
  // table kind only.
  Using insert(st_->item_insert);
  insert->Bind(1, share.id)
      .Bind(2, folder_id)
      .BindBlob(3, entry.name)
      .Bind(4, entry.stamp.size)
      .Bind(5, entry.stamp.mtime_ns)
      .Bind(6, entry.stamp.ctime_ns)
      .Bind(7, entry.stamp.ino)
      .Bind(8, static_cast<int64_t>(table))
      .Bind(9, static_cast<int64_t>(state))
      .Bind(10, seq)
      .Bind(12, SortDate(nullptr, entry.stamp));
  if (reason != nullptr) insert->BindText(11, reason);
  if ((result = insert->Run()) != SQLITE_DONE) return result;
  return IndexSearch(db_->last_insert_id(), nullptr, entry.name, table);
}

int IndexStore::RemoveFile(int64_t folder_id, const std::string& name,
                           bool* removed) {
  *removed = false;
  int64_t id;
  {
    Using find(st_->item_by_name);
    find->Bind(1, folder_id).BindBlob(2, name);
    int result = find->Step();
    // A name not indexed is not an error: it returns SQLITE_OK with *removed false.
    if (result == SQLITE_DONE) return SQLITE_OK;
    if (result != SQLITE_ROW) return result;
    id = find->Int(0);
  }
  int result = DeleteItem(id);
  if (result != SQLITE_OK) return result;
  *removed = true;
  return SQLITE_OK;
}

int IndexStore::RemoveFolderFiles(int64_t folder_id, int* count) {
  // Ids are collected first and deleted afterwards, so the select's cursor is closed before the
  // same table is changed.
  std::vector<int64_t> ids;
  {
    Using files(st_->items_of_folder);
    files->Bind(1, folder_id);
    int result;
    while ((result = files->Step()) == SQLITE_ROW) ids.push_back(files->Int(0));
    if (result != SQLITE_DONE) return result;
  }
  for (int64_t id : ids) {
    int result = DeleteItem(id);
    if (result != SQLITE_OK) return result;
  }
  *count = static_cast<int>(ids.size());
  return SQLITE_OK;
}

// Each folder's files go before the folder row; *removed is true when at least one folder, the
// given one or any under it, was indexed.
int IndexStore::RemoveFolderTree(int64_t share_id, const std::string& path,
                                 bool* removed) {
  std::vector<int64_t> folders;
  {
    // The folder and every folder whose path begins with "path/": as
    // bytes, those lie between "path/" and "path0" ('0' follows '/').
    Using tree(st_->folder_tree);
    tree->Bind(1, share_id)
        .BindBlob(2, path)
        .BindBlob(3, path + "/")
        .BindBlob(4, path + "0");
    int result;
    while ((result = tree->Step()) == SQLITE_ROW)
      folders.push_back(tree->Int(0));
    if (result != SQLITE_DONE) return result;
  }
  for (int64_t folder_id : folders) {
    int count;
    int result = RemoveFolderFiles(folder_id, &count);
    if (result != SQLITE_OK) return result;
    Using remove(st_->folder_delete);
    remove->Bind(1, folder_id);
    if ((result = remove->Run()) != SQLITE_DONE) return result;
  }
  *removed = !folders.empty();
  return SQLITE_OK;
}

// One transaction per folder difference: removals run before puts, so an entry in both lists is
// removed and then put again as new. Only committed removals of entries marked deleted are
// reported in *deleted, which is cleared when the commit fails.
int IndexStore::ApplyFolderDiff(const ShareRow& share,
                                const std::string& folder_path,
                                const std::vector<DiffEntry>& put,
                                const std::vector<DiffEntry>& remove,
                                int* put_count, int* removed_count,
                                std::vector<RemovedFile>* deleted) {
  *put_count = *removed_count = 0;
  deleted->clear();
  const int64_t seq_before = next_seq_;
  Transaction transaction(db_);
  if (transaction.begun() != SQLITE_OK) return transaction.begun();
  search_changes_.clear();  // of a transaction that failed
  int64_t folder_id;
  int result = EnsureFolder(share.id, folder_path, &folder_id);
  if (result != SQLITE_OK) return result;
  for (const DiffEntry& entry : remove) {
    bool removed = false;
    if (entry.folder) {
      result = RemoveFolderTree(share.id, ChildPath(folder_path, entry.name),
                                &removed);
    } else {
      result = RemoveFile(folder_id, entry.name, &removed);
      if (removed && entry.deleted)
        deleted->push_back({share.path, folder_path, entry.name});
    }
    if (result != SQLITE_OK) return result;
    *removed_count += removed;
  }
  for (const DiffEntry& entry : put) {
    bool changed = true;
    if (entry.folder) {
      int64_t id;
      result = EnsureFolder(share.id, ChildPath(folder_path, entry.name), &id,
                            &changed);
    } else {
      result = PutFile(share, folder_id, folder_path, entry, &changed);
    }
    if (result != SQLITE_OK) return result;
    *put_count += changed;
  }
  if (next_seq_ != seq_before && (result = SaveSeq()) != SQLITE_OK)
    return result;
  result = CommitWithSearch(&transaction);
  if (result != SQLITE_OK) deleted->clear();
  return result;
}

// --- moves ------------------------------------------------------------------

namespace {

// The folder and the name of the path `path` inside a share.
void SplitPath(const std::string& path, std::string* folder,
               std::string* name) {
  // "a/b/c.mp3" splits into "a/b" and "c.mp3"; a name without a slash lies in the root, "".
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int IndexStore::MoveEntry(const ShareRow& share, const std::string& from,
                          const std::string& to, bool folder,
                          const Stamp* stamp, bool* moved) {
  *moved = false;
  // An empty path or a move onto itself changes nothing and reports *moved false.
  if (from.empty() || to.empty() || from == to) return SQLITE_OK;
  const int64_t seq_before = next_seq_;
  Transaction transaction(db_);
  if (transaction.begun() != SQLITE_OK) return transaction.begun();
  search_changes_.clear();  // of a transaction that failed
  int result = folder ? MoveFolder(share, from, to, moved)
                      : MoveFile(share, from, to, stamp, moved);
  // When nothing moved, the transaction is left uncommitted, and the counter and the queued search
  // changes are put back, so the sequence numbers handed out meanwhile are used again.
  if (result != SQLITE_OK || !*moved) {
    *moved = false;
    search_changes_.clear();
    next_seq_ = seq_before;
    return result;  // rolled back with the transaction
  }
  // The counter is saved only when the move renumbered pending files.
  if (next_seq_ != seq_before && (result = SaveSeq()) != SQLITE_OK) {
    *moved = false;
    return result;
  }
  result = CommitWithSearch(&transaction);
  if (result != SQLITE_OK) *moved = false;
  return result;
}

// Moves a file's row in place, keeping its id, parse results and media columns. Every case that
// returns SQLITE_OK with *moved false is left to the walks: a path that cannot be parsed, a source
// folder or file not indexed, or a new name of another media table.
int IndexStore::MoveFile(const ShareRow& share, const std::string& from,
                         const std::string& to, const Stamp* stamp,
                         bool* moved) {
  std::string from_folder, from_name, to_folder, to_name;
  SplitPath(from, &from_folder, &from_name);
  SplitPath(to, &to_folder, &to_name);
  // A path the media parser cannot be asked about fails its file: such a
  // file is settled by the walks, as a new one would be.
  for (const std::string* path : {&from, &to}) {
    // Checks the full path of each side, the same limits PutFile applies to a new file.
    const std::string whole = JoinPath(share.path, *path, "");
    if (!IsUtf8(whole) || whole.size() >= 4096) return SQLITE_OK;
  }
  int64_t from_id = 0;
  int result;
  {
    Using find(st_->folder_by_path);
    find->Bind(1, share.id).BindBlob(2, from_folder);
    result = find->Step();
    if (result == SQLITE_DONE) return SQLITE_OK;
    if (result != SQLITE_ROW) return result;
    from_id = find->Int(0);
  }
  int64_t id = 0;
  Stamp known;
  bool pending = false;
  {
    Using find(st_->item_by_name);
    find->Bind(1, from_id).BindBlob(2, from_name);
    result = find->Step();
    if (result == SQLITE_DONE) return SQLITE_OK;
    if (result != SQLITE_ROW) return result;
    id = find->Int(0);
    known = {find->Int(1), find->Int(2), find->Int(3), find->Int(4)};
    pending = find->Int(5) == kPending;
  }
  // The row's search texts, read before anything changes.
  const size_t change = search_changes_.size();
  // Queues the row's delete with its current texts; that entry is also the template of the insert
  // built below.
  if ((result = UnindexSearch(id)) != SQLITE_OK) return result;
  // No entry queued means the row vanished between the two lookups.
  if (search_changes_.size() != change + 1) return SQLITE_OK;
  const int table = TableOfFileName(to_name.c_str());
  // A new extension of another media table would change the row's table and kind, so such a rename
  // is not done in place.
  if (strcmp(search_changes_.back().table, TableName(table)) != 0)
    return SQLITE_OK;
  int64_t to_id;
  if ((result = EnsureFolder(share.id, to_folder, &to_id)) != SQLITE_OK)
    return result;
  bool replaced;
  // A rename overwrites what was at the target, so an indexed file already at that name is deleted
  // first.
  if ((result = RemoveFile(to_id, to_name, &replaced)) != SQLITE_OK)
    return result;
  {
    Using move(st_->item_move);
    move->Bind(1, id).Bind(2, to_id).BindBlob(3, to_name);
    if ((result = Done(move->Run())) != SQLITE_OK) return result;
  }
  // The insert reuses the six tag texts and the kind of the delete; only the name text, texts[6],
  // is recomputed.
  SearchChange added = search_changes_[change];
  added.insert = true;
  added.texts[6] = SearchText(LossyUtf8(to_name));
  search_changes_.push_back(std::move(added));
  // A rename changes only the ctime; when inode, size and mtime still match, the new ctime is
  // stored so the stamp stays equal and the file is not parsed again. Otherwise the row keeps its
  // old stamp, which then differs from the file's.
  if (stamp != nullptr && stamp->ino == known.ino &&
      stamp->size == known.size && stamp->mtime_ns == known.mtime_ns) {
    Using restamp(st_->item_set_ctime);
    restamp->Bind(1, id).Bind(2, stamp->ctime_ns);
    if ((result = Done(restamp->Run())) != SQLITE_OK) return result;
  }
  // A pending file takes a new sequence number, so PendingAfter hands it out again with its new
  // path, and the result of a task sent for the old path is dropped by ApplyRecords, whose seq no
  // longer matches.
  if (pending) {
    Using renumber(st_->item_set_seq);
    renumber->Bind(1, id).Bind(2, next_seq_++);
    if ((result = Done(renumber->Run())) != SQLITE_OK) return result;
  }
  *moved = true;
  return SQLITE_OK;
}

int IndexStore::MoveFolder(const ShareRow& share, const std::string& from,
                           const std::string& to, bool* moved) {
  struct Row {
    int64_t id, parent;
    std::string path;
  };
  std::vector<Row> tree;
  int result;
  {
    // Ordered by path, the folder itself, whose path is a prefix of all the others, comes first.
    Using select(st_->folder_tree_paths);
    select->Bind(1, share.id)
        .BindBlob(2, from)
        .BindBlob(3, from + "/")
        .BindBlob(4, from + "0");
    while ((result = select->Step()) == SQLITE_ROW)
      tree.push_back({select->Int(0), select->Int(1), select->Bytes(2)});
    if (result != SQLITE_DONE) return result;
  }
  // A folder that is not indexed cannot be moved here.
  if (tree.empty() || tree.front().path != from) return SQLITE_OK;
  // A folder can be renamed only onto an empty one: what the index holds
  // there is out of date.
  bool replaced;
  if ((result = RemoveFolderTree(share.id, to, &replaced)) != SQLITE_OK)
    return result;
  std::string to_parent_path, to_name;
  SplitPath(to, &to_parent_path, &to_name);
  int64_t to_parent;
  if ((result = EnsureFolder(share.id, to_parent_path, &to_parent)) !=
      SQLITE_OK) {
    return result;
  }
  for (const Row& row : tree) {
    // Rewrites the prefix: moving "a/b" to "c" makes "a/b/x" into "c/x".
    const std::string path = to + row.path.substr(from.size());
    // Only the moved folder gets a new parent and name, and one subfolder moves from its old
    // parent's count to its new parent's. The folders under it keep their parent ids, which stay
    // valid, and only change path.
    if (row.id == tree.front().id) {
      Using move(st_->folder_move);
      move->Bind(1, row.id)
          .Bind(2, to_parent)
          .BindBlob(3, path)
          .BindBlob(4, to_name);
      if ((result = Done(move->Run())) != SQLITE_OK) return result;
      for (const auto& [parent, delta] :
           {std::make_pair(row.parent, -1), std::make_pair(to_parent, 1)}) {
        Using count(st_->folder_count_subfolders);
        count->Bind(1, parent).Bind(2, static_cast<int64_t>(delta));
        if ((result = Done(count->Run())) != SQLITE_OK) return result;
      }
    } else {
      Using rename(st_->folder_set_path);
      rename->Bind(1, row.id).BindBlob(2, path);
      if ((result = Done(rename->Run())) != SQLITE_OK) return result;
    }
    // Pending files in every moved folder are renumbered, so results for their old paths are
    // dropped.
    if ((result = RenumberPending(row.id)) != SQLITE_OK) return result;
  }
  *moved = true;
  return SQLITE_OK;
}

int IndexStore::RenumberPending(int64_t folder_id) {
  // Ids first, then updates, so the select's cursor is closed before items change.
  std::vector<int64_t> ids;
  {
    Using pending(st_->pending_of_folder);
    pending->Bind(1, folder_id);
    int result;
    while ((result = pending->Step()) == SQLITE_ROW)
      ids.push_back(pending->Int(0));
    if (result != SQLITE_DONE) return result;
  }
  for (int64_t id : ids) {
    Using renumber(st_->item_set_seq);
    renumber->Bind(1, id).Bind(2, next_seq_++);
    const int result = Done(renumber->Run());
    if (result != SQLITE_OK) return result;
  }
  return SQLITE_OK;
}

// --- search entries ---------------------------------------------------------

int IndexStore::DeleteItem(int64_t id) {
  // The search values are read from the row before it is deleted; after the delete there would be
  // nothing left to remove the entry with.
  int result = UnindexSearch(id);
  if (result != SQLITE_OK) return result;
  Using remove(st_->item_delete);
  remove->Bind(1, id);
  return Done(remove->Run());
}

// Queues a delete carrying the same seven texts and kind the entry was added with, read back from
// the row's columns. A row that is gone queues nothing and still returns SQLITE_OK.
int IndexStore::UnindexSearch(int64_t id) {
  SearchChange change;
  change.id = id;
  change.insert = false;
  {
    Using get(st_->item_search_values);
    get->Bind(1, id);
    int result = get->Step();
    if (result == SQLITE_DONE) return SQLITE_OK;
    if (result != SQLITE_ROW) return result;
    for (int i = 0; i < 7; ++i)
      change.texts[i] = SearchText(LossyUtf8(get->Bytes(i)));
    change.table = TableName(static_cast<int>(get->Int(7)));
  }
  search_changes_.push_back(std::move(change));
  return SQLITE_OK;
}

int IndexStore::IndexSearch(int64_t id, const __tag_QUVA_MEDIA_INFO* media,
                            const std::string& name, int table) {
  // The same texts, from the same columns, that UnindexSearch reads back.
  SearchChange change;
  change.id = id;
  change.insert = true;
  // Without a media record (a new or failed file) the six tag texts keep their defaults, so only
  // the name is searchable.
  if (media != nullptr) {
    const char* tags[6] = {media->szTitle,    media->szArtist,
                           media->szAlbum,    media->szAlbumArtist,
                           media->szComposer, media->szGenre};
    for (int i = 0; i < 6; ++i) {
      change.texts[i] = SearchText(
          LossyUtf8(std::string(tags[i], strnlen(tags[i], kMediaTagSize))));
    }
  }
  change.texts[6] = SearchText(LossyUtf8(name));
  change.table = TableName(table);
  search_changes_.push_back(std::move(change));
  return SQLITE_OK;
}

int IndexStore::CommitWithSearch(Transaction* transaction) {
  std::vector<SearchChange> changes;
  // After the swap, search_changes_ is empty whether this commit succeeds or fails.
  changes.swap(search_changes_);  // none outlive this transaction
  // The words new to the term list, before the search index's changes
  // (see above). Words are remembered as listed only once committed.
  std::vector<std::string> words;
  std::unordered_set<std::string> added;
  for (const SearchChange& change : changes) {
    if (!change.insert) continue;
    words.clear();
    for (const std::string& text : change.texts) tokenizer_.Words(text, &words);
    for (std::string& word : words) {
      // A word already listed, or already added in this commit, is skipped; the insert ignores
      // duplicates, so a word listed but forgotten costs only a redundant insert.
      if (listed_terms_.count(word) != 0 || added.count(word) != 0) continue;
      Using insert(st_->term_insert);
      insert->BindText(1, word);
      const int result = insert->Run();
      if (result != SQLITE_DONE) return result;
      added.insert(std::move(word));
    }
  }
  // Changes are written in the order they were queued, so a row's delete (queued by UnindexSearch)
  // reaches the search index before its new insert.
  for (const SearchChange& change : changes) {
    Using write(change.insert ? st_->search_insert : st_->search_delete);
    write->Bind(1, change.id);
    for (int i = 0; i < 7; ++i) write->BindText(2 + i, change.texts[i]);
    write->BindText(9, change.table);
    const int result = write->Run();
    if (result != SQLITE_DONE) return result;
  }
  const int result = transaction->Commit();
  if (result != SQLITE_OK) return result;
  // Any committed search change asks for merges, which MergeSearchStep runs later.
  merge_wanted_ = merge_wanted_ || !changes.empty();
  // A bounded memory of listed words: forgetting one costs one insert.
  if (listed_terms_.size() + added.size() > kListedTermsKept)
    listed_terms_.clear();
  listed_terms_.merge(added);
  return SQLITE_OK;
}

// One merge of kMergePages in its own transaction. More than one changed row means the merge did
// work, and merges stay wanted; the first merge that finds nothing ends them until the next
// change. Callers repeat while *more is true.
int IndexStore::MergeSearchStep(bool* more) {
  *more = false;
  if (!merge_wanted_) return SQLITE_OK;
  Transaction transaction(db_);
  if (transaction.begun() != SQLITE_OK) return transaction.begun();
  // A merge that found nothing to do changes fewer than two rows.
  const int before = sqlite3_total_changes(db_->handle());
  int result = Done(Using(st_->search_merge)->Run());
  if (result != SQLITE_OK) return result;
  const bool merged = sqlite3_total_changes(db_->handle()) - before >= 2;
  if ((result = transaction.Commit()) != SQLITE_OK) return result;
  merge_wanted_ = *more = merged;
  return SQLITE_OK;
}

// --- parse results
// ------------------------------------------------------------

int IndexStore::ApplyRecords(std::vector<ParseResult>& results, int* written,
                             int* dropped, std::vector<RemovedFile>* gone) {
  *written = *dropped = 0;
  gone->clear();
  Transaction transaction(db_);
  if (transaction.begun() != SQLITE_OK) return transaction.begun();
  search_changes_.clear();  // of a transaction that failed
  // An all-zero record, written for a failed parse so media columns from an earlier parse of the
  // file are cleared.
  static const __tag_QUVA_MEDIA_INFO kBlank = {};
  for (ParseResult& r : results) {
    std::string name, folder_path, share_path;
    int table;
    int result;
    {
      Using find(st_->item_for_record);
      find->Bind(1, r.id);
      result = find->Step();
      if (result != SQLITE_ROW && result != SQLITE_DONE) return result;
      // Wanted only while the file waits for exactly this task: a newer
      // change has a newer task of its own.
      if (result == SQLITE_DONE || find->Int(0) != kPending ||
          find->Int(1) != r.seq) {
        ++*dropped;
        continue;
      }
      name = find->Bytes(2);
      folder_path = find->Bytes(3);
      share_path = find->Bytes(4);
      table = static_cast<int>(find->Int(5));
    }
    // The file is gone from disk: its row and search entry are deleted, and it is reported in
    // *gone once committed.
    if (r.kind == ParseResult::kGone) {
      if ((result = DeleteItem(r.id)) != SQLITE_OK) return result;
      gone->push_back({share_path, folder_path, name});
      ++*written;
      continue;
    }
    // The old entry is queued for deletion before the row is overwritten, since UnindexSearch
    // reads its texts from the row's current columns.
    if ((result = UnindexSearch(r.id)) != SQLITE_OK) return result;
    // Only a media result with a record counts as parsed; any other result is written as failed,
    // with "unknown" when no reason came.
    const bool parsed = r.kind == ParseResult::kMedia && r.media != nullptr;
    const __tag_QUVA_MEDIA_INFO& media = parsed ? *r.media : kBlank;
    Using write(st_->item_write_record);
    BindMedia(*write, 1, media);
    write->BindText(45, parsed ? r.media_type : "")
        .Bind(46, static_cast<int64_t>(parsed ? kParsed : kFailed));
    if (!parsed) write->BindText(47, r.reason.empty() ? "unknown" : r.reason);
    // The stamp written is the one the parser saw, which PutFile then compares with the file on
    // disk.
    write->Bind(48, r.stamp.size)
        .Bind(49, r.stamp.mtime_ns)
        .Bind(50, r.stamp.ctime_ns)
        .Bind(51, r.stamp.ino)
        .Bind(52, static_cast<int64_t>(r.thumb))
        .Bind(53, static_cast<int64_t>(r.web))
        .Bind(54, SortDate(parsed ? &media : nullptr, r.stamp))
        .Bind(55, r.id);
    if ((result = write->Run()) != SQLITE_DONE) return result;
    if ((result = IndexSearch(r.id, parsed ? &media : nullptr, name, table)) !=
        SQLITE_OK) {
      return result;
    }
    ++*written;
  }
  // *gone is reported only for a committed transaction.
  int result = CommitWithSearch(&transaction);
  if (result != SQLITE_OK) gone->clear();
  return result;
}

// --- pending files
// --------------------------------------------------------------

int IndexStore::PendingAfter(int64_t after_seq, int limit,
                             std::vector<PendingFile>* files) {
  // Pending files of indexed shares with seq above after_seq, lowest first, at most `limit` of
  // them; passing the last seq received pages through the queue without repeats.
  files->clear();
  Using pending(st_->pending_after);
  pending->Bind(1, after_seq).Bind(2, static_cast<int64_t>(limit));
  int result;
  while ((result = pending->Step()) == SQLITE_ROW) {
    PendingFile file;
    file.id = pending->Int(0);
    file.seq = pending->Int(1);
    file.name = pending->Bytes(2);
    file.table = static_cast<int>(pending->Int(3));
    file.stamp = {pending->Int(4), pending->Int(5), pending->Int(6),
                  pending->Int(7)};
    file.folder_path = pending->Bytes(8);
    file.share_path = pending->Bytes(9);
    files->push_back(std::move(file));
  }
  return Done(result);
}

}  // namespace quvaindex
