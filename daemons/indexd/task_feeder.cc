#include "task_feeder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <quvaidx/log.h>
#include <quvaidx/task_queue.h>

#include "index_protocol.h"
#include "index_schema.h"
#include "index_wire.h"

namespace indexd {
namespace {

// Room kept free on the queue for the worker daemon's stop messages (one
// per worker thread, 1024 bytes each, for up to 8 threads).
constexpr long kStopReserve = 8 * 1024;
// Pending files read per look at the index.
constexpr int kBatch = 64;

// The bytes the queue charges for a task text of `length` bytes
// (quvaidx/task_queue.h: whole size classes), 0 when it cannot go at all.
long ChargeOf(size_t length) {
  if (length < 1024) return 1024;
  if (length < 4096) return 4096;
  if (length < 8192) return 8192;
  return 0;
}

}  // namespace

TaskFeeder::TaskFeeder(std::string id_file, int size_kib)
    : id_file_(std::move(id_file)), size_kib_(size_kib) {}

TaskFeeder::~TaskFeeder() = default;

int TaskFeeder::Reset() {
  fed_seq_ = 0;
  // A queue left by the last quvaindexd, or made for an earlier worker,
  // holds tasks that are fed again: they are taken off. Removing the queue
  // instead would end every waiting worker's receive with an error.
  const int existing = queue_id_ >= 0 ? queue_id_ : StoredQueue();
  if (existing >= 0) {
    struct {
      long type;
      char text[8192];
    } message;
    // Bounded by what the queue can hold; a worker may take some meanwhile.
    while (msgrcv(existing, &message, sizeof message.text,
                  quvaindex::kTaskTypeParse, IPC_NOWAIT) >= 0) {
    }
    if (errno == ENOMSG) {
      SetLimit(existing);
      return queue_id_ = existing;
    }
  }
  queue_id_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (queue_id_ < 0) {
    AppLogError(3, "quvaindexd:%d cannot make the task queue: %s", __LINE__,
                strerror(errno));
    return -1;
  }
  SetLimit(queue_id_);
  StoreQueue(queue_id_);
  return queue_id_;
}

void TaskFeeder::Remove() {
  if (queue_id_ >= 0) {
    msgctl(queue_id_, IPC_RMID, nullptr);
    unlink(id_file_.c_str());
  }
  queue_id_ = -1;
}

int TaskFeeder::StoredQueue() const {
  char text[32] = {};
  const int fd = open(id_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  char* end = nullptr;
  const long id = got > 0 ? strtol(text, &end, 10) : -1;
  if (id < 0 || id > INT32_MAX || end == text || (*end != '\n' && *end))
    return -1;
  struct msqid_ds status;
  if (msgctl(static_cast<int>(id), IPC_STAT, &status) != 0 ||
      status.msg_perm.__key != IPC_PRIVATE ||
      status.msg_perm.cuid != geteuid() ||
      (status.msg_perm.mode & 0777) != 0600) {
    return -1;
  }
  return static_cast<int>(id);
}

void TaskFeeder::StoreQueue(int id) const {
  const std::string temporary = id_file_ + ".new";
  const std::string text = std::to_string(id) + "\n";
  const int fd =
      open(temporary.c_str(),
           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool kept = fd >= 0 && write(fd, text.data(), text.size()) ==
                             static_cast<ssize_t>(text.size());
  if (fd >= 0 && close(fd) != 0) kept = false;
  if (kept && rename(temporary.c_str(), id_file_.c_str()) != 0) kept = false;
  if (!kept) {
    AppLogError(3,
                "quvaindexd:%d cannot keep the task queue's id in %s: %s; a "
                "restart makes a new queue",
                __LINE__, id_file_.c_str(), strerror(errno));
    unlink(temporary.c_str());
  }
}

void TaskFeeder::SetLimit(int id) const {
  struct msqid_ds status;
  if (msgctl(id, IPC_STAT, &status) == 0) {
    status.msg_qbytes = static_cast<msglen_t>(size_kib_) * 1024;
    msgctl(id, IPC_SET, &status);  // as CreateMessageQueue: may keep the
  }                                // system's limit
}

int TaskFeeder::QueuedTasks() const {
  if (queue_id_ < 0) return -1;
  struct msqid_ds status;
  if (msgctl(queue_id_, IPC_STAT, &status) != 0) return -1;
  return static_cast<int>(status.msg_qnum);
}

long TaskFeeder::FreeBytes() const {
  struct msqid_ds status;
  if (queue_id_ < 0 || msgctl(queue_id_, IPC_STAT, &status) != 0) return -1;
  return static_cast<long>(status.msg_qbytes) -
         static_cast<long>(status.__msg_cbytes);
}

Json::Value TaskFeeder::TaskOf(const quvaindex::PendingFile& file) {
  Json::Value task(Json::objectValue);
  task["id"] = static_cast<Json::Int64>(file.id);
  task["seq"] = static_cast<Json::Int64>(file.seq);
  task["path"] =
      quvaindex::JoinPath(file.share_path, file.folder_path, file.name);
  task["share_path"] = file.share_path;
  task["table"] = quvaindex::TableName(file.table);
  task["stamp"] = quvaindex::StampJson(file.stamp);
  return task;
}

int TaskFeeder::Feed(quvaindex::IndexStore* store,
                     std::vector<quvaindex::PendingFile>* refused, bool* full) {
  refused->clear();
  *full = false;
  if (queue_id_ < 0) return 0;
  Json::FastWriter writer;
  for (;;) {
    long free_bytes = FreeBytes();
    if (free_bytes < kStopReserve + 1024) {
      *full = free_bytes >= 0;
      return 0;
    }
    std::vector<quvaindex::PendingFile> files;
    int result = store->PendingAfter(fed_seq_, kBatch, &files);
    if (result != 0 || files.empty()) return result;
    for (quvaindex::PendingFile& file : files) {
      const Json::Value task = TaskOf(file);
      const long charge = ChargeOf(writer.write(task).size());
      if (charge == 0) {
        fed_seq_ = file.seq;
        refused->push_back(std::move(file));
        continue;
      }
      if (free_bytes - charge < kStopReserve) {
        *full = true;
        return 0;
      }
      // Room was checked, and only this process pushes parse tasks: the
      // push does not wait.
      if (PushTaskToQueue(queue_id_, task, quvaindex::kTaskTypeParse) != 0) {
        return 0;  // logged by the library; tried again at the next feed
      }
      free_bytes -= charge;
      fed_seq_ = file.seq;
    }
  }
}

}  // namespace indexd
