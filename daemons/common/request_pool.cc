/*
 * Runs request work on worker threads and hands the replies back to the event loop. Submit queues
 * a Job under the mutex and wakes one worker. The worker runs it outside the lock, pushes a Done
 * and bumps the done eventfd. OnDone then fires on the loop, and SendDone drains the Done list and
 * sends each reply. Stop sets stopping_, joins the workers and drops whatever is still queued or
 * unsent.
 */
#include "request_pool.h"

#include <signal.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <event2/event.h>
#include <quvaidx/daemon.h>

namespace quvaidx_daemons {
namespace {

// A failed write is ignored: a counter that is already non-zero still makes the event fire.
void Signal(int fd) {
  const uint64_t one = 1;
  // An eventfd counter only fails to grow near 2^64: it is readable anyway.
  if (write(fd, &one, sizeof(one)) < 0) {
  }
}

}  // namespace

RequestPool::~RequestPool() { Stop(); }

bool RequestPool::Start(struct event_base* base, int workers, int capacity) {
  capacity_ = capacity;
  // The event is made only when both eventfds exist, so a failed eventfd leaves done_event_ null
  // and Start fails.
  done_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done_fd_ >= 0 && stop_fd_ >= 0) {
    done_event_ = event_new(base, done_fd_, EV_READ | EV_PERSIST, OnDone, this);
  }
  if (done_event_ == nullptr || event_add(done_event_, nullptr) != 0) {
    Stop();
    return false;
  }
  // Stop signals are the loop's: the workers never take them.
  sigset_t all, previous;
  sigfillset(&all);
  // Threads inherit the creator's signal mask, so each worker starts with every signal blocked;
  // the old mask is restored once they are made.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    for (int i = 0; i < workers; ++i)
      workers_.emplace_back([this] { RunWorker(); });
  } catch (...) {  // no thread could be made
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Stop joins any workers made before the failure.
    Stop();
    return false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return true;
}

void RequestPool::Submit(DeferredReply* deferred, Work work) {
  // Counted on the loop thread at submission and uncounted in SendDone, so HasRoom includes
  // replies not yet sent.
  ++taken_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{deferred, std::move(work)});
  }
  wake_.notify_one();
}

void RequestPool::RunWorker() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping is checked before the queue, so a worker leaves pending jobs for Stop to drop
      // rather than running them.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Json::Value reply;
    try {
      reply = job.work();
    } catch (...) {  // out of memory: answer all the same
      reply = MakeResponse(false, "internal error");
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(Done{job.deferred, std::move(reply)});
    }
    Signal(done_fd_);
  }
}

void RequestPool::OnDone(int, short, void* pool) {
  static_cast<RequestPool*>(pool)->SendDone();
}

void RequestPool::SendDone() {
  uint64_t count;
  // The counter is drained before the list is swapped: a Done pushed after the read either lands
  // in this swap or signals again, so none is missed.
  while (read(done_fd_, &count, sizeof(count)) > 0) {
  }
  std::vector<Done> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(done_);
  }
  for (Done& reply : done) {
    --taken_;
    // A connection that closed meanwhile makes this a no-op.
    SendDeferredReply(reply.deferred, &reply.reply);
  }
}

void RequestPool::Stop() {
  // Signalled before the join, so work waiting on stop_fd ends and the join does not wait on it;
  // stop_fd_ becomes -1 afterwards, so later calls signal nothing.
  if (stop_fd_ >= 0) Signal(stop_fd_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  // What was not answered is dropped; the handles go with their
  // connections.
  for (Job& job : jobs_) SendDeferredReply(job.deferred, nullptr);
  jobs_.clear();
  for (Done& reply : done_) SendDeferredReply(reply.deferred, nullptr);
  done_.clear();
  taken_ = 0;
  if (done_event_ != nullptr) event_free(done_event_);
  done_event_ = nullptr;
  for (int* fd : {&done_fd_, &stop_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace quvaidx_daemons
