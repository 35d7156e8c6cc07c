// The work of quvaindexworkerd, the worker daemon, apart from its socket:
// threads that take parse tasks from quvaindexd's task queue, do them
// (parse_job.h) and send the records back in batches.
//
// The queue. A worker thread asks quvaindexd for the queue (WORKER_HELLO)
// when the daemon starts and whenever the queue it had is gone (quvaindexd
// restarted and made a new one: the pop fails). quvaindexd then makes the
// queue afresh and queues every pending file again, so tasks lost with a
// killed worker are done again, and none twice. While quvaindexd cannot be
// reached, the threads wait for it.
//
// Records. The threads hand their records to one sender thread, which
// sends what has gathered in one RECORDS request (at most
// kMaxRecordsPerPacket, about 14 KB) as soon as the previous one is
// answered: a busy index writes in batches, an idle one at once, and the
// threads go on parsing while the index writes. What waits for the sender is
// bounded (kOutboxBytes); a thread finding it full waits for room. Records
// the index refuses with "retry" (a full disk) are sent again after a
// pause; any other failure drops them: their files stay pending and come
// back with the next queue.
//
// Stopping. Stop() pushes one stop message per thread on the queue (type
// kTaskTypeStop, taken before any parse task), so that threads blocked in
// the library's pop wake up; a thread ends after the file at hand. The
// sender ends last, once it has sent what the threads handed it.
//
// Threads: Start, Stop and Status from the loop thread.
#ifndef QUVAIDX_DAEMONS_WORKERD_WORKER_SERVICE_H_
#define QUVAIDX_DAEMONS_WORKERD_WORKER_SERVICE_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "daemon_link.h"
#include "last_error.h"
#include "parse_job.h"
#include "preview_queues.h"

namespace workerd {

struct WorkerConfig {
  std::string index_socket;
  ParseSettings parse;
  PreviewTargets previews;
  int threads = 4;
};

class WorkerService {
 public:
  explicit WorkerService(WorkerConfig config);
  ~WorkerService();
  WorkerService(const WorkerService&) = delete;
  WorkerService& operator=(const WorkerService&) = delete;

  void Start();
  void Stop();
  // The reply to STATUS (index_protocol.h, section 5).
  Json::Value Status();

 private:
  void Run();
  // The sender thread: sends what Hand() gathered until the threads have
  // ended and nothing is left.
  void RunSender();
  // Gives `record` (of `bytes` as JSON) to the sender, waiting while the
  // records not yet sent fill kOutboxBytes.
  void Hand(Json::Value record, size_t bytes);
  // The queue to take tasks from: the one known, else a new one from
  // quvaindexd (waiting for it); -1 when stopping.
  int Queue();
  // The queue `id` is gone: the next Queue() asks for a new one.
  void Lost(int id);
  // Sends `records`. A refusal to retry is waited out.
  void Send(quvaindex::DaemonLink* link, Json::Value records);
  // Sleeps up to `seconds`, less when stopping.
  void Pause(int seconds);

  WorkerConfig config_;
  PreviewQueues previews_;
  std::vector<std::thread> threads_;
  std::thread sender_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> parser_waiting_{false};
  std::mutex hello_mutex_;  // held while asking quvaindexd for a queue
  quvaindex::LastError last_error_{"quvaindexworkerd"};  // for STATUS; own lock
  std::mutex mutex_;  // guards the members below
  std::condition_variable stopping_;
  int queue_id_ = -1;
  int64_t parsed_ = 0, failed_ = 0, gone_ = 0, dropped_ = 0;
  std::mutex outbox_mutex_;  // guards the members below
  std::condition_variable outbox_changed_;
  std::deque<std::pair<Json::Value, size_t>> outbox_;  // record, its bytes
  size_t outbox_bytes_ = 0;
  bool threads_ended_ = false;
};

}  // namespace workerd

#endif  // QUVAIDX_DAEMONS_WORKERD_WORKER_SERVICE_H_
