// Which version of a file its previews (thumbnails, a video's poster, its
// web copy) were made from.
//
// A preview is up to date when it was made from the file as it is now. The
// file's modification time alone cannot tell: a file replaced by an older
// one (restored from a backup, `cp -p`, `rsync -a`) keeps its old time, and
// previews newer than that time would show the file it replaced. So each
// preview carries, in the extended attribute "user.quvaidx.source", the
// version of the file it was made from: its size and modification time, to
// the nanosecond. A preview whose record names the file as it is now is up
// to date, whatever the times (a file dated in the future is not made again
// at every look); one whose record names another is stale.
//
// A preview without a record (made by an earlier version of the daemons, on
// a file system without user extended attributes, or not readable to the
// one asking) is judged by time, as before: up to date when newer than the
// file. A change of owner or mode touches neither, so a `chmod -R` over a
// share redoes nothing; nor does the inode count, so a share copied to
// another volume with its attributes (`cp -a`, `rsync -aX`) keeps its
// previews, transcoded copies included.
#ifndef QUVAIDX_DAEMONS_COMMON_PREVIEW_SOURCE_H_
#define QUVAIDX_DAEMONS_COMMON_PREVIEW_SOURCE_H_

#include <sys/stat.h>

#include <string>

namespace quvaidx_daemons {

// The attribute, and its value for the file with status `source`.
constexpr char kPreviewSourceAttribute[] = "user.quvaidx.source";
std::string PreviewSourceRecord(const struct stat& source);

// Records `source` on the preview open as `fd`, while it is written and
// still its writer's (before its owner and mode are given). Best effort:
// false when the file system keeps no such attribute, and the preview is
// then judged by time.
bool RecordPreviewSource(int fd, const struct stat& source);

// Whether the preview open as `fd`, a regular file, was made from the file
// with status `source`: by its record, or without one, by time.
bool PreviewIsCurrent(int fd, const struct stat& source);

enum class PreviewState {
  kMissing,  // no entry of that name
  kStale,    // to be made again
  kCurrent,  // made from the file as it is
};

// The state of the preview `name` in the EA directory open as `ea_fd`, for
// the file with status `source`. Anything but a regular file of 2 bytes or
// more is stale. Never follows a link, and opens only what it has just seen
// to be a regular file, to read its record: a root daemon calls it with the
// identity of the folder's owner, as for all the folder's work.
PreviewState PreviewStateOf(int ea_fd, const char* name,
                            const struct stat& source);

}  // namespace quvaidx_daemons

#endif  // QUVAIDX_DAEMONS_COMMON_PREVIEW_SOURCE_H_
