#include "preview_source.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace quvaidx_daemons {
namespace {

bool Newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

std::string PreviewSourceRecord(const struct stat& source) {
  // A version first, so that a later layout is never read as this one.
  char record[96];
  snprintf(record, sizeof(record), "1 %lld %lld.%09ld",
           static_cast<long long>(source.st_size),
           static_cast<long long>(source.st_mtim.tv_sec),
           static_cast<long>(source.st_mtim.tv_nsec));
  return record;
}

bool RecordPreviewSource(int fd, const struct stat& source) {
  const std::string record = PreviewSourceRecord(source);
  return fsetxattr(fd, kPreviewSourceAttribute, record.data(), record.size(),
                   0) == 0;
}

namespace {

// Whether the preview open as `fd`, whose status is `preview`, was made
// from `source`.
bool MadeFrom(int fd, const struct stat& preview, const struct stat& source) {
  char record[96];
  const ssize_t length =
      fgetxattr(fd, kPreviewSourceAttribute, record, sizeof(record));
  // No record (ENODATA, ENOTSUP): judged by time. One longer than any of
  // ours (ERANGE) names no version of this file.
  if (length < 0) {
    return errno != ERANGE && Newer(preview.st_mtim, source.st_mtim);
  }
  return std::string(record, static_cast<size_t>(length)) ==
         PreviewSourceRecord(source);
}

}  // namespace

bool PreviewIsCurrent(int fd, const struct stat& source) {
  struct stat preview;
  return fstat(fd, &preview) == 0 && MadeFrom(fd, preview, source);
}

PreviewState PreviewStateOf(int ea_fd, const char* name,
                            const struct stat& source) {
  struct stat st;
  if (fstatat(ea_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? PreviewState::kMissing : PreviewState::kStale;
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 2) return PreviewState::kStale;
  // Only a regular file is opened, and only the one just looked at: one
  // that cannot be opened, or was replaced meanwhile, is judged by time.
  const int fd = openat(
      ea_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat opened = {};
  bool current = Newer(st.st_mtim, source.st_mtim);
  if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev &&
      opened.st_ino == st.st_ino) {
    current = MadeFrom(fd, opened, source);
  }
  if (fd >= 0) close(fd);
  return current ? PreviewState::kCurrent : PreviewState::kStale;
}

}  // namespace quvaidx_daemons
