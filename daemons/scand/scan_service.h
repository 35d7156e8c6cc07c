// The work of quvaindexscand, the scan daemon, apart from its socket: a
// thread that scans the shares the index asks for, one at a time.
//
// What to scan is read from the index database (read-only): every indexed
// share whose "scan_wanted" generation is above its "scan_done". For each,
// the thread tells quvaindexd SCAN_BEGIN, walks the share (share_walk.h),
// sending FOLDER_DIFF requests, and ends with SCAN_END. quvaindexd marks
// the generation done only when the scan was complete, so a scan that a
// stop, a full disk or a refusal cut short is simply asked for again; the
// thread tries such a share again after a pause that doubles from 2 s to a
// minute, or at once when woken (quvaindexd wakes it when it starts and
// when it takes writes again after a full disk).
//
// The thread sleeps until Wake() (quvaindexd's SIGUSR1), and looks once at
// start: work asked for while the daemon was down is found.
//
// A second thread keeps the index live between scans (share_watch.h): it
// watches every indexed share, and walks each folder that changed once it
// has settled, sending its differences as a scan does. A folder's walk and
// a scan never run at once, so an older view of a folder never lands after
// a newer one. With `watch` off, changes are found by scans only.
//
// Threads: Start, Stop, Wake and Status from the loop thread; the scans on
// the service's own thread, the live walks on the watch thread.
#ifndef QUVAIDX_DAEMONS_SCAND_SCAN_SERVICE_H_
#define QUVAIDX_DAEMONS_SCAND_SCAN_SERVICE_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <json/json.h>

#include "index_queries.h"
#include "index_store.h"
#include "last_error.h"
#include "share_walk.h"
#include "share_watch.h"

namespace quvaindex {
class DaemonLink;
}

namespace scand {

struct ScanConfig {
  std::string database;       // the index, read-only
  std::string index_socket;   // quvaindexd's socket
  int reply_timeout_s = 300;  // a diff of a large folder tree may take long
  bool watch = true;          // keep the index live between scans
  WatchLimits watch_limits;   // how many folders, and the period beyond
};

class ScanService {
 public:
  explicit ScanService(ScanConfig config);
  ~ScanService();
  ScanService(const ScanService&) = delete;
  ScanService& operator=(const ScanService&) = delete;

  // Starts the scanning thread, which looks for work at once.
  void Start();
  // Stops the walk under way (between folders) and joins the thread.
  void Stop();
  // Has the thread look for work again.
  void Wake();
  // The reply to STATUS (index_protocol.h, section 5).
  Json::Value Status();

 private:
  void Run();
  // Scans one share; false when it must be tried again later.
  bool Scan(quvaindex::IndexReader* reader, const quvaindex::ShareRow& share,
            quvaindex::DaemonLink* link);
  // One exchange with quvaindexd; false with *why (its reason, or why no
  // reply came). *refused is the protocol's error code when it answered.
  bool Ask(quvaindex::DaemonLink* link, const Json::Value& request,
           std::string* why, std::string* refused);

  // The watch thread: watches the indexed shares and walks what changed.
  void Watch();
  // Walks the folders that changed; false when the index could not take
  // them (they are walked again by the next scan of their share).
  bool WalkChanged(const std::vector<DueFolder>& due,
                   quvaindex::DaemonLink* link);
  // Tells quvaindexd of renames seen whole (MOVE), before the walks of
  // their folders; one it does not take is left to those walks.
  void SendMoves(const std::vector<WatchMove>& moves,
                 quvaindex::DaemonLink* link);

  ScanConfig config_;
  std::thread thread_;
  std::thread watch_thread_;
  int watch_wake_fd_ = -1;       // an eventfd: Wake and Stop reach the watcher
  std::mutex walk_mutex_;        // one walk at a time: a scan or a live one
  ShareWatch* watch_ = nullptr;  // guarded by mutex_, for Status
  int64_t live_walks_ = 0;       // folders walked live since start
  int64_t live_moves_ = 0;       // renames written as such since start
  quvaindex::LastError last_error_{"quvaindexscand"};  // for STATUS; own lock
  std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  bool woken_ = false;
  std::atomic<bool> stop_{false};
  std::string scanning_;  // the share being walked, or ""
  int64_t generation_ = 0;
  int64_t scans_ = 0;          // scans completed since start
  int64_t packets_ = 0;        // diff packets of the scan under way
  ShareWalk* walk_ = nullptr;  // the walk under way, for its progress
};

}  // namespace scand

#endif  // QUVAIDX_DAEMONS_SCAND_SCAN_SERVICE_H_
