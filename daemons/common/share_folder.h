// Reaching a queued folder inside a share, for the preview daemons.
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

namespace quvaidx_daemons {

// Opens the folder `path` (absolute) with O_PATH, without following a link
// at its last component, and checks that it lies in a share. Returns "" with
// *fd (the caller closes it) and *st its status; else why not, in a few
// words ("outside every share", "a symbolic link", ...).
std::string OpenFolderInShare(const std::string& path, int* fd,
                              struct stat* st);

}  // namespace quvaidx_daemons

#endif  // QUVAIDX_DAEMONS_COMMON_SHARE_FOLDER_H_
