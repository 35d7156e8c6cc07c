#include "preview_queues.h"

#include <signal.h>

#include <utility>

#include <quvaidx/log.h>
#include <quvaidx/system.h>

#include "index_schema.h"
#include "quvahost/quvahost.h"

namespace workerd {
namespace {

// A queue line holds an entry and its line feed in 4096 bytes.
constexpr size_t kMaxEntry = 4095;

}  // namespace

PreviewQueues::PreviewQueues(PreviewTargets targets) {
  thumb_.daemon = "quvamkthumbd";
  thumb_.queue = std::move(targets.thumb_queue);
  thumb_.pid_file = std::move(targets.thumb_pidfile);
  web_.daemon = "quvamkflvd";
  web_.queue = std::move(targets.web_queue);
  web_.pid_file = std::move(targets.web_pidfile);
}

int PreviewQueues::Queue(Target* target, const std::string& entry) {
  if (QLIBCProcAliveByPidFile(target->pid_file.c_str()) == 0) {
    if (!target->told_down) {
      AppLogError(3,
                  "quvaindexworkerd:%d %s is not running (%s): nothing is "
                  "queued for it; indexing goes on",
                  __LINE__, target->daemon, target->pid_file.c_str());
      target->told_down = true;
    }
    return -1;
  }
  if (target->told_down) {
    AppLogError(3, "quvaindexworkerd:%d %s runs again: its work is queued",
                __LINE__, target->daemon);
    target->told_down = false;
  }
  if (WriteIndexQueue(entry.c_str(), target->queue.c_str()) != 0) return -1;
  target->woken_needed = true;
  return 0;
}

int PreviewQueues::QueueThumbFolder(const std::string& folder) {
  if (folder.find('\n') != std::string::npos || folder.size() > kMaxEntry)
    return quvaindex::kThumbRefused;
  std::lock_guard<std::mutex> lock(mutex_);
  if (recent_.count(folder) != 0) return quvaindex::kThumbQueued;
  if (Queue(&thumb_, folder) != 0) return quvaindex::kThumbNotQueued;
  recent_.insert(folder);
  return quvaindex::kThumbQueued;
}

int PreviewQueues::QueueWebVideo(const std::string& path) {
  if (path.find('\n') != std::string::npos || path.size() > kMaxEntry)
    return quvaindex::kWebNotQueued;
  std::lock_guard<std::mutex> lock(mutex_);
  return Queue(&web_, path) == 0 ? quvaindex::kWebQueued
                                 : quvaindex::kWebNotQueued;
}

void PreviewQueues::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A folder's later photos queue it again once the daemon may have taken
  // the entry: it keeps the thumbnails made from their photos as they are.
  recent_.clear();
  for (Target* target : {&thumb_, &web_}) {
    if (!target->woken_needed) continue;
    target->woken_needed = false;
    const int pid = QLIBCReadPidFile(target->pid_file.c_str());
    if (pid > 0)
      kill(pid, SIGUSR1);  // don't care if this fails: it looks
                           // at its queue when it starts
  }
}

}  // namespace workerd
