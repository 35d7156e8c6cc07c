// The event-loop life of a daemon that serves a spool queue: asleep until
// SIGUSR1 says the queue has grown, then one small step of work per loop
// turn, so that a SIGTERM is handled between steps. The queue is never
// polled: after a step that found nothing, only a wake-up starts the work.
#ifndef QUVAIDX_DAEMONS_COMMON_QUEUE_LOOP_H_
#define QUVAIDX_DAEMONS_COMMON_QUEUE_LOOP_H_

#include <functional>
#include <string>

struct event;
struct event_base;

namespace quvaidx_daemons {

class QueueLoop {
 public:
  // What a step returns when the queue is empty: asleep until SIGUSR1.
  static constexpr int kAsleep = -1;
  // Does one step of work; returns the milliseconds until the next (0: at
  // once) or kAsleep.
  using Step = std::function<int()>;

  QueueLoop() = default;
  ~QueueLoop();
  QueueLoop(const QueueLoop&) = delete;
  QueueLoop& operator=(const QueueLoop&) = delete;

  // Watches SIGUSR1 (and `also`, when it is not 0, for Nudge) on `base`,
  // and schedules a first step for the entries queued before the start.
  // `program` names the daemon in the line logged when it falls asleep.
  // False when the events cannot be made.
  bool Start(event_base* base, const std::string& program, Step step,
             int also = 0);
  // Frees the events; the loop does nothing more.
  void Stop();

 private:
  void Schedule(int delay_ms);
  static void OnWork(int, short, void* arg);
  static void OnWake(int, short, void* arg);

  std::string program_;
  Step step_;
  event* wake_ = nullptr;  // SIGUSR1
  event* also_ = nullptr;  // the daemon's own signal, e.g. SIGCHLD
  event* work_ = nullptr;  // the next step
  bool working_ = false;   // a step is scheduled
};

}  // namespace quvaidx_daemons

#endif  // QUVAIDX_DAEMONS_COMMON_QUEUE_LOOP_H_
