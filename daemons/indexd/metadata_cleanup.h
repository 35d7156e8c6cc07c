// Keeping the metadata (EA) folder of a file with it: removed when the
// file is deleted, moved when it is renamed.
//
// The thumbnails and web copies of a file live in its EA folder beside it.
// When the file itself is gone, they are of no use, so quvaindexd removes
// them with its row. Users write the shares, so this is done as the
// folder's owner (the kernel decides what may be removed), reaching the
// folder without following links, and only after checking, in that
// folder, that nothing of the file's name exists any more: a file that was
// merely refused by the index rules, or turned into a link, keeps its
// metadata.
#ifndef QUVAIDX_DAEMONS_INDEXD_METADATA_CLEANUP_H_
#define QUVAIDX_DAEMONS_INDEXD_METADATA_CLEANUP_H_

#include <string>

#include "index_store.h"

namespace indexd {

// Removes the regular files of the EA folder of `file`, then the folder
// itself when that left it empty. Links, folders and special files found
// there are left alone. Returns the number of files removed (0 when the
// name still exists or there is no EA folder); -1, with *why set, when the
// folder could not be reached or the owner's identity not taken.
int RemoveMetadataOfDeletedFile(const quvaindex::RemovedFile& file,
                                std::string* why);

// Moves the EA folder of the file renamed from `from` to `to` (paths
// inside the share at `share_path`) to the EA folder of its new name, as
// the new folder's owner and without following links, once the old name
// is gone and the new one is a file. An EA folder of the new name that
// holds files is kept, and the old one with it. Returns 1 when moved, 0
// when there was nothing to move; -1, with *why set, when it could not be.
int MoveMetadataOfRenamedFile(const std::string& share_path,
                              const std::string& from, const std::string& to,
                              std::string* why);

}  // namespace indexd

#endif  // QUVAIDX_DAEMONS_INDEXD_METADATA_CLEANUP_H_
