// The readers' side of the index database: the queries of
// index_protocol.h (counts for status, listings, search, one item) as reply
// members, and what the scan daemon compares a folder on disk with.
//
// A reader holds a connection opened read-only (or the writer's own,
// between its transactions): each query sees one committed state of the
// index and never blocks the writer. Shares being removed are invisible to
// the listings, searches and items here.
//
// Results. The scan daemon's and the counts' functions return an SQLite
// result code (SQLITE_OK, SQLITE_ROW / SQLITE_DONE for found / not found,
// or an error). The protocol's queries return a QueryError: ok, or the
// protocol's error code and reason, with `reply` then unchanged.
//
// Threads: one IndexReader on one thread.
#ifndef QUVAIDX_DAEMONS_INDEXDB_INDEX_QUERIES_H_
#define QUVAIDX_DAEMONS_INDEXDB_INDEX_QUERIES_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "index_store.h"
#include "index_wire.h"
#include "search_terms.h"
#include "sqlite_db.h"

namespace quvaindex {

// Why a query was not answered.
struct QueryError {
  const char* error = nullptr;  // a protocol error code; null: answered
  std::string reason;
  bool ok() const { return error == nullptr; }
};

// A page request: "limit" and "cursor" or "offset" of a listing.
struct Page {
  int limit = 0;
  bool by_offset = false;
  int64_t offset = 0;
  std::string cursor;  // empty: from the start
};
// Reads "limit", "cursor" and "offset" of `request` into *page.
QueryError ReadPage(const Json::Value& request, Page* page);

// A file of a folder, as the scan daemon compares it.
struct KnownFile {
  std::string name;
  Stamp stamp;
};

// Files of one share by parse state and by table.
struct ShareCounts {
  int64_t states[4] = {};  // ParseState
  int64_t tables[5] = {};  // MediaTable
  int64_t files = 0;
};

class IndexReader {
 public:
  // `db` is open and outlives the reader.
  explicit IndexReader(Db* db);
  ~IndexReader();
  IndexReader(const IndexReader&) = delete;
  IndexReader& operator=(const IndexReader&) = delete;

  // --- for the scan daemon ---
  // Every share row (those being removed too), by name.
  int Shares(std::vector<ShareRow>* shares);
  // The folder `path` of the share: SQLITE_ROW with *id, or SQLITE_DONE.
  int FindFolder(int64_t share_id, const std::string& path, int64_t* id);
  // The files, and the names of the folders, directly in a folder, by name
  // (bytewise).
  int FolderFiles(int64_t folder_id, std::vector<KnownFile>* files);
  int FolderNames(int64_t folder_id, std::vector<std::string>* names);

  // --- counts, for STATUS ---
  // Files per share id.
  int Counts(std::map<int64_t, ShareCounts>* counts);
  // Folders per share id.
  int FolderCounts(std::map<int64_t, int64_t>* folders);

  // --- the protocol's queries; each fills members of `reply` ---
  // SEARCH; `table` is -1 for every table.
  QueryError Search(const std::vector<std::string>& words, int table,
                    const Page& page, Json::Value* reply);
  // LIST_FOLDER of the folder with id `folder_id` (when > 0), of the own
  // folder of the share `share` (when not null), or of the folder at
  // `disk_path` (when not null).
  QueryError ListFolder(int64_t folder_id, const std::string* share,
                        const std::string* disk_path, const Page& page,
                        Json::Value* reply);
  // LIST_TABLE.
  QueryError ListTable(int table, const std::string& sort, bool descending,
                       const Page& page, Json::Value* reply);
  // GET_ITEM.
  QueryError GetItem(int64_t id, Json::Value* reply);

 private:
  // The whole words of the search index that the last word of `text` (a
  // text as the index stores it) is a prefix of, as the texts that match
  // them (WholeWordsOf); false when that word is short enough for the
  // index's prefix indexes, or is the prefix of more than `at_most` words.
  bool WholeWords(const std::string& text, size_t at_most,
                  std::vector<std::string>* texts);
  // *any: whether a share is being removed (its rows are still there).
  int AnyShareRemoving(bool* any);
  QueryError FirstSearchPage(const std::string& match, const Page& page,
                             Json::Value* out);
  QueryError CountMatches(const std::string& match, int table,
                          const std::string& filter, Json::Value* out);
  // A statement for `sql`, prepared on first use and kept.
  Stmt* Cached(const std::string& sql, int* result);
  // Adds file or folder summaries made by `summary` from the rows of
  // `stmt` to (*reply)["items"] while fewer than `limit` were added and
  // the byte budget allows; sets *more when a row was left. *cursor gets
  // `cursor_of` the last row added. Returns the SQLite result.
  int Fill(Stmt& stmt, int limit,
           const std::function<Json::Value(const Stmt&)>& summary,
           const std::function<std::string(const Stmt&)>& cursor_of,
           Json::Value* reply, int* added, bool* more, std::string* cursor);
  QueryError Failed(int result) const;

  Db* db_;
  std::map<std::string, std::unique_ptr<Stmt>> cache_;
  SearchTokenizer tokenizer_;
};

}  // namespace quvaindex

#endif  // QUVAIDX_DAEMONS_INDEXDB_INDEX_QUERIES_H_
