/*
 * Does the scan daemon's work on two threads. Run scans one share at a time as the index asks, and
 * Watch turns the ShareWatch's settled changes into live walks and MOVE requests and reports the
 * watch's state. Each thread talks to quvaindexd over its own DaemonLink through Ask, and each
 * holds walk_mutex_ around any walk, so a scan and a live walk never interleave. mutex_ guards the
 * progress fields that Status reads from the loop thread; stop_ is atomic and is also handed to
 * every ShareWalk. Stop sets stop_, wakes and joins the scanner, then writes the eventfd to wake
 * and join the watcher.
 */
#include "scan_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include <quvaidx/log.h>
#include <sqlite3.h>

#include "daemon_link.h"
#include "index_protocol.h"
#include "index_schema.h"
#include "index_text.h"
#include "index_wire.h"
#include "share_fs.h"

namespace scand {
namespace {

// The pause after a failed scan runs 2, 4, 8, 16, 32, then 60 s and stays there; kFirstPauseS also
// spaces the watcher's retries of refused folders.
constexpr int kFirstPauseS = 2;
constexpr int kLongestPauseS = 60;
constexpr int kConnectTimeoutMs = 3000;

// Opens the index at `database` read-only into *db and reads its shares.
bool ReadShares(const std::string& database, quvaindex::Db* db,
                std::vector<quvaindex::ShareRow>* rows) {
  // The shares are read only when the database opened; *db stays open for the caller's further
  // reads.
  return quvaindex::OpenIndexForReading(database, db) == SQLITE_OK &&
         quvaindex::IndexReader(db).Shares(rows) == SQLITE_OK;
}

// The row of the share `name` among `rows`, or null.
const quvaindex::ShareRow* Named(const std::vector<quvaindex::ShareRow>& rows,
                                 const std::string& name) {
  // The first row with the name wins.
  for (const quvaindex::ShareRow& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

ScanService::ScanService(ScanConfig config) : config_(std::move(config)) {}

ScanService::~ScanService() { Stop(); }

void ScanService::Start() {
  // The thread takes no signal: they are the loop's.
  sigset_t all, previous;
  // Threads inherit the creating thread's mask, so both threads start with every signal blocked;
  // the loop thread's own mask is put back afterwards.
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  thread_ = std::thread([this] { Run(); });
  if (config_.watch) {
    watch_wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without an eventfd no watcher runs, and changes are found by scans only.
    if (watch_wake_fd_ >= 0) watch_thread_ = std::thread([this] { Watch(); });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void ScanService::Stop() {
  // Makes Stop safe to call twice, as the destructor does after an explicit Stop, or when Start
  // never ran.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_ so Run cannot test its wait predicate, miss the flag and then sleep.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (watch_thread_.joinable()) {
    const uint64_t one = 1;
    if (write(watch_wake_fd_, &one, sizeof(one)) != sizeof(one)) {
      // Cannot happen below the counter's limit; the watcher looks at
      // stop_ at least once a minute anyway.
    }
    watch_thread_.join();
  }
  // Closed only after the watcher is joined, since it polls and reads this descriptor.
  if (watch_wake_fd_ >= 0) close(watch_wake_fd_);
  watch_wake_fd_ = -1;
}

void ScanService::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_ for the same reason as stop_ in Stop.
    woken_ = true;
  }
  wake_.notify_all();
  if (watch_wake_fd_ >= 0) {
    // The watcher reads the shares again: one may have been indexed.
    const uint64_t one = 1;
    if (write(watch_wake_fd_, &one, sizeof(one)) != sizeof(one)) {
      // Only a counter at its limit refuses: a wake is pending anyway.
    }
  }
}

Json::Value ScanService::Status() {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value reply = quvaindex::Success();
  if (!scanning_.empty()) {
    reply["scanning"] = quvaindex::LossyUtf8(scanning_);
    reply["generation"] = static_cast<Json::Int64>(generation_);
  }
  // walk_ is read under mutex_, and Scan clears it under the same lock before its ShareWalk goes
  // out of scope, so the pointer is never followed after the walk is gone.
  reply["folders"] =
      static_cast<Json::Int64>(walk_ != nullptr ? walk_->folders_done() : 0);
  reply["files"] =
      static_cast<Json::Int64>(walk_ != nullptr ? walk_->files_seen() : 0);
  reply["sent"] = static_cast<Json::Int64>(packets_);
  reply["scans"] = static_cast<Json::Int64>(scans_);
  if (watch_ != nullptr) {
    reply["watch"] = watch_->Status();
    reply["watch"]["walks"] = static_cast<Json::Int64>(live_walks_);
  }
  last_error_.AddTo(&reply);
  return reply;
}

bool ScanService::Ask(quvaindex::DaemonLink* link, const Json::Value& request,
                      std::string* why, std::string* refused) {
  Json::Value reply;
  // Cleared first, so a caller sees an empty code when no reply came at all.
  refused->clear();
  if (!link->Exchange(request, &reply, why)) return false;
  bool success = false;
  // Only an explicit true counts: a reply with no "success" field is a refusal.
  if (quvaindex::GetBool(reply, "success", &success) && success) return true;
  quvaindex::GetString(reply, "error", refused);
  std::string reason = "refused";
  quvaindex::GetString(reply, "reason", &reason);
  *why = "quvaindexd: " + reason;
  return false;
}

void ScanService::Run() {
  quvaindex::DaemonLink link(config_.index_socket, kConnectTimeoutMs,
                             config_.reply_timeout_s * 1000);
  // Shares to try again later: when, and the pause after the next failure.
  std::map<std::string, std::pair<time_t, int>> paused;
  bool told_no_index = false;
  while (!stop_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // quvaindexd wakes the scanner when a scan is asked for and when it
      // takes writes again: shares paused after a failure are tried now.
      if (woken_) paused.clear();
      woken_ = false;
    }
    // Opened afresh for every share: quvaindexd may have replaced a
    // damaged database by a new file since.
    quvaindex::Db db;
    std::vector<quvaindex::ShareRow> shares;
    int result = quvaindex::OpenIndexForReading(config_.database, &db);
    quvaindex::IndexReader reader(&db);
    if (result == SQLITE_OK) result = reader.Shares(&shares);
    // Logged once per run of failed reads; told_no_index is reset by the first successful one.
    if (result != SQLITE_OK && !told_no_index) {
      AppLogError(6, "quvaindexscand:%d no index at %s yet (%s): waiting",
                  __LINE__, config_.database.c_str(), sqlite3_errstr(result));
    }
    told_no_index = result != SQLITE_OK;
    const time_t now = time(nullptr);
    time_t next_try = 0;
    const quvaindex::ShareRow* todo = nullptr;
    // Takes the first share, in row order, that is indexed, has a scan wanted above the one done,
    // and is not paused; paused shares only bring forward next_try.
    for (const quvaindex::ShareRow& share : shares) {
      if (share.state != quvaindex::kShareIndexed ||
          share.scan_wanted <= share.scan_done) {
        continue;
      }
      auto pause = paused.find(share.name);
      // A pause that has run out lets the share through, but its entry stays until a scan
      // succeeds, so a further failure doubles the pause it kept.
      if (pause != paused.end() && pause->second.first > now) {
        if (next_try == 0 || pause->second.first < next_try)
          next_try = pause->second.first;
        continue;
      }
      todo = &share;
      break;
    }
    if (todo == nullptr) {
      // Closed before sleeping, so the database file is not held while idle.
      db.Close();
      std::unique_lock<std::mutex> lock(mutex_);
      auto ready = [this] { return woken_ || stop_; };
      // With no index it looks again every 5 s; with only paused work it sleeps until the earliest
      // pause ends, next_try being above now; otherwise until woken or stopped.
      if (result != SQLITE_OK) {
        wake_.wait_for(lock, std::chrono::seconds(5), ready);
      } else if (next_try != 0) {
        wake_.wait_for(lock, std::chrono::seconds(next_try - now), ready);
      } else {
        wake_.wait(lock, ready);
      }
      continue;
    }
    const quvaindex::ShareRow share = *todo;
    if (Scan(&reader, share, &link)) {
      paused.erase(share.name);
    } else if (!stop_) {
      auto& pause = paused[share.name];
      // For example, the first failure gives a 2 s pause; the sixth gives min(64, 60) = 60 s.
      pause.second = pause.second == 0
                         ? kFirstPauseS
                         : std::min(pause.second * 2, kLongestPauseS);
      // Counted from the end of the failed scan, not from the start of this round.
      pause.first = time(nullptr) + pause.second;
    }
  }
}

bool ScanService::Scan(quvaindex::IndexReader* reader,
                       const quvaindex::ShareRow& share,
                       quvaindex::DaemonLink* link) {
  // A scan asked for after this read raises scan_wanted above this generation, so the share stays
  // wanted and is scanned again.
  const int64_t generation = share.scan_wanted;
  std::string why, refused;
  Json::Value begin(Json::objectValue);
  begin["command"] = quvaindex::kCmdScanBegin;
  begin["share"] = share.name;
  begin["generation"] = static_cast<Json::Int64>(generation);
  if (!Ask(link, begin, &why, &refused)) {
    // A share unindexed since the read counts as done, so it is not paused.
    if (refused == "not_indexed") return true;  // unindexed meanwhile
    last_error_.Set("scan of share " + share.name + " not begun: " + why,
                    __LINE__);
    return false;
  }
  ShareWalk walk(
      reader,
      [&](const Json::Value& request, std::string* error) {
        std::string code;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Counted under mutex_, as Status reads packets_ from the loop thread.
          ++packets_;
        }
        return Ask(link, request, error, &code);
      },
      &stop_);
  {
    // Published for Status before the walk starts; packets_ counts this scan only.
    std::lock_guard<std::mutex> lock(mutex_);
    scanning_ = share.name;
    generation_ = generation;
    packets_ = 0;
    walk_ = &walk;
  }
  WalkResult result;
  {
    // Held only for the walk itself, so live walks wait for it and no longer.
    std::lock_guard<std::mutex> walking(walk_mutex_);
    result = walk.Walk(share, generation);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scanning_.clear();
    // Cleared before `walk` is destroyed when Scan returns.
    walk_ = nullptr;
  }
  Json::Value end(Json::objectValue);
  end["command"] = quvaindex::kCmdScanEnd;
  end["share"] = share.name;
  end["generation"] = static_cast<Json::Int64>(generation);
  end["complete"] = result.complete;
  end["unavailable"] = result.unavailable;
  end["folders"] = static_cast<Json::Int64>(result.folders);
  end["files"] = static_cast<Json::Int64>(result.files);
  end["errors"] = static_cast<Json::Int64>(result.errors);
  if (result.index_error) end["index_error"] = result.why;
  // SCAN_END is sent even for an incomplete scan; an incomplete result is reported before any
  // failure of this exchange.
  const bool ended = Ask(link, end, &why, &refused);
  if (!result.complete) {
    // A walk cut short by a stop records no error.
    if (!stop_) {
      last_error_.Set("scan of share " + share.name + " stopped: " + result.why,
                      __LINE__);
    }
    return false;
  }
  if (!ended) {
    last_error_.Set("scan of share " + share.name + " not ended: " + why,
                    __LINE__);
    return false;
  }
  // An unavailable share still counts as a completed scan; only the error is recorded.
  if (result.unavailable) {
    last_error_.Set("share " + share.name + " is unavailable: " + result.why,
                    __LINE__);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++scans_;
  return true;
}

void ScanService::Watch() {
  ShareWatch watch(config_.watch_limits);
  // Without a working ShareWatch the thread ends at once, and Status shows no watch.
  if (!watch.ok()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watch_ = &watch;
  }
  quvaindex::DaemonLink link(config_.index_socket, kConnectTimeoutMs,
                             config_.reply_timeout_s * 1000);
  bool read_shares = true, first_read = true;
  std::vector<DueFolder> retry;  // refused by the index: tried again
  // What quvaindexd was last told (WATCH_STATUS), and when.
  Json::Value told;
  int64_t told_ms = 0;
  bool tell_late = false;  // a change of "last_change" alone, not yet told
  while (!stop_) {
    if (read_shares) {
      quvaindex::Db db;
      std::vector<quvaindex::ShareRow> rows;
      // A failed read leaves read_shares true, so it is tried again every round.
      if (ReadShares(config_.database, &db, &rows)) {
        std::map<std::string, std::string> shares;
        for (const quvaindex::ShareRow& row : rows) {
          if (row.state == quvaindex::kShareIndexed)
            shares[row.name] = row.path;
        }
        watch.SetShares(shares);
        read_shares = false;
        // What changed while this daemon was down is found by a walk of
        // each share that no scan is asked for already.
        for (const quvaindex::ShareRow& row : rows) {
          // The whole-share walks happen only on the first successful read, not on later re-reads.
          if (first_read && row.state == quvaindex::kShareIndexed &&
              row.scan_wanted <= row.scan_done) {
            watch.WalkWhole(row.name);
          }
        }
        first_read = false;
      }
    }
    // Asleep until an event, a folder due, a wake, or a minute: the
    // shares are read again then, as a share indexed without a wake
    // would otherwise go unwatched.
    const int64_t now = ShareWatch::NowMs();
    // A negative value means nothing is due. For example, nothing due gives 60000 ms, or 2000 with
    // a retry pending, and at most 1000 while a report is late.
    int timeout = watch.NextDueMs(now);
    if (!retry.empty() && (timeout < 0 || timeout > kFirstPauseS * 1000))
      timeout = kFirstPauseS * 1000;
    if (timeout < 0 || timeout > 60000) timeout = 60000;
    if (tell_late && timeout > 1000) timeout = 1000;
    struct pollfd fds[2] = {{watch.fd(), POLLIN, 0},
                            {watch_wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    if (stop_) break;
    // Only a full minute with nothing ready counts as the minute that re-reads the shares; a
    // shorter timeout that expires does not.
    if (ready == 0 && timeout == 60000) read_shares = true;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count;
      // Reading the eventfd resets its counter, so several wakes make one re-read.
      if (read(watch_wake_fd_, &count, sizeof(count)) > 0) read_shares = true;
    }
    watch.ReadEvents();
    const std::vector<WatchMove> moves = watch.TakeMoves();
    // Moves are sent before the due walks, as SendMoves expects.
    if (!moves.empty()) SendMoves(moves, &link);
    std::vector<DueFolder> due = watch.TakeDue(ShareWatch::NowMs());
    // Retries are merged with the newly due folders, sorted, and kept once per folder equal under
    // operator<.
    due.insert(due.end(), retry.begin(), retry.end());
    std::sort(due.begin(), due.end());
    due.erase(std::unique(due.begin(), due.end(),
                          [](const DueFolder& a, const DueFolder& b) {
                            return !(a < b) && !(b < a);
                          }),
              due.end());
    retry.clear();
    // On failure the whole merged list is retried, including folders already walked before the one
    // that failed.
    if (!due.empty() && !WalkChanged(due, &link)) retry = due;

    // quvaindexd learns at once when changes come or go, or what is
    // watched changes; of a new last change at most once a second; and
    // everything once a minute, in case it started again meanwhile.
    Json::Value report = watch.Status();
    // Retried folders count as pending too.
    report["pending"] = static_cast<Json::Int64>(
        report["pending"].asInt64() + static_cast<int64_t>(retry.size()));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      report["walks"] = static_cast<Json::Int64>(live_walks_);
      report["moves"] = static_cast<Json::Int64>(live_moves_);
    }
    // `stable` drops the fields that change often; any other difference is told at once.
    Json::Value stable = report, told_stable = told;
    for (Json::Value* value : {&stable, &told_stable}) {
      if (value->isObject()) {
        value->removeMember("last_change");
        value->removeMember("walks");
        value->removeMember("moves");
      }
    }
    const int64_t now_ms = ShareWatch::NowMs();
    // Any difference at all marks the report late; one differing only in the dropped fields is
    // sent at most once a second.
    tell_late = report != told;
    if (stable != told_stable || now_ms - told_ms >= 60000 ||
        (tell_late && now_ms - told_ms >= 1000)) {
      Json::Value request = report;
      request["command"] = quvaindex::kCmdWatchStatus;
      std::string why, refused;
      if (Ask(&link, request, &why, &refused)) {
        told = report;
        tell_late = false;
      }
      told_ms = now_ms;  // not told: tried again within the minute
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared under mutex_ before `watch` is destroyed, so Status never follows it after.
  watch_ = nullptr;
}

void ScanService::SendMoves(const std::vector<WatchMove>& moves,
                            quvaindex::DaemonLink* link) {
  quvaindex::Db db;
  std::vector<quvaindex::ShareRow> shares;
  if (!ReadShares(config_.database, &db, &shares)) return;
  // Held across all moves, so no scan lands between them.
  std::lock_guard<std::mutex> walking(walk_mutex_);
  for (const WatchMove& move : moves) {
    const quvaindex::ShareRow* share = Named(shares, move.share);
    // A move in a share the index no longer has is dropped.
    if (share == nullptr) continue;
    Json::Value request(Json::objectValue);
    request["command"] = quvaindex::kCmdMove;
    request["share"] = move.share;
    quvaindex::PutBytesCompact(request, "from", move.from);
    quvaindex::PutBytesCompact(request, "to", move.to);
    request["kind"] = move.folder ? "folder" : "file";
    if (!move.folder) {
      // The file as it is now: the rename gave it a new ctime.
      const size_t slash = move.to.rfind('/');
      const int folder_fd = quvaindex::OpenShareFolder(
          share->path,
          slash == std::string::npos ? "" : move.to.substr(0, slash));
      struct stat st;
      // The stamp is sent only for a regular file, with no link followed; otherwise the request
      // goes without one.
      if (folder_fd >= 0 &&
          fstatat(folder_fd, move.to.substr(slash + 1).c_str(), &st,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        request["stamp"] = quvaindex::StampJson(quvaindex::StampOf(st));
      }
      if (folder_fd >= 0) close(folder_fd);
    }
    Json::Value reply;
    std::string why;
    // A failed or refused exchange is ignored; only a reply with "moved" true is counted.
    if (link->Exchange(request, &reply, &why) && reply["moved"].asBool()) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++live_moves_;
    }
  }
}

bool ScanService::WalkChanged(const std::vector<DueFolder>& due,
                              quvaindex::DaemonLink* link) {
  quvaindex::Db db;
  std::vector<quvaindex::ShareRow> shares;
  // Without the index every due folder is retried.
  if (!ReadShares(config_.database, &db, &shares)) return false;
  quvaindex::IndexReader reader(&db);
  ShareWalk walk(
      &reader,
      [&](const Json::Value& request, std::string* error) {
        std::string code;
        return Ask(link, request, error, &code);
      },
      &stop_);
  // Held across all the folders, so a scan cannot run between two of them.
  std::lock_guard<std::mutex> walking(walk_mutex_);
  for (const DueFolder& folder : due) {
    const quvaindex::ShareRow* share = Named(shares, folder.share);
    if (share == nullptr || share->state != quvaindex::kShareIndexed)
      continue;  // unindexed meanwhile
    const WalkResult result =
        walk.Walk(*share, share->scan_done, folder.inside, folder.deep);
    if (result.unavailable) {
      // The share's folder went (unmounted, removed): a scan tells the
      // index, which keeps the rows and shows the share unavailable.
      Json::Value rescan(Json::objectValue);
      rescan["command"] = quvaindex::kCmdRescan;
      rescan["share"] = folder.share;
      std::string why, refused;
      // The reply is ignored, and the folder is not counted as a live walk.
      Ask(link, rescan, &why, &refused);
      continue;
    }
    if (!result.complete) {
      if (!stop_) {
        last_error_.Set("live walk of " + folder.share + ":/" + folder.inside +
                            " stopped: " + result.why,
                        __LINE__);
      }
      // Stops at the first incomplete walk; the caller retries the whole list.
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++live_walks_;
  }
  return true;
}

}  // namespace scand
