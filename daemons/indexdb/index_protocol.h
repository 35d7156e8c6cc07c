// The requests of the index daemons: what a client sends to quvaindexd (and
// to quvaindexscand and quvaindexworkerd), what comes back, and what travels
// between the three on the task queue. This header is the reference for
// every client of the index; the constants below are the ones the daemons
// use. It includes nothing, so any program may copy or include it.
//
// Map of this header:
//   1. Conventions: packets, replies and errors, byte strings, ids, paging
//   2. Queries, from anyone: HANDSHAKE, STATUS, LIST_SHARES, SEARCH,
//      LIST_FOLDER, LIST_TABLE, GET_ITEM
//   3. Administration, from root or the daemon's own user: INDEX_SHARE,
//      UNINDEX_SHARE, RESCAN
//   4. The family's own requests, from root or the daemon's own user:
//      SCAN_BEGIN, FOLDER_DIFF, SCAN_END, MOVE, WATCH_STATUS (scan daemon),
//      WORKER_HELLO, RECORDS
//      (worker daemon); the parse task on the System V queue
//   5. The scan and worker daemons' sockets: STATUS
//   6. Limits and constants
//
// ---------------------------------------------------------------------------
// 1. Conventions
//
// Transport. JSON packets on Unix-domain stream sockets, as quvaidx/ipc.h
// lays them out: one request object, one reply object, in the order sent;
// a connection may carry any number of requests. quvaindexd listens on
// /tmp/quvaindexd_sock (DaemonInfo "controld"), quvaindexscand on
// /tmp/quvaindexscand_sock ("scand"), quvaindexworkerd on
// /tmp/quvaindexworkerd_sock ("workerd"); each takes --socket to listen
// elsewhere. A reply is at most kMaxSendBody (16380) bytes of JSON: every
// reply that lists things is paged to fit (below).
//
// Replies. Every reply is an object with "success" (boolean). When it is
// false, "reason" is one readable line and "error" one of these codes:
//   "bad_request"      a key is missing, mistyped or out of its range, or
//                      the request is not an object;
//   "unknown_command"  "command" names no request of this daemon;
//   "not_permitted"    the request is for root or the daemon's own user
//                      (sections 3 and 4), and the asking process is
//                      neither (its uid as the kernel tells it);
//   "not_found"        no such share, folder or item in the index;
//   "not_indexed"      the share exists but is not indexed;
//   "retry"            the database refused the write (a full disk, say):
//                      nothing of the request was kept; send it again
//                      later;
//   "database"         the database failed the query (logged).
// A reply that would exceed the packet becomes {"success": false, "reason":
// "reply too large"} (the event server's rule); the paging below keeps every
// reply of this protocol within it.
//
// Who may ask. Every socket checks the process on the other end
// (SO_PEERCRED). Queries (section 2 and the STATUS of section 5) are
// answered for anyone who can connect: the index holds names and tags of
// the media in the indexed shares, which the family serves to every media
// client. Sections 3 and 4 only for root or the daemon's own user; anyone
// else gets "not_permitted" and a level-3 log line. The family's daemons
// in turn send only to a daemon run by root or their own user
// (ConnectDaemon).
//
// Byte strings. File names and paths are bytes, not always UTF-8, and a
// JSON string can carry only UTF-8. Each name or path travels under two
// keys: "name" (or "path", ...) holds the text, in which each byte that is
// not part of valid UTF-8 is replaced by U+FFFD; and, only when such a
// replacement happened, "name_b64" (or "path_b64", ...) holds the exact
// bytes, base64 (RFC 4648, with padding). A reader takes the _b64 key when
// it is present. In requests, a "path_b64" (or "name_b64") key wins over
// "path" ("name"); a base64 text that does not decode, or bytes holding a
// zero byte, are "bad_request".
//
// Paths on disk are absolute: the share's path as the host's share
// database gives it, then "/" and the path inside the share. A folder path
// inside a share is relative to the share's folder: "" for the share's
// folder itself, "Albums/2020" below it, without leading or final "/".
//
// Ids. Every indexed file has an item id and every indexed folder a folder
// id (two separate number spaces: "kind" says which). An id stays while
// the file or folder stays indexed, also when the file's content changes;
// a file removed and added again gets a new one.
//
// Tables. A file's media table is decided by its name's extension, as
// GetMediaTableTypeFromExt does: "music", "video", "photo", "playlist",
// and "other" for every other file. Only music, video and photo files are
// described by the media parser; playlists and other files are indexed by
// name ("state": "none").
//
// Parse states ("state" of a file):
//   "pending"  waiting for the media parser (a new or changed file);
//   "parsed"   described: its media record is in the index;
//   "failed"   the media parser could not describe it; "reason" says why
//              (the parser's refusal: "not a media file", "damaged media
//              file (...)", or "path is not UTF-8 (the media parser is
//              asked by a JSON string)", ...). Not tried again until the
//              file changes (its size, mtime, ctime or inode);
//   "none"     not a media file by its name (a playlist or another file):
//              indexed by name only.
//
// Paging. A request that lists things takes "limit" (1 to
// kMaxPageLimit, default kDefaultPageLimit) and either "cursor" (a text
// taken from an earlier reply's "next") or "offset" (how many to skip,
// from 0; when both are given, "offset" wins). The reply holds "items"
// (at most "limit", and fewer when more would not fit kReplyBudget bytes),
// "total" (how many the whole listing holds), and "next" when more follow:
// pass it back as "cursor", with the other keys unchanged, for the next
// page. A cursor is opaque, at most kMaxCursorBytes; one that does not
// decode, or that belongs to another listing, is "bad_request". A cursor
// page costs the same at any depth; an offset costs in proportion to the
// offset. Between pages the index may change: a cursor resumes after the
// last item shown, so nothing is shown twice, and items added before the
// cursor are not shown.
//
// Item summaries (the "items" of listings and searches). A file:
//   {"kind": "file", "id", "folder" (its folder's id), "share" (the share
//    name), "name"[, "name_b64"], "path"[, "path_b64"] (on disk), "table",
//    "size" (bytes), "mtime" (seconds since the epoch), "state",
//    and, once parsed, those of these that are set (non-empty, non-zero):
//    "media_type" ("music", "video" or "photo": what the parser found in
//    the content), "title", "artist", "album", "album_artist", "genre",
//    "year", "track", "disc", "duration" (seconds, a real number),
//    "width", "height", "taken" ("YYYY-MM-DD HH:MM:SS")}
// A folder:
//   {"kind": "folder", "id", "share", "name"[, "name_b64"],
//    "path"[, "path_b64"], "files" (files directly in it), "folders"
//    (folders directly in it)}
// The share's own folder has the share's name as "name". A summary whose
// path would take more than about 9 KB of JSON (thousands of bytes that
// are not UTF-8) carries "path_omitted": true instead of "path": the path
// is then that of its folder (LIST_FOLDER by "folder" id) and its name.
//
// ---------------------------------------------------------------------------
// 2. Queries (anyone)
//
// HANDSHAKE {}
//   -> {"success": true}
//
// STATUS {["wait_ms": 0 to kMaxStatusWaitMs]}
//   -> {"idle": bool, "pending": N, "scans_waiting": N, "removing": N,
//       "files": N, "folders": N,
//       "states": {"pending", "parsed", "failed", "none": N},
//       "tables": {"music", "video", "photo", "playlist", "other": N},
//       "shares": [share status...], "shares_total": N,
//       "daemons": {"scand": {"alive": bool},
//                   "workerd": {"alive": bool, "last_seen": seconds since
//                               its last request, or -1 when never}},
//       "queue": {"id": msqid, "tasks": N on the queue now},
//       "database": {"path", "schema_version", "bytes"},
//       ["watch": the scan daemon's last WATCH_STATUS, while it runs],
//       ["write_error": text, while the database refuses writes]}
//   "idle" is true when nothing is pending anywhere: no share waits for a
//   scan or is being scanned ("scans_waiting" 0), no file waits for the
//   media parser ("pending" 0), no share is being removed ("removing" 0),
//   no change seen on the shares waits to be walked (the watch's
//   "pending" 0), and the database takes writes (no "write_error"). With
//   "wait_ms", a reply that would say "idle" false is held until the index is
//   idle or the time is over, whichever comes first: `quvaidx index wait` asks
//   so until "idle" is true, and learns it as soon as it is, without polling. A
//   share waits while the scan daemon is not running, a file while the worker
//   daemon or the media parser is not: "daemons" tells which. Share status:
//   {"name", "path"[, "path_b64"], "state", "files", "folders", "pending",
//   "failed", "tables": {...}, "scan_asked" (a generation number), "scan_done"
//   (the last generation completed), "last_scan": seconds since the epoch when
//   the last scan ended (0: never), "scan_errors" (folders the last scan could
//   not read)}, with "state" one of:
//     "waiting"      a scan is asked for and has not begun;
//     "scanning"     the scan daemon is walking it;
//     "ready"        scanned; the index agrees with the disk as of
//                    "last_scan" (files may still be pending);
//     "unavailable"  its folder could not be opened at the last scan (an
//                    unmounted disk, say): its rows are kept;
//     "removing"     being unindexed: its rows are going, and it is no
//                    longer listed or searched.
//   At most kMaxStatusShares shares are listed, by name; "shares_total"
//   counts all (LIST_SHARES pages through them).
//
// LIST_SHARES {"limit", "cursor" | "offset"}
//   -> {"items": [{"name", "path"[, "path_b64"], "indexed": bool (the
//       host's indexed mark), "state" (as in STATUS, or "not_indexed"),
//       "files", "pending", "failed"}], "total", ["next"]}
//   Every share of the host's share database, by name, with what the
//   index holds of it.
//
// SEARCH {"words": "text" | ["word", ...], ["table": T], "limit",
//         "cursor" | "offset"}
//   -> {"items": [file summaries], "total", "total_exact": bool, ["next"]}
//   Files whose title, artist, album, album artist, composer, genre or
//   file name match every word. A word matches the start of a word of those
//   texts ("beat" finds "Beatles"), ignoring case and accents ("cafe" finds
//   "Café", "ЩЕДРИК" finds "Щедрик"); a word of Chinese or Japanese
//   characters, which such text does not separate, matches anywhere inside
//   it ("中文" finds "学中文歌"). A string is split at white space; an array
//   gives the words as they are. Every character is taken literally: quotes,
//   "*", "-", "AND", "NEAR(" and the like are searched for, never read as
//   query syntax. Punctuation inside a word separates it as it separates
//   the indexed texts ("AC/DC" finds "AC DC"). "table" keeps only files of
//   that table. Results come by item id (oldest first). "total" counts the
//   matches up to kSearchCountCap; "total_exact" is false when there are
//   more. Words: 1 to kMaxSearchWords, each at most kMaxSearchWordBytes
//   bytes of UTF-8; anything else is "bad_request". A word with no letter
//   or digit matches nothing.
//
// LIST_FOLDER {"folder": id | "path"[/"path_b64"]: a folder on disk |
//              "share": name, "limit", "cursor" | "offset"}
//   -> {"folder": folder summary + "parent" (its parent folder's id, or
//       null for a share's folder), "items": [summaries], "total", ["next"]}
//   What the index holds directly in one folder: its folders first, then
//   its files, each group by name, bytewise. "path" must lie in an indexed
//   share (the longest share path that holds it); "share" lists the share's
//   own folder. A folder the index does not hold is "not_found".
//
// LIST_TABLE {"table": T, ["sort": "title" | "artist" | "album" | "date"],
//             ["descending": bool], "limit", "cursor" | "offset"}
//   -> {"items": [file summaries], "total", ["next"]}
//   Every file of one table. Sort keys (case-insensitive for ASCII letters,
//   ties by item id):
//     "title"   the title, or the file name when it has none (the default);
//     "artist"  artist, then album, disc, track;
//     "album"   album, then disc, track;
//     "date"    when the picture was taken (photos that record it), else
//               the file's modification time.
//
// GET_ITEM {"id": item id}
//   -> {"item": file summary + {"reason" (failed files), "stamp": {"size",
//       "mtime_ns", "ctime_ns", "ino"}, "thumbnails": state, "web_copy":
//       state, "media": the media record}}
//   "media" is present once parsed: the 47 fields of the media record in
//   their JSON form (quvaidx/mediainfo.h), with "ID" the item id, "szPath"
//   the path and "szName" the name (as text, see Byte strings).
//   "thumbnails" (photos for the web): "none" (not a web photo), "queued"
//   (its folder was queued for the thumbnail daemon), "not_queued" (that
//   daemon was not running), "refused" (its folder's path cannot be a
//   queue line: it holds a line feed, or is too long).
//   "web_copy" (videos for the web): "none" (not a web video),
//   "not_needed" (a browser plays it, or a copy exists), "queued" (queued
//   for the web-video daemon), "not_queued" (it needs a copy, and that
//   daemon was not running), "unknown" (the plug-in daemon did not answer).
//
// ---------------------------------------------------------------------------
// 3. Administration (root or the daemon's own user)
//
// INDEX_SHARE {"share": name}
//   -> {"share": share status}
//   Sets the share's indexed mark in the host's share database
//   (ShareIndexStatusSet) and asks for a scan of it. A share the host does
//   not know is "not_found". A share being removed is kept instead.
//
// UNINDEX_SHARE {"share": name}
//   -> {}
//   Clears the indexed mark (ShareIndexStatusClear) and removes everything
//   the index holds of the share, and only that. The share disappears from
//   listings and searches at once; its rows go in the background (STATUS
//   "removing"). The files and their metadata folders stay as they are.
//   A share neither indexed nor known to the index is "not_found".
//
// RESCAN {["share": name]}
//   -> {"shares": [names]}
//   Asks for a scan of one indexed share, or of all. A scan finds the
//   files added, changed and removed since the last one.
//
// Shares also follow the host's share database by themselves: when
// quvaindexd starts, every share with the indexed mark is indexed and
// scanned (a restart over unchanged shares parses nothing), and the rows
// of shares whose mark was cleared meanwhile are removed.
//
// ---------------------------------------------------------------------------
// 4. The family's own requests (root or the daemon's own user)
//
// The road of a file: quvaindexscand walks each share asked for (the
// shares whose "scan_asked" is above "scan_done", read from the database),
// compares each folder with the index (read-only) and sends the
// differences; quvaindexd keeps them (a new or changed file becomes
// "pending") and queues one parse task per pending file on the task
// queue; quvaindexworkerd takes the tasks, asks the media parser, queues
// previews and sends the records back; quvaindexd writes them.
// quvaindexd wakes quvaindexscand with SIGUSR1 (its pid file) when a scan
// is asked for; quvaindexscand also looks when it starts.
//
// SCAN_BEGIN {"share", "generation"}
//   -> {}
//   The scan daemon begins the scan `generation` of a share (the share's
//   "scan_asked" when it read it). "not_indexed" when the share is not (or
//   no longer) indexed: the scan is dropped.
//
// FOLDER_DIFF {"share", "generation", "folder"[/"folder_b64"] (path inside
//              the share), "put": [entries], "remove": [entries]}
//   -> {"put": N, "removed": N}
//   Differences between one folder on disk and the index, one packet of
//   them; a folder's differences may take several packets, each applied
//   whole in one transaction. The folder and any of its parents the index
//   lacks are added. Entries:
//     put:    {"name"[/"name_b64"], "kind": "file", "size", "mtime_ns",
//              "ctime_ns", "ino"}: a new file, or one whose stamp changed
//              (it becomes "pending", or "none"/"failed" as its name says);
//              a file whose stamp is unchanged is left as it is;
//             {"name"[/"name_b64"], "kind": "folder"}: a folder in it.
//     remove: {"name"[/"name_b64"], "kind": "file" | "folder",
//              "deleted": bool}: an entry the index must no longer hold (a
//              folder with everything below it). "deleted" says the name is
//              gone from the folder (not merely refused by the rules, or
//              turned into a link): quvaindexd then also removes the file's
//              metadata folder, after checking that the name is still
//              absent, working as the folder's owner.
//   Applying an entry twice changes nothing, so a diff resent after a lost
//   reply is harmless. Names are single path components that the index
//   rules admit; others are "bad_request" (the whole packet is refused).
//
// SCAN_END {"share", "generation", "complete": bool, ["unavailable": bool],
//           "folders": N, "files": N, "errors": N, ["index_error": text]}
//   -> {}
//   The scan ended. "complete": every folder that could be read was
//   compared, and the share's "scan_done" becomes the generation.
//   "unavailable": the share's folder could not be opened; its rows are
//   kept, and the scan counts as done. "errors": folders that could not be
//   read (their rows are kept as they were). An incomplete scan (the
//   daemon stopped, or a write was refused) leaves the scan asked for.
//   "index_error": the scan stopped because the index could not be read;
//   quvaindexd checks the database, and when it is damaged moves it aside,
//   builds a new index from the shares and answers "retry".
//
// MOVE {"share", "from"[/"from_b64"], "to"[/"to_b64"] (paths inside the
//       share), "kind": "file" | "folder", ["stamp": {"size", "mtime_ns",
//       "ctime_ns", "ino"}] (a file's, after the move)}
//   -> {"moved": bool}
//   A rename the scan daemon saw on disk, written as one: the file keeps
//   its row, record and state, the folder everything below it, and nothing
//   is parsed again (IndexStore::MoveEntry). "moved" false: the index held
//   nothing at "from", or the new name puts the file in another table;
//   the walks of both folders then settle it as they find it.
//
// WATCH_STATUS {"method": "fanotify" | "inotify" | "fanotify+inotify" |
//               "none", "filesystems": N (marked with fanotify),
//               "folders_watched": N, "folders_total": N (with inotify
//               watches, one per folder), "pending": N, "overflows": N,
//               "last_change": seconds since the epoch (0: none yet),
//               "walks": N (folders walked live), "moves": N (renames
//               written as MOVE)}
//   -> {}
//   The scan daemon's live view of the shares (share_watch.h): sent when
//   its pending changes come or go, when what it watches changes, and at
//   most once a second as changes are seen. "pending": folders changed
//   and not yet walked. quvaindexd shows it in STATUS and is not idle
//   while changes are pending.
//
// WORKER_HELLO {"threads": N}
//   -> {"queue_id": msqid}
//   The worker daemon starts, or lost its queue. quvaindexd empties the task
//   queue (a private one, whose id it keeps beside the database; made when
//   there is none) and queues every pending file again; the worker takes
//   tasks from the queue it is given.
//
// RECORDS {"records": [record, ...]}
//   -> {"written": N, "dropped": N}
//   Results of parse tasks, at most kMaxRecordsPerPacket, written in one
//   transaction. Each record: {"id", "seq" (from the task), "stamp":
//   {"size", "mtime_ns", "ctime_ns", "ino"} (the file as the worker saw it
//   before and after asking the parser), "thumbnails", "web_copy" (the
//   states of GET_ITEM), and one of
//     "media": the media record's JSON form, "media_type": text (fields
//       left out read as empty or zero: the worker leaves out those that
//       are, and the three the index takes from the row, ID, szPath and
//       szName);
//     "failed": the parser's reason;
//     "gone": true (no regular file at the path any more)}.
//   A record is written only when its file is still pending with the same
//   "seq" (no newer change was found since the task was made); otherwise
//   it is dropped. Its stamp then becomes the file's. A gone file is
//   removed from the index (and its metadata folder when its name is gone).
//   On "retry" the worker sends the records again later.
//
// The parse task (System V message queue, quvaidx/task_queue.h; queue id
// from WORKER_HELLO; pushed by quvaindexd only while the queue has room,
// so it never blocks): type kTaskTypeParse,
//   {"id", "seq", "path" (on disk; UTF-8), "share_path", "table",
//    "stamp": {"size", "mtime_ns", "ctime_ns", "ino"}}.
// Type kTaskTypeStop, {"stop": pid}: a worker daemon's request to its own
// threads to stop (taken first, since workers pop with -kTaskTypeParse);
// one for another pid is dropped.
//
// ---------------------------------------------------------------------------
// 5. The scan and worker daemons' sockets (anyone)
//
// quvaindexscand: HANDSHAKE; STATUS
//   -> {"scanning": share name (absent when idle), "generation",
//       "folders": N, "files": N (walked in this scan), "sent": N (diff
//       packets sent), "scans": N (completed since start), ["watch": as in
//       WATCH_STATUS, while the shares are watched], ["last_error": text]}
// quvaindexworkerd: HANDSHAKE; STATUS
//   -> {"threads": N, "queue_id": msqid or -1, "parsed": N, "failed": N,
//       "gone": N, "dropped": N (tasks given up: the worker stopped, or the
//       index did not take the record), "media_parser": "ok" |
//       "unreachable", ["last_error": text]}
//
// ---------------------------------------------------------------------------
// 6. Limits and constants
#ifndef QUVAIDX_DAEMONS_INDEXDB_INDEX_PROTOCOL_H_
#define QUVAIDX_DAEMONS_INDEXDB_INDEX_PROTOCOL_H_

namespace quvaindex {

// Where quvaindexd keeps the index (--database FILE elsewhere).
constexpr const char kDefaultDatabase[] = "/var/lib/quvaidx/index.db";

// Request names.
constexpr const char kCmdHandshake[] = "HANDSHAKE";
constexpr const char kCmdStatus[] = "STATUS";
constexpr const char kCmdListShares[] = "LIST_SHARES";
constexpr const char kCmdSearch[] = "SEARCH";
constexpr const char kCmdListFolder[] = "LIST_FOLDER";
constexpr const char kCmdListTable[] = "LIST_TABLE";
constexpr const char kCmdGetItem[] = "GET_ITEM";
constexpr const char kCmdIndexShare[] = "INDEX_SHARE";
constexpr const char kCmdUnindexShare[] = "UNINDEX_SHARE";
constexpr const char kCmdRescan[] = "RESCAN";
constexpr const char kCmdScanBegin[] = "SCAN_BEGIN";
constexpr const char kCmdFolderDiff[] = "FOLDER_DIFF";
constexpr const char kCmdScanEnd[] = "SCAN_END";
constexpr const char kCmdMove[] = "MOVE";
constexpr const char kCmdWatchStatus[] = "WATCH_STATUS";
constexpr const char kCmdWorkerHello[] = "WORKER_HELLO";
constexpr const char kCmdRecords[] = "RECORDS";

// Paging.
constexpr int kDefaultPageLimit = 100;
constexpr int kMaxPageLimit = 500;
constexpr int kMaxCursorBytes = 1024;
// JSON bytes of a reply's listed items; the rest of the reply fits in what
// is left of the packet.
constexpr int kReplyBudget = 14000;
// Shares listed by STATUS.
constexpr int kMaxStatusShares = 32;
// The longest a STATUS may wait for the index to be idle.
constexpr int kMaxStatusWaitMs = 60 * 1000;

// Search.
constexpr int kMaxSearchWords = 16;
constexpr int kMaxSearchWordBytes = 128;
constexpr int kSearchCountCap = 10000;

// The family's own requests.
constexpr int kMaxDiffEntries = 2000;  // put and remove together
constexpr int kMaxRecordsPerPacket = 64;

// Task queue: message types.
constexpr int kTaskTypeStop = 1;
constexpr int kTaskTypeParse = 2;

}  // namespace quvaindex

#endif  // QUVAIDX_DAEMONS_INDEXDB_INDEX_PROTOCOL_H_
