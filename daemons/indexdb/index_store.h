// The writer's side of the index database: every change quvaindexd makes,
// each in one transaction (so that a reply is sent only for what is
// committed, and a crash or a full disk loses a whole request, never part
// of one).
//
// Results. Every function returns an SQLite result code: SQLITE_OK (or
// SQLITE_ROW / SQLITE_DONE for lookups), or the error of the statement
// that failed (SQLITE_FULL, SQLITE_CORRUPT, ...), after which nothing of
// the call is kept and the outputs hold nothing meaningful. Db::error()
// says why.
//
// Threads: one IndexStore on one thread (quvaindexd's loop).
#ifndef QUVAIDX_DAEMONS_INDEXDB_INDEX_STORE_H_
#define QUVAIDX_DAEMONS_INDEXDB_INDEX_STORE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <quvaidx/mediainfo.h>

#include "index_wire.h"
#include "search_terms.h"
#include "sqlite_db.h"

namespace quvaindex {

// A share as the index keeps it.
struct ShareRow {
  int64_t id = 0;
  std::string name;
  std::string path;          // on disk, when last indexed
  int state = 0;             // ShareRowState
  bool available = true;     // its folder could be opened at the last scan
  int64_t scan_wanted = 0;   // the latest scan generation asked for
  int64_t scan_done = 0;     // the latest generation completed
  int64_t scanning = 0;      // the generation being walked, 0 when none
  int64_t scan_started = 0;  // seconds since the epoch
  int64_t scan_ended = 0;
  int64_t scan_errors = 0;  // folders the last scan could not read
};

// The columns of a share row, in the order ReadShareRow reads them.
extern const char kShareColumns[];
void ReadShareRow(const Stmt& stmt, ShareRow* share);

// One entry of a folder difference (FOLDER_DIFF).
struct DiffEntry {
  std::string name;  // one path component
  bool folder = false;
  Stamp stamp;           // files of "put"
  bool deleted = false;  // "remove": the name is gone from the folder
};

// A file removed from the index whose name was reported gone: its
// metadata folder may have to go too (checked on disk by the caller).
struct RemovedFile {
  std::string share_path;
  std::string folder_path;  // inside the share
  std::string name;
};

// One parse task's result (RECORDS).
struct ParseResult {
  enum Kind { kMedia, kFailed, kGone };
  int64_t id = 0;
  int64_t seq = 0;
  Stamp stamp;
  Kind kind = kFailed;
  std::unique_ptr<__tag_QUVA_MEDIA_INFO> media;  // kMedia
  std::string media_type;                        // kMedia
  std::string reason;                            // kFailed
  int thumb = 0;                                 // ThumbState
  int web = 0;                                   // WebState
};

// A pending file, as a parse task describes it.
struct PendingFile {
  int64_t id = 0;
  int64_t seq = 0;
  std::string share_path;
  std::string folder_path;
  std::string name;
  int table = 0;
  Stamp stamp;
};

// The path on disk of `name` in the folder `folder_path` of the share at
// `share_path` ("" names the folder itself).
std::string JoinPath(const std::string& share_path,
                     const std::string& folder_path, const std::string& name);

// The path inside a share of `name` in the folder `folder_path` ("" for
// the share's own folder).
std::string ChildPath(const std::string& folder_path, const std::string& name);

class IndexStore {
 public:
  // `db` is open for writing with the schema in place (OpenIndexForWriting)
  // and outlives the store.
  explicit IndexStore(Db* db);
  ~IndexStore();
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  // Prepares the statements and reads the task sequence. Call once.
  int Prepare();

  // Every share row, by name.
  int LoadShares(std::vector<ShareRow>* shares);
  // SQLITE_ROW with *share filled, or SQLITE_DONE when not indexed.
  int FindShare(const std::string& name, ShareRow* share);

  // Makes `name` an indexed share at `path` (a share being removed is
  // first removed whole, so that it starts afresh), with its own folder,
  // and, with `ask_scan`, asks for a scan. *share receives the row.
  int IndexShare(const std::string& name, const std::string& path,
                 bool ask_scan, ShareRow* share);
  // Asks for a scan of the share (its scan_wanted goes up by one).
  int AskScan(int64_t share_id);
  // The scan daemon began generation `generation`.
  int BeginScan(int64_t share_id, int64_t generation);
  // The scan ended; see SCAN_END.
  int EndScan(int64_t share_id, int64_t generation, bool complete,
              bool unavailable, int64_t errors);
  // Hides the share from queries and has its rows removed (RemoveSome).
  int MarkRemoving(int64_t share_id);
  // Removes up to about `max_files` files of a share being removed, whole
  // folders at a time; *finished when the share's last row went.
  int RemoveSome(int64_t share_id, int max_files, bool* finished);

  // Applies one FOLDER_DIFF packet to the folder `folder_path` of `share`
  // (created with its parents when missing). *deleted lists the files
  // removed whose names were reported gone.
  int ApplyFolderDiff(const ShareRow& share, const std::string& folder_path,
                      const std::vector<DiffEntry>& put,
                      const std::vector<DiffEntry>& remove, int* put_count,
                      int* removed_count, std::vector<RemovedFile>* deleted);

  // Moves the file or folder at `from` to `to` (paths inside `share`), as a
  // rename on disk does: a file keeps its row, its record and its state, a
  // folder everything below it, and nothing is parsed again. What the
  // index held at `to` goes, as the rename replaced it. `stamp`, when not
  // null, is the moved file's stamp now: a rename changes only its ctime,
  // which the row takes when its inode, size and mtime are the same.
  // Pending files moved get a new seq, so that a task for the old path
  // finds nothing to write. *moved is false, and nothing changes, when the
  // index holds nothing at `from`, or when a file's new name puts it in
  // another media table (then the walks of both folders settle it).
  int MoveEntry(const ShareRow& share, const std::string& from,
                const std::string& to, bool folder, const Stamp* stamp,
                bool* moved);

  // Writes the results that are still wanted (see RECORDS); *gone lists
  // the files removed for a "gone" result.
  int ApplyRecords(std::vector<ParseResult>& results, int* written,
                   int* dropped, std::vector<RemovedFile>* gone);

  // Up to `limit` pending files of indexed shares whose seq is above
  // `after_seq`, by seq.
  int PendingAfter(int64_t after_seq, int limit,
                   std::vector<PendingFile>* files);

  // The search index keeps its changes in segments, and a search reads
  // every segment. One step of merging them (about kMergePages pages
  // written, a few milliseconds), in a transaction of its own, for times
  // when nothing else waits; *more says whether a merge may be left.
  // Wanted after every change of the search index, and once after the
  // store is made.
  int MergeSearchStep(bool* more);
  bool merge_wanted() const { return merge_wanted_; }

 private:
  struct Statements;

  // Within a transaction: the id of the folder `path` of the share,
  // created (with its parents) when missing; *created (when not null) says
  // whether it was.
  int EnsureFolder(int64_t share_id, const std::string& path, int64_t* id,
                   bool* created = nullptr);
  int PutFile(const ShareRow& share, int64_t folder_id,
              const std::string& folder_path, const DiffEntry& entry,
              bool* changed);
  int RemoveFile(int64_t folder_id, const std::string& name, bool* removed);
  int RemoveFolderTree(int64_t share_id, const std::string& path,
                       bool* removed);
  int RemoveFolderFiles(int64_t folder_id, int* count);
  int MoveFile(const ShareRow& share, const std::string& from,
               const std::string& to, const Stamp* stamp, bool* moved);
  int MoveFolder(const ShareRow& share, const std::string& from,
                 const std::string& to, bool* moved);
  // Gives the pending files of folder `folder_id` new seqs.
  int RenumberPending(int64_t folder_id);
  // Removes the search entry of item `id` from the values in its row (read
  // now, removed at FlushSearch).
  int UnindexSearch(int64_t id);
  // Removes item `id`: its search entry (UnindexSearch), then its row.
  int DeleteItem(int64_t id);
  // Adds the search entry of item `id`, a file of media table `table` (at
  // FlushSearch).
  int IndexSearch(int64_t id, const __tag_QUVA_MEDIA_INFO* media,
                  const std::string& name, int table);
  // Applies the search changes held since the transaction began, in order,
  // then commits it. The search index takes its changes last because it
  // writes its pending terms out as a new segment whenever a later
  // statement of the transaction opens a statement journal (any write to
  // the items, whose triggers make it one): written between the items'
  // changes, every file cost a segment of its own and the merging of it.
  int CommitWithSearch(Transaction* transaction);
  int SaveSeq();

  // A change of the search index held for CommitWithSearch: the texts as
  // the search table holds them (title, artist, album, album artist,
  // composer, genre, name) and the table's name.
  struct SearchChange {
    int64_t id;
    bool insert;  // else a removal of exactly these texts
    std::string texts[7];
    const char* table;
  };

  // At most this many words are remembered as in the term list.
  static constexpr size_t kListedTermsKept = 100000;
  static constexpr int kMergePages = 64;

  Db* db_;
  std::unique_ptr<Statements> st_;
  int64_t next_seq_ = 1;
  std::vector<SearchChange> search_changes_;
  SearchTokenizer tokenizer_;
  // Words known to be in the term list, so that each is written once.
  std::unordered_set<std::string> listed_terms_;
  bool merge_wanted_ = true;
};

}  // namespace quvaindex

#endif  // QUVAIDX_DAEMONS_INDEXDB_INDEX_STORE_H_
