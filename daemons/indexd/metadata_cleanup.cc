#include "metadata_cleanup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <quvaidx/ea_file.h>

#include "fs_identity.h"
#include "quvahost/quvahost.h"
#include "share_fs.h"

namespace indexd {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Unlinks the regular files directly in the folder `dir_fd`. Returns how
// many went.
int RemoveItems(int dir_fd) {
  int list_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = list_fd < 0 ? nullptr : fdopendir(list_fd);
  if (dir == nullptr) {
    if (list_fd >= 0) close(list_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    struct stat st;
    if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      names.push_back(entry->d_name);
    }
  }
  closedir(dir);
  int removed = 0;
  for (const std::string& name : names) {
    if (unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace

int RemoveMetadataOfDeletedFile(const quvaindex::RemovedFile& file,
                                std::string* why) {
  Fd folder;
  folder.fd = quvaindex::OpenShareFolder(file.share_path, file.folder_path);
  if (folder.fd < 0) {
    if (errno == ENOENT)
      return 0;  // the whole folder went, and with it
                 // its metadata folder
    *why = strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstatat(folder.fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    return 0;  // something has the name again: its metadata stays
  }
  if (fstat(folder.fd, &st) != 0) {
    *why = strerror(errno);
    return -1;
  }
  std::unique_ptr<quvaidx_daemons::FsIdentity> as_owner;
  if (geteuid() == 0) {
    as_owner.reset(
        new quvaidx_daemons::FsIdentity(quvaidx_daemons::FileOwner(st)));
    if (!as_owner->taken()) {
      *why = "cannot take the identity of the folder's owner";
      return -1;
    }
  }
  const std::string path =
      quvaindex::JoinPath(file.share_path, file.folder_path, file.name);
  Fd ea;
  ea.fd = OpenEADir(path.c_str(), folder.fd, 0);
  if (ea.fd < 0) {
    if (errno == ENOENT) return 0;
    *why = strerror(errno);
    return -1;
  }
  const int removed = RemoveItems(ea.fd);
  // The EA folder goes too when that emptied it: it is found again by name
  // in its parent, and removed only if it is the folder just emptied.
  char ea_path[4096];
  if (QUVAEADirPath(0, path.c_str(), ea_path, sizeof ea_path) == 0) {
    const char* slash = strrchr(ea_path, '/');
    Fd parent;
    parent.fd = openat(ea.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat own, named;
    if (slash != nullptr && parent.fd >= 0 && fstat(ea.fd, &own) == 0 &&
        fstatat(parent.fd, slash + 1, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
      unlinkat(parent.fd, slash + 1, AT_REMOVEDIR);  // don't care if this
                                                     // fails: not empty
    }
  }
  return removed;
}

}  // namespace indexd
