// Questions to the index daemon (quvaindexd) and its administration: typed
// client calls for the requests on its socket (module quvaidx_ipc; an
// addition to the specified interface).
//
//   call                      "command"       who may send it
//   QUVAIDX_IndexStatus       STATUS          anyone
//   QUVAIDX_IndexListShares   LIST_SHARES     anyone (paged)
//   QUVAIDX_IndexSearch       SEARCH          anyone (paged)
//   QUVAIDX_IndexListFolder   LIST_FOLDER     anyone (paged)
//   QUVAIDX_IndexListTable    LIST_TABLE      anyone (paged)
//   QUVAIDX_IndexGetItem      GET_ITEM        anyone
//   QUVAIDX_IndexShare        INDEX_SHARE     root or the daemon's user
//   QUVAIDX_UnindexShare      UNINDEX_SHARE   root or the daemon's user
//   QUVAIDX_IndexRescan       RESCAN          root or the daemon's user
//   QUVAIDX_IndexExchange     any request of the index daemons
//
// Unlike the typed requests of quvaidx/index_requests.h, every call here is
// bounded in time: IndexQueryOptions::timeout_ms covers the whole call, the
// connection attempts (one second apart while the time allows) included; a
// daemon that accepts and never answers costs at most that long. The request
// is sent at most once: a connection lost after sending is reported, never
// repeated, so an administration request never runs twice.
//
// Who answers. As for every typed request, the process at the other end
// must be root or run as the caller's effective user (ConnectDaemon of
// quvaidx/ipc.h): a stranger who bound the daemon's path while it was down
// is sent nothing, and the call fails at once with EPERM.
//
// Results: 0 when the daemon answered with "success" true; -1 otherwise,
// and then *error (when not null) says why: either the daemon refused
// (`refused` true, with its "error" code and "reason"), or no usable answer
// came (`sys_errno` and a readable `reason`). Outputs are written only on
// success; after a failure they are unchanged. Nothing throws; running out
// of memory is a failure with ENOMEM.
//
// Paging. Listings come a page at a time: IndexPageRequest asks for one
// (a limit, and a cursor from an earlier page's `next` or an offset), and
// IndexPage holds it (`items`, `total`, `next`). QUVAIDX_IndexFollowPages
// follows the cursors of any listing and hands each page to the caller.
//
// Byte strings. Names and paths are bytes that need not be UTF-8; the
// daemon sends them as text under "name" (invalid bytes replaced by U+FFFD)
// and, when the text is not exact, the bytes in base64 under "name_b64".
// QUVAIDX_IndexGetBytes reads the exact bytes back; the calls that take a
// path send "path_b64" themselves when the path is not valid UTF-8, so any
// name shown can be asked for again.
//
// Threads. The calls keep no state (only the test seam of
// requests/index_requests_internal.h); each opens its own connection, so
// they may run in several threads at once. No signal is used or changed.
//
// These names are exported with their parameter types (C++ linkage).
#ifndef QUVAIDX_INDEX_QUERIES_H_
#define QUVAIDX_INDEX_QUERIES_H_

#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "quvaidx/export.h"
#include "quvaidx/paths.h"

// Socket of the index daemon: "/tmp/quvaindexd_sock".
#define QUVAIDX_INDEX_SOCKET QUVAIDX_CONTROLD_SOCKET

// Default time limit of one call, in milliseconds.
constexpr int kIndexQueryTimeoutMs = 30000;
// Items a listing page may hold, and what a zero limit asks for.
constexpr int kIndexMaxPageLimit = 500;
constexpr int kIndexDefaultPageLimit = 100;

// Where to ask and how long to try.
struct IndexQueryOptions {
  // The index daemon's socket; null for QUVAIDX_INDEX_SOCKET (or the
  // tests' replacement).
  const char* socket = nullptr;
  // The time limit of the whole call; 0 or less for kIndexQueryTimeoutMs.
  int timeout_ms = kIndexQueryTimeoutMs;
  // Connection attempts, one second apart, while the time allows (at
  // least 1). Only failures that waiting may cure are tried again: no such
  // socket, nobody listening, a backlog that stays full.
  int attempts = 1;
};

// Why a call failed.
struct IndexQueryError {
  // True when the daemon answered and refused: `code` and `reason` hold
  // its "error" and "reason" (empty when it gave none).
  bool refused = false;
  std::string code;
  std::string reason;
  // When no usable answer came, why, as an errno value: ENOENT (no such
  // socket), ECONNREFUSED (nobody listens there), EACCES, ENOTSOCK,
  // ENAMETOOLONG (a socket path over 107 bytes), EPERM (answered by
  // neither root nor the caller's user: nothing was sent), ETIMEDOUT (no
  // connection, or no whole reply, within the time limit), ECONNRESET (the
  // daemon closed the connection before replying), EPROTO (the reply was
  // not a JSON object, or lacked what the request promises), EINVAL (the
  // arguments were refused before anything was sent), ENOMEM. 0 when the
  // daemon refused. `reason` then says the same in words.
  int sys_errno = 0;
  // True once the request was sent (a request whose reply was lost may
  // have been carried out).
  bool sent = false;
  // Connection attempts made.
  int attempts = 0;
};

// Which page of a listing to ask for.
struct IndexPageRequest {
  // Items at most, 1 to kIndexMaxPageLimit; 0 leaves it to the daemon
  // (kIndexDefaultPageLimit).
  int limit = 0;
  // An earlier page's `next`: the page after it. Empty for the first page,
  // or to use `offset`.
  std::string cursor;
  // Items to skip, when no cursor is given and it is not negative.
  long long offset = -1;
};

// One page of a listing.
struct IndexPage {
  Json::Value items{Json::arrayValue};  // summaries, as the protocol lays out
  long long total = 0;                  // how many the whole listing holds
  bool total_exact = true;  // false when `total` is a search's capped count
  std::string next;         // the cursor of the next page; empty on the last
  Json::Value reply;        // the whole reply ("folder" of LIST_FOLDER, ...)
};

// The folder a LIST_FOLDER asks about: exactly one of the three.
struct IndexFolderRef {
  long long id = -1;  // a folder id, when 0 or more
  std::string path;   // else a folder on disk (bytes), when not empty
  std::string share;  // else a share's own folder, by share name
};

// Sends `request` (an object with its "command") to the daemon and
// replaces it with the reply when that says "success" true. After a
// failure `request` is unchanged. For requests this header has no call
// for (the scan and worker daemons' STATUS, with options.socket naming
// their sockets).
QUVAIDX_API int QUVAIDX_IndexExchange(const IndexQueryOptions& options,
                                      Json::Value& request,
                                      IndexQueryError* error);

// STATUS. On success *status holds the whole reply: "idle", "pending",
// "files", "shares", "daemons", ... (EPROTO when "idle" is not a boolean).
QUVAIDX_API int QUVAIDX_IndexStatus(const IndexQueryOptions& options,
                                    Json::Value* status,
                                    IndexQueryError* error);

// LIST_SHARES: one page of the host's shares with what the index holds of
// each.
QUVAIDX_API int QUVAIDX_IndexListShares(const IndexQueryOptions& options,
                                        const IndexPageRequest& page,
                                        IndexPage* out, IndexQueryError* error);

// SEARCH for the files matching every one of `words` (sent as an array, so
// each is taken as it is; they must be UTF-8, else EINVAL), in `table` only
// unless it is null or empty.
QUVAIDX_API int QUVAIDX_IndexSearch(const IndexQueryOptions& options,
                                    const std::vector<std::string>& words,
                                    const char* table,
                                    const IndexPageRequest& page,
                                    IndexPage* out, IndexQueryError* error);

// LIST_FOLDER: what the index holds directly in `folder` (EINVAL when it
// names none, or a path holds a zero byte). The folder's own summary is
// out->reply["folder"].
QUVAIDX_API int QUVAIDX_IndexListFolder(const IndexQueryOptions& options,
                                        const IndexFolderRef& folder,
                                        const IndexPageRequest& page,
                                        IndexPage* out, IndexQueryError* error);

// LIST_TABLE: every file of `table`, sorted by `sort` ("title", "artist",
// "album" or "date"; null or empty for the daemon's default, the title).
QUVAIDX_API int QUVAIDX_IndexListTable(const IndexQueryOptions& options,
                                       const char* table, const char* sort,
                                       bool descending,
                                       const IndexPageRequest& page,
                                       IndexPage* out, IndexQueryError* error);

// GET_ITEM: the file of item id `id` (its summary, stamp, preview states
// and media record) in *item.
QUVAIDX_API int QUVAIDX_IndexGetItem(const IndexQueryOptions& options,
                                     long long id, Json::Value* item,
                                     IndexQueryError* error);

// INDEX_SHARE: marks the share `share` indexed and asks for its scan. On
// success *share_status (when not null) holds the share's status.
QUVAIDX_API int QUVAIDX_IndexShare(const IndexQueryOptions& options,
                                   const char* share, Json::Value* share_status,
                                   IndexQueryError* error);

// UNINDEX_SHARE: clears the share's indexed mark and has the index forget
// it (its rows go in the background).
QUVAIDX_API int QUVAIDX_UnindexShare(const IndexQueryOptions& options,
                                     const char* share, IndexQueryError* error);

// RESCAN of the share `share`, or of every indexed share when it is null
// or empty. On success *shares (when not null) holds the names of the
// shares whose scan was asked for (an array).
QUVAIDX_API int QUVAIDX_IndexRescan(const IndexQueryOptions& options,
                                    const char* share, Json::Value* shares,
                                    IndexQueryError* error);

// Fetches one page of a listing: for QUVAIDX_IndexFollowPages, a call above
// with its other arguments bound.
using IndexPageFetcher = std::function<int(
    const IndexPageRequest& page, IndexPage* out, IndexQueryError* error)>;
// Receives each page in turn; returns false to stop.
using IndexPageVisitor = std::function<bool(const IndexPage& page)>;

// Follows a listing from its first page: fetches pages of up to
// kIndexMaxPageLimit items through `fetch`, each from the cursor of the
// page before, and hands each to `visit`, until the listing ends, `visit`
// returns false, or `max_items` items were handed over (0 or less: no
// limit; the last page is then cut to fit). A daemon that answers with a
// cursor that does not move on (the same `next` again, or an empty page
// with a `next`) ends the walk with EPROTO rather than looping. Returns 0,
// or -1 with the failing page's *error; the pages handed over before a
// failure stay handed over. Each page has the time limit of its own call.
QUVAIDX_API int QUVAIDX_IndexFollowPages(const IndexPageFetcher& fetch,
                                         long long max_items,
                                         const IndexPageVisitor& visit,
                                         IndexQueryError* error);

// The exact bytes of the name or path that `object` holds under `key`:
// key + "_b64" decoded when present (the protocol's rule), else the text of
// `key`. Returns false, leaving *bytes, when neither is a string or the
// base64 does not decode.
QUVAIDX_API bool QUVAIDX_IndexGetBytes(const Json::Value& object,
                                       const char* key, std::string* bytes);

// Stores `bytes` in `object` as the protocol carries them: under `key` as
// text, each byte that is not part of valid UTF-8 replaced by U+FFFD, and,
// only when that replaced anything, under key + "_b64" in base64 (RFC 4648,
// padded). Returns false only when out of memory.
QUVAIDX_API bool QUVAIDX_IndexPutBytes(Json::Value& object, const char* key,
                                       const std::string& bytes);

#endif  // QUVAIDX_INDEX_QUERIES_H_
