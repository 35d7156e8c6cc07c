// The work of quvaindexd, the index daemon, apart from its socket: the
// only writer of the index database, the answers to every request of
// index_protocol.h, the parse tasks, and the shares' following of the
// host's share database.
//
// Life. Start() opens the database (a damaged one is moved aside and a new
// index made), empties the task queue, takes the shares with the
// host's indexed mark (asking for a scan of each, so that changes made
// while the family was down are found, and a restart over unchanged shares
// parses nothing) and removes those whose mark was cleared. Handle()
// answers one request. The daemon's loop calls OnTimer() when
// TimerDelayMs() says so: it feeds the task queue, removes unindexed
// shares in steps, merges the search index's segments in steps once
// writes have paused for a second, and retries what a full disk or an
// unreadable database refused.
//
// Failures never end the daemon:
//   - a write the database refuses (a full disk, say) is answered with
//     "retry" and nothing of it kept; STATUS shows "write_error" until a
//     probe write succeeds again, a few seconds apart;
//   - a database that cannot be opened at all is opened again on the timer
//     while every request is answered with "retry";
//   - a database found damaged while running is moved aside and rebuilt
//     from the disk (at most once a minute), as at start.
//
// Threads: everything on the daemon's loop thread.
#ifndef QUVAIDX_DAEMONS_INDEXD_INDEX_SERVICE_H_
#define QUVAIDX_DAEMONS_INDEXD_INDEX_SERVICE_H_

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "index_queries.h"
#include "index_store.h"
#include "sqlite_db.h"
#include "task_feeder.h"

namespace indexd {

struct IndexConfig {
  std::string program = "quvaindexd";  // in log lines
  std::string database;                // the index's file
  std::string scand_pidfile;           // woken with SIGUSR1 for scans
  std::string workerd_pidfile;         // shown alive or not in STATUS
  int queue_kib = 1024;                // the task queue's byte limit
};

class IndexService {
 public:
  explicit IndexService(IndexConfig config);
  ~IndexService();
  IndexService(const IndexService&) = delete;
  IndexService& operator=(const IndexService&) = delete;

  // Opens the index and takes the shares (see above). Never fails: what
  // cannot be done yet is retried by OnTimer().
  void Start();
  // Removes the task queue. The database is closed by the destructor.
  void Stop();

  // Answers `request`, sent by a process of user `peer_uid`, in *reply.
  // The records of a RECORDS request are taken out of it, not copied.
  void Handle(Json::Value& request, uid_t peer_uid, Json::Value* reply);

  // Milliseconds until OnTimer() is wanted, or -1 when nothing waits.
  int TimerDelayMs() const;
  void OnTimer();

  // For tests and STATUS.
  bool database_open() const { return db_.is_open(); }
  int queue_id() const { return feeder_ ? feeder_->queue_id() : -1; }

 private:
  // --- the database ---
  // Opens the index and its reader; on failure logs why and leaves the
  // database closed, to be tried again by OnTimer().
  void OpenDatabase();
  void CloseDatabase();
  // After a statement failed with `result`: damage (reported, or found by
  // a check when the failure is not one of a full or failing disk) starts
  // a rebuild; anything else is remembered as the reason writes are
  // refused.
  void NoteFailure(int result);
  // Checks the database (quick_check, at most every few seconds); true when
  // it is damaged.
  bool Damaged();
  // Moves the damaged database aside and builds a new index from the
  // shares, at most once a minute.
  void Rebuild();
  // After a query failed: a check, and a rebuild when that finds damage.
  void CheckAfterQuery(const quvaindex::QueryError& error);
  Json::Value WriteRefusal(int result);
  bool ProbeWrites();

  // --- shares ---
  void SyncShares();
  void WakeScanner();
  void RemoveStep();

  // --- tasks ---
  void Feed();
  void CleanUp(const std::vector<quvaindex::RemovedFile>& files);

  // --- requests ---
  Json::Value Status();
  Json::Value ShareStatus(const quvaindex::ShareRow& share,
                          const quvaindex::ShareCounts& counts,
                          int64_t folders) const;
  Json::Value ListShares(const Json::Value& request);
  Json::Value Search(const Json::Value& request);
  Json::Value ListFolder(const Json::Value& request);
  Json::Value ListTable(const Json::Value& request);
  Json::Value GetItem(const Json::Value& request);
  Json::Value IndexShare(const Json::Value& request);
  Json::Value UnindexShare(const Json::Value& request);
  Json::Value Rescan(const Json::Value& request);
  Json::Value ScanBegin(const Json::Value& request);
  Json::Value FolderDiff(const Json::Value& request);
  Json::Value ScanEnd(const Json::Value& request);
  Json::Value WatchStatus(const Json::Value& request);
  Json::Value Move(const Json::Value& request);
  Json::Value WorkerHello(const Json::Value& request);
  Json::Value Records(Json::Value& request);
  // The indexed share a family request names, or a refusal in *reply.
  bool IndexedShare(const Json::Value& request, quvaindex::ShareRow* share,
                    Json::Value* reply);

  IndexConfig config_;
  quvaindex::Db db_;       // the writer's connection
  quvaindex::Db read_db_;  // the queries' connection (read-only)
  std::unique_ptr<quvaindex::IndexStore> store_;
  std::unique_ptr<quvaindex::IndexReader> reader_;
  std::unique_ptr<TaskFeeder> feeder_;
  std::string write_error_;   // why writes are refused; empty: they work
  time_t last_rebuild_ = 0;   // when a damaged index was last moved aside
  time_t last_check_ = 0;     // when the database was last checked
  std::string damage_;        // what the last check found
  time_t next_open_try_ = 0;  // when to open a database that failed
  time_t next_probe_ = 0;     // when to probe writes again
  // When to take the next step of merging the search index (monotonic
  // milliseconds): kMergeIdleMs after the last write, kMergeStepGapMs
  // after the last step.
  static constexpr int64_t kMergeIdleMs = 1000;
  static constexpr int64_t kMergeStepGapMs = 5;
  int64_t merge_at_ms_ = 0;
  bool removing_ = false;     // a share is being removed
  bool feed_wanted_ = false;  // pending files wait for room on the queue
  time_t worker_seen_ = 0;    // the worker daemon's last request
  Json::Value watch_;         // the scan daemon's last WATCH_STATUS, or null
};

}  // namespace indexd

#endif  // QUVAIDX_DAEMONS_INDEXD_INDEX_SERVICE_H_
