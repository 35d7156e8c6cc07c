// The walk of the scan daemon: one share visited folder by folder with the
// index's rules, each folder compared with what the index holds of it, and
// the differences handed on.
//
// Rules, in the order they are applied to each directory entry (the
// library's, as `quvaidx scan` applies them):
//   - "." and ".." are passed over;
//   - a name EntryNameShouldIndex refuses is not indexed;
//   - a symbolic link is never followed, and not indexed;
//   - a folder is not indexed when QUVAPathUnderRecyle holds for its path,
//     when it is a mount point (its device differs from its parent's) on a
//     network or image filesystem (IndexIsPathRemoteOrImageMount), or when
//     it is already on the current path (a loop through a bind mount);
//   - a regular file is indexed, whatever its extension;
//   - anything else (device, socket, pipe) is not indexed.
// The share's own folder is opened by its path (the administrator's, links
// allowed); a share folder under a recycle bin or on a network or image
// mount counts as unavailable. Every folder below is opened from its parent
// with O_NOFOLLOW, so the walk never leaves the share through a link, and
// each entry is examined with fstatat(AT_SYMLINK_NOFOLLOW).
//
// Memory grows with the largest folder and the depth of the tree, never
// with the number of files: a folder's entries are compared and dropped
// before the next folder is read, and only the names of the subfolders
// still to visit are kept per level. One or two descriptors are open at a
// time, at any depth.
//
// Threads: one ShareWalk per thread.
#ifndef QUVAIDX_DAEMONS_SCAND_SHARE_WALK_H_
#define QUVAIDX_DAEMONS_SCAND_SHARE_WALK_H_

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "index_queries.h"
#include "index_store.h"

namespace scand {

// Where the differences go: FOLDER_DIFF requests of index_protocol.h. A
// false result stops the walk, with *why set.
using DiffSender =
    std::function<bool(const Json::Value& request, std::string* why)>;

struct WalkResult {
  bool complete = false;     // every readable folder was compared
  bool unavailable = false;  // the share's own folder could not be used
  int64_t folders = 0;       // folders read
  int64_t files = 0;         // files indexed
  int64_t errors = 0;        // folders that could not be read
  int64_t packets = 0;       // FOLDER_DIFF requests sent
  std::string why;           // why the walk stopped short
  bool index_error = false;  // because the index could not be read
};

class ShareWalk {
 public:
  // `reader` reads the index (read-only) and outlives the walk; `send`
  // takes the differences; `stop` is checked between folders.
  ShareWalk(quvaindex::IndexReader* reader, DiffSender send,
            const std::atomic<bool>* stop);

  // Walks `share` for scan `generation` and sends every difference: from
  // its folder `inside` ("" for the share's own), and through every folder
  // below it when `deep`. A folder `inside` that is gone, or is no longer a
  // folder, sends nothing: the diff of its parent tells the index.
  WalkResult Walk(const quvaindex::ShareRow& share, int64_t generation,
                  const std::string& inside = "", bool deep = true);

  // Progress of the walk under way, for STATUS (any thread).
  int64_t folders_done() const { return folders_done_.load(); }
  int64_t files_seen() const { return files_seen_.load(); }

 private:
  struct Frame;
  struct Entry;

  // Reads the open folder `fd` (inside path `inside`, on device `dev`),
  // compares it with the index and sends the differences. Its admitted
  // subfolders go to *subfolders. False when the walk must stop.
  bool VisitFolder(int fd, const std::string& inside, dev_t dev,
                   std::string* subfolders);
  bool ReadEntries(int fd, const std::string& inside, dev_t dev,
                   std::vector<Entry>* entries);
  bool SendDiff(const std::string& inside, const std::vector<Entry>& disk);
  // Adds one entry to the diff being built, sending a full packet first.
  bool Add(const std::string& inside, const char* list, Json::Value entry);
  bool Flush(const std::string& inside);

  quvaindex::IndexReader* reader_;
  DiffSender send_;
  const std::atomic<bool>* stop_;
  std::atomic<int64_t> folders_done_{0};
  std::atomic<int64_t> files_seen_{0};
  // The walk under way.
  const quvaindex::ShareRow* share_ = nullptr;
  int64_t generation_ = 0;
  WalkResult result_;
  std::set<std::pair<dev_t, ino_t>> on_path_;  // folders of the frames
  Json::Value put_, remove_;                   // the packet being built
  size_t head_bytes_ = 0;                      // its JSON besides the entries
  size_t packet_bytes_ = 0;                    // its entries' JSON
};

}  // namespace scand

#endif  // QUVAIDX_DAEMONS_SCAND_SHARE_WALK_H_
