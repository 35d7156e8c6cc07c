#include "share_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <quvahost/quvahost.h>
#include <quvaidx/path_rules.h>

namespace quvaidx_daemons {
namespace {

// Deeper folders than this are not walked up to their share.
constexpr int kMaxDepth = 4096;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder on disk of the share that holds `entry`, a queued path (whole
// components compared, links not resolved); false when no share does.
bool ShareOf(const std::string& entry, std::string* share) {
  ShareRecord* record = nullptr;
  const bool found =
      QUVAShareGetByAttrStr(entry.c_str(), QUVA_SHARE_ATTR_PATH, &record) == 0;
  if (found) *share = record->szPath;
  QUVAShareFree(record);
  return found;
}

// "" when the directory open as `folder_fd` is the folder `share` or lies
// under it; else why not. The folder's parents are walked up by
// descriptor, so whatever links the queued path went through, the folder
// actually opened is the one checked.
std::string OutsideShare(int folder_fd, const std::string& share) {
  struct stat top;
  if (stat(share.c_str(), &top) != 0) {
    return "its share " + share + " cannot be examined: " + strerror(errno);
  }
  int at = dup(folder_fd);
  for (int depth = 0; at >= 0 && depth < kMaxDepth; ++depth) {
    struct stat here;
    if (fstat(at, &here) != 0) break;
    if (SameFile(here, top)) {
      close(at);
      return "";
    }
    const int up = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat parent;
    const bool root =
        up >= 0 && fstat(up, &parent) == 0 && SameFile(parent, here);
    close(at);
    if (root) close(up);
    at = root ? -1 : up;
  }
  if (at >= 0) close(at);
  return "outside its share " + share + " (a link on the way leads out)";
}

}  // namespace

std::string OpenFolderInShare(const std::string& path, int* fd,
                              struct stat* st) {
  std::string share;
  if (!ShareOf(path, &share)) return "outside every share";
  // O_PATH: opening reads nothing, and needs no right that a user's
  // identity would then be checked for.
  const int at =
      open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (at < 0) {
    struct stat link;
    if ((errno == ENOTDIR || errno == ELOOP) &&
        lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return "a symbolic link";
    }
    return strerror(errno);
  }
  std::string problem = OutsideShare(at, share);
  if (problem.empty() && fstat(at, st) != 0) problem = strerror(errno);
  if (!problem.empty()) {
    close(at);
    return problem;
  }
  *fd = at;
  return "";
}

std::vector<std::string> ListFolderFiles(int dir_fd,
                                         int (*wanted)(const char* name)) {
  std::vector<std::string> names;
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return names;
  }
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (!EntryNameShouldIndex(name) || !wanted(name)) continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {  // some filesystems do not say
      struct stat st;
      regular = fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode);
    }
    if (regular) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quvaidx_daemons
