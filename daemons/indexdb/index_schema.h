// The index database: its schema, its version and migrations, and opening
// it, for the one writer (quvaindexd) and for readers (the scan daemon,
// queries).
//
// Tables (schema version 3, kept in PRAGMA user_version):
//   meta     key/value pairs of the index itself ("next_seq").
//   shares   one row per indexed share: name, path on disk, state (indexed
//            or being removed), availability and scan generations.
//   folders  one row per indexed folder, the share's own folder included
//            (path ""), with its parent, its path inside the share (bytes),
//            its name and the number of files and folders directly in it.
//   items    one row per indexed file: share, folder, name (bytes), stamp
//            (size, mtime and ctime in nanoseconds, inode), media table,
//            parse state and reason, the task sequence number ("seq") of
//            its latest change, the thumbnail and web-copy states, and the
//            media record's fields (all but ID, szPath and szName, which
//            come from the row itself).
//   counts   files per share, media table and parse state, kept by
//            triggers in the same transactions as the rows, so that status
//            costs a few rows whatever the size of the index.
//   search   the FTS5 index (contentless) over title, artist, album, album
//            artist, composer, genre and file name, rowid = item id; texts
//            go in through SearchText (index_text.h). A last column, kind,
//            holds the name of the file's media table, so that a search in
//            one table is answered by the search index alone; the words of
//            a search are matched in every column but that one. Entries are
//            removed with the values they were added with, recomputed from
//            the row. Prefixes of two and three characters have indexes of
//            their own, so that a short word, which every word of a search
//            is taken as the prefix of, costs its page rather than every
//            word it begins. (Version 1 had no prefix indexes and version 2
//            no kind: their search index is rebuilt from the rows when
//            opened.)
//
// Durability: WAL, synchronous NORMAL, one transaction per request; a
// crash at any moment leaves a database that opens with the last committed
// transactions. Readers never block the writer.
#ifndef QUVAIDX_DAEMONS_INDEXDB_INDEX_SCHEMA_H_
#define QUVAIDX_DAEMONS_INDEXDB_INDEX_SCHEMA_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <quvaidx/mediainfo.h>

#include "media_tables.h"
#include "sqlite_db.h"

namespace quvaindex {

constexpr int kSchemaVersion = 4;

// Media tables as the index numbers them (the library's
// MEDIA_TABLE_NONE becomes kTableOther), with the tool's numbering.
using quvaidx_tables::kTableCount;
using quvaidx_tables::kTableMusic;
using quvaidx_tables::kTableOther;
using quvaidx_tables::kTablePhoto;
using quvaidx_tables::kTablePlaylist;
using quvaidx_tables::kTableVideo;
using quvaidx_tables::MediaTable;
// Parse states.
enum ParseState { kPending, kParsed, kFailed, kNotMedia, kStateCount };
// Thumbnail states of a file (GET_ITEM "thumbnails").
enum ThumbState {
  kThumbNone,
  kThumbQueued,
  kThumbNotQueued,
  kThumbRefused,
  kThumbStateCount
};
// Web-copy states (GET_ITEM "web_copy").
enum WebState {
  kWebNone,
  kWebNotNeeded,
  kWebQueued,
  kWebNotQueued,
  kWebUnknown,
  kWebStateCount
};
// Share states in the shares table.
enum ShareRowState { kShareIndexed = 0, kShareRemoving = 1 };

using quvaidx_tables::TableName;             // "music", ..., "other"
using quvaidx_tables::TableOfFileName;       // by extension
int TableFromName(const std::string& name);  // -1 when unknown
const char* StateName(int state);  // "pending", "parsed", "failed", "none"
const char* ThumbStateName(int state);
int ThumbStateFromName(const std::string& name);  // -1 when unknown
const char* WebStateName(int state);
int WebStateFromName(const std::string& name);  // -1 when unknown

// One stored field of the media record.
struct MediaField {
  enum Kind { kText, kInt32, kUint32, kUint64, kReal };
  const char* name;  // the field's name, also its column's and JSON key
  Kind kind;
  size_t offset;  // in __tag_QUVA_MEDIA_INFO
  size_t size;    // bytes of the field (text capacity)
};
// The 44 stored fields, in record order (ID, szPath and szName excluded).
extern const MediaField kMediaFields[];
extern const int kMediaFieldCount;

// A numeric field of `media` as its column holds it. An integer field
// (kInt32, kUint32, kUint64) reads as its value, a kUint64 beyond INT64_MAX
// as INT64_MAX (the most a column holds); a kReal field reads as a double.
// A field of another kind reads as 0.
int64_t IntegerFieldValue(const __tag_QUVA_MEDIA_INFO& media,
                          const MediaField& field);
double RealFieldValue(const __tag_QUVA_MEDIA_INFO& media,
                      const MediaField& field);

// Stores a column's value in a numeric field of *media, converted to the
// field's own type as a cast does. A field of another kind is left alone.
void SetIntegerField(__tag_QUVA_MEDIA_INFO* media, const MediaField& field,
                     int64_t value);
void SetRealField(__tag_QUVA_MEDIA_INFO* media, const MediaField& field,
                  double value);

// What opening the writer's database did.
struct OpenReport {
  bool created = false;     // a new, empty index was made
  std::string moved_aside;  // where a damaged or foreign file went
  std::string damage;       // what was wrong with it
};

// Opens the index at `path` for the writer: makes the folder if missing
// (mode 0755), opens or creates the database, sets WAL and synchronous
// NORMAL, checks it (quick_check) and brings its schema to kSchemaVersion.
// A file that is damaged (cut short, garbage), of a newer schema version
// or not an index is moved aside to "<path>.damaged-<time>" (its -wal and
// -shm files with it) and a new index is made; *report says so.
// Returns SQLITE_OK, or the result code of what failed (the disk is full,
// the folder cannot be written, ...), with *db closed and db->error() or
// *error saying why.
int OpenIndexForWriting(const std::string& path, Db* db, OpenReport* report,
                        std::string* error);

// Moves the index at `path` (and its -wal and -shm files) aside to
// "<path>.damaged-<time>", for a database found damaged while in use.
// Returns the new name, or "" with errno set.
std::string MoveIndexAside(const std::string& path);

// Opens the index at `path` read-only for queries or the scan daemon, with
// a page cache of kReaderCacheKiB, so that the pages a query touches again
// are not read through the kernel each time.
// Returns SQLITE_OK, or the result code (SQLITE_CANTOPEN when there is no
// index yet).
int OpenIndexForReading(const std::string& path, Db* db);
constexpr int kReaderCacheKiB = 16 * 1024;

}  // namespace quvaindex

#endif  // QUVAIDX_DAEMONS_INDEXDB_INDEX_SCHEMA_H_
