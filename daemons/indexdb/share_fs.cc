/*
 * Opens a share folder by first opening the share's own path, links allowed, then descending one
 * component at a time with openat and O_NOFOLLOW, closing each parent as it goes. SplitSharePath
 * turns an absolute path inside a share into the folder path and name that such a walk starts
 * from.
 */
#include "share_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace quvaindex {

int OpenShareFolder(const std::string& share_path,
                    const std::string& folder_path) {
  // The share's own path is opened without O_NOFOLLOW; if this fails, the loop is skipped and -1
  // comes back with open's errno.
  int fd = open(share_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (fd >= 0 && start < folder_path.size()) {
    size_t end = folder_path.find('/', start);
    if (end == std::string::npos) end = folder_path.size();
    const std::string part = folder_path.substr(start, end - start);
    start = end + 1;
    // Empty parts (from "a//b" or a leading or trailing slash) and dot parts are refused; ".."
    // would lead the walk above the share.
    if (part.empty() || part == "." || part == "..") {
      close(fd);
      errno = EINVAL;
      return -1;
    }
    int next = openat(fd, part.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved because close may change it, so the caller sees openat's error.
    int error = errno;
    close(fd);
    fd = next;
    errno = error;
  }
  return fd;
}

bool SplitSharePath(const std::string& share_path, const std::string& path,
                    std::string* folder_path, std::string* name) {
  std::string root = share_path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The root is trimmed of trailing slashes: for share "/vol/s/", root is "/vol/s" and path
  // "/vol/s/a/b.txt" gives inside "a/b.txt", folder "a" and name "b.txt"; "/vol/sx/y" is refused
  // because the byte after the root is not a slash.
  const size_t skip = root == "/" ? 1 : root.size() + 1;
  if (path.size() <= skip || path.compare(0, root.size(), root) != 0 ||
      (root != "/" && path[root.size()] != '/')) {
    return false;
  }
  const std::string inside = path.substr(skip);
  const size_t slash = inside.rfind('/');
  *folder_path = slash == std::string::npos ? "" : inside.substr(0, slash);
  *name = slash == std::string::npos ? inside : inside.substr(slash + 1);
  // A path that ends in a slash leaves an empty name and is refused.
  return !name->empty();
}

}  // namespace quvaindex
