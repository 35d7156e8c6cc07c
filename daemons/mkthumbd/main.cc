// quvamkthumbd: the thumbnail daemon. It serves the thumbnail queue that
// WriteThumbQueue feeds, making the thumbnails of preview_names.h for every
// photo of every queued folder (see thumb_worker.h and thumbnailer.h).
//
// Its life is the common one of daemons/common, without a socket. It sleeps
// in its event loop until SIGUSR1 (a libevent signal event) says the queue
// has grown, then works through the queue one photo per loop turn, so a
// SIGTERM or SIGINT ends it after the photo at hand, with that photo's
// thumbnails complete and its entry still queued. At start it looks at the
// queue once, for entries left from before, after removing the copies of
// the queue that a rewrite killed half-way may have left.
#include <signal.h>
#include <stdio.h>
#include <sys/time.h>

#include <string>

#include <event2/event.h>
#include <quvaidx/log.h>
#include <quvaidx/spool_consumer.h>

#include "daemon_runner.h"
#include "preview_names.h"
#include "queue_loop.h"
#include "thumb_worker.h"
#include "thumbnailer.h"

namespace {

constexpr char kProgram[] = "quvamkthumbd";
constexpr char kPidFile[] = QUVAIDX_THUMB_PID_FILE;

struct Daemon {
  std::string queue = quvaidx_daemons::kThumbQueue;
  int throttle_ms = 0;  // pause after each photo
  mkthumbd::ThumbWorker* worker = nullptr;
  quvaidx_daemons::QueueLoop loop;
};

// One step of the work; the milliseconds until the next, or asleep.
int Step(Daemon* daemon) {
  using Did = mkthumbd::ThumbWorker::Did;
  const Did did = daemon->worker->Step();
  if (did == Did::kNothing) return quvaidx_daemons::QueueLoop::kAsleep;
  return did == Did::kPhoto ? daemon->throttle_ms : 0;
}

int Start(event_base* base, void* context) {
  Daemon* daemon = static_cast<Daemon*>(context);
  std::string error;
  if (!mkthumbd::InitThumbnailer(kProgram, &error)) {
    fprintf(stderr, "%s: cannot start libvips: %s\n", kProgram, error.c_str());
    return 1;
  }
  daemon->worker = new mkthumbd::ThumbWorker(
      daemon->queue,
      [](int folder_fd, const std::string& folder, const std::string& name) {
        return mkthumbd::MakePhotoThumbnails(folder_fd, folder, name);
      });
  // Copies of the queue that a rewrite killed half-way left; logged by the
  // library, and nothing else is touched, so the result does not matter.
  RemoveStaleQueueCopies(daemon->queue.c_str());
  if (!daemon->loop.Start(base, kProgram, [daemon] { return Step(daemon); })) {
    fprintf(stderr, "%s: cannot watch SIGUSR1\n", kProgram);
    return 1;
  }
  return 0;
}

void Stop(void* context) {
  Daemon* daemon = static_cast<Daemon*>(context);
  daemon->loop.Stop();
  const mkthumbd::WorkerCounts counts = daemon->worker->counts();
  AppLogError(6,
              "%s:%d stopping: %ld entries done (%ld queued again, %ld "
              "refused, %ld given up), %ld photos made, %ld up to date, %ld "
              "skipped",
              kProgram, __LINE__, counts.entries_done, counts.entries_requeued,
              counts.entries_refused, counts.entries_given_up,
              counts.photos_made, counts.photos_up_to_date,
              counts.photos_skipped);
  delete daemon->worker;
  mkthumbd::ShutdownThumbnailer();
}

}  // namespace

int main(int argc, char** argv) {
  // Between the pid file and the start hook a SIGUSR1 from WriteThumbQueue
  // would end the process (the default action): ignored until the loop
  // watches it. The look at the queue at start finds what it announced.
  signal(SIGUSR1, SIG_IGN);
  static Daemon daemon;
  quvaidx_daemons::DaemonSpec spec(kProgram,
                                   "the thumbnail daemon of the media index",
                                   nullptr, kPidFile, nullptr, &daemon);
  spec.description =
      R"(Serves the thumbnail queue: for every folder queued there (by
WriteThumbQueue, e.g. 'quvaidx scan --queue-thumbs') inside a share,
makes the thumbnails of each web photo directly in it, in the photo's
metadata (EA) directory: QUVAPHOTO_THUMB_XL.jpg (1280 pixels on the
long side), _B (640), _M (320) and _S (120), as readable as the photo.
Works with the rights of each folder's owner and follows no link.
Thumbnails made from the photo as it is now are kept. Sleeps until SIGUSR1;
ends after the photo at hand on SIGTERM or SIGINT.
)";
  spec.options = {
      quvaidx_daemons::PathOption("queue", 'q', "FILE", &daemon.queue,
                                  std::string("the queue to serve (default ") +
                                      quvaidx_daemons::kThumbQueue + ")"),
      quvaidx_tools::Number("throttle", 't', "MS", 0, 60000,
                            &daemon.throttle_ms,
                            "pause MS milliseconds after each photo, to\n"
                            "spare the disks (default 0)"),
  };
  spec.epilog =
      R"(Photos larger than 100 million pixels, photos whose decoding would
take more than 384 MiB (large progressive JPEGs, GIFs, lossless WebPs,
HEIFs), photos the folder's owner cannot read and photos libvips
cannot read are logged and skipped. A queue entry that ended the
daemon 3 times is logged and dropped at the next start.
)";
  spec.start = Start;
  spec.stop = Stop;
  return quvaidx_daemons::RunDaemon(spec, argc, argv);
}
