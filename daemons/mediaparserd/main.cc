// quvamediaparserd: the media-parser daemon. Its life (options, pid file,
// socket, signals) is the common one of daemons/common; each request is
// answered by the media parser (media_parser.h) through request_handler.h.
//
// Parsing is the slow part, and every core of the box can do it: a pool of
// --threads workers (request_pool.h), each with a parser of its own, parses
// while the loop answers the rest. A connection has one request in the
// pool at a time (its later requests wait for the reply), so the pool holds
// at most one request per connection; when it is full, the loop parses the
// request itself, as a daemon with no pool would, and everyone else waits
// for that one file.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include <json/json.h>
#include <quvaidx/quvaidx.h>

#include "daemon_runner.h"
#include "media_parser.h"
#include "request_handler.h"
#include "request_pool.h"

namespace {

// Requests taken by the pool at once: running or waiting for a worker.
constexpr int kPoolCapacity = 64;

// The daemon's own settings and its parsers, made once the options are read.
struct Daemon {
  double time_limit = 5;     // --time-limit, seconds
  int read_limit_mib = 128;  // --read-limit
  int threads = 0;           // --threads; 0: one per processor, at most 4
  mediaparserd::ParserOptions options;
  std::unique_ptr<mediaparserd::MediaParser> parser;  // the loop's own
  quvaidx_daemons::RequestPool pool;
};

int Handle(Json::Value& request, Json::Value& reply, EventArgs* args) {
  auto* daemon = static_cast<Daemon*>(args->context);
  // Only about files the asking process could read itself, with the groups
  // it holds.
  mediaparserd::PeerIdentity peer;
  if (!quvaidx_daemons::RequestingUser(&peer, &reply)) return 0;
  DeferredReply* deferred = nullptr;
  if (mediaparserd::TakesParsing(request) && daemon->pool.HasRoom())
    deferred = DeferReply();
  if (deferred == nullptr) {
    mediaparserd::HandleRequest(daemon->parser.get(), request, &reply, &peer);
    return 0;
  }
  const mediaparserd::ParserOptions* options = &daemon->options;
  daemon->pool.Submit(deferred, [options, peer, request] {
    // A parser per worker: a parser serves one request at a time.
    thread_local std::unique_ptr<mediaparserd::MediaParser> parser;
    if (!parser) parser = std::make_unique<mediaparserd::MediaParser>(*options);
    Json::Value answer;
    mediaparserd::HandleRequest(parser.get(), request, &answer, &peer);
    return answer;
  });
  return 0;
}

int Start(struct event_base* base, void* context) {
  auto* daemon = static_cast<Daemon*>(context);
  daemon->options.read.time_ms =
      static_cast<int64_t>(daemon->time_limit * 1000);
  daemon->options.read.bytes = static_cast<int64_t>(daemon->read_limit_mib)
                               << 20;
  mediaparserd::InitMediaLibraries(mediaparserd::kDefaultMaxAlloc);
  daemon->parser = std::make_unique<mediaparserd::MediaParser>(daemon->options);
  int threads = daemon->threads;
  if (threads == 0) {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    threads = static_cast<int>(std::clamp(processors, 1L, 4L));
  }
  if (!daemon->pool.Start(base, threads, kPoolCapacity)) {
    AppLogError(3, "quvamediaparserd:%d [Error] cannot start %d threads",
                __LINE__, threads);
    return 1;
  }
  return 0;
}

void Stop(void* context) { static_cast<Daemon*>(context)->pool.Stop(); }

}  // namespace

int main(int argc, char** argv) {
  static Daemon daemon;
  quvaidx_daemons::DaemonSpec spec(
      "quvamediaparserd", "the media-parser daemon of the media index",
      QUVAIDX_MEDIAD_SOCKET, QUVAIDX_MEDIAD_PID_FILE, Handle, &daemon);
  spec.description =
      R"(Answers HANDSHAKE, GET_MEDIA_INFO, GET_MEDIA_RESOLUTION and
GET_VIDEO_METADATA {"path": ABSOLUTE_PATH} on a Unix-domain socket
until SIGINT or SIGTERM. Files are read with libavformat, TagLib
and exiv2; what a file is depends on its content, not its name.
)";
  spec.options = {
      quvaidx_tools::Seconds("time-limit", 't', 600, &daemon.time_limit,
                             "give up on a file after SECONDS (default 5)"),
      quvaidx_tools::Number("read-limit", 0, "MIB", 1, 4096,
                            &daemon.read_limit_mib,
                            "give up on a file after reading MIB mebibytes\n"
                            "(default 128)"),
      quvaidx_tools::Number("threads", 0, "N", 1, 64, &daemon.threads,
                            "parse up to N files at once (default: one\n"
                            "per processor, at most 4)"),
  };
  spec.epilog =
      R"(A file that is not media, cannot be read, or reaches a limit is
refused with {"success": false, "reason": ...}.
)";
  spec.start = Start;
  spec.stop = Stop;
  return quvaidx_daemons::RunDaemon(spec, argc, argv);
}
