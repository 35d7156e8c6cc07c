// quvaindexworkerd: the worker daemon. Its threads take the parse tasks of
// quvaindexd from the task queue, ask the media parser about each file,
// queue previews for the thumbnail and web-video daemons, and send the
// records back (see worker_service.h and parse_job.h). On its socket it
// answers HANDSHAKE and STATUS. Its life (options, pid file, socket,
// signals) is the common one of daemons/common.
#include <string>

#include <event2/event.h>
#include <json/json.h>
#include <quvaidx/quvaidx.h>

#include "daemon_runner.h"
#include "index_protocol.h"
#include "index_wire.h"
#include "worker_service.h"

namespace {

workerd::WorkerConfig g_config;
workerd::WorkerService* g_service = nullptr;

int Handle(Json::Value& request, Json::Value& reply, EventArgs*) {
  reply = quvaindex::HandshakeOrStatus(request, "quvaindexworkerd",
                                       [] { return g_service->Status(); });
  return 0;
}

int Start(event_base*, void*) {
  g_service = new workerd::WorkerService(g_config);
  g_service->Start();
  return 0;
}

void Stop(void*) {
  g_service->Stop();
  delete g_service;
}

}  // namespace

int main(int argc, char** argv) {
  g_config.index_socket = QUVAIDX_CONTROLD_SOCKET;
  g_config.parse.media_parser_socket = QUVAIDX_MEDIAD_SOCKET;
  g_config.parse.plugin_socket = QUVAIDX_PLUGIND_SOCKET;
  g_config.previews = {QUVAIDX_THUMB_QUEUE, QUVAIDX_THUMB_PID_FILE,
                       QUVAIDX_FLV_QUEUE, QUVAIDX_FLV_PID_FILE};
  quvaidx_daemons::DaemonSpec spec(
      "quvaindexworkerd", "the worker daemon of the media index",
      QUVAIDX_WORKERD_SOCKET, QUVAIDX_WORKERD_PID_FILE, Handle);
  spec.description =
      R"(Takes the parse tasks of the index daemon (quvaindexd) from its
System V task queue, asks the media parser (quvamediaparserd) about
each file, queues the folders of web photos for the thumbnail daemon
and the videos that need a web copy (as the plug-in daemon says) for
the web-video daemon, and sends the records back to quvaindexd. A
preview daemon that is not running is logged and left out. Answers
HANDSHAKE and STATUS on a Unix-domain socket until SIGINT or SIGTERM,
which end it after the files at hand.
)";
  // Each path's help ends with its default: the value it holds now.
  const struct {
    const char* name;
    char letter;
    const char* value_name;
    std::string* out;
    const char* what;
  } paths[] = {
      {"index-socket", 'i', "PATH", &g_config.index_socket,
       "the index daemon's socket"},
      {"media-parser", 'm', "PATH", &g_config.parse.media_parser_socket,
       "the media parser's socket"},
      {"plugin-socket", 0, "PATH", &g_config.parse.plugin_socket,
       "the plug-in daemon's socket, asked whether a\nvideo needs a web copy"},
      {"thumb-queue", 0, "FILE", &g_config.previews.thumb_queue,
       "the thumbnail queue"},
      {"thumb-pidfile", 0, "FILE", &g_config.previews.thumb_pidfile,
       "the thumbnail daemon's pid file"},
      {"web-queue", 0, "FILE", &g_config.previews.web_queue,
       "the web-video queue"},
      {"web-pidfile", 0, "FILE", &g_config.previews.web_pidfile,
       "the web-video daemon's pid file"},
  };
  for (const auto& path : paths) {
    spec.options.push_back(quvaidx_daemons::PathOption(
        path.name, path.letter, path.value_name, path.out,
        std::string(path.what) + " (default\n" + *path.out + ")"));
  }
  spec.options.push_back(
      quvaidx_tools::Number("threads", 't', "N", 1, 8, &g_config.threads,
                            "files described at once (default 4)"));
  spec.options.push_back(quvaidx_tools::Number(
      "parse-timeout", 0, "SECONDS", 1, 3600, &g_config.parse.parse_timeout_s,
      "wait at most SECONDS for the media parser's\n"
      "answer about one file (default 60)"));
  spec.start = Start;
  spec.stop = Stop;
  return quvaidx_daemons::RunDaemon(spec, argc, argv);
}
