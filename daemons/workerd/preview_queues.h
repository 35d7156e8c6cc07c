// Queueing the previews of parsed files for the preview daemons, as the
// library's WriteThumbQueue does, on queues and pid files that can be
// chosen (the installation's fixed ones by default):
//   - a web photo queues its folder on the thumbnail queue, for the
//     thumbnail daemon (quvamkthumbd);
//   - a web video queues itself on the web-video queue, for quvamkflvd:
//     for its poster, and for its web copy when the plug-in daemon says it
//     needs one.
// Entries are written with WriteIndexQueue (never twice), and each daemon
// is woken once with SIGUSR1 per Wake(), not once per file. A daemon that
// is not running gets nothing queued: that is logged once (and once more
// when it is back), and the file's state says so; indexing goes on.
//
// Threads: every member may be called from any worker thread.
#ifndef QUVAIDX_DAEMONS_WORKERD_PREVIEW_QUEUES_H_
#define QUVAIDX_DAEMONS_WORKERD_PREVIEW_QUEUES_H_

#include <mutex>
#include <set>
#include <string>

namespace workerd {

struct PreviewTargets {
  std::string thumb_queue;    // folders of photos
  std::string thumb_pidfile;  // of the thumbnail daemon
  std::string web_queue;      // videos needing a web copy
  std::string web_pidfile;    // of the web-video daemon
};

class PreviewQueues {
 public:
  explicit PreviewQueues(PreviewTargets targets);

  // Queues the folder `folder` of a web photo. Returns a ThumbState:
  // queued, not_queued (the daemon is not running, or the queue cannot be
  // written) or refused (the path holds a line feed or is too long for a
  // queue line).
  int QueueThumbFolder(const std::string& folder);
  // Queues the video at `path`. Returns a WebState: queued, not_queued.
  int QueueWebVideo(const std::string& path);
  // Wakes each daemon that got entries since the last call.
  void Wake();

 private:
  struct Target;
  int Queue(Target* target, const std::string& entry);

  struct Target {
    const char* daemon;
    std::string queue;
    std::string pid_file;
    bool woken_needed = false;
    bool told_down = false;  // "not running" was logged
  };

  std::mutex mutex_;
  Target thumb_;
  Target web_;
  // Folders queued since the last Wake(): the photos of a folder parsed
  // together queue it once.
  std::set<std::string> recent_;
};

}  // namespace workerd

#endif  // QUVAIDX_DAEMONS_WORKERD_PREVIEW_QUEUES_H_
