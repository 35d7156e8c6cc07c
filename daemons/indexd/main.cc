// quvaindexd: the index daemon. It keeps the index database (the only
// writer), answers the requests of index_protocol.h on its socket, and
// feeds the parse tasks to the worker daemon (see index_service.h). Its
// life (options, pid file, socket, signals) is the common one of
// daemons/common.
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <event2/event.h>
#include <json/json.h>
#include <quvaidx/quvaidx.h>

#include "daemon_runner.h"
#include "index_protocol.h"
#include "index_service.h"
#include "index_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

// A STATUS asked to wait for the index to be idle ("wait_ms"), its reply
// held until then or until `deadline`.
struct Waiter {
  DeferredReply* reply;
  Clock::time_point deadline;
};

struct Daemon {
  indexd::IndexConfig config;
  indexd::IndexService* service = nullptr;
  event* timer = nullptr;
  event* wait_timer = nullptr;  // looks at the waiters; armed while any wait
  Clock::time_point wait_due;   // when it is armed for
  std::vector<Waiter> waiters;
};

Daemon g_daemon;

// How often the waiters are looked at when no request comes: what ends a
// wait is nearly always a request (the last records, the end of a scan),
// after which they are looked at soon, at most once per kWaitAfterRequestMs
// however many requests come (each look costs a STATUS).
constexpr int kWaitCheckMs = 100;
constexpr int kWaitAfterRequestMs = 5;

// Arms the timer for the service's next wish, if any.
void Schedule() {
  const int delay = g_daemon.service->TimerDelayMs();
  if (delay < 0) return;
  timeval when = {delay / 1000, (delay % 1000) * 1000};
  evtimer_add(g_daemon.timer, &when);
}

void ArmWaitCheck(int delay_ms) {
  timeval when = {delay_ms / 1000, (delay_ms % 1000) * 1000};
  evtimer_add(g_daemon.wait_timer, &when);
  g_daemon.wait_due = Clock::now() + std::chrono::milliseconds(delay_ms);
}

// After something that may have ended a wait: a look soon, unless one is
// due sooner already.
void WaitCheckSoon() {
  if (g_daemon.waiters.empty()) return;
  if (evtimer_pending(g_daemon.wait_timer, nullptr) &&
      g_daemon.wait_due <=
          Clock::now() + std::chrono::milliseconds(kWaitAfterRequestMs)) {
    return;
  }
  ArmWaitCheck(kWaitAfterRequestMs);
}

void OnTimer(evutil_socket_t, short, void*) {
  g_daemon.service->OnTimer();
  Schedule();
  WaitCheckSoon();
}

// Answers every waiter whose index is idle now or whose time is over, with
// the status of this moment; looks again later while any still waits.
void OnWaitCheck(evutil_socket_t, short, void*) {
  if (g_daemon.waiters.empty()) return;
  Json::Value request(Json::objectValue), status;
  request["command"] = quvaindex::kCmdStatus;
  g_daemon.service->Handle(request, 0, &status);
  const bool idle = status["idle"].asBool();
  const Clock::time_point now = Clock::now();
  Clock::time_point next = now + std::chrono::milliseconds(kWaitCheckMs);
  std::vector<Waiter> still;
  for (const Waiter& waiter : g_daemon.waiters) {
    if (idle || waiter.deadline <= now) {
      SendDeferredReply(waiter.reply, &status);
    } else {
      still.push_back(waiter);
      next = std::min(next, waiter.deadline);
    }
  }
  g_daemon.waiters.swap(still);
  if (!g_daemon.waiters.empty()) {
    ArmWaitCheck(static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
  }
}

int Handle(Json::Value& request, Json::Value& reply, EventArgs*) {
  PeerCredentials peer;
  // A peer the kernel cannot tell counts as nobody in particular.
  const uid_t uid =
      GetPeerCredentials(&peer) == 0 ? peer.uid : static_cast<uid_t>(-1);
  const Json::Value* command =
      request.isObject() ? request.find("command", "command" + 7) : nullptr;
  const Json::Value* wait =
      command != nullptr && *command == quvaindex::kCmdStatus
          ? request.find("wait_ms", "wait_ms" + 7)
          : nullptr;
  if (wait != nullptr && !(wait->isInt() && wait->asInt() >= 0 &&
                           wait->asInt() <= quvaindex::kMaxStatusWaitMs)) {
    reply = quvaindex::Refusal("bad_request",
                               "\"wait_ms\" must be a whole number from 0 to " +
                                   std::to_string(quvaindex::kMaxStatusWaitMs));
    return 0;
  }
  g_daemon.service->Handle(request, uid, &reply);
  Schedule();
  if (wait != nullptr && wait->asInt() > 0 && reply["success"].asBool() &&
      !reply["idle"].asBool()) {
    // Without a handle (the server could not defer) the status is answered
    // at once, as a STATUS without a wait would be.
    DeferredReply* deferred = DeferReply();
    if (deferred != nullptr) {
      g_daemon.waiters.push_back(
          {deferred, Clock::now() + std::chrono::milliseconds(wait->asInt())});
    }
  }
  // A request may have ended a wait: the waiters are looked at after the
  // handler has returned, as deferred replies can only be sent then.
  WaitCheckSoon();
  return 0;
}

int Start(event_base* base, void*) {
  g_daemon.service = new indexd::IndexService(g_daemon.config);
  g_daemon.timer = evtimer_new(base, OnTimer, nullptr);
  g_daemon.wait_timer = evtimer_new(base, OnWaitCheck, nullptr);
  if (g_daemon.timer == nullptr || g_daemon.wait_timer == nullptr) return 1;
  g_daemon.service->Start();
  Schedule();
  return 0;
}

void Stop(void*) {
  // Waiters are told nothing: their connections end, and `index wait`
  // reports the daemon gone.
  for (const Waiter& waiter : g_daemon.waiters)
    SendDeferredReply(waiter.reply, nullptr);
  g_daemon.waiters.clear();
  if (g_daemon.wait_timer != nullptr) event_free(g_daemon.wait_timer);
  if (g_daemon.timer != nullptr) event_free(g_daemon.timer);
  g_daemon.service->Stop();
  delete g_daemon.service;
}

}  // namespace

int main(int argc, char** argv) {
  g_daemon.config.database = quvaindex::kDefaultDatabase;
  g_daemon.config.scand_pidfile = QUVAIDX_SCAND_PID_FILE;
  g_daemon.config.workerd_pidfile = QUVAIDX_WORKERD_PID_FILE;
  quvaidx_daemons::DaemonSpec spec(
      "quvaindexd", "the index daemon of the media index",
      QUVAIDX_CONTROLD_SOCKET, QUVAIDX_CONTROLD_PID_FILE, Handle);
  spec.description =
      R"(Keeps the index of the shares that the host marks as indexed: the
only writer of its database, it takes the differences the scan
daemon (quvaindexscand) finds between the shares and the index,
queues a parse task for each new or changed media file for the
worker daemon (quvaindexworkerd), writes the records it sends back,
and answers STATUS, SEARCH, LIST_FOLDER, LIST_TABLE, GET_ITEM and
LIST_SHARES for anyone, and INDEX_SHARE, UNINDEX_SHARE and RESCAN for
root and its own user, on a Unix-domain socket until SIGINT or
SIGTERM. A damaged database is moved aside and rebuilt from the
shares; a full disk is waited out.
)";
  spec.options = {
      quvaidx_daemons::PathOption(
          "database", 'd', "FILE", &g_daemon.config.database,
          std::string("the index database (default\n") +
              quvaindex::kDefaultDatabase +
              "); its folder is made if\n"
              "missing; FILE.taskq keeps the task queue's id"),
      quvaidx_daemons::PathOption(
          "scand-pidfile", 0, "FILE", &g_daemon.config.scand_pidfile,
          "the scan daemon's pid file, whose process is\n"
          "woken with SIGUSR1 for scans (default\n" QUVAIDX_SCAND_PID_FILE ")"),
      quvaidx_daemons::PathOption(
          "workerd-pidfile", 0, "FILE", &g_daemon.config.workerd_pidfile,
          "the worker daemon's pid file, for the status\n"
          "(default " QUVAIDX_WORKERD_PID_FILE ")"),
      quvaidx_tools::Number("queue-size", 0, "KIB", 16, 65536,
                            &g_daemon.config.queue_kib,
                            "byte limit of the task queue in KiB (default\n"
                            "1024; the system may keep its own)"),
  };
  spec.epilog =
      "The requests, their keys and their limits are documented in\n"
      "daemons/indexdb/index_protocol.h of the sources.\n";
  spec.start = Start;
  spec.stop = Stop;
  return quvaidx_daemons::RunDaemon(spec, argc, argv);
}
