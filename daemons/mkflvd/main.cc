// quvamkflvd: the web-video daemon. It serves the web-video queue that
// WriteThumbQueue feeds with videos and folders, making for each video a
// copy that every browser plays (QUVAPHOTO_FILM_H264.mp4, by the cheapest
// conversion that plays: web_video_rules.h) and a poster (the thumbnails of
// a photo), each in an ffmpeg child (video_worker.h, ffmpeg_child.h).
//
// Its life is the common one of daemons/common, without a socket. It sleeps
// in its event loop until SIGUSR1 says the queue has grown (it never
// polls the queue), then works through it; a child's end (SIGCHLD) is
// seen at once, and running children are looked at ten times a second for
// their progress and time limits. SIGTERM or SIGINT ends it at once: the
// children are killed, their temporary files removed, their entries left
// queued. What it does is in its status file (JSON, written whole), which
// 'quvaidx webvideo' reads.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <event2/event.h>
#include <quvaidx/log.h>
#include <quvaidx/paths.h>
#include <quvaidx/spool_consumer.h>

#include "atomic_file.h"
#include "daemon_runner.h"
#include "media_parser_query.h"
#include "queue_loop.h"
#include "thumbnailer.h"
#include "video_worker.h"

namespace {

constexpr char kProgram[] = "quvamkflvd";
// The longest exchange with the media parser or the plug-in daemon. The
// loop waits for it, so it bounds how late a SIGTERM may be handled while
// one of them hangs.
constexpr int kReplyTimeoutS = 10;
// While children run, they are looked at this often.
constexpr int kWatchMs = 100;
// The status file is written at most this often while nothing changes.
constexpr int kStatusEveryMs = 1000;

struct Daemon {
  mkflvd::WorkerOptions options;
  std::string media_parser_socket = QUVAIDX_MEDIAD_SOCKET;
  std::string plugin_socket = QUVAIDX_PLUGIND_SOCKET;
  std::string status_file = QUVAIDX_FLV_STATUS_FILE;
  int memory_mib = 2048;
  int min_seconds = 60;
  plugind::PluginConfig parser;  // how the media parser is asked
  mkflvd::VideoWorker* worker = nullptr;
  quvaidx_daemons::QueueLoop loop;  // SIGCHLD looks at the children now
  struct timeval status_written = {0, 0};
};

// Writes the worker's status, with the daemon's pid, to the status file.
void WriteStatus(Daemon* daemon, bool always) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  const long elapsed_ms = (now.tv_sec - daemon->status_written.tv_sec) * 1000 +
                          (now.tv_usec - daemon->status_written.tv_usec) / 1000;
  if (!always && elapsed_ms < kStatusEveryMs) return;
  daemon->status_written = now;
  Json::Value status = daemon->worker->Status();
  status["pid"] = static_cast<Json::Int64>(getpid());
  status["updated"] = static_cast<Json::Int64>(now.tv_sec);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, status) + "\n";
  const std::string& path = daemon->status_file;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  const std::string problem = quvaidx_daemons::WriteAtomicallyAt(
      dir_fd, path.substr(slash + 1), ".", text.data(), text.size(),
      [](int fd) { return fchmod(fd, 0644) == 0 ? "" : strerror(errno); },
      false, "the status file");
  close(dir_fd);
  if (!problem.empty() && always) {
    AppLogError(3, "%s:%d %s", kProgram, __LINE__, problem.c_str());
  }
}

// One step of the work; the milliseconds until the next, or asleep.
int Step(Daemon* daemon) {
  using Did = mkflvd::VideoWorker::Did;
  const Did did = daemon->worker->Step();
  WriteStatus(daemon, did == Did::kNothing);
  if (did == Did::kNothing) return quvaidx_daemons::QueueLoop::kAsleep;
  return did == Did::kWaiting ? kWatchMs : 0;
}

int Start(event_base* base, void* context) {
  Daemon* daemon = static_cast<Daemon*>(context);
  std::string error;
  if (!mkthumbd::InitThumbnailer(kProgram, &error)) {
    fprintf(stderr, "%s: cannot start libvips: %s\n", kProgram, error.c_str());
    return 1;
  }
  mkflvd::WorkerOptions& options = daemon->options;
  options.convert.memory_mib = daemon->memory_mib;
  options.convert.min_seconds = daemon->min_seconds;
  // Both daemons are asked as the folder's owner (media_parser_query.h).
  daemon->parser.media_parser_socket = daemon->media_parser_socket;
  daemon->parser.media_parser_timeout_s = kReplyTimeoutS;
  options.describe = [daemon](const quvaidx_daemons::FsUser& owner,
                              const std::string& path, Json::Value* media) {
    return plugind::AskMediaInfo(daemon->parser, owner, path, media);
  };
  options.register_copy = [daemon](const quvaidx_daemons::FsUser& owner,
                                   const Json::Value& source,
                                   const Json::Value& copy,
                                   const Json::Value& package) {
    Json::Value request(Json::objectValue);
    request["command"] = "INDEX_CONVERT_ADD";
    request["src"] = source;
    request["convert"] = copy;
    request["package"] = package;
    Json::Value reply;
    std::string why = plugind::ExchangeAs(owner, daemon->plugin_socket,
                                          kReplyTimeoutS, -1, request, &reply);
    if (why.empty() &&
        (!reply["success"].isBool() || !reply["success"].asBool())) {
      why = reply["reason"].isString() ? reply["reason"].asString() : "refused";
    }
    return why.empty() ? why : "the plug-in daemon: " + why;
  };
  daemon->worker = new mkflvd::VideoWorker(options);
  RemoveStaleQueueCopies(options.queue.c_str());
  if (!daemon->loop.Start(
          base, kProgram, [daemon] { return Step(daemon); }, SIGCHLD)) {
    fprintf(stderr, "%s: cannot watch SIGUSR1 and SIGCHLD\n", kProgram);
    return 1;
  }
  return 0;
}

void Stop(void* context) {
  Daemon* daemon = static_cast<Daemon*>(context);
  daemon->loop.Stop();
  daemon->worker->Stop();
  const mkflvd::WorkerCounts& c = daemon->worker->counts();
  AppLogError(6,
              "%s:%d stopping: %ld entries done (%ld queued again, %ld "
              "refused, %ld given up); copies made: %ld remux, %ld audio, "
              "%ld transcode; %ld playable as they are, %ld copies up to "
              "date, %ld posters made, %ld videos failed",
              kProgram, __LINE__, c.entries_done, c.entries_requeued,
              c.entries_refused, c.entries_given_up, c.copies_made[1],
              c.copies_made[2], c.copies_made[3], c.playable,
              c.copies_up_to_date, c.posters_made, c.videos_failed);
  unlink(daemon->status_file.c_str());
  delete daemon->worker;
  mkthumbd::ShutdownThumbnailer();
}

}  // namespace

int main(int argc, char** argv) {
  // Until the loop watches SIGUSR1, a wake-up from WriteThumbQueue would end
  // the process: ignored. The look at the queue at start finds its entry.
  signal(SIGUSR1, SIG_IGN);
  static Daemon daemon;
  daemon.options.queue = QUVAIDX_FLV_QUEUE;
  using quvaidx_daemons::PathOption;
  using quvaidx_tools::Number;
  quvaidx_daemons::DaemonSpec spec(
      kProgram, "the web-video daemon of the media index", nullptr,
      QUVAIDX_FLV_PID_FILE, nullptr, &daemon);
  spec.description =
      R"(Serves the web-video queue: for every video queued there (by
WriteThumbQueue; a queued folder stands for the videos directly in it)
inside a share, makes a copy that every web browser plays, H.264 and
AAC in an MP4 with its index first, as QUVAPHOTO_FILM_H264.mp4 in the
video's metadata (EA) directory, and registers it with the plug-in
daemon; and makes its poster, the thumbnails of a photo
(QUVAPHOTO_THUMB_XL.jpg, _B, _M, _S) from a frame a tenth into it.
The cheapest conversion that plays is chosen from the codecs the media
parser reports: none (H.264 of the Baseline, Main or High profile with
AAC, MP3 or no sound, in an MP4 file), a remux into MP4 (those streams
in AVI, MPEG-TS, MOV...), a copy of the video with the sound made AAC
(AC-3, DTS, PCM, WMA...), or a full transcode (libx264, preset
veryfast, CRF 23, yuv420p, at most 1920x1080 and never enlarged; AAC
stereo at 160 kb/s).
Each conversion runs the ffmpeg program in a child process, as the
folder's owner, at a lower CPU and I/O priority, with a memory limit
and a time limit of --min-seconds plus 8 seconds per second of video.
Sleeps until SIGUSR1; on SIGTERM or SIGINT stops at once, the entry at
hand left queued.
)";
  spec.options = {
      PathOption("queue", 'q', "FILE", &daemon.options.queue,
                 std::string("the queue to serve (default ") +
                     QUVAIDX_FLV_QUEUE + ")"),
      PathOption("media-parser", 'm', "PATH", &daemon.media_parser_socket,
                 std::string("the media parser's socket (default ") +
                     QUVAIDX_MEDIAD_SOCKET + ")"),
      PathOption("plugin-socket", 0, "PATH", &daemon.plugin_socket,
                 std::string("the plug-in daemon's socket (default ") +
                     QUVAIDX_PLUGIND_SOCKET + ")"),
      PathOption("status-file", 0, "PATH", &daemon.status_file,
                 std::string("where it says what it does (default\n") +
                     QUVAIDX_FLV_STATUS_FILE + ")"),
      PathOption("ffmpeg", 0, "PATH", &daemon.options.convert.ffmpeg,
                 "the ffmpeg program (default /usr/bin/ffmpeg)"),
      Number("jobs", 'j', "N", 1, 16, &daemon.options.jobs,
             "conversions at once (default 1)"),
      Number("memory-limit", 0, "MIB", 64, 1 << 20, &daemon.memory_mib,
             "address space of each ffmpeg child, in MiB\n(default 2048)"),
      Number("min-seconds", 0, "S", 1, 86400, &daemon.min_seconds,
             "time limit of each child, before 8 s per\nsecond of video "
             "are added (default 60)"),
  };
  spec.epilog =
      R"(A video the media parser cannot describe, or that ffmpeg cannot
convert (damaged data, a crash, the time or memory limit), is logged
and skipped. A video changed while it was converted gets no copy and
is queued again. A queue entry that ended the daemon 3 times is logged
and dropped at the next start.
)";
  spec.start = Start;
  spec.stop = Stop;
  return quvaidx_daemons::RunDaemon(spec, argc, argv);
}
