// quvaindexscand: the scan daemon. It walks the shares the index asks for
// and sends quvaindexd the differences between each folder on disk and the
// index (see scan_service.h and share_walk.h); quvaindexd wakes it with
// SIGUSR1. On its socket it answers HANDSHAKE and STATUS. Its life
// (options, pid file, socket, signals) is the common one of
// daemons/common.
#include <signal.h>

#include <string>

#include <event2/event.h>
#include <json/json.h>
#include <quvaidx/quvaidx.h>

#include "daemon_runner.h"
#include "index_protocol.h"
#include "index_wire.h"
#include "scan_service.h"

namespace {

struct Daemon {
  scand::ScanConfig config;
  scand::ScanService* service = nullptr;
  event* wake = nullptr;  // SIGUSR1
};

Daemon g_daemon;

void OnWake(evutil_socket_t, short, void*) { g_daemon.service->Wake(); }

int Handle(Json::Value& request, Json::Value& reply, EventArgs*) {
  reply = quvaindex::HandshakeOrStatus(
      request, "quvaindexscand", [] { return g_daemon.service->Status(); });
  return 0;
}

int Start(event_base* base, void*) {
  g_daemon.service = new scand::ScanService(g_daemon.config);
  g_daemon.wake = evsignal_new(base, SIGUSR1, OnWake, nullptr);
  if (g_daemon.wake == nullptr || evsignal_add(g_daemon.wake, nullptr) != 0) {
    fprintf(stderr, "quvaindexscand: cannot watch SIGUSR1\n");
    return 1;
  }
  g_daemon.service->Start();
  return 0;
}

void Stop(void*) {
  g_daemon.service->Stop();
  if (g_daemon.wake != nullptr) event_free(g_daemon.wake);
  delete g_daemon.service;
}

}  // namespace

int main(int argc, char** argv) {
  // Between the pid file and the start hook, a SIGUSR1 from quvaindexd
  // would end the process (its default action): ignored until the loop
  // watches it. The look at start finds what it announced.
  signal(SIGUSR1, SIG_IGN);
  g_daemon.config.database = quvaindex::kDefaultDatabase;
  g_daemon.config.index_socket = QUVAIDX_CONTROLD_SOCKET;
  quvaidx_daemons::DaemonSpec spec(
      "quvaindexscand", "the scan daemon of the media index",
      QUVAIDX_SCAND_SOCKET, QUVAIDX_SCAND_PID_FILE, Handle);
  spec.description =
      R"(Walks the indexed shares that the index daemon (quvaindexd) asks to
be scanned, with the index's rules (no link followed, no recycle
bin, no network or image mount), compares each folder with the index
by the name, size, times and inode of its entries, and sends the
differences to quvaindexd. Sleeps until SIGUSR1 (and looks once at
start); answers HANDSHAKE and STATUS on a Unix-domain socket until
SIGINT or SIGTERM, which end it between two folders.

Between scans it watches every folder of the indexed shares and walks
again each folder that changed, once it has been quiet for 0.2 s and no
file in it is still open for writing (10 s of quiet for a file held
open). As root on Linux 5.17 or later it marks each share's filesystems
with fanotify, which sees every folder without a watch per folder;
otherwise, or for filesystems that cannot be marked, it gives each
folder an inotify watch. A full queue of events, or folders beyond the
watch limit, make it walk the shares again for what changed.
)";
  spec.options = {
      quvaidx_daemons::PathOption(
          "database", 'd', "FILE", &g_daemon.config.database,
          std::string("the index database, read only (default\n") +
              quvaindex::kDefaultDatabase + ")"),
      quvaidx_daemons::PathOption(
          "index-socket", 'i', "PATH", &g_daemon.config.index_socket,
          "the index daemon's socket (default\n" QUVAIDX_CONTROLD_SOCKET ")"),
      quvaidx_tools::Custom(
          "watch-method", 0, "METHOD",
          [](const char* value) -> std::string {
            const std::string method = value;
            if (method != "auto" && method != "inotify")
              return "must be auto or inotify";
            g_daemon.config.watch_limits.fanotify = method == "auto";
            return "";
          },
          "auto: fanotify where it can be used, inotify\n"
          "elsewhere (the default); inotify: inotify only"),
      quvaidx_tools::Number("max-watches", 0, "N", 0, 100000000,
                            &g_daemon.config.watch_limits.max_watches,
                            "watch at most N folders (default: as many as\n"
                            "fs.inotify.max_user_watches allows)"),
      quvaidx_tools::Number("unwatched-rescan", 0, "SECONDS", 1, 86400,
                            &g_daemon.config.watch_limits.unwatched_rescan_s,
                            "walk a share with folders not watched every\n"
                            "SECONDS (default 600)"),
  };
  spec.start = Start;
  spec.stop = Stop;
  return quvaidx_daemons::RunDaemon(spec, argc, argv);
}
