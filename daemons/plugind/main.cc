// quvaindexplugind: the plug-in daemon. It answers the library's typed
// plug-in requests (QUVAIDX_GetThumbSizeMap, QUVAIDX_GetDirThumbSizeMap,
// QUVAIDX_GetAllPluginName, QUVAIDX_IsVideoNeedConvert,
// QUVAIDX_IndexConvertAdd) on its socket, as plugin_requests.h describes,
// each for the peer that asks and with its rights. Requests about paths are
// answered by a pool of workers (request_pool.h), so that the loop answers
// everyone else at once while they wait on files or on the media parser.
// Its life (options, pid file, socket, signals) is the common one of
// daemons/common.

#include <string>
#include <utility>

#include <json/json.h>
#include <quvaidx/quvaidx.h>

#include "daemon_runner.h"
#include "plugin_requests.h"
#include "request_pool.h"

namespace {

// Holds the state shared by Handle, Start and Stop, which reach it only through the context
// pointer that the daemon runner passes back; the options write into its fields before Start runs.
struct Daemon {
  plugind::PluginConfig config;
  bool plugins_given = false;  // --plugin replaces the default list
  int workers = 4;             // --workers
  int max_requests = 64;       // --max-requests
  quvaidx_daemons::RequestPool pool;
};

Daemon g_daemon;

// --plugin NAME=PIDFILE. Returns "" or why the value is refused.
std::string AddPlugin(const char* value) {
  // For "photo_thumbnail=/var/run/quvamkthumbd.pid" the '=' is at 15, so the name is
  // "photo_thumbnail" and the pid file is everything after it.
  std::string text = value;
  size_t equals = text.find('=');
  // Refuses "=/x" (empty name), "x" (no '='), "x=" (empty pid file) and "x=run.pid" (relative).
  // The size test comes before text[equals + 1], so that index always falls inside the string.
  if (equals == 0 || equals == std::string::npos || equals + 1 == text.size() ||
      text[equals + 1] != '/') {
    return "NAME=PIDFILE, with an absolute PIDFILE";
  }
  // Only the first --plugin clears the default list, so repeated options add up instead of each
  // replacing the last.
  if (!g_daemon.plugins_given) g_daemon.config.plugins.clear();
  g_daemon.plugins_given = true;
  g_daemon.config.plugins.emplace_back(text.substr(0, equals),
                                       text.substr(equals + 1));
  return "";
}

// HANDSHAKE-like requests are answered here on the loop thread with a default user. Each request
// about a path is instead checked against the pool's room, given a deferred reply and handed to a
// worker. Every shown path returns 0, with the reply either set here or deferred.
int Handle(Json::Value& request, Json::Value& reply, EventArgs* args) {
  auto* daemon = static_cast<Daemon*>(args->context);
  if (plugind::AnsweredAtOnce(request)) {
    return plugind::HandlePluginRequest(
        daemon->config, quvaidx_daemons::FsUser(), request, &reply);
  }
  // Who asks, with the groups its process holds: its requests are answered
  // with its rights.
  quvaidx_daemons::FsUser peer;
  // When the peer cannot be identified, the request ends here with the reply as RequestingUser
  // left it.
  if (!quvaidx_daemons::RequestingUser(&peer, &reply)) return 0;
  // The pool was started with max_requests slots, so this refuses once that many requests are
  // running or waiting.
  if (!daemon->pool.HasRoom()) {
    AppLogError(4,
                "quvaindexplugind:%d [%s] busy: refused a request of uid "
                "%u, %d requests are being answered",
                __LINE__, args->name, static_cast<unsigned>(peer.uid),
                daemon->pool.taken());
    reply =
        MakeResponse(false, ("busy: " + std::to_string(daemon->max_requests) +
                             " requests are being answered; try again "
                             "later")
                                .c_str());
    return 0;
  }
  // The deferred reply must exist before Submit, since the worker's answer is delivered through it
  // after Handle returns.
  DeferredReply* deferred = DeferReply();
  if (deferred == nullptr) {
    reply = MakeResponse(false, "internal error");
    return 0;
  }
  // Only a pointer to the config is captured; g_daemon lives for the whole process. `request` and
  // `peer` are captured by value, because `request` refers to the loop's message only while Handle
  // runs.
  const plugind::PluginConfig* config = &daemon->config;
  daemon->pool.Submit(deferred, [config, peer, request] {
    Json::Value answer;
    plugind::HandlePluginRequest(*config, peer, request, &answer);
    return answer;
  });
  return 0;
}

// Runs from RunDaemon once the event base exists, so the workers start after the process is set
// up. Returning 1 reports failure to start.
int Start(struct event_base* base, void* context) {
  auto* daemon = static_cast<Daemon*>(context);
  if (!daemon->pool.Start(base, daemon->workers, daemon->max_requests)) {
    AppLogError(3, "quvaindexplugind:%d [Error] cannot start %d workers",
                __LINE__, daemon->workers);
    return 1;
  }
  // The pool's stop descriptor reaches the request handlers through the shared config.
  daemon->config.stop_fd = daemon->pool.stop_fd();
  return 0;
}

void Stop(void* context) { static_cast<Daemon*>(context)->pool.Stop(); }

}  // namespace

int main(int argc, char** argv) {
  // Must come before the options, which both overwrite these defaults and quote
  // media_parser_socket in their help text.
  g_daemon.config = plugind::DefaultConfig();
  // Static, so the pointers given to spec by c_str stay valid for as long as spec is used.
  static const std::string socket = DaemonInfo().get("plugind", "sock");
  static const std::string pid_file = DaemonInfo().get("plugind", "pid");
  quvaidx_daemons::DaemonSpec spec(
      "quvaindexplugind", "the plug-in daemon of the media index",
      socket.c_str(), pid_file.c_str(), Handle, &g_daemon);
  spec.description =
      R"(Answers HANDSHAKE, GET_THUMB_SIZE_MAP, GET_DIR_THUMB_SIZE_MAP,
GET_ALL_PLUGIN_NAME, IS_VIDEO_NEED_CONVERT and INDEX_CONVERT_ADD on a
Unix-domain socket until SIGINT or SIGTERM: which thumbnails a photo
or folder has, which preview plug-ins run, whether a video needs a
web copy (asking the media parser for its codecs), and records of
converted copies. Each request about a path is answered with the
rights of the process that asks, by a pool of workers, while
HANDSHAKE and GET_ALL_PLUGIN_NAME are answered at once.
)";
  // Number options are bounded: timeout 1 to 600 seconds, workers 1 to 64, max-requests 1 to 4096.
  spec.options = {
      quvaidx_daemons::PathOption(
          "media-parser", 'm', "PATH", &g_daemon.config.media_parser_socket,
          "the media parser's socket, asked for videos'\n"
          "codecs (default " +
              g_daemon.config.media_parser_socket + ")"),
      quvaidx_tools::Custom("plugin", 0, "NAME=PIDFILE", AddPlugin,
                            "a preview plug-in, run by the daemon of\n"
                            "PIDFILE; repeatable; replaces the default\n"
                            "list (photo_thumbnail=/var/run/quvamkthumbd.pid,\n"
                            "web_video=/var/run/quvamkflvd.pid)"),
      quvaidx_tools::Number("media-parser-timeout", 0, "SECONDS", 1, 600,
                            &g_daemon.config.media_parser_timeout_s,
                            "give the media parser at most SECONDS per\n"
                            "request (default 5)"),
      quvaidx_tools::Number("workers", 0, "N", 1, 64, &g_daemon.workers,
                            "answer requests about paths with N threads\n"
                            "(default 4)"),
      quvaidx_tools::Number("max-requests", 0, "N", 1, 4096,
                            &g_daemon.max_requests,
                            "take at most N requests about paths at once,\n"
                            "answered or waiting; refuse more (default 64)"),
  };
  spec.epilog =
      R"(Thumbnail size maps: XL (1280 px) 0x8, B (640) 0x4, M (320) 0x2,
S (120) 0x1, for the items QUVAPHOTO_THUMB_<size>.jpg (or
QUVAPHOTO:THUMB_<size>.jpg) of a photo's metadata directory.
)";
  // The hooks that start and stop the worker pool around the daemon's event loop.
  spec.start = Start;
  spec.stop = Stop;
  return quvaidx_daemons::RunDaemon(spec, argc, argv);
}
