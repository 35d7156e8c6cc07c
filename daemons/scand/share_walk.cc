#include "share_walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <quvaidx/log.h>
#include <quvaidx/path_rules.h>
#include <sqlite3.h>

#include "index_protocol.h"
#include "index_wire.h"
#include "share_fs.h"

namespace scand {
namespace {

// Bytes of a FOLDER_DIFF request, kept under the packet's limit.
constexpr size_t kPacketBudget = 16000;
// The JSON of the largest entry: a name of 255 bytes of four-byte
// characters, escaped as surrogate pairs, and a stamp.
constexpr size_t kLargestEntry = 1000;

void CloseIfOpen(int fd) {
  if (fd >= 0) close(fd);
}

std::string TidyRoot(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Whether the rules admit the folder `inside` of the share at `root`: each
// of its names, and its path outside every recycle bin.
bool Admitted(const std::string& root, const std::string& inside) {
  for (size_t begin = 0; begin <= inside.size();) {
    size_t end = inside.find('/', begin);
    if (end == std::string::npos) end = inside.size();
    if (!EntryNameShouldIndex(inside.substr(begin, end - begin).c_str()))
      return false;
    begin = end + 1;
  }
  return !QUVAPathUnderRecyle(quvaindex::JoinPath(root, inside, "").c_str());
}

}  // namespace

struct ShareWalk::Entry {
  enum Kind { kFile, kFolder, kOther };  // kOther: there, but not indexed
  std::string name;
  Kind kind = kOther;
  quvaindex::Stamp stamp;
  bool operator<(const Entry& other) const { return name < other.name; }
};

struct ShareWalk::Frame {
  dev_t dev;
  ino_t ino;
  std::string inside;      // the folder's path inside the share
  std::string subfolders;  // names to visit, each ended by '\0'
  size_t next = 0;         // offset of the next name in `subfolders`
};

ShareWalk::ShareWalk(quvaindex::IndexReader* reader, DiffSender send,
                     const std::atomic<bool>* stop)
    : reader_(reader), send_(std::move(send)), stop_(stop) {}

WalkResult ShareWalk::Walk(const quvaindex::ShareRow& share, int64_t generation,
                           const std::string& inside, bool deep) {
  share_ = &share;
  generation_ = generation;
  result_ = WalkResult();
  on_path_.clear();
  put_ = Json::Value(Json::arrayValue);
  remove_ = Json::Value(Json::arrayValue);
  packet_bytes_ = 0;
  head_bytes_ = 0;
  folders_done_ = 0;
  files_seen_ = 0;

  const std::string root = TidyRoot(share.path);
  struct stat st;
  int current = -1;
  if (QUVAPathUnderRecyle(root.c_str())) {
    result_.why = "inside a recycle bin";
  } else if ((current =
                  open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 ||
             fstat(current, &st) != 0) {
    result_.why = strerror(errno);
  } else if (IndexIsPathRemoteOrImageMount(root.c_str())) {
    result_.why = "on a network or image mount";
  }
  if (!result_.why.empty()) {
    CloseIfOpen(current);
    result_.unavailable = true;
    result_.complete = true;
    return result_;
  }
  if (!inside.empty()) {
    // A folder the rules keep out of the index is not walked, whoever
    // asks. The watch's view of a folder may be a moment old: gone or
    // replaced by anything but a folder, it is its parent's change.
    const dev_t share_dev = st.st_dev;
    CloseIfOpen(current);
    current =
        Admitted(root, inside) ? quvaindex::OpenShareFolder(root, inside) : -1;
    const std::string path = quvaindex::JoinPath(root, inside, "");
    if (current < 0 || fstat(current, &st) != 0 ||
        (st.st_dev != share_dev &&
         IndexIsPathRemoteOrImageMount(path.c_str()))) {
      CloseIfOpen(current);
      result_.complete = true;
      return result_;
    }
  }

  std::vector<Frame> frames;
  std::string subfolders;
  bool going = VisitFolder(current, inside, st.st_dev, &subfolders);
  if (going && deep && !subfolders.empty()) {
    frames.push_back({st.st_dev, st.st_ino, inside, std::move(subfolders)});
    on_path_.emplace(st.st_dev, st.st_ino);
  }
  while (going && !frames.empty()) {
    if (stop_->load()) {
      result_.why = "the daemon is stopping";
      going = false;
      break;
    }
    Frame& top = frames.back();
    if (top.next < top.subfolders.size()) {
      const std::string name = top.subfolders.c_str() + top.next;
      top.next += name.size() + 1;
      const std::string inside = quvaindex::ChildPath(top.inside, name);
      int child = current < 0
                      ? -1
                      : openat(current, name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        // Gone, or turned into a link or a file, since it was listed: the
        // next scan sees it as it is then. Anything else is unreadable,
        // and its rows stay as they are.
        if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR &&
            current >= 0) {
          ++result_.errors;
        }
        continue;
      }
      struct stat child_st;
      const std::string path = quvaindex::JoinPath(root, inside, "");
      if (fstat(child, &child_st) != 0 ||
          on_path_.count({child_st.st_dev, child_st.st_ino}) != 0 ||
          (child_st.st_dev != top.dev &&
           IndexIsPathRemoteOrImageMount(path.c_str()))) {
        close(child);  // replaced since listed: seen again next time
        continue;
      }
      subfolders.clear();
      going = VisitFolder(child, inside, child_st.st_dev, &subfolders);
      if (!going || subfolders.empty()) {
        close(child);
        continue;
      }
      // `top` is invalid from here.
      frames.push_back(
          {child_st.st_dev, child_st.st_ino, inside, std::move(subfolders)});
      on_path_.emplace(child_st.st_dev, child_st.st_ino);
      CloseIfOpen(current);
      current = child;
      continue;
    }
    on_path_.erase({top.dev, top.ino});
    frames.pop_back();
    if (frames.empty()) break;
    Frame& parent = frames.back();
    // Back up by "..", checked to be the folder left; else by the path
    // from the share's folder, without links.
    int parent_fd = -1;
    for (int attempt = 0; attempt < 2 && parent_fd < 0; ++attempt) {
      parent_fd =
          attempt == 0
              ? (current < 0 ? -1
                             : openat(current, "..",
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC))
              : quvaindex::OpenShareFolder(root, parent.inside);
      struct stat parent_st;
      if (parent_fd >= 0 &&
          (fstat(parent_fd, &parent_st) != 0 ||
           parent_st.st_dev != parent.dev || parent_st.st_ino != parent.ino)) {
        close(parent_fd);
        parent_fd = -1;
      }
    }
    CloseIfOpen(current);
    current = parent_fd;
    if (current < 0) {
      // Its other subfolders cannot be reached safely: the folder now at
      // its path is not the one read. Their rows stay until the next scan.
      ++result_.errors;
      parent.next = parent.subfolders.size();
    }
  }
  CloseIfOpen(current);
  result_.complete = going && frames.empty();
  return result_;
}

bool ShareWalk::VisitFolder(int fd, const std::string& inside, dev_t dev,
                            std::string* subfolders) {
  std::vector<Entry> entries;
  if (!ReadEntries(fd, inside, dev, &entries)) {
    ++result_.errors;  // unreadable: what the index holds of it stays
    return true;
  }
  ++result_.folders;
  ++folders_done_;
  std::sort(entries.begin(), entries.end());
  if (!SendDiff(inside, entries)) return false;
  for (const Entry& entry : entries) {
    if (entry.kind != Entry::kFolder) continue;
    subfolders->append(entry.name);
    subfolders->push_back('\0');
  }
  return true;
}

bool ShareWalk::ReadEntries(int fd, const std::string& inside, dev_t dev,
                            std::vector<Entry>* entries) {
  // readdir closes the descriptor it reads from; `fd` stays open for the
  // subfolders.
  int read_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = read_fd < 0 ? nullptr : fdopendir(read_fd);
  if (dir == nullptr) {
    CloseIfOpen(read_fd);
    return false;
  }
  const std::string root = TidyRoot(share_->path);
  int error = 0;
  for (;;) {
    errno = 0;
    struct dirent* dirent = readdir(dir);
    if (dirent == nullptr) {
      error = errno;
      break;
    }
    const char* name = dirent->d_name;
    if (name[0] == '.' &&
        (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
      continue;
    }
    Entry entry;
    entry.name = name;
    struct stat st;
    if (!EntryNameShouldIndex(name)) {
      entry.kind = Entry::kOther;
    } else if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since listed
      entry.kind = Entry::kOther;
    } else if (S_ISREG(st.st_mode)) {
      entry.kind = Entry::kFile;
      entry.stamp = quvaindex::StampOf(st);
      ++result_.files;
      ++files_seen_;
    } else if (S_ISDIR(st.st_mode)) {
      const std::string path =
          quvaindex::JoinPath(root, quvaindex::ChildPath(inside, name), "");
      const bool skipped =
          QUVAPathUnderRecyle(path.c_str()) ||
          on_path_.count({st.st_dev, st.st_ino}) != 0 ||
          (st.st_dev != dev && IndexIsPathRemoteOrImageMount(path.c_str()));
      entry.kind = skipped ? Entry::kOther : Entry::kFolder;
    } else {
      entry.kind = Entry::kOther;  // links, devices, sockets, pipes
    }
    entries->push_back(std::move(entry));
  }
  closedir(dir);
  return error == 0;
}

bool ShareWalk::SendDiff(const std::string& inside,
                         const std::vector<Entry>& disk) {
  // What every packet of this folder carries besides its entries. Beside a
  // folder path too long for the largest entry (a name of 255 bytes) to
  // fit, the folder cannot be described to the index: it is counted as
  // unreadable and left as the index holds it.
  Json::Value head(Json::objectValue);
  head["command"] = quvaindex::kCmdFolderDiff;
  head["share"] = share_->name;
  head["generation"] = static_cast<Json::Int64>(generation_);
  quvaindex::PutBytesCompact(head, "folder", inside);
  head["put"] = Json::Value(Json::arrayValue);
  head["remove"] = Json::Value(Json::arrayValue);
  head_bytes_ = quvaindex::JsonSize(head);
  if (head_bytes_ + kLargestEntry > kPacketBudget) {
    AppLogError(3,
                "quvaindexscand:%d a folder of share %s has a path too long to "
                "send (%zu bytes of JSON); left as the index holds it",
                __LINE__, share_->name.c_str(), head_bytes_);
    ++result_.errors;
    return true;
  }
  std::vector<quvaindex::KnownFile> files;
  std::vector<std::string> folders;
  int64_t folder_id = 0;
  int result = reader_->FindFolder(share_->id, inside, &folder_id);
  if (result == SQLITE_ROW) {
    result = reader_->FolderFiles(folder_id, &files);
    if (result == SQLITE_OK) result = reader_->FolderNames(folder_id, &folders);
  } else if (result == SQLITE_DONE) {
    result = SQLITE_OK;
  }
  if (result != SQLITE_OK) {
    result_.why =
        std::string("the index cannot be read: ") + sqlite3_errstr(result);
    return false;
  }
  auto present = [&disk](const std::string& name) {
    Entry probe;
    probe.name = name;
    return std::binary_search(disk.begin(), disk.end(), probe);
  };
  auto removal = [&](const std::string& name, const char* kind) {
    Json::Value entry(Json::objectValue);
    quvaindex::PutBytesCompact(entry, "name", name);
    entry["kind"] = kind;
    entry["deleted"] = !present(name);
    return entry;
  };
  // Files: a merge of two lists sorted the same way (bytewise).
  auto known = files.begin();
  for (const Entry& entry : disk) {
    if (entry.kind != Entry::kFile) continue;
    while (known != files.end() && known->name < entry.name) {
      if (!Add(inside, "remove", removal(known->name, "file"))) return false;
      ++known;
    }
    const bool same = known != files.end() && known->name == entry.name;
    if (!same || known->stamp != entry.stamp) {
      Json::Value put = quvaindex::StampJson(entry.stamp);
      quvaindex::PutBytesCompact(put, "name", entry.name);
      put["kind"] = "file";
      if (!Add(inside, "put", std::move(put))) return false;
    }
    if (same) ++known;
  }
  for (; known != files.end(); ++known) {
    if (!Add(inside, "remove", removal(known->name, "file"))) return false;
  }
  // Folders, the same way.
  auto name = folders.begin();
  for (const Entry& entry : disk) {
    if (entry.kind != Entry::kFolder) continue;
    while (name != folders.end() && *name < entry.name) {
      if (!Add(inside, "remove", removal(*name, "folder"))) return false;
      ++name;
    }
    if (name != folders.end() && *name == entry.name) {
      ++name;
      continue;
    }
    Json::Value put(Json::objectValue);
    quvaindex::PutBytesCompact(put, "name", entry.name);
    put["kind"] = "folder";
    if (!Add(inside, "put", std::move(put))) return false;
  }
  for (; name != folders.end(); ++name) {
    if (!Add(inside, "remove", removal(*name, "folder"))) return false;
  }
  return Flush(inside);
}

bool ShareWalk::Add(const std::string& inside, const char* list,
                    Json::Value entry) {
  const size_t size = quvaindex::JsonSize(entry) + 1;
  const size_t count = put_.size() + remove_.size();
  if (count >= static_cast<size_t>(quvaindex::kMaxDiffEntries) ||
      (count > 0 && head_bytes_ + packet_bytes_ + size > kPacketBudget)) {
    if (!Flush(inside)) return false;
  }
  (std::string(list) == "put" ? put_ : remove_).append(std::move(entry));
  packet_bytes_ += size;
  return true;
}

bool ShareWalk::Flush(const std::string& inside) {
  if (put_.empty() && remove_.empty()) {
    packet_bytes_ = 0;
    return true;
  }
  Json::Value request(Json::objectValue);
  request["command"] = quvaindex::kCmdFolderDiff;
  request["share"] = share_->name;
  request["generation"] = static_cast<Json::Int64>(generation_);
  quvaindex::PutBytesCompact(request, "folder", inside);
  request["put"] = put_;
  request["remove"] = remove_;
  put_ = Json::Value(Json::arrayValue);
  remove_ = Json::Value(Json::arrayValue);
  packet_bytes_ = 0;
  ++result_.packets;
  std::string why;
  if (!send_(request, &why)) {
    result_.why = why;
    return false;
  }
  return true;
}

}  // namespace scand
