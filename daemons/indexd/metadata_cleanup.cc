#include "metadata_cleanup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>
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

// The folder `path` lies in, inside its share, and its name.
std::pair<std::string, std::string> Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Opens the folder that holds the EA folder open as `ea_fd` (of the file
// at `path`) into *parent_fd and gives its name there, once that name is
// checked to be this very folder: what is renamed or removed by name is
// the folder that was reached without links.
bool OpenEAParent(const std::string& path, int ea_fd, int* parent_fd,
                  std::string* name) {
  char ea_path[4096];
  if (QUVAEADirPath(0, path.c_str(), ea_path, sizeof ea_path) != 0) {
    return false;
  }
  const char* slash = strrchr(ea_path, '/');
  *parent_fd = openat(ea_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat own, named;
  if (slash == nullptr || *parent_fd < 0 || fstat(ea_fd, &own) != 0 ||
      fstatat(*parent_fd, slash + 1, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != own.st_dev || named.st_ino != own.st_ino) {
    return false;
  }
  *name = slash + 1;
  return true;
}

// Takes, for a root daemon, the file-system identity of the owner of the
// folder whose status is `st`, held by *as_owner; false, with *why set,
// when it cannot be taken.
bool ActAsOwner(const struct stat& st,
                std::unique_ptr<quvaidx_daemons::FsIdentity>* as_owner,
                std::string* why) {
  if (geteuid() != 0) return true;  // the kernel decides for this user
  as_owner->reset(
      new quvaidx_daemons::FsIdentity(quvaidx_daemons::FileOwner(st)));
  if ((*as_owner)->taken()) return true;
  *why = "cannot take the identity of the folder's owner";
  return false;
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
  if (!ActAsOwner(st, &as_owner, why)) return -1;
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
  // The EA folder goes too when that emptied it, if it is still the
  // folder just emptied.
  Fd parent;
  std::string name;
  if (OpenEAParent(path, ea.fd, &parent.fd, &name)) {
    unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR);  // fails if not empty
  }
  return removed;
}

int MoveMetadataOfRenamedFile(const std::string& share_path,
                              const std::string& from, const std::string& to,
                              std::string* why) {
  const std::pair<std::string, std::string> old_at = Split(from),
                                            new_at = Split(to);
  Fd old_folder, new_folder;
  old_folder.fd = quvaindex::OpenShareFolder(share_path, old_at.first);
  new_folder.fd = quvaindex::OpenShareFolder(share_path, new_at.first);
  struct stat st;
  // Only a rename that stands: the old name gone, the new one a file.
  if (old_folder.fd < 0 || new_folder.fd < 0 ||
      fstatat(old_folder.fd, old_at.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
          0 ||
      errno != ENOENT ||
      fstatat(new_folder.fd, new_at.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      !S_ISREG(st.st_mode) || fstat(new_folder.fd, &st) != 0) {
    return 0;
  }
  std::unique_ptr<quvaidx_daemons::FsIdentity> as_owner;
  if (!ActAsOwner(st, &as_owner, why)) return -1;
  const std::string old_path = quvaindex::JoinPath(share_path, "", from);
  const std::string new_path = quvaindex::JoinPath(share_path, "", to);
  Fd old_ea, old_parent, new_ea, new_parent;
  std::string old_name, new_name;
  old_ea.fd = OpenEADir(old_path.c_str(), old_folder.fd, 0);
  if (old_ea.fd < 0) {
    if (errno == ENOENT) return 0;  // nothing made for it yet
    *why = strerror(errno);
    return -1;
  }
  if (!OpenEAParent(old_path, old_ea.fd, &old_parent.fd, &old_name)) {
    *why = "its metadata folder changed meanwhile";
    return -1;
  }
  // The new name's EA folder is made empty, so that the rename replaces
  // it; one that holds files already is the new name's own and stays.
  new_ea.fd = OpenEADir(new_path.c_str(), new_folder.fd, 1);
  if (new_ea.fd < 0 ||
      !OpenEAParent(new_path, new_ea.fd, &new_parent.fd, &new_name)) {
    *why = strerror(new_ea.fd < 0 ? errno : EAGAIN);
    return -1;
  }
  if (renameat(old_parent.fd, old_name.c_str(), new_parent.fd,
               new_name.c_str()) != 0) {
    *why = strerror(errno);
    return -1;
  }
  return 1;
}

}  // namespace indexd
