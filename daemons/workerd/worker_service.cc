/*
 * Runs the worker threads and one sender thread that pass parsed records to quvaindexd. Each
 * worker gets the task queue id (Queue, one thread asking at a time), pops parse tasks, runs its
 * own ParseJob and hands each record to a bounded outbox. The sender collects outbox records into
 * RECORDS packets and wakes the preview daemons before each send. mutex_ guards the stop flag, the
 * queue id and the counters; outbox_mutex_ guards the outbox. Stop must stop the workers before
 * the sender, so that every record handed on is sent before the sender ends.
 */
#include "worker_service.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <quvaidx/log.h>
#include <quvaidx/task_queue.h>

#include "index_protocol.h"
#include "index_wire.h"

namespace workerd {
namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr int kIndexReplyTimeoutMs = 120 * 1000;
// A single record larger than this is still sent, alone in its packet.
constexpr size_t kBatchBytes = 14000;
// Records parsed and not yet taken by the sender: a few packets' worth.
constexpr size_t kOutboxBytes = 4 * kBatchBytes;
constexpr int kLongestPauseS = 10;

}  // namespace

WorkerService::WorkerService(WorkerConfig config)
    : config_(std::move(config)), previews_(config_.previews) {}

WorkerService::~WorkerService() { Stop(); }

void WorkerService::Start() {
  sigset_t all, previous;
  sigfillset(&all);
  // Threads inherit the signal mask of the thread that creates them, so all signals stay with the
  // calling thread; its own mask is restored afterwards.
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  threads_ended_ = false;
  sender_ = std::thread([this] { RunSender(); });
  for (int i = 0; i < config_.threads; ++i)
    threads_.emplace_back([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void WorkerService::Stop() {
  // The sender is no longer joinable after a join, so the destructor's call does nothing once Stop
  // has run.
  if (!sender_.joinable()) return;  // never started, or stopped
  int queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue = queue_id_;
  }
  stopping_.notify_all();
  // Threads blocked in the pop take these; quvaindexd leaves room for them.
  if (queue >= 0) {
    Json::Value stop(Json::objectValue);
    stop["stop"] = static_cast<int>(getpid());
    // One stop task per thread. Each task carries this process's pid, so Run ends only on its own
    // stops and skips any others.
    for (size_t i = 0; i < threads_.size(); ++i)
      PushTaskToQueue(queue, stop, quvaindex::kTaskTypeStop);
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  {
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    // Set only after every worker has joined, so no Hand can come later; the sender sends what
    // remains and then returns.
    threads_ended_ = true;
  }
  outbox_changed_.notify_all();
  sender_.join();
}

Json::Value WorkerService::Status() {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value reply = quvaindex::Success();
  reply["threads"] = config_.threads;
  reply["queue_id"] = queue_id_;
  reply["parsed"] = static_cast<Json::Int64>(parsed_);
  reply["failed"] = static_cast<Json::Int64>(failed_);
  reply["gone"] = static_cast<Json::Int64>(gone_);
  reply["dropped"] = static_cast<Json::Int64>(dropped_);
  reply["media_parser"] = parser_waiting_ ? "unreachable" : "ok";
  last_error_.AddTo(&reply);
  return reply;
}

void WorkerService::Pause(int seconds) {
  // Returns early once Stop sets stop_ and notifies.
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_.wait_for(lock, std::chrono::seconds(seconds),
                     [this] { return stop_.load(); });
}

// Returns the known id at once. Otherwise it asks quvaindexd with pauses of 1, 2, 4, 8, 10, 10…
// seconds, and returns -1 only when stopping.
int WorkerService::Queue() {
  int pause = 1;
  bool told = false;
  // One thread asks at a time: the others then take its queue.
  std::lock_guard<std::mutex> asking(hello_mutex_);
  while (!stop_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_id_ >= 0) return queue_id_;
    }
    Json::Value hello(Json::objectValue), reply;
    hello["command"] = quvaindex::kCmdWorkerHello;
    hello["threads"] = config_.threads;
    std::string why;
    int64_t id = -1;
    bool success = false;
    // A connection of its own, closed after: asked seldom, and the sender's
    // connection stays the only one kept.
    quvaindex::DaemonLink link(config_.index_socket, kConnectTimeoutMs,
                               kIndexReplyTimeoutMs);
    if (link.Exchange(hello, &reply, &why) &&
        quvaindex::GetBool(reply, "success", &success) && success &&
        quvaindex::GetInt(reply, "queue_id", 0, INT32_MAX, &id)) {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_id_ = static_cast<int>(id);
      return queue_id_;
    }
    // Recorded once per call; the first reply or failure is what STATUS shows.
    if (!told) {
      last_error_.Set("no task queue from quvaindexd yet: " +
                          (why.empty() ? reply.toStyledString() : why),
                      __LINE__);
      told = true;
    }
    Pause(pause);
    pause = std::min(pause * 2, kLongestPauseS);
  }
  return -1;
}

void WorkerService::Lost(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared only when the id is still the one that failed, so a stale report does not discard a
  // queue that another thread has just received.
  if (queue_id_ == id) queue_id_ = -1;
}

void WorkerService::Send(quvaindex::DaemonLink* link, Json::Value records) {
  if (records.empty()) return;
  // Waking here signals each preview daemon once per batch instead of once per file.
  previews_.Wake();
  Json::Value request(Json::objectValue);
  request["command"] = quvaindex::kCmdRecords;
  request["records"] = std::move(records);
  int pause = 1;
  for (;;) {
    Json::Value reply;
    std::string why, error;
    bool success = false;
    if (link->Exchange(request, &reply, &why) &&
        quvaindex::GetBool(reply, "success", &success) && success) {
      break;
    }
    quvaindex::GetString(reply, "error", &error);
    quvaindex::GetString(reply, "reason", &why);
    // Only a "retry" answer outside stopping is sent again with growing pauses; any other failure
    // drops the whole batch and counts it in dropped_.
    if (error == "retry" && !stop_) {
      last_error_.Set(
          "quvaindexd cannot keep records now (" + why + "): sent again later",
          __LINE__);
      Pause(pause);
      pause = std::min(pause * 2, kLongestPauseS);
      continue;
    }
    // Their files stay pending and come back with the next queue.
    last_error_.Set("records not taken by quvaindexd: " + why, __LINE__);
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ += request["records"].size();
    break;
  }
}

void WorkerService::Hand(Json::Value record, size_t bytes) {
  std::unique_lock<std::mutex> lock(outbox_mutex_);
  // The check is made before adding, so the outbox can go past kOutboxBytes by one record.
  outbox_changed_.wait(lock, [this] { return outbox_bytes_ < kOutboxBytes; });
  outbox_bytes_ += bytes;
  outbox_.emplace_back(std::move(record), bytes);
  outbox_changed_.notify_all();
}

void WorkerService::RunSender() {
  quvaindex::DaemonLink link(config_.index_socket, kConnectTimeoutMs,
                             kIndexReplyTimeoutMs);
  for (;;) {
    Json::Value records(Json::arrayValue);
    {
      std::unique_lock<std::mutex> lock(outbox_mutex_);
      outbox_changed_.wait(
          lock, [this] { return !outbox_.empty() || threads_ended_; });
      // Returns only when the outbox is empty and the workers have ended.
      if (outbox_.empty()) return;
      size_t bytes = 0;
      // With records of 5000 bytes each, the first two make 10000; a third would make 15000, over
      // kBatchBytes, so it waits for the next packet.
      while (
          !outbox_.empty() &&
          records.size() <
              static_cast<unsigned>(quvaindex::kMaxRecordsPerPacket) &&
          (records.empty() || bytes + outbox_.front().second <= kBatchBytes)) {
        bytes += outbox_.front().second;
        records.append(std::move(outbox_.front().first));
        outbox_.pop_front();
      }
      outbox_bytes_ -= bytes;
    }
    // Wakes any Hand that is waiting for room.
    outbox_changed_.notify_all();
    Send(&link, std::move(records));
  }
}

void WorkerService::Run() {
  ParseJob job(config_.parse, &previews_, &stop_, &parser_waiting_);
  while (!stop_) {
    const int queue = Queue();
    if (queue < 0) break;
    Json::Value task;
    if (PopTaskFromQueue(queue, -quvaindex::kTaskTypeParse, true, 0, task) !=
        0) {
      // A failed pop forgets the queue, and the next pass asks quvaindexd for one again.
      Lost(queue);  // removed by a new quvaindexd (logged by the library)
      continue;
    }
    int64_t stop_pid = 0;
    if (quvaindex::GetInt(task, "stop", 0, INT32_MAX, &stop_pid)) {
      if (stop_pid == getpid()) break;
      continue;  // left by a worker daemon that was killed
    }
    Json::Value record;
    const ParseJob::Outcome outcome = job.Run(task, &record);
    if (outcome == ParseJob::kStopped) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The task being handled when the job stopped is counted as dropped.
      ++dropped_;
      break;
    }
    if (outcome == ParseJob::kInvalid) {
      last_error_.Set("a task that is not a parse task was dropped", __LINE__);
      continue;
    }
    // The size is taken before the record is moved, and it is what the outbox and the batch limits
    // count.
    const size_t size = quvaindex::JsonSize(record);
    Hand(std::move(record), size);
    // Counted once handed on: STATUS then tells what the sender has.
    std::lock_guard<std::mutex> lock(mutex_);
    parsed_ += job.last_parsed();
    failed_ += job.last_failed();
    gone_ += job.last_gone();
  }
}

}  // namespace workerd
