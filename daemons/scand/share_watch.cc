/*
 * Watches the shares for changes and turns them into folders due for a walk. A share whose
 * filesystems all take a fanotify filesystem mark is watched that way, with one inotify watch on
 * its own folder for its removal; any other share gets an inotify watch on each admitted folder.
 * ReadEvents turns events into marks keyed by share and path inside it, re-keys watches and marks
 * on renames and queues WatchMove records; TakeMoves and TakeDue hand these out, TakeDue once a
 * folder has been quiet long enough and its files being written have stopped changing. Only the
 * counters that Status reports are guarded by mutex_; the maps themselves are not locked.
 */
#include "share_watch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <tuple>
#include <utility>

#include <quvaidx/log.h>
#include <quvaidx/path_rules.h>

#include "fan_events.h"
#include "share_fs.h"

namespace scand {
namespace {

// What a folder's watch reports. IN_MODIFY tells that a file is being
// written; the kernel merges a run of them into one event.
constexpr uint32_t kFolderEvents =
    IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
    IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// What a filesystem mark reports: the same changes, each entry named by
// its folder's handle and its name, a rename as one event with both.
// No FAN_MODIFY: a mark sees the whole filesystem, and a write of any
// process would cost an event; a file open for writing is told by its size
// and mtime instead (StoodStill).
constexpr uint64_t kFanEvents = FAN_CREATE | FAN_CLOSE_WRITE | FAN_DELETE |
                                FAN_RENAME | FAN_ATTRIB | FAN_ONDIR;
// What a folder outside the shares no longer reports, once it reported
// one change: the entries made, written, removed or changed in it. Renames
// still come, so that what is moved from there into a share is seen; a
// folder moved into a share loses every such mark (FlushIgnored).
constexpr uint64_t kIgnoredEvents =
    FAN_CREATE | FAN_CLOSE_WRITE | FAN_DELETE | FAN_ATTRIB | FAN_EVENT_ON_CHILD;
// Folders ignored so at most; then the marks are dropped and learnt anew.
constexpr int64_t kMaxIgnored = 10000;
// What the watch of a share's own folder reports when it has fanotify.
constexpr uint32_t kRootEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The path of the file open as `fd`, as the kernel names it now.
std::string PathOf(int fd) {
  // 64 bytes hold the fixed prefix and any int. readlink neither terminates nor reports
  // truncation, so a result that fills the buffer is treated like a failure and gives "".
  char proc_path[64], path[PATH_MAX];
  snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(proc_path, path, sizeof(path));
  return n > 0 && static_cast<size_t>(n) < sizeof(path)
             ? std::string(path, static_cast<size_t>(n))
             : std::string();
}

// The id of the filesystem of `fd`, as fanotify's events give it.
std::string FsidOf(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return "";
  // The raw bytes of f_fsid form the key of mounts_, so they must match byte for byte the fsid
  // that ParseFanEvents takes from each event.
  return std::string(reinterpret_cast<const char*>(&fs.f_fsid),
                     sizeof(fs.f_fsid));
}

// A mount point field of /proc/self/mountinfo, its escapes undone.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // mountinfo writes a space, tab, newline or backslash as a backslash and three octal digits:
    // "\040" gives 0*64 + 4*8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>((field[i + 1] - '0') * 64 +
                               (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::string TidyRoot(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An empty `folder` stands for a whole share. The '/' check keeps "/a/bc" from counting as under
// "/a/b".
bool IsUnder(const std::string& path, const std::string& folder) {
  return folder.empty() || path == folder ||
         (path.size() > folder.size() && path[folder.size()] == '/' &&
          path.compare(0, folder.size(), folder) == 0);
}

}  // namespace

// A folder's path sorts before every path below it, and false before true for `deep`, so TakeDue
// meets an ancestor before the folders it covers.
bool DueFolder::operator<(const DueFolder& other) const {
  return std::tie(share, inside, deep) <
         std::tie(other.share, other.inside, other.deep);
}

// Without inotify it returns early: no fanotify group or epoll set is made, and SetShares and
// ReadEvents then do nothing.
ShareWatch::ShareWatch(WatchLimits limits) : limits_(limits) {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    AppLogError(3,
                "quvaindexscand:%d cannot watch the shares (%s): changes "
                "are found by scans only",
                __LINE__, strerror(errno));
    return;
  }
  // EPERM without CAP_SYS_ADMIN, EINVAL before Linux 5.9: inotify then.
  if (limits_.fanotify) {
    // FAN_REPORT_DFID_NAME names each entry by its parent folder's file handle and its name, which
    // Resolve maps back to a share path. A failed init leaves fan_fd_ negative, and
    // MarkFilesystems then returns false for every share.
    fan_fd_ = fanotify_init(
        FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
        O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  }
  fd_ = epoll_create1(EPOLL_CLOEXEC);
  // Both queues go into one epoll set so that the caller can wait on fd_ alone. A failed add
  // closes the set; with fd_ at -1 the second add is skipped and SetShares and ReadEvents turn
  // into no-ops.
  for (int fd : {inotify_fd_, fan_fd_}) {
    struct epoll_event ready = {};
    ready.events = EPOLLIN;
    if (fd >= 0 && fd_ >= 0 && epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ready) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    AppLogError(3, "quvaindexscand:%d cannot wait for changes: %s", __LINE__,
                strerror(errno));
  }
}

ShareWatch::~ShareWatch() {
  for (int fd : {fd_, inotify_fd_, fan_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// A monotonic clock keeps settle and rescan times clear of wall-clock changes. For example, 12 s
// and 345678901 ns gives 12345 ms.
int64_t ShareWatch::NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The first pass drops every share whose name is gone or whose path changed, with its watches,
// marks, unwatched count and rescan time. The second pass watches each share that is new or has
// lost its root watch.
void ShareWatch::SetShares(const std::map<std::string, std::string>& shares) {
  if (fd_ < 0) return;
  for (auto it = shares_.begin(); it != shares_.end();) {
    auto wanted = shares.find(it->first);
    if (wanted != shares.end() && wanted->second == it->second) {
      ++it;
      continue;
    }
    Forget(it->first, "");
    unwatched_.erase(it->first);
    next_rescan_ms_.erase(it->first);
    it = shares_.erase(it);
  }
  for (const auto& [name, path] : shares) {
    // A share watched already, unless its folder went (unmounted or
    // removed: its watches are gone) and may be back.
    if (shares_.count(name) != 0 && wd_of_.count({name, ""}) != 0) continue;
    const bool first_time = shares_.count(name) == 0;
    if (!first_time) Forget(name, "");
    shares_[name] = path;
    const std::string root = TidyRoot(path);
    const int dir_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) continue;  // unavailable: its scan says so
    // Cached handle lookups and ignore marks may have been learnt while the new share's folders
    // were outside every share; they are dropped so that events there resolve again.
    resolved_.clear();
    FlushIgnored();  // a folder ignored may lie in the share
    // With fanotify only the share's own folder needs an inotify watch, for its removal; otherwise
    // every folder of the tree is watched.
    if (MarkFilesystems(name, root, dir_fd)) {
      fanotify_shares_.insert(name);
      WatchRoot(name, dir_fd);
    } else {
      fanotify_shares_.erase(name);
      WatchTree(name, root, "", dir_fd);
    }
    close(dir_fd);
    // A share whose folder came back gets a deep walk of the whole share for what changed while it
    // was gone.
    if (wd_of_.count({name, ""}) != 0 && !first_time) {
      // Back after it was gone: what changed meanwhile is found by a walk.
      MarkFolder(name, "", NowMs(), true);
    }
  }
  // Marks of filesystems that no share watched with fanotify lies on any
  // more are removed.
  for (auto it = mounts_.begin(); it != mounts_.end();) {
    std::vector<std::string>& folders = it->second;
    // The path is saved before the filter because removing a filesystem mark needs some path on
    // that filesystem, and the filter may empty the list.
    const std::string any = folders.empty() ? "" : folders.front();
    // A folder is kept only while some share watched with fanotify still has its real root above
    // it.
    folders.erase(
        std::remove_if(folders.begin(), folders.end(),
                       [&](const std::string& folder) {
                         return std::none_of(
                             fanotify_shares_.begin(), fanotify_shares_.end(),
                             [&](const std::string& share) {
                               return IsUnder(folder, real_roots_[share]);
                             });
                       }),
        folders.end());
    if (!folders.empty()) {
      ++it;
      continue;
    }
    if (!any.empty()) {
      // With FAN_MARK_FILESYSTEM the mark of the whole filesystem that holds `any` is removed.
      fanotify_mark(
          fan_fd_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM | FAN_MARK_DONT_FOLLOW,
          kFanEvents, AT_FDCWD, any.c_str());
    }
    it = mounts_.erase(it);
  }
  const bool fanotify = !fanotify_shares_.empty();
  const bool inotify = shares_.size() > fanotify_shares_.size();
  // Status reads these from other threads, so they are written under the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  method_ = fanotify && inotify ? "fanotify+inotify"
            : fanotify          ? "fanotify"
                                : "inotify";
  filesystems_ = static_cast<int64_t>(mounts_.size());
}

// The share's real path comes from its open descriptor, so configured links are resolved to the
// same form PathOf gives later in Resolve, and IsUnder comparisons line up. When any mark fails
// the whole share falls back to inotify. Marks already added stay in mounts_ until the pass at the
// end of SetShares finds no fanotify share under them.
bool ShareWatch::MarkFilesystems(const std::string& share,
                                 const std::string& root, int dir_fd) {
  if (fan_fd_ < 0) return false;
  const std::string real = PathOf(dir_fd);
  // An empty or relative name gives no path to compare event paths with.
  if (real.empty() || real[0] != '/') return false;
  real_roots_[share] = real;
  std::vector<std::string> folders = {real};
  // Filesystems mounted below the share that the walk enters.
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    // id parent major:minor root mount-point ...
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field)
      at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const size_t end = line.find(' ', at + 1);
    const std::string point = Unescaped(line.substr(at + 1, end - at - 1));
    // Only mounts strictly below the share's real path are added; the share's own mount is already
    // in `folders`.
    if (point.size() <= real.size() || !IsUnder(point, real)) continue;
    const std::string inside = point.substr(real.size() + 1);
    // The walk's rules decide whether a nested mount is entered: not in a recycle bin, not a
    // network or image mount, and every name admitted.
    bool admitted = !QUVAPathUnderRecyle((root + "/" + inside).c_str()) &&
                    !IndexIsPathRemoteOrImageMount(point.c_str());
    for (size_t from = 0; admitted && from <= inside.size();) {
      const size_t slash = std::min(inside.find('/', from), inside.size());
      admitted =
          EntryNameShouldIndex(inside.substr(from, slash - from).c_str());
      from = slash + 1;
    }
    if (admitted) folders.push_back(point);
  }
  for (const std::string& folder : folders) {
    // The share's own folder uses a duplicate of dir_fd, so closing it leaves the caller's
    // descriptor open.
    const int fd =
        folder == real ? fcntl(dir_fd, F_DUPFD_CLOEXEC, 0) : OpenMount(folder);
    const bool marked =
        fd >= 0 && fanotify_mark(fan_fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                 kFanEvents, fd, nullptr) == 0;
    // The fsid is read only from a marked descriptor. An empty one fails the share, and the log
    // then shows the errno of the call that failed.
    const std::string fsid = marked ? FsidOf(fd) : "";
    if (fd >= 0) close(fd);
    if (fsid.empty()) {
      AppLogError(6,
                  "quvaindexscand:%d share %s: no filesystem mark at %s "
                  "(%s): each of its folders is watched instead",
                  __LINE__, share.c_str(), folder.c_str(), strerror(errno));
      return false;
    }
    // Several shares or nested mounts on one filesystem share one mark and one entry here; its
    // list holds every folder through which that filesystem is reached, for open_by_handle_at.
    std::vector<std::string>& known = mounts_[fsid];
    if (std::find(known.begin(), known.end(), folder) == known.end())
      known.push_back(folder);
  }
  return true;
}

// The first share root that holds `folder` is used, and the rest of the path is opened from it.
// ENOENT is set so that a caller logging strerror has a cause to show.
int ShareWatch::OpenMount(const std::string& folder) {
  // Reached from the share's folder that holds it without following a
  // link: the folders on the way are the users'.
  for (const auto& [share, real] : real_roots_) {
    if (!real.empty() && IsUnder(folder, real)) {
      return quvaindex::OpenShareFolder(
          real,
          folder.size() == real.size() ? "" : folder.substr(real.size() + 1));
    }
  }
  errno = ENOENT;
  return -1;
}

// Adding the watch through the /proc path ties it to the folder already opened rather than
// resolving the configured path again. inotify returns an existing wd for an inode already
// watched, so the wd's older key is dropped to keep wd_of_ and by_wd_ inverse maps.
void ShareWatch::WatchRoot(const std::string& share, int dir_fd) {
  char proc_path[64];
  snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", dir_fd);
  const int wd = inotify_add_watch(inotify_fd_, proc_path, kRootEvents);
  if (wd < 0) return;  // its removal is found when the shares are read
  auto old = by_wd_.find(wd);
  if (old != by_wd_.end())
    wd_of_.erase({old->second.share, old->second.inside});
  by_wd_[wd] = {share, ""};
  wd_of_[{share, ""}] = wd;
}

void ShareWatch::WatchTree(const std::string& share, const std::string& root,
                           const std::string& inside, int dir_fd) {
  // Folders still to watch, by path inside the share: each is opened when
  // its turn comes, from the share's folder without following links, so
  // that a wide or deep tree never holds more than one descriptor. The
  // (device, inode) of every folder watched in this call keeps a loop
  // through a bind mount from going round.
  std::vector<std::string> todo{inside};
  std::set<std::pair<dev_t, ino_t>> seen;
  int64_t refused = 0;
  while (!todo.empty()) {
    const std::string folder = std::move(todo.back());
    todo.pop_back();
    // fdopendir below takes the descriptor and closedir closes it, so the starting folder uses a
    // duplicate of dir_fd.
    const int fd = folder == inside ? fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)
                                    : quvaindex::OpenShareFolder(root, folder);
    struct stat st;
    // A folder already met in this call, reached again through a bind mount, is neither watched
    // nor read.
    if (fd < 0 || fstat(fd, &st) != 0 ||
        !seen.emplace(st.st_dev, st.st_ino).second) {
      if (fd >= 0) close(fd);
      continue;
    }
    char proc_path[64];
    snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
    // A negative max_watches means no limit of our own. Reaching it sets ENOSPC so that it is
    // logged like the kernel's limit.
    const bool room = limits_.max_watches < 0 ||
                      by_wd_.size() < static_cast<size_t>(limits_.max_watches);
    if (!room) errno = ENOSPC;
    const int wd =
        room ? inotify_add_watch(inotify_fd_, proc_path, kFolderEvents) : -1;
    // A folder refused a watch is still read, so its subfolders are each tried and counted on
    // their own. The limit is logged once per ShareWatch, since told_limit_ is never cleared here.
    if (wd < 0) {
      ++refused;
      if ((errno == ENOSPC || errno == ENOMEM) && !told_limit_) {
        told_limit_ = true;
        AppLogError(3,
                    "quvaindexscand:%d the watch limit is reached (%s): "
                    "folders not watched are scanned every %d s; raise "
                    "fs.inotify.max_user_watches",
                    __LINE__, strerror(errno), limits_.unwatched_rescan_s);
      }
    } else {
      auto old = by_wd_.find(wd);
      if (old != by_wd_.end())
        wd_of_.erase({old->second.share, old->second.inside});
      by_wd_[wd] = {share, folder};
      wd_of_[{share, folder}] = wd;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      continue;
    }
    while (struct dirent* entry = readdir(dir)) {
      const char* name = entry->d_name;
      struct stat child;
      // The same admission as the walk: refused names, "." and "..", links (fstatat with
      // AT_SYMLINK_NOFOLLOW) and anything not a folder are passed over.
      if (!EntryNameShouldIndex(name) ||
          (name[0] == '.' &&
           (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) ||
          fstatat(fd, name, &child, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(child.st_mode)) {
        continue;
      }
      const std::string child_inside =
          folder.empty() ? std::string(name) : folder + "/" + name;
      const std::string path = root + "/" + child_inside;
      // Recycle bins, and network or image mounts below the share, are neither watched nor
      // descended into.
      if (QUVAPathUnderRecyle(path.c_str()) ||
          (child.st_dev != st.st_dev &&
           IndexIsPathRemoteOrImageMount(path.c_str()))) {
        continue;
      }
      todo.push_back(child_inside);
    }
    closedir(dir);
  }
  // Refusals add up per share. A rescan timer is started only when none runs; TakeDue then gives
  // the share a deep walk every unwatched_rescan_s seconds.
  if (refused > 0) {
    unwatched_[share] += refused;
    if (next_rescan_ms_.count(share) == 0)
      next_rescan_ms_[share] = NowMs() + limits_.unwatched_rescan_s * 1000LL;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // One entry per fanotify share is taken off, for the root-only watch WatchRoot adds.
  watched_ = static_cast<int64_t>(by_wd_.size() - fanotify_shares_.size());
  not_watched_ = 0;
  for (const auto& [name, count] : unwatched_) not_watched_ += count;
}

// Removes the share's watches at or below `inside` from both maps and returns them, for Forget to
// remove or Rename to re-key. With an empty `inside` the search starts at the share's first key,
// and IsUnder accepts every key.
std::vector<std::pair<std::string, int>> ShareWatch::TakeWatchesUnder(
    const std::string& share, const std::string& inside) {
  std::vector<std::pair<std::string, int>> taken;
  for (auto it = wd_of_.lower_bound({share, inside});
       it != wd_of_.end() && it->first.first == share;) {
    if (!IsUnder(it->first.second, inside)) {
      // Paths under `inside` sort together after it, but "a b" sorts
      // between "a" and "a/b": look on while the prefix holds.
      if (it->first.second.compare(0, inside.size(), inside) != 0) break;
      ++it;
      continue;
    }
    taken.emplace_back(it->first.second, it->second);
    by_wd_.erase(it->second);
    it = wd_of_.erase(it);
  }
  return taken;
}

// A linear pass: marks are keyed by DueFolder, and their paths are compared with IsUnder one by
// one.
std::vector<std::pair<DueFolder, ShareWatch::Mark>> ShareWatch::TakeMarksUnder(
    const std::string& share, const std::string& inside) {
  std::vector<std::pair<DueFolder, Mark>> taken;
  for (auto it = marks_.begin(); it != marks_.end();) {
    if (it->first.share == share && IsUnder(it->first.inside, inside)) {
      taken.emplace_back(it->first, std::move(it->second));
      it = marks_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// by_wd_ loses these wds before the kernel's IN_IGNORED for them arrives, so ReadEvents passes
// that event over. An empty `inside` also removes the share from the fanotify set.
void ShareWatch::Forget(const std::string& share, const std::string& inside) {
  for (const auto& [path, wd] : TakeWatchesUnder(share, inside))
    inotify_rm_watch(inotify_fd_, wd);
  TakeMarksUnder(share, inside);
  if (inside.empty()) fanotify_shares_.erase(share);
  std::lock_guard<std::mutex> lock(mutex_);
  watched_ = static_cast<int64_t>(by_wd_.size() - fanotify_shares_.size());
}

// Marks are always keyed with deep false; the `deep` field only grows, so a shallow event after a
// deep one still leaves a deep walk. Each call pushes the due time back.
void ShareWatch::MarkFolder(const std::string& share, const std::string& inside,
                            int64_t now_ms, bool deep) {
  Mark& mark = marks_[{share, inside, false}];
  mark.last_event_ms = now_ms;
  mark.deep = mark.deep || deep;
}

// Events were lost, so every share gets a deep walk.
void ShareWatch::Overflowed(int64_t now_ms) {
  AppLogError(3,
              "quvaindexscand:%d the kernel's queue of changes "
              "overflowed: every share is scanned for what changed",
              __LINE__);
  for (const auto& [name, path] : shares_) MarkFolder(name, "", now_ms, true);
  std::lock_guard<std::mutex> lock(mutex_);
  ++overflows_;
}

void ShareWatch::ReadEvents() {
  if (fd_ < 0) return;
  // inotify records are read in place as inotify_event, so the buffer is aligned for it. fanotify
  // is drained first.
  alignas(struct inotify_event) char buffer[64 * 1024];
  const int64_t now_ms = NowMs();
  bool changed = false;
  if (fan_fd_ >= 0) ReadFanotify(now_ms, &changed);
  for (;;) {
    const ssize_t got = read(inotify_fd_, buffer, sizeof(buffer));
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const struct inotify_event* event =
          reinterpret_cast<const struct inotify_event*>(buffer + at);
      // Each record is its header followed by `len` bytes of name and padding.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        Overflowed(now_ms);
        changed = true;
        continue;
      }
      auto found = by_wd_.find(event->wd);
      if (found == by_wd_.end()) continue;
      const Folder folder = found->second;
      // IN_IGNORED comes when a watch ends (removed, folder deleted, unmounted). Both entries go
      // so that a later reuse of the wd is not taken for this folder.
      if ((event->mask & IN_IGNORED) != 0) {
        wd_of_.erase({folder.share, folder.inside});
        by_wd_.erase(found);
        continue;
      }
      if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        // Its parent's event tells the index. A share's own folder moved
        // or removed is found unavailable by a walk; its watches are
        // dropped, so that whatever comes back at its path is watched
        // afresh (SetShares).
        if (folder.inside.empty()) {
          Forget(folder.share, "");
          MarkFolder(folder.share, "", now_ms, true);
        }
        continue;
      }
      // An event about the watched folder itself has no name and is passed over.
      if (event->len == 0) continue;
      const std::string name = event->name;
      if (!EntryNameShouldIndex(name.c_str())) continue;
      changed = true;
      const std::string child =
          folder.inside.empty() ? name : folder.inside + "/" + name;
      const bool is_folder = (event->mask & IN_ISDIR) != 0;
      bool paired_folder = false;
      std::string paired_from;
      // A MOVED_FROM waits by cookie for its MOVED_TO. A pair within one share and of one kind
      // becomes a move. An unmatched MOVED_TO whose cookie is known drops the old folder's
      // watches, and the new side is then handled as a create. Halves never matched are aged out
      // by TakeMoves.
      if ((event->mask & IN_MOVED_FROM) != 0) {
        moved_from_[event->cookie] = {folder.share, child, is_folder, now_ms};
      } else if ((event->mask & IN_MOVED_TO) != 0) {
        auto from = moved_from_.find(event->cookie);
        if (from != moved_from_.end() && from->second.share == folder.share &&
            from->second.folder == is_folder) {
          moves_.push_back({folder.share, from->second.path, child, is_folder});
          paired_folder = is_folder;
          paired_from = from->second.path;
          moved_from_.erase(from);
        } else if (from != moved_from_.end()) {
          if (from->second.folder)
            Forget(from->second.share, from->second.path);
          moved_from_.erase(from);
        }
      }
      // Any admitted named event schedules a shallow walk of the folder that holds the entry.
      Mark& mark = marks_[{folder.share, folder.inside, false}];
      mark.last_event_ms = now_ms;
      if (paired_folder) {
        // Its watches stay: the folders are the same, under a new path.
        Rename(folder.share, paired_from, child);
        MarkFolder(folder.share, child, now_ms, true);
        continue;
      }
      // A folder made or moved in loses any watches left at its path from an earlier folder of
      // that name. It is then opened from its parent without following a link, watched as a tree
      // and given a deep walk.
      if ((event->mask & IN_ISDIR) != 0) {
        if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          Forget(folder.share, child);
          auto share = shares_.find(folder.share);
          const int parent =
              share == shares_.end()
                  ? -1
                  : quvaindex::OpenShareFolder(share->second, folder.inside);
          const int dir_fd =
              parent < 0
                  ? -1
                  : openat(parent, name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (parent >= 0) close(parent);
          const std::string path = share == shares_.end()
                                       ? ""
                                       : TidyRoot(share->second) + "/" + child;
          // `path` is "" only when the share is unknown, and then dir_fd is already -1.
          if (dir_fd >= 0 && QUVAPathUnderRecyle(path.c_str())) {
            close(dir_fd);  // a recycle bin: never watched nor walked
          } else if (dir_fd >= 0) {
            WatchTree(folder.share, TidyRoot(share->second), child, dir_fd);
            close(dir_fd);
            MarkFolder(folder.share, child, now_ms, true);
          }
        } else if ((event->mask & IN_DELETE) != 0) {
          // Removing a folder ends its watches and marks.
          Forget(folder.share, child);
        }
        // A folder moved out is forgotten once its move is known to have
        // left the shares (TakeMoves).
        continue;
      }
      if ((event->mask & (IN_CREATE | IN_MODIFY)) != 0) {
        // The pair (-1, -1) matches no stat, so StoodStill's first look always counts as a change.
        // emplace keeps a pair already recorded across repeated IN_MODIFY events.
        mark.writing.emplace(name, std::make_pair(-1, -1));
      } else if ((event->mask & (IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM)) !=
                 0) {
        mark.writing.erase(name);
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // pending_ is published for Status under the lock.
  pending_ = static_cast<int64_t>(marks_.size());
  if (changed) last_change_ = time(nullptr);
}

// Replaces the `from` prefix in each watch and mark under it. For example, with `from` "a" and
// `to` "b/c", "a/x" becomes "b/c/x".
void ShareWatch::Rename(const std::string& share, const std::string& from,
                        const std::string& to) {
  for (const auto& [path, wd] : TakeWatchesUnder(share, from)) {
    const std::string renamed = to + path.substr(from.size());
    wd_of_[{share, renamed}] = wd;
    by_wd_[wd] = {share, renamed};
  }
  for (auto& [key, mark] : TakeMarksUnder(share, from)) {
    DueFolder renamed = key;
    renamed.inside = to + key.inside.substr(from.size());
    marks_[renamed] = std::move(mark);
  }
}

// FAN_RENAME carries both halves in one event. Other events go through Resolve, and the name "."
// stands for the marked folder itself. Mount descriptors opened lazily by Resolve are closed after
// each batch, so none stay open between reads.
void ShareWatch::ReadFanotify(int64_t now_ms, bool* changed) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(fan_fd_, buffer, sizeof(buffer));
    if (got <= 0) break;
    for (const FanEvent& event :
         ParseFanEvents(buffer, static_cast<size_t>(got))) {
      if ((event.mask & FAN_Q_OVERFLOW) != 0) {
        Overflowed(now_ms);
        *changed = true;
        continue;
      }
      const bool is_folder = (event.mask & FAN_ONDIR) != 0;
      if ((event.mask & FAN_RENAME) != 0) {
        FanRename(event.from, event.to, is_folder, now_ms);
        *changed = true;
        continue;
      }
      Folder folder;
      if (!Resolve(event.at, &folder)) continue;
      *changed = true;
      if (event.at.name == ".") {  // the folder itself
        MarkFolder(folder.share, folder.inside, now_ms, false);
        continue;
      }
      FanEntryChanged(folder, event.at.name, event.mask, now_ms);
    }
  }
  for (const auto& [folder, fd] : open_mounts_) {
    if (fd >= 0) close(fd);
  }
  open_mounts_.clear();
}

// Lookups are cached by filesystem id and handle. A miss is cached too, as a Folder with no share,
// so further events outside the shares cost no open.
bool ShareWatch::Resolve(const FanEntry& named, Folder* out) {
  if (!named.ok()) return false;
  const std::string key = named.fsid + named.handle;
  auto cached = resolved_.find(key);
  if (cached != resolved_.end()) {
    *out = cached->second;
    return !out->share.empty();
  }
  // An aligned copy of the handle, as the kernel takes it.
  struct {
    // open_by_handle_at takes a struct file_handle followed by its bytes; the copy gives it that
    // aligned layout, at most MAX_HANDLE_SZ bytes of handle.
    struct file_handle head;
    unsigned char bytes[MAX_HANDLE_SZ];
  } handle_copy;
  memcpy(&handle_copy, named.handle.data(),
         std::min(named.handle.size(), sizeof(handle_copy)));
  struct file_handle* const handle = &handle_copy.head;
  const std::string& fsid = named.fsid;
  Folder found;
  auto mounts = mounts_.find(fsid);
  // Each folder through which the filesystem is reached is tried in turn until one gives a share
  // path; open_by_handle_at needs a descriptor on that filesystem.
  for (size_t i = 0; mounts != mounts_.end() && i < mounts->second.size() &&
                     found.share.empty();
       ++i) {
    const std::string& mount = mounts->second[i];
    auto opened = open_mounts_.find(mount);
    if (opened == open_mounts_.end()) {
      opened = open_mounts_.emplace(mount, OpenMount(mount)).first;
    }
    // The kernel's name for the folder now, from the mount it lies in.
    const int fd = opened->second < 0
                       ? -1
                       : open_by_handle_at(opened->second, handle,
                                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    const std::string path = PathOf(fd);
    // The first share watched with fanotify whose real root holds the path decides, admitted or
    // not, because of the break. The walk's rules then judge each name and the recycle bin.
    for (const auto& [share, share_path] : shares_) {
      if (fanotify_shares_.count(share) == 0) continue;
      const std::string& real = real_roots_[share];
      if (real.empty() || !IsUnder(path, real)) continue;
      const std::string inside =
          path.size() == real.size() ? "" : path.substr(real.size() + 1);
      bool admitted =
          inside.empty() ||
          !QUVAPathUnderRecyle((TidyRoot(share_path) + "/" + inside).c_str());
      for (size_t from = 0; admitted && from < inside.size();) {
        const size_t slash = std::min(inside.find('/', from), inside.size());
        admitted =
            EntryNameShouldIndex(inside.substr(from, slash - from).c_str());
        from = slash + 1;
      }
      if (admitted) found = {share, inside};
      break;
    }
    // A folder that resolved to a path outside every share gets an ignore mark, so its creates and
    // writes stop coming. An unnamed folder is not ignored.
    if (found.share.empty() && !path.empty()) Ignore(fd);
    close(fd);
  }
  // The cache is bounded by clearing it whole at 65536 entries.
  if (resolved_.size() >= 65536) resolved_.clear();
  resolved_[key] = found;
  *out = found;
  return !found.share.empty();
}

// Ignore marks are capped at kMaxIgnored; at the cap every one is flushed and they are learnt
// again from new events.
void ShareWatch::Ignore(int dir_fd) {
  if (ignored_ >= kMaxIgnored) FlushIgnored();
  if (fanotify_mark(fan_fd_, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV,
                    kIgnoredEvents, dir_fd, nullptr) == 0) {
    ++ignored_;
  }
}

void ShareWatch::FlushIgnored() {
  // A flush without FAN_MARK_MOUNT or FAN_MARK_FILESYSTEM removes the group's inode marks only.
  // Every inode mark added here is an ignore mark, so the filesystem marks stay.
  if (ignored_ > 0)
    fanotify_mark(fan_fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  ignored_ = 0;
}

void ShareWatch::FanEntryChanged(const Folder& folder, const std::string& name,
                                 uint64_t mask, int64_t now_ms) {
  if (!EntryNameShouldIndex(name.c_str())) return;
  Mark& mark = marks_[{folder.share, folder.inside, false}];
  mark.last_event_ms = now_ms;
  const std::string child =
      folder.inside.empty() ? name : folder.inside + "/" + name;
  // A created folder gets a deep walk unless it is a recycle bin. A deleted one loses its pending
  // marks; the parent's walk reports it.
  if ((mask & FAN_ONDIR) != 0) {
    const std::string path = TidyRoot(shares_[folder.share]) + "/" + child;
    if ((mask & FAN_CREATE) != 0 && !QUVAPathUnderRecyle(path.c_str()))
      MarkFolder(folder.share, child, now_ms, true);
    if ((mask & FAN_DELETE) != 0) TakeMarksUnder(folder.share, child);
    return;
  }
  // Events of one file may come merged: a create and a close are closed.
  if ((mask & (FAN_CLOSE_WRITE | FAN_DELETE)) != 0) {
    mark.writing.erase(name);
  } else if ((mask & FAN_CREATE) != 0) {
    mark.writing.emplace(name, std::make_pair(-1, -1));
  }
}

// Each half resolves on its own. A move within one share is queued, and a folder's marks are
// re-keyed and given a deep walk. A move that crosses shares or leaves them drops the old side's
// marks; one arriving in a share gets a deep walk there.
void ShareWatch::FanRename(const FanEntry& from, const FanEntry& to,
                           bool is_folder, int64_t now_ms) {
  Folder old_folder, new_folder;
  const bool old_in =
      Resolve(from, &old_folder) && EntryNameShouldIndex(from.name.c_str());
  const bool new_in =
      Resolve(to, &new_folder) && EntryNameShouldIndex(to.name.c_str());
  // The folder's own handle, and those below it, now name other paths.
  if (is_folder) resolved_.clear();
  std::string old_child, new_child;
  if (old_in) {
    old_child = old_folder.inside.empty() ? std::string(from.name)
                                          : old_folder.inside + "/" + from.name;
    Mark& mark = marks_[{old_folder.share, old_folder.inside, false}];
    mark.last_event_ms = now_ms;
    mark.writing.erase(from.name);
  }
  if (new_in) {
    new_child = new_folder.inside.empty() ? std::string(to.name)
                                          : new_folder.inside + "/" + to.name;
    marks_[{new_folder.share, new_folder.inside, false}].last_event_ms = now_ms;
  }
  if (old_in && new_in && old_folder.share == new_folder.share) {
    moves_.push_back({old_folder.share, old_child, new_child, is_folder});
    if (is_folder) {
      Rename(old_folder.share, old_child, new_child);
      MarkFolder(new_folder.share, new_child, now_ms, true);
    }
    return;
  }
  if (old_in && is_folder) TakeMarksUnder(old_folder.share, old_child);
  // The folder came from elsewhere and may hold folders with ignore marks, which would hide
  // changes now inside a share.
  if (new_in && is_folder) FlushIgnored();  // it, or a folder in it, may be
  const std::string path =
      new_in ? TidyRoot(shares_[new_folder.share]) + "/" + new_child : "";
  if (new_in && is_folder && !QUVAPathUnderRecyle(path.c_str()))
    MarkFolder(new_folder.share, new_child, now_ms, true);
}

// Returns the moves queued since the last call and empties the queue. An unpaired MOVED_FROM older
// than 1000 ms is taken as a move out of the shares, and a folder's watches there are removed.
std::vector<WatchMove> ShareWatch::TakeMoves() {
  // A first half left alone for a second was a move out of the shares:
  // what was watched there is forgotten.
  const int64_t now_ms = NowMs();
  for (auto it = moved_from_.begin(); it != moved_from_.end();) {
    if (now_ms - it->second.at_ms <= 1000) {
      ++it;
      continue;
    }
    if (it->second.folder) Forget(it->second.share, it->second.path);
    it = moved_from_.erase(it);
  }
  std::vector<WatchMove> moves;
  moves.swap(moves_);
  return moves;
}

std::vector<DueFolder> ShareWatch::TakeDue(int64_t now_ms) {
  std::vector<DueFolder> due;
  // A share with unwatched folders gets a deep walk each period. The next time counts from now, so
  // a late call does not bring walks in a burst.
  for (auto& [share, next] : next_rescan_ms_) {
    if (next <= now_ms) {
      due.push_back({share, "", true});
      next = now_ms + limits_.unwatched_rescan_s * 1000LL;
    }
  }
  for (auto it = marks_.begin(); it != marks_.end();) {
    const int64_t quiet = now_ms - it->second.last_event_ms;
    // A mark with no file being written is due after kSettleMs of quiet. One with files being
    // written waits kHeldOpenMs and then needs StoodStill.
    if (it->second.writing.empty()
            ? quiet >= kSettleMs
            : quiet >= kHeldOpenMs &&
                  StoodStill(it->first, &it->second, now_ms)) {
      due.push_back({it->first.share, it->first.inside, it->second.deep});
      it = marks_.erase(it);
    } else {
      ++it;
    }
  }
  // A deep walk covers the folders below it.
  std::sort(due.begin(), due.end());
  std::vector<DueFolder> kept;
  for (const DueFolder& folder : due) {
    const bool covered =
        std::any_of(kept.begin(), kept.end(), [&](const DueFolder& above) {
          return above.deep && above.share == folder.share &&
                 IsUnder(folder.inside, above.inside);
        });
    if (!covered) kept.push_back(folder);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = static_cast<int64_t>(marks_.size());
  return kept;
}

// Stats each file still held as being written. Any change in size or mtime moves last_event_ms so
// that TakeDue's test quiet >= kHeldOpenMs next holds kStillMs from now: now' - (now - kHeldOpenMs
// + kStillMs) >= kHeldOpenMs when now' - now >= kStillMs. A file that is gone is dropped; once
// every file is gone the folder counts as still and is due.
bool ShareWatch::StoodStill(const DueFolder& folder, Mark* mark,
                            int64_t now_ms) {
  auto share = shares_.find(folder.share);
  const int dir_fd = share == shares_.end() ? -1
                                            : quvaindex::OpenShareFolder(
                                                  share->second, folder.inside);
  bool still = true;
  for (auto it = mark->writing.begin(); it != mark->writing.end();) {
    struct stat st;
    if (dir_fd < 0 ||
        fstatat(dir_fd, it->first.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      it = mark->writing.erase(it);  // gone: its folder's walk tells
      continue;
    }
    const std::pair<int64_t, int64_t> seen(
        st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
    if (seen != it->second) {
      it->second = seen;
      still = false;
    }
    ++it;
  }
  if (dir_fd >= 0) close(dir_fd);
  if (!still) mark->last_event_ms = now_ms - kHeldOpenMs + kStillMs;
  return still;
}

// Milliseconds until the earliest rescan or mark comes due: 0 when one is overdue, -1 when nothing
// waits, and at most INT_MAX. A mark with files being written uses kHeldOpenMs, not its StoodStill
// time.
int ShareWatch::NextDueMs(int64_t now_ms) const {
  int64_t next = -1;
  auto consider = [&](int64_t at) {
    const int64_t wait = std::max<int64_t>(at - now_ms, 0);
    if (next < 0 || wait < next) next = wait;
  };
  for (const auto& [share, at] : next_rescan_ms_) consider(at);
  for (const auto& [folder, mark] : marks_) {
    consider(mark.last_event_ms +
             (mark.writing.empty() ? kSettleMs : kHeldOpenMs));
  }
  return static_cast<int>(std::min<int64_t>(next, INT_MAX));
}

// Reads only the counters guarded by mutex_, so any thread may call it. folders_total adds the
// refused folders to those watched.
Json::Value ShareWatch::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value watch(Json::objectValue);
  watch["method"] = fd_ < 0 ? "none" : method_;
  watch["filesystems"] = static_cast<Json::Int64>(filesystems_);
  watch["folders_watched"] = static_cast<Json::Int64>(watched_);
  watch["folders_total"] = static_cast<Json::Int64>(watched_ + not_watched_);
  watch["pending"] = static_cast<Json::Int64>(pending_);
  watch["overflows"] = static_cast<Json::Int64>(overflows_);
  watch["last_change"] = static_cast<Json::Int64>(last_change_);
  return watch;
}

}  // namespace scand
