#include "queue_loop.h"

#include <signal.h>
#include <sys/time.h>

#include <utility>

#include <event2/event.h>
#include <quvaidx/log.h>

namespace quvaidx_daemons {

QueueLoop::~QueueLoop() { Stop(); }

bool QueueLoop::Start(event_base* base, const std::string& program, Step step,
                      int also) {
  program_ = program;
  step_ = std::move(step);
  wake_ = evsignal_new(base, SIGUSR1, OnWake, this);
  // Another signal looks at the work now, when it is under way.
  if (also != 0) also_ = evsignal_new(base, also, OnWake, this);
  work_ = evtimer_new(base, OnWork, this);
  if (wake_ == nullptr || work_ == nullptr || (also != 0 && also_ == nullptr) ||
      evsignal_add(wake_, nullptr) != 0 ||
      (also_ != nullptr && evsignal_add(also_, nullptr) != 0)) {
    return false;
  }
  Schedule(0);  // entries queued before we started
  return true;
}

void QueueLoop::Stop() {
  for (event** e : {&wake_, &also_, &work_}) {
    if (*e != nullptr) event_free(*e);
    *e = nullptr;
  }
  working_ = false;
}

void QueueLoop::Schedule(int delay_ms) {
  timeval delay = {delay_ms / 1000, (delay_ms % 1000) * 1000};
  evtimer_add(work_, &delay);
  working_ = true;
}

void QueueLoop::OnWork(int, short, void* arg) {
  QueueLoop* loop = static_cast<QueueLoop*>(arg);
  const int delay_ms = loop->step_();
  if (delay_ms == kAsleep) {
    loop->working_ = false;
    AppLogError(6, "%s:%d queue empty: asleep until SIGUSR1",
                loop->program_.c_str(), __LINE__);
    return;
  }
  loop->Schedule(delay_ms);
}

void QueueLoop::OnWake(int signal, short, void* arg) {
  QueueLoop* loop = static_cast<QueueLoop*>(arg);
  // While working, the worker reads the queue again when its entries run
  // out, so new entries are found anyway; another signal (a child's end)
  // is looked at now rather than at the next step.
  if (signal == SIGUSR1 ? !loop->working_ : loop->working_) loop->Schedule(0);
}

}  // namespace quvaidx_daemons
