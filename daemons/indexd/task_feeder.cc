#include "task_feeder.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <utility>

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

TaskFeeder::TaskFeeder(std::string key_path, int size_kib)
    : key_path_(std::move(key_path)), size_kib_(size_kib) {}

TaskFeeder::~TaskFeeder() = default;

int TaskFeeder::Reset() {
  fed_seq_ = 0;
  // A queue left by the last quvaindexd, or made for an earlier worker,
  // holds tasks that are fed again: they are taken off. Removing the queue
  // instead would end every waiting worker's receive with an error.
  const key_t key = ftok(key_path_.c_str(), quvaindex::kTaskQueueProject);
  const int existing = key == -1 ? -1 : msgget(key, 0600);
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
      struct msqid_ds status;
      if (msgctl(existing, IPC_STAT, &status) == 0) {
        status.msg_qbytes = static_cast<msglen_t>(size_kib_) * 1024;
        msgctl(existing, IPC_SET, &status);  // as CreateMessageQueue: may keep
      }                                      // the system's limit
      return queue_id_ = existing;
    }
  }
  queue_id_ = CreateMessageQueue(key_path_.c_str(),
                                 quvaindex::kTaskQueueProject, size_kib_);
  return queue_id_;
}

void TaskFeeder::Remove() {
  if (queue_id_ >= 0) {
    DeleteMessageQueue(key_path_.c_str(), quvaindex::kTaskQueueProject);
  }
  queue_id_ = -1;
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
