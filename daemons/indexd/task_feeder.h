// The parse tasks of quvaindexd: one System V task queue (the library's
// task-queue functions), fed from the pending files of the index.
//
// Pending rows are the durable truth of the work in flight; the queue is
// only a window onto them. The feeder pushes the pending files in the
// order of their task numbers ("seq"), remembers the last one pushed, and
// pushes only while the queue has room for the task, so that a push never
// waits (the loop thread must not block) and room is always left for the
// worker daemon's stop messages. Making the queue afresh (at start, and
// when a worker daemon says hello) starts again from the first pending
// file, so a task lost with a killed worker is pushed again.
//
// The queue is private to its index: made with IPC_PRIVATE, so that no
// other index, test or program on the machine can come upon it through a
// key (keys made by ftok from a folder repeat whenever the low bits of two
// inode numbers do), and only its id is kept, in a file beside the
// database. A restarted quvaindexd takes that queue again, so the worker
// threads waiting on it go on waiting, but only when it still is a private
// queue of this user with the mode the feeder gives it.
//
// Threads: the loop thread only.
#ifndef QUVAIDX_DAEMONS_INDEXD_TASK_FEEDER_H_
#define QUVAIDX_DAEMONS_INDEXD_TASK_FEEDER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "index_store.h"

namespace indexd {

class TaskFeeder {
 public:
  // The queue's id is kept in the file `id_file` (in an existing folder);
  // its byte limit is `size_kib` KiB where the system allows it.
  TaskFeeder(std::string id_file, int size_kib);
  ~TaskFeeder();
  TaskFeeder(const TaskFeeder&) = delete;
  TaskFeeder& operator=(const TaskFeeder&) = delete;

  // Empties the queue of parse tasks (keeping the queue this feeder or the
  // id file names, so that worker threads waiting on it go on waiting
  // instead of finding it removed) or makes one, and starts again from the
  // first pending file. Returns the queue id, or -1 (logged).
  int Reset();
  // Removes the queue and its id file (at stop).
  void Remove();

  // Pushes the tasks of pending files after the last one pushed while the
  // queue has room. A file whose task cannot be queued at all (its text
  // does not fit the largest message) goes to *refused, so that its row can
  // be marked failed instead of waiting for ever. *full says that it
  // stopped for lack of room (more may be pending). Returns the SQLite
  // result of reading the pending files.
  int Feed(quvaindex::IndexStore* store,
           std::vector<quvaindex::PendingFile>* refused, bool* full);

  int queue_id() const { return queue_id_; }
  // Tasks on the queue now, or -1 without a queue.
  int QueuedTasks() const;

  // The task of one pending file (index_protocol.h, "The parse task").
  static Json::Value TaskOf(const quvaindex::PendingFile& file);

 private:
  // Bytes free on the queue, or -1 when its state cannot be read.
  long FreeBytes() const;
  // The queue the id file names, when it is one this feeder made: private,
  // of this user, mode 0600. -1 otherwise.
  int StoredQueue() const;
  // Keeps `id` in the id file (written whole, then renamed); logged when
  // it cannot be.
  void StoreQueue(int id) const;
  // Sets the queue's byte limit to size_kib_ where the system allows it.
  void SetLimit(int id) const;

  std::string id_file_;
  int size_kib_;
  int queue_id_ = -1;
  int64_t fed_seq_ = 0;  // the seq of the last task pushed
};

}  // namespace indexd

#endif  // QUVAIDX_DAEMONS_INDEXD_TASK_FEEDER_H_
