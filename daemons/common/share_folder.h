// Reaching a queued folder inside a share, and listing its files, for the
// preview daemons.
//
// A spool queue's entries are paths that any process allowed to write the
// queue may have put there. A folder is served only inside a share of the
// host's share database: the queued path must lie in a share (whole
// components, QUVAShareGetByAttrStr), and the folder actually opened must
// lie under that share's folder (its parents walked up to it by
// descriptor), so that a link in the middle of the queued path cannot lead
// out of the share.
#ifndef QUVAIDX_DAEMONS_COMMON_SHARE_FOLDER_H_
#define QUVAIDX_DAEMONS_COMMON_SHARE_FOLDER_H_

#include <sys/stat.h>

#include <string>
#include <vector>

namespace quvaidx_daemons {

// Opens the folder `path` (absolute) with O_PATH, without following a link
// at its last component, and checks that it lies in a share. Returns "" with
// *fd (the caller closes it) and *st its status; else why not, in a few
// words ("outside every share", "a symbolic link", ...).
std::string OpenFolderInShare(const std::string& path, int* fd,
                              struct stat* st);

// The names of the regular files directly in the directory open as
// `dir_fd` whose names the index accepts (EntryNameShouldIndex) and
// `wanted` (a media-type test such as BlQUVAIndexIsPhotoOnWebFile) admits,
// sorted bytewise. Links and anything but regular files are left out. It
// is listed through a descriptor of its own, so `dir_fd` keeps its place.
std::vector<std::string> ListFolderFiles(int dir_fd,
                                         int (*wanted)(const char* name));

}  // namespace quvaidx_daemons

#endif  // QUVAIDX_DAEMONS_COMMON_SHARE_FOLDER_H_
