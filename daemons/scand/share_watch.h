// The live view of the scan daemon: every folder of the indexed shares
// watched, and the kernel's events turned into the folders whose contents
// changed, once they have settled.
//
// Two methods, chosen per share:
//   - fanotify, where the daemon may use it (root, Linux 5.17 or later)
//     and the share's filesystems report file handles: one mark per
//     filesystem sees every folder, however many, with no watch per
//     folder. Each event names its folder by a handle, resolved to a path
//     and kept only when it lies in a share, under the walk's rules.
//     Filesystems mounted below the share are marked too; a network or
//     image mount there is left out, as the walk leaves it out.
//   - inotify otherwise: one watch per folder. A folder is watched through
//     the descriptor that opened it (never by a path a user could swap for
//     a link), and with the walk's rules: no link followed, no recycle
//     bin, no network or image mount below the share's folder.
// Either way the share's own folder has an inotify watch that tells when
// it is removed, moved away or unmounted.
//
// When a folder changed:
//   - an entry created, written and closed, deleted, moved in or out, or
//     with changed attributes marks its folder;
//   - a folder created or moved in is watched with everything below it,
//     and marked to be walked deep: what was moved in with it is new to
//     the index;
//   - a folder deleted or moved out is no longer watched; its parent's
//     mark removes it from the index.
// A marked folder is due once no event came for it for kSettleMs and no
// file in it is still open for writing (created or modified, not yet
// closed). A file held open is looked at after kHeldOpenMs without an
// event, and taken once its size and mtime have stood still for kStillMs
// (fanotify reports no write but the close, so a file written on and on
// is told by its size and mtime).
//
// Never missing a change: when the kernel's queue overflows, every share
// is marked to be walked whole (the walk compares each entry's stamp, so
// only what changed is sent). When the inotify watch limit is reached, the
// folders that could not be watched are counted, said once in the log and
// in the status, and their shares are walked whole every
// kUnwatchedRescanS.
//
// Threads: one thread owns a ShareWatch; Status may be read from any.
#ifndef QUVAIDX_DAEMONS_SCAND_SHARE_WATCH_H_
#define QUVAIDX_DAEMONS_SCAND_SHARE_WATCH_H_

#include <stdint.h>
#include <time.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "fan_events.h"

namespace scand {

// Quiet after a folder's last event before it is walked.
constexpr int kSettleMs = 200;
// Quiet before a file that is still open for writing is looked at.
constexpr int kHeldOpenMs = 10000;
// How long such a file's size and mtime must stand still to be taken.
constexpr int kStillMs = 1000;
// The period of whole walks of a share with folders that are not watched.
constexpr int kUnwatchedRescanS = 600;

// What a watch may take: the number of folders it watches at most (the
// kernel's limit, fs.inotify.max_user_watches, when negative), and the
// period of whole walks of shares with folders beyond it.
struct WatchLimits {
  int max_watches = -1;
  int unwatched_rescan_s = kUnwatchedRescanS;
  bool fanotify = true;  // false: inotify for every share
};

// A folder to walk: its share, its path inside the share, and whether
// everything below it is new too.
struct DueFolder {
  std::string share;
  std::string inside;
  bool deep = false;
  bool operator<(const DueFolder& other) const;
};

// A rename seen whole (both of its events, in one share): the index may
// rewrite the path rather than lose the entry and find it again.
struct WatchMove {
  std::string share;
  std::string from, to;  // paths inside the share
  bool folder = false;
};

class ShareWatch {
 public:
  explicit ShareWatch(WatchLimits limits = WatchLimits());
  ~ShareWatch();
  ShareWatch(const ShareWatch&) = delete;
  ShareWatch& operator=(const ShareWatch&) = delete;

  // The descriptor to wait on, readable when events are queued; -1 when
  // inotify is not available.
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // Watches the share `name` at `path` and every folder below it, or
  // forgets every share not in `shares` (name -> path). A share whose
  // path changed is watched again, and so is one whose folder went and is
  // back (then walked whole).
  void SetShares(const std::map<std::string, std::string>& shares);

  // Marks the whole share `name` to be walked for what changed.
  void WalkWhole(const std::string& name) {
    MarkFolder(name, "", NowMs(), true);
  }

  // Reads the events the kernel has queued (never blocks).
  void ReadEvents();

  // The folders due at `now_ms` (a monotonic clock), taken out of the
  // marked set; whole shares to walk after an overflow or on the period of
  // unwatched folders come as deep walks of "".
  std::vector<DueFolder> TakeDue(int64_t now_ms);

  // The renames paired since the last call. They come before the folders
  // they touch are due, so that the index rewrites the paths before the
  // walks compare.
  std::vector<WatchMove> TakeMoves();

  // Milliseconds until the next marked folder may be due, or -1 when none
  // is marked (and the period of unwatched folders is not running).
  int NextDueMs(int64_t now_ms) const;

  // "watch": the method ("fanotify", "inotify", both joined by "+", or
  // "none"), the filesystems marked, the folders watched one by one and
  // not, changes pending, and when the last change was seen.
  Json::Value Status() const;

  static int64_t NowMs();

 private:
  struct Folder {
    std::string share;
    std::string inside;
  };
  struct Mark {
    int64_t last_event_ms = 0;
    bool deep = false;
    // Names open for writing, with the size and mtime (ns) they had when
    // last looked at ({-1, -1}: not yet).
    std::map<std::string, std::pair<int64_t, int64_t>> writing;
  };

  // Watches the folder open as `dir_fd` (`inside` the share at `root`) and
  // every admitted folder below, one descriptor open at a time.
  void WatchTree(const std::string& share, const std::string& root,
                 const std::string& inside, int dir_fd);
  // Gives the watches and marks of `from` and everything below it the
  // paths under `to`: a folder renamed within the share.
  void Rename(const std::string& share, const std::string& from,
              const std::string& to);
  // Takes out of the maps the watches (path, wd) and the marks of `inside`
  // and everything below it.
  std::vector<std::pair<std::string, int>> TakeWatchesUnder(
      const std::string& share, const std::string& inside);
  std::vector<std::pair<DueFolder, Mark>> TakeMarksUnder(
      const std::string& share, const std::string& inside);
  // Forgets the watches and marks of `inside` and everything below it.
  void Forget(const std::string& share, const std::string& inside);
  void MarkFolder(const std::string& share, const std::string& inside,
                  int64_t now_ms, bool deep);
  // Whether every file of `mark` (the folder `folder`) open for writing has
  // kept its size and mtime since it was last looked at; when one has not,
  // the mark is looked at again kStillMs after `now_ms`.
  bool StoodStill(const DueFolder& folder, Mark* mark, int64_t now_ms);
  void Overflowed(int64_t now_ms);
  // Watches the folder open as `dir_fd`, the share's own, for its removal
  // only.
  void WatchRoot(const std::string& share, int dir_fd);
  // Marks the filesystem of the share folder open as `dir_fd` and those
  // mounted below it that the walk enters. False when one cannot be.
  bool MarkFilesystems(const std::string& share, const std::string& root,
                       int dir_fd);
  // Opens `folder`, a share's folder or one below it where a filesystem
  // is mounted, to reach that filesystem by; -1 when it cannot be.
  int OpenMount(const std::string& folder);
  void ReadFanotify(int64_t now_ms, bool* changed);
  // The share and folder of the folder an event names, when it lies in a
  // share and the walk's rules admit it; false otherwise.
  bool Resolve(const FanEntry& named, Folder* folder);
  // An entry of `folder` created, written, closed, deleted or changed.
  void FanEntryChanged(const Folder& folder, const std::string& name,
                       uint64_t mask, int64_t now_ms);
  void FanRename(const FanEntry& from, const FanEntry& to, bool is_folder,
                 int64_t now_ms);
  // Asks the kernel to report no more entries changed in the folder open as
  // `dir_fd`, which lies outside the shares: a busy folder elsewhere on a
  // marked filesystem costs one event, not one for each change there.
  void Ignore(int dir_fd);
  void FlushIgnored();

  WatchLimits limits_;
  int fd_ = -1;  // epoll of the two below
  int inotify_fd_ = -1;
  int fan_fd_ = -1;
  std::set<std::string> fanotify_shares_;
  std::map<std::string, std::string> real_roots_;  // share -> as resolved
  // Per filesystem id (as bytes): folders on it to open handles from.
  std::map<std::string, std::vector<std::string>> mounts_;
  // Handles resolved (fsid and handle bytes): the folder, or an empty
  // share when not in one. Cleared when a folder is renamed anywhere.
  std::map<std::string, Folder> resolved_;
  std::map<std::string, int> open_mounts_;     // while reading events
  int64_t ignored_ = 0;                        // folders marked Ignore
  std::map<std::string, std::string> shares_;  // name -> path
  std::map<int, Folder> by_wd_;
  std::map<std::pair<std::string, std::string>, int> wd_of_;
  std::map<DueFolder, Mark> marks_;  // `deep` of the key is always false
  // The first halves of renames, by cookie, waiting for their second.
  struct MovedFrom {
    std::string share, path;
    bool folder;
    int64_t at_ms;
  };
  std::map<uint32_t, MovedFrom> moved_from_;
  std::vector<WatchMove> moves_;
  std::map<std::string, int64_t> unwatched_;  // share -> folders not watched
  std::map<std::string, int64_t> next_rescan_ms_;  // shares with unwatched
  bool told_limit_ = false;
  mutable std::mutex mutex_;  // guards the counters below, for Status
  int64_t watched_ = 0;
  int64_t filesystems_ = 0;
  std::string method_ = "inotify";
  int64_t not_watched_ = 0;
  int64_t pending_ = 0;
  int64_t overflows_ = 0;
  time_t last_change_ = 0;
};

}  // namespace scand

#endif  // QUVAIDX_DAEMONS_SCAND_SHARE_WATCH_H_
