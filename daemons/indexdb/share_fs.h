// Reaching a folder of a share on disk without following links.
//
// Users write the shares, so any folder below a share's own folder may be
// replaced by a symbolic link at any moment. Whatever the index daemons do
// on disk below a share (look at a file, remove a metadata folder) starts
// from a descriptor of the folder reached here, one component at a time
// with O_NOFOLLOW, and is then done relative to it.
#ifndef QUVAIDX_DAEMONS_INDEXDB_SHARE_FS_H_
#define QUVAIDX_DAEMONS_INDEXDB_SHARE_FS_H_

#include <string>

namespace quvaindex {

// Opens the folder `folder_path` (inside the share, "" for the share's own
// folder) of the share at `share_path`. The share's own path is the
// administrator's and may hold links; below it, no link is followed.
// Returns a descriptor (O_RDONLY|O_DIRECTORY|O_CLOEXEC) that the caller
// closes, or -1 with errno (ELOOP or ENOTDIR for a link or file in the
// way, ENOENT, EACCES, ...).
int OpenShareFolder(const std::string& share_path,
                    const std::string& folder_path);

// Splits the absolute `path` that lies in the share at `share_path` into
// the folder path inside the share and the name. False when it does not
// lie strictly inside the share.
bool SplitSharePath(const std::string& share_path, const std::string& path,
                    std::string* folder_path, std::string* name);

}  // namespace quvaindex

#endif  // QUVAIDX_DAEMONS_INDEXDB_SHARE_FS_H_
