// The index daemon's work. Map:
//   - helpers: host shares, request checks, logging
//   - life: Start, Stop, the database, the timer
//   - shares: following the host, waking the scanner, removal in steps
//   - tasks: feeding the queue, metadata of deleted files
//   - requests: dispatch, queries, administration, the family's requests
#include "index_service.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <sqlite3.h>

#include <quvaidx/log.h>
#include <quvaidx/path_rules.h>
#include <quvaidx/share_folder.h>

#include "index_protocol.h"
#include "index_schema.h"
#include "index_text.h"
#include "index_wire.h"
#include "metadata_cleanup.h"
#include "quvahost/quvahost.h"

namespace indexd {
namespace {

// Reads the monotonic clock, so a change of the wall clock cannot move merge times. Nanoseconds
// are truncated to whole milliseconds: 12 s and 345678901 ns give 12345.
int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

using quvaindex::GetBool;
using quvaindex::GetBytes;
using quvaindex::GetInt;
using quvaindex::GetString;
using quvaindex::Member;
using quvaindex::Refusal;
using quvaindex::Success;

// Upper bound for the GetInt range checks below. Negative values are admitted only where a range
// starts at INT64_MIN.
constexpr int64_t kIntMax = INT64_MAX;
// Seconds between attempts to reopen an index that failed to open.
constexpr int kOpenRetrySeconds = 5;
// Seconds between write probes while the index refuses writes.
constexpr int kProbeSeconds = 5;
// At most one rebuild per this many seconds, so a database that keeps failing is not moved aside
// over and over.
constexpr int kRebuildSeconds = 60;
constexpr int kCheckSeconds = 10;
// Files deleted from a share being removed in one RemoveStep, so that each timer turn stays short.
constexpr int kRemoveStepFiles = 2000;

// Stores the value as a 64-bit JSON integer, so counts and timestamps are not narrowed by another
// Json::Value constructor.
Json::Value Int(int64_t value) { return static_cast<Json::Int64>(value); }

// A share of the host's share database.
struct HostShare {
  std::string name;
  std::string path;
  // True when the share's status carries QUVA_SHARE_STATUS_INDEXED.
  bool indexed = false;
};

// Every share of the host, in its order. False when the share database
// could not be read (a missing one holds no share).
bool HostShares(std::vector<HostShare>* shares) {
  // Cleared first, so the caller sees only this call's shares, also when the read fails partway
  // through.
  shares->clear();
  // Enumerates by index until QUVAShareEnum fails, and the loop ends only through that return.
  // ENOENT means the index ran past the last share, so the list is complete. Any other error
  // returns false and keeps the shares read so far.
  for (int index = 0;; ++index) {
    ShareRecord* record = nullptr;
    if (QUVAShareEnum(index, &record) != 0) {
      const int error = QLIBCErrGet();
      QUVAShareFree(record);
      return error == ENOENT;
    }
    // Name and path are copied into std::string before the record is freed.
    shares->push_back({record->szName, record->szPath,
                       (record->uStatus & QUVA_SHARE_STATUS_INDEXED) != 0});
    QUVAShareFree(record);
  }
}

Json::Value BadRequest(const std::string& reason) {
  return Refusal("bad_request", reason);
}

// Turns a failed query into a refusal carrying the reader's error kind and reason. Otherwise it
// only marks the reply as successful. The reply is taken by value so callers can move it in.
Json::Value Answer(const quvaindex::QueryError& error, Json::Value reply) {
  if (!error.ok()) return Refusal(error.error, error.reason);
  reply["success"] = true;
  return reply;
}

// A name the scan daemon may send: one path component the rules admit.
bool GoodName(const std::string& name) {
  // At most 255 bytes, no '/', and the shared entry rules must accept it. "a/b" and "" are
  // refused.
  return !name.empty() && name.size() <= 255 &&
         name.find('/') == std::string::npos &&
         EntryNameShouldIndex(name.c_str());
}

// A folder path inside a share: "" or names joined by single '/'.
bool GoodFolderPath(const std::string& path) {
  // Splits the path on '/' and checks each component with GoodName. "" passes because the loop
  // never runs. "a//b" and "/a" fail on their empty component.
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (!GoodName(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  // The loop stops once start passes the end, so it never checks a final empty component. "a/"
  // would slip through without this test.
  return path.empty() || path.back() != '/';
}

// Reads the "put" or "remove" entries of a FOLDER_DIFF.
bool ReadEntries(const Json::Value& request, const char* key, bool put,
                 std::vector<quvaindex::DiffEntry>* entries, std::string* why) {
  const Json::Value* list = Member(request, key);
  // An absent list is no error: the diff simply has no entries of that kind.
  if (list == nullptr) return true;
  if (!list->isArray()) {
    *why = std::string("\"") + key + "\" must be an array";
    return false;
  }
  // One bad entry fails the whole list. Entries pushed before it stay in *entries, but the caller
  // then refuses the request.
  for (const Json::Value& item : *list) {
    quvaindex::DiffEntry entry;
    std::string kind;
    if (!GetBytes(item, "name", &entry.name) || !GoodName(entry.name)) {
      *why = std::string("an entry of \"") + key +
             "\" has no name the index rules admit";
      return false;
    }
    if (!GetString(item, "kind", &kind) ||
        (kind != "file" && kind != "folder")) {
      *why = "\"kind\" must be \"file\" or \"folder\"";
      return false;
    }
    entry.folder = kind == "folder";
    // A file put must carry its whole stamp. Size and inode must not be negative, while the times
    // may be (before the epoch). Folder puts and all removes carry no stamp.
    if (put && !entry.folder &&
        !(GetInt(item, "size", 0, kIntMax, &entry.stamp.size) &&
          GetInt(item, "mtime_ns", INT64_MIN, kIntMax, &entry.stamp.mtime_ns) &&
          GetInt(item, "ctime_ns", INT64_MIN, kIntMax, &entry.stamp.ctime_ns) &&
          GetInt(item, "ino", 0, kIntMax, &entry.stamp.ino))) {
      *why = "a file put needs \"size\", \"mtime_ns\", \"ctime_ns\", \"ino\"";
      return false;
    }
    // "deleted" is read only for removes and only when present. Otherwise entry.deleted keeps its
    // DiffEntry default.
    if (!put && Member(item, "deleted") != nullptr &&
        !GetBool(item, "deleted", &entry.deleted)) {
      *why = "\"deleted\" must be true or false";
      return false;
    }
    entries->push_back(std::move(entry));
  }
  return true;
}

// Commands only root or the daemon's own uid may send. These are the administration commands and
// the scan and worker daemons' requests. The set is built once, on the first call.
const std::set<std::string>& PrivilegedCommands() {
  static const std::set<std::string> commands = {
      quvaindex::kCmdIndexShare,  quvaindex::kCmdUnindexShare,
      quvaindex::kCmdRescan,      quvaindex::kCmdScanBegin,
      quvaindex::kCmdFolderDiff,  quvaindex::kCmdScanEnd,
      quvaindex::kCmdWatchStatus, quvaindex::kCmdMove,
      quvaindex::kCmdWorkerHello, quvaindex::kCmdRecords};
  return commands;
}

}  // namespace

IndexService::IndexService(IndexConfig config) : config_(std::move(config)) {}

// Closing through CloseDatabase releases the reader and store before their connections.
IndexService::~IndexService() { CloseDatabase(); }

// --- life -------------------------------------------------------------------

void IndexService::Start() { OpenDatabase(); }

void IndexService::Stop() {
  // Only when a feeder was ever made, which happens on the first successful OpenDatabase.
  if (feeder_) feeder_->Remove();
}

void IndexService::OpenDatabase() {
  // Closing first lets the timer and Rebuild call this again on a service that is half open or
  // fully open.
  CloseDatabase();
  quvaindex::OpenReport report;
  std::string error;
  int result =
      quvaindex::OpenIndexForWriting(config_.database, &db_, &report, &error);
  // Opening may itself find damage and move the file aside. This is logged even when a later step
  // of the open then fails.
  if (!report.moved_aside.empty()) {
    AppLogError(3,
                "%s:%d the index %s was damaged (%s): moved aside to %s; a "
                "new index is built from the shares",
                config_.program.c_str(), __LINE__, config_.database.c_str(),
                report.damage.c_str(), report.moved_aside.c_str());
  }
  // Writer, store statements, then reader: each step runs only if the ones before succeeded. Any
  // failure falls through to the branch below, which closes everything.
  if (result == 0) {
    store_.reset(new quvaindex::IndexStore(&db_));
    result = store_->Prepare();
    // Prepare gives only a result code, so the text comes from the writer connection.
    if (result != 0) error = db_.error();
  }
  if (result == 0) {
    result = quvaindex::OpenIndexForReading(config_.database, &read_db_);
    if (result != 0) error = read_db_.error();
  }
  if (result != 0) {
    const std::string why =
        "cannot open the index " + config_.database + ": " + error;
    // The same failure is logged once, not on every retry five seconds apart. write_error_ also
    // serves as the "retry" text that Handle gives while the index is closed.
    if (why != write_error_) {
      AppLogError(3, "%s:%d %s (tried again every %d s)",
                  config_.program.c_str(), __LINE__, why.c_str(),
                  kOpenRetrySeconds);
    }
    CloseDatabase();
    write_error_ = why;
    // Read by TimerDelayMs and OnTimer, which reopen once this time has come.
    next_open_try_ = time(nullptr) + kOpenRetrySeconds;
    return;
  }
  reader_.reset(new quvaindex::IndexReader(&read_db_));
  // A leftover error text means an earlier open or write failed, so the recovery is logged.
  if (!write_error_.empty()) {
    AppLogError(3, "%s:%d the index %s is open again", config_.program.c_str(),
                __LINE__, config_.database.c_str());
  }
  write_error_.clear();
  // The feeder is made once and survives reopens and rebuilds. Its queue file is named after the
  // database with ".taskq" added.
  if (!feeder_) {
    feeder_.reset(
        new TaskFeeder(config_.database + ".taskq", config_.queue_kib));
  }
  // Then the host's shares are written in, the scanner is woken to look at them, and pending files
  // are queued. SyncShares and Feed both need store_, which is set by now.
  feeder_->Reset();
  SyncShares();
  WakeScanner();
  Feed();
}

void IndexService::CloseDatabase() {
  // Reader and store hold pointers to read_db_ and db_, so they go before the connections close.
  reader_.reset();
  store_.reset();
  read_db_.Close();
  db_.Close();
}

bool IndexService::Damaged() {
  const time_t now = time(nullptr);
  // Returns false when the index is closed or was checked less than kCheckSeconds ago. A damaged
  // index can therefore go unreported until the next allowed check.
  if (!db_.is_open() || now - last_check_ < kCheckSeconds) return false;
  last_check_ = now;
  quvaindex::Stmt check;
  int result = check.Prepare(db_, "PRAGMA quick_check(1)");
  if (result == SQLITE_OK) result = check.Step();
  // A step error that IsDamage recognises counts as damage, with the connection's error text as
  // the reason.
  if (quvaindex::IsDamage(result)) {
    damage_ = db_.error();
    return true;
  }
  // quick_check(1) stops at the first problem and returns "ok" when it finds none. Any other row
  // is its damage message.
  if (result == SQLITE_ROW && check.Bytes(0) != "ok") {
    damage_ = "quick_check: " + check.Bytes(0);
    for (char& c : damage_) {
      if (c == '\n') c = ' ';  // one log line
    }
    return true;
  }
  return false;
}

void IndexService::Rebuild() {
  const time_t now = time(nullptr);
  // Within a minute of the last rebuild nothing happens and the damaged index stays open. Callers
  // then refuse with "retry".
  if (now - last_rebuild_ < kRebuildSeconds) return;
  last_rebuild_ = now;
  // Prefers the reason saved by Damaged or NoteFailure. Clearing it keeps an old reason from being
  // reported by a later rebuild.
  const std::string error = damage_.empty() ? db_.error() : damage_;
  damage_.clear();
  CloseDatabase();
  // An empty result means the move failed, so errno's text is logged in place of the new name.
  const std::string aside = quvaindex::MoveIndexAside(config_.database);
  AppLogError(3,
              "%s:%d the index %s is damaged (%s): moved aside to %s; a new "
              "index is built from the shares",
              config_.program.c_str(), __LINE__, config_.database.c_str(),
              error.c_str(), aside.empty() ? strerror(errno) : aside.c_str());
  // Opening builds a fresh index. It re-reads the host's shares and wakes the scanner, so the
  // shares are scanned again from scratch.
  OpenDatabase();
}

void IndexService::NoteFailure(int result) {
  // A full or failing disk, or a busy database, explains a failure: the
  // write is tried again later. Anything else may be damage.
  switch (result & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
      break;
    default:
      if (quvaindex::IsDamage(result)) damage_ = db_.error();
      // A code that is not plain damage still triggers a check. Damaged may skip it because of its
      // ten-second limit, in which case the failure is treated as a refused write.
      if (quvaindex::IsDamage(result) || Damaged()) {
        Rebuild();
        return;
      }
  }
  // Nothing can be probed once the index is closed, as after a rebuild whose reopen failed. The
  // open retry covers that case.
  if (!db_.is_open()) return;
  const time_t now = time(nullptr);
  const std::string error = db_.error();
  // Logged only on the first refusal. Later ones just update the text and push the probe back.
  if (write_error_.empty()) {
    AppLogError(
        3, "%s:%d the index %s refuses writes: %s (tried again every %d s)",
        config_.program.c_str(), __LINE__, config_.database.c_str(),
        error.c_str(), kProbeSeconds);
  }
  write_error_ = error;
  // While write_error_ is set, OnTimer only probes, Feed does nothing and WriteRefusal reports
  // this text.
  next_probe_ = now + kProbeSeconds;
}

void IndexService::CheckAfterQuery(const quvaindex::QueryError& error) {
  // Only errors of kind "database" can mean damage. Refusals of a bad request never trigger a
  // check.
  if (!error.ok() && std::string(error.error) == "database" && Damaged())
    Rebuild();
}

Json::Value IndexService::WriteRefusal(int result) {
  NoteFailure(result);
  // The text is empty when NoteFailure rebuilt the index and the reopen succeeded, so "damaged" is
  // reported then.
  return Refusal("retry", "the index refused the write: " +
                              (write_error_.empty() ? std::string("damaged")
                                                    : write_error_));
}

bool IndexService::ProbeWrites() {
  // Updates the meta row to its own value inside an immediate transaction. This tests that the
  // write lock can be taken and a commit succeeds, without changing any data.
  int result = db_.Exec(
      "BEGIN IMMEDIATE; UPDATE meta SET value = value WHERE key = 'next_seq';"
      "COMMIT;");
  if (result != 0) {
    // A failure between BEGIN and COMMIT leaves the transaction open. It is rolled back so the
    // next write starts clean.
    if (db_.in_transaction()) db_.Exec("ROLLBACK");
    NoteFailure(result);
    return false;
  }
  AppLogError(3, "%s:%d the index %s takes writes again",
              config_.program.c_str(), __LINE__, config_.database.c_str());
  write_error_.clear();
  // Scans stopped by the refusal are still asked for: the scanner resumes.
  WakeScanner();
  Feed();
  return true;
}

int IndexService::TimerDelayMs() const {
  // Milliseconds until OnTimer should run, or -1 when nothing is waiting. The checks are ordered
  // like OnTimer: reopening, then probing, then removal at 10 ms, then feeding at 500 ms or the
  // merge time, whichever is sooner.
  const time_t now = time(nullptr);
  auto until = [now](time_t when) {
    // A time already past gives 0. 5 s ahead gives 5000 ms.
    return when <= now ? 0 : static_cast<int>((when - now) * 1000);
  };
  if (!db_.is_open()) return until(next_open_try_);
  if (!write_error_.empty()) return until(next_probe_);
  if (removing_) return 10;
  int delay = feed_wanted_ ? 500 : -1;
  if (store_ && store_->merge_wanted()) {
    // A merge already due gives 0. With feed_wanted_ set and a merge due in 200 ms, the delay is
    // min(500, 200) = 200.
    const int64_t merge = std::max<int64_t>(0, merge_at_ms_ - NowMs());
    delay = delay < 0 ? static_cast<int>(merge)
                      : std::min(delay, static_cast<int>(merge));
  }
  return delay;
}

void IndexService::OnTimer() {
  const time_t now = time(nullptr);
  // Reopening or probing takes the whole turn, since no other work can be written until it
  // succeeds.
  if (!db_.is_open()) {
    if (now >= next_open_try_) OpenDatabase();
    return;
  }
  if (!write_error_.empty()) {
    if (now >= next_probe_) ProbeWrites();
    return;
  }
  // Removal and feeding may both run in one turn.
  if (removing_) RemoveStep();
  if (feed_wanted_) Feed();
  // Merging waits while shares are being removed and until merge_at_ms_, which Handle pushes back
  // after each write. One merge step runs per turn.
  if (!removing_ && store_ && store_->merge_wanted() &&
      NowMs() >= merge_at_ms_) {
    bool more;
    const int result = store_->MergeSearchStep(&more);
    if (result != SQLITE_OK) {
      NoteFailure(result);
      // After a failed step the next one waits the idle delay. After a step with more to do, it
      // waits only the short gap, so requests are answered in between.
      merge_at_ms_ = NowMs() + kMergeIdleMs;
    } else if (more) {
      merge_at_ms_ = NowMs() + kMergeStepGapMs;  // requests go between
    }
  }
}

// --- shares -----------------------------------------------------------------

void IndexService::SyncShares() {
  std::vector<HostShare> host;
  // When the host list cannot be read, no share is dropped from the index. Each share that is not
  // being removed is asked for a rescan instead.
  const bool complete = HostShares(&host);
  if (!complete) {
    AppLogError(3,
                "%s:%d cannot read the host's share database (error %d): "
                "indexed shares are kept as they are",
                config_.program.c_str(), __LINE__, QLIBCErrGet());
  }
  std::set<std::string> indexed;
  // Each share the host marks as indexed is written in with its current path. The first write
  // failure stops the whole sync, and the rest waits for the next reopen.
  for (const HostShare& share : host) {
    if (!share.indexed) continue;
    indexed.insert(share.name);
    quvaindex::ShareRow row;
    int result = store_->IndexShare(share.name, share.path, true, &row);
    if (result != 0) {
      NoteFailure(result);
      return;
    }
  }
  std::vector<quvaindex::ShareRow> rows;
  int result = store_->LoadShares(&rows);
  if (result != 0) {
    NoteFailure(result);
    return;
  }
  for (const quvaindex::ShareRow& row : rows) {
    // A removal left unfinished in the database is resumed by the timer.
    if (row.state == quvaindex::kShareRemoving) {
      removing_ = true;
    } else if (complete && indexed.count(row.name) == 0) {
      AppLogError(6, "%s:%d share %s is no longer indexed: its rows go",
                  config_.program.c_str(), __LINE__, row.name.c_str());
      if ((result = store_->MarkRemoving(row.id)) != 0) {
        NoteFailure(result);
        return;
      }
      removing_ = true;
    } else if (!complete) {
      if ((result = store_->AskScan(row.id)) != 0) {
        NoteFailure(result);
        return;
      }
    }
  }
}

void IndexService::WakeScanner() {
  const char* pid_file = config_.scand_pidfile.c_str();
  // A scanner that is not running is not signalled, because it reads the shares itself when it
  // starts.
  if (QLIBCProcAliveByPidFile(pid_file) == 0) return;  // it looks at start
  const int pid = QLIBCReadPidFile(pid_file);
  // SIGUSR1 asks the running scanner to look at the shares again.
  if (pid > 0) kill(pid, SIGUSR1);  // don't care if this fails: it is gone
}

void IndexService::RemoveStep() {
  // One step of one share per turn of the loop, so requests are answered
  // in between.
  std::vector<quvaindex::ShareRow> rows;
  // Only the first share in the removing state gets a step this turn. The others wait for later
  // turns. If this load failed, the loop skips every row and the failure is handled below.
  int result = store_->LoadShares(&rows);
  for (const quvaindex::ShareRow& row : rows) {
    if (result != 0 || row.state != quvaindex::kShareRemoving) continue;
    bool finished = false;
    result = store_->RemoveSome(row.id, kRemoveStepFiles, &finished);
    // Logged only for the step that deletes the last rows.
    if (result == 0 && finished) {
      AppLogError(6, "%s:%d share %s is removed from the index",
                  config_.program.c_str(), __LINE__, row.name.c_str());
    }
    break;
  }
  // The shares are reloaded so removing_, which keeps the 10 ms timer going, becomes false only
  // when no share is left in the removing state.
  if (result == 0) result = store_->LoadShares(&rows);
  // After a failed step removing_ stays true, so the removal resumes once writes are accepted
  // again.
  if (result != 0) {
    NoteFailure(result);
    return;
  }
  removing_ = std::any_of(rows.begin(), rows.end(), [](const auto& row) {
    return row.state == quvaindex::kShareRemoving;
  });
}

// --- tasks
// --------------------------------------------------------------------

void IndexService::Feed() {
  // Cleared first, so the early returns below do not keep the 500 ms timer going. Once refused
  // writes are accepted again, ProbeWrites calls Feed itself.
  feed_wanted_ = false;
  if (!store_ || !feeder_ || !write_error_.empty()) return;
  std::vector<quvaindex::PendingFile> refused;
  bool full = false;
  int result = feeder_->Feed(store_.get(), &refused, &full);
  if (result != 0) {
    NoteFailure(result);
    return;
  }
  // The feeder hands back files it could not queue. Without a result they would stay pending and
  // the index would never become idle.
  if (!refused.empty()) {
    // Such a file would wait for ever: it is failed, with the reason.
    std::vector<quvaindex::ParseResult> results;
    for (const quvaindex::PendingFile& file : refused) {
      quvaindex::ParseResult failed;
      failed.id = file.id;
      failed.seq = file.seq;
      failed.stamp = file.stamp;
      failed.kind = quvaindex::ParseResult::kFailed;
      failed.reason = "path too long for a parse task";
      results.push_back(std::move(failed));
    }
    int written, dropped;
    std::vector<quvaindex::RemovedFile> gone;
    // The written and dropped counts and the removed files are not needed here. Only a failed
    // write is noted.
    result = store_->ApplyRecords(results, &written, &dropped, &gone);
    if (result != 0) NoteFailure(result);
  }
  // More wait for room on the queue: looked at again soon, also when no
  // result comes to trigger it.
  feed_wanted_ = full;
}

void IndexService::CleanUp(const std::vector<quvaindex::RemovedFile>& files) {
  for (const quvaindex::RemovedFile& file : files) {
    std::string why;
    // A negative result is a failure with the reason in why. Otherwise it is the number of
    // metadata files removed.
    const int removed = RemoveMetadataOfDeletedFile(file, &why);
    const std::string path =
        quvaindex::JoinPath(file.share_path, file.folder_path, file.name);
    // Failures are logged at level 3 and removals at level 7. A file with no metadata is not
    // logged.
    if (removed < 0) {
      AppLogError(3, "%s:%d metadata of the deleted file %s kept: %s",
                  config_.program.c_str(), __LINE__, path.c_str(), why.c_str());
    } else if (removed > 0) {
      AppLogError(7, "%s:%d removed %d metadata files of the deleted file %s",
                  config_.program.c_str(), __LINE__, removed, path.c_str());
    }
  }
}

// --- requests
// -----------------------------------------------------------------

void IndexService::Handle(Json::Value& request, uid_t peer_uid,
                          Json::Value* reply) {
  std::string command;
  // Only an object with a string "command" gets further. Anything else is answered as a bad
  // request.
  if (!GetString(request, "command", &command)) {
    *reply = BadRequest("the request must be an object with a \"command\"");
    return;
  }
  // The privilege check comes before everything else, so an unprivileged peer learns nothing about
  // the state of the index. peer_uid is the uid of the connected process.
  if (PrivilegedCommands().count(command) != 0 && peer_uid != 0 &&
      peer_uid != geteuid()) {
    AppLogError(3, "%s:%d refused %s from uid %u: neither root nor uid %u",
                config_.program.c_str(), __LINE__, command.c_str(),
                static_cast<unsigned>(peer_uid),
                static_cast<unsigned>(geteuid()));
    *reply = Refusal("not_permitted",
                     command + " is for root or the daemon's own user");
    return;
  }
  // The handshake is answered even while the index is closed, so clients can connect during a
  // reopen.
  if (command == quvaindex::kCmdHandshake) {
    *reply = Success();
    return;
  }
  if (command == quvaindex::kCmdWorkerHello ||
      command == quvaindex::kCmdRecords) {
    // Recorded even if the request is refused later, because Status reports when the worker daemon
    // last spoke.
    worker_seen_ = time(nullptr);
  }
  // While the index is closed only STATUS is answered. Every other command is told to retry with
  // the open error.
  if (!db_.is_open()) {
    *reply = command == quvaindex::kCmdStatus
                 ? Status()
                 : Refusal("retry", write_error_.empty()
                                        ? std::string("the index is not open")
                                        : write_error_);
    return;
  }
  using Method = Json::Value (IndexService::*)(const Json::Value&);
  // A function-local static, built once. RECORDS is missing from the map because it takes the
  // request as non-const. STATUS is missing because it takes no request.
  static const std::map<std::string, Method> methods = {
      {quvaindex::kCmdListShares, &IndexService::ListShares},
      {quvaindex::kCmdSearch, &IndexService::Search},
      {quvaindex::kCmdListFolder, &IndexService::ListFolder},
      {quvaindex::kCmdListTable, &IndexService::ListTable},
      {quvaindex::kCmdGetItem, &IndexService::GetItem},
      {quvaindex::kCmdIndexShare, &IndexService::IndexShare},
      {quvaindex::kCmdUnindexShare, &IndexService::UnindexShare},
      {quvaindex::kCmdRescan, &IndexService::Rescan},
      {quvaindex::kCmdScanBegin, &IndexService::ScanBegin},
      {quvaindex::kCmdFolderDiff, &IndexService::FolderDiff},
      {quvaindex::kCmdScanEnd, &IndexService::ScanEnd},
      {quvaindex::kCmdWatchStatus, &IndexService::WatchStatus},
      {quvaindex::kCmdMove, &IndexService::Move},
      {quvaindex::kCmdWorkerHello, &IndexService::WorkerHello},
  };
  if (command == quvaindex::kCmdStatus) {
    *reply = Status();
    return;
  }
  auto method = methods.find(command);
  if (method == methods.end() && command != quvaindex::kCmdRecords) {
    *reply = Refusal("unknown_command", "unknown command " + command);
    return;
  }
  // sqlite3_total_changes counts the rows this connection has changed since it opened. Comparing
  // the count before and after tells whether the request wrote anything.
  const int changes = sqlite3_total_changes(db_.handle());
  // RECORDS takes the records out of the request: they are large.
  *reply = method != methods.end() ? (this->*method->second)(request)
                                   : Records(request);
  // The search index is merged once the writes have paused.
  if (db_.is_open() && sqlite3_total_changes(db_.handle()) != changes)
    merge_at_ms_ = NowMs() + kMergeIdleMs;
}

// --- queries
// --------------------------------------------------------------------

Json::Value IndexService::ShareStatus(const quvaindex::ShareRow& share,
                                      const quvaindex::ShareCounts& counts,
                                      int64_t folders) const {
  Json::Value status(Json::objectValue);
  status["name"] = quvaindex::LossyUtf8(share.name);
  quvaindex::PutBytes(status, "path", share.path);
  const char* state;
  // States take precedence in this order: removing, scanning, waiting, unavailable, ready.
  if (share.state == quvaindex::kShareRemoving) {
    state = "removing";
  } else if (share.scanning != 0 &&
             QLIBCProcAliveByPidFile(config_.scand_pidfile.c_str()) != 0) {
    state = "scanning";
  } else if (share.scan_wanted > share.scan_done) {
    state = "waiting";
  } else if (!share.available) {
    state = "unavailable";
  } else {
    state = "ready";
  }
  status["state"] = state;
  status["files"] = Int(counts.files);
  status["folders"] = Int(folders);
  status["pending"] = Int(counts.states[quvaindex::kPending]);
  status["failed"] = Int(counts.states[quvaindex::kFailed]);
  Json::Value tables(Json::objectValue);
  for (int t = 0; t < quvaindex::kTableCount; ++t)
    tables[quvaindex::TableName(t)] = Int(counts.tables[t]);
  status["tables"] = tables;
  status["scan_asked"] = Int(share.scan_wanted);
  status["scan_done"] = Int(share.scan_done);
  status["last_scan"] = Int(share.scan_ended);
  status["scan_errors"] = Int(share.scan_errors);
  return status;
}

Json::Value IndexService::Status() {
  // Status answers even while the index is closed. reader_ is then null, the share queries are
  // skipped, and every total stays 0.
  Json::Value reply = Success();
  Json::Value daemons(Json::objectValue);
  const bool scand_alive =
      QLIBCProcAliveByPidFile(config_.scand_pidfile.c_str()) != 0;
  daemons["scand"]["alive"] = scand_alive;
  // Changes the scan daemon has seen count while it lives to walk them.
  int64_t watch_pending = 0;
  // The watcher's last report is shown, and its pending count stops "idle", only while the scan
  // daemon is alive. A report left by a dead scanner is ignored.
  if (scand_alive && watch_.isObject()) {
    reply["watch"] = watch_;
    watch_pending = watch_["pending"].asInt64();
  }
  daemons["workerd"]["alive"] =
      QLIBCProcAliveByPidFile(config_.workerd_pidfile.c_str()) != 0;
  // Seconds since the last WORKER_HELLO or RECORDS, or -1 when none has come since the daemon
  // started.
  daemons["workerd"]["last_seen"] =
      worker_seen_ == 0 ? Int(-1) : Int(time(nullptr) - worker_seen_);
  reply["daemons"] = daemons;
  Json::Value database(Json::objectValue);
  database["path"] = config_.database;
  database["schema_version"] = quvaindex::kSchemaVersion;
  int64_t bytes = 0;
  // The size of the main file plus its write-ahead log. A file that is missing adds 0.
  for (const char* suffix : {"", "-wal"}) {
    struct stat st;
    if (stat((config_.database + suffix).c_str(), &st) == 0)
      bytes += st.st_size;
  }
  database["bytes"] = Int(bytes);
  reply["database"] = database;
  Json::Value queue(Json::objectValue);
  queue["id"] = queue_id();
  queue["tasks"] = feeder_ ? feeder_->QueuedTasks() : -1;
  reply["queue"] = queue;
  if (!write_error_.empty()) reply["write_error"] = write_error_;

  std::vector<quvaindex::ShareRow> shares;
  std::map<int64_t, quvaindex::ShareCounts> counts;
  std::map<int64_t, int64_t> folders;
  int result = reader_ ? reader_->Shares(&shares) : -1;
  if (result == 0) result = reader_->Counts(&counts);
  if (result == 0) result = reader_->FolderCounts(&folders);
  int64_t pending = 0, waiting = 0, removing = 0, files = 0, all_folders = 0;
  quvaindex::ShareCounts total;
  Json::Value list(Json::arrayValue);
  for (const quvaindex::ShareRow& share : shares) {
    // operator[] gives a share with no counted rows a default entry. folders[share.id] likewise
    // reads 0.
    const quvaindex::ShareCounts& c = counts[share.id];
    // Shares being removed are counted and listed, but their files stay out of every total.
    if (share.state == quvaindex::kShareRemoving) {
      ++removing;
    } else {
      waiting += share.scan_wanted > share.scan_done;
      for (int i = 0; i < quvaindex::kStateCount; ++i)
        total.states[i] += c.states[i];
      for (int i = 0; i < quvaindex::kTableCount; ++i)
        total.tables[i] += c.tables[i];
      files += c.files;
      all_folders += folders[share.id];
    }
    // The list stops at kMaxStatusShares entries, while "shares_total" below still counts every
    // share.
    if (list.size() < static_cast<unsigned>(quvaindex::kMaxStatusShares))
      list.append(ShareStatus(share, c, folders[share.id]));
  }
  pending = total.states[quvaindex::kPending];
  reply["pending"] = Int(pending);
  reply["scans_waiting"] = Int(waiting);
  reply["removing"] = Int(removing);
  reply["files"] = Int(files);
  reply["folders"] = Int(all_folders);
  Json::Value states(Json::objectValue);
  for (int i = 0; i < quvaindex::kStateCount; ++i)
    states[quvaindex::StateName(i)] = Int(total.states[i]);
  reply["states"] = states;
  Json::Value tables(Json::objectValue);
  for (int i = 0; i < quvaindex::kTableCount; ++i)
    tables[quvaindex::TableName(i)] = Int(total.tables[i]);
  reply["tables"] = tables;
  reply["shares"] = list;
  reply["shares_total"] = Int(static_cast<int64_t>(shares.size()));
  // A query failure is reported in the reply rather than refused, and it may trigger a damage
  // check and a rebuild.
  if (result != 0 && reader_) {
    reply["write_error"] = "the index failed the query: " + read_db_.error();
    CheckAfterQuery({"database", ""});
  }
  // Idle only when every part is quiet: the index is open and takes writes, nothing is pending, no
  // scan is owed, no share is being removed, and the scanner reports no pending changes.
  reply["idle"] = db_.is_open() && result == 0 && write_error_.empty() &&
                  pending == 0 && waiting == 0 && removing == 0 &&
                  watch_pending == 0;
  return reply;
}

Json::Value IndexService::ListShares(const Json::Value& request) {
  quvaindex::Page page;
  quvaindex::QueryError error = quvaindex::ReadPage(request, &page);
  if (!error.ok()) return Refusal(error.error, error.reason);
  std::vector<HostShare> host;
  // Merges whatever HostShares read, so a share known only to the host shows as "not_indexed".
  HostShares(&host);
  std::vector<quvaindex::ShareRow> rows;
  std::map<int64_t, quvaindex::ShareCounts> counts;
  std::map<int64_t, int64_t> folders;
  int result = reader_->Shares(&rows);
  if (result == 0) result = reader_->Counts(&counts);
  if (result == 0) result = reader_->FolderCounts(&folders);
  if (result != 0) {
    CheckAfterQuery({"database", ""});
    return Refusal("database", "the index failed the query");
  }
  // Every host share and every share the index still holds, by name.
  std::map<std::string, Json::Value> all;
  for (const HostShare& share : host) {
    Json::Value& item = all[share.name];
    item["name"] = quvaindex::LossyUtf8(share.name);
    quvaindex::PutBytes(item, "path", share.path);
    item["indexed"] = share.indexed;
    item["state"] = "not_indexed";
  }
  // The index's status overrides the host entry for the copied keys. A share the index still holds
  // but the host does not is shown with indexed false.
  for (const quvaindex::ShareRow& row : rows) {
    Json::Value status = ShareStatus(row, counts[row.id], folders[row.id]);
    Json::Value& item = all[row.name];
    if (!item.isMember("indexed")) item["indexed"] = false;
    for (const char* key :
         {"name", "path", "path_b64", "state", "files", "pending", "failed"}) {
      if (status.isMember(key)) item[key] = status[key];
    }
  }
  std::string after;
  // A cursor must be "H1:" followed by base64 of the last name on the previous page. Anything else
  // is refused as foreign to this listing.
  if (!page.by_offset && !page.cursor.empty() &&
      (page.cursor.compare(0, 3, "H1:") != 0 ||
       !quvaindex::Base64Decode(page.cursor.substr(3), &after))) {
    return BadRequest("\"cursor\" does not belong to this listing");
  }
  Json::Value reply = Success();
  reply["total"] = Int(static_cast<int64_t>(all.size()));
  Json::Value items(Json::arrayValue);
  int64_t skipped = 0;
  size_t used = 0;
  std::string last;
  bool more = false;
  for (const auto& [name, item] : all) {
    // With an offset, the first offset names are skipped. With a cursor, every name up to and
    // including the cursor's name is skipped.
    if (page.by_offset ? skipped++ < page.offset
                       : (!page.cursor.empty() && name <= after)) {
      continue;
    }
    const size_t size = quvaindex::JsonSize(item);
    // The page stops at the limit or when the next item would exceed the reply budget. The first
    // item is always taken, so every page makes progress.
    if (static_cast<int>(items.size()) >= page.limit ||
        (!items.empty() && used + size > quvaindex::kReplyBudget)) {
      more = true;
      break;
    }
    used += size;
    items.append(item);
    last = name;
  }
  reply["items"] = items;
  // With limit 2 and names a, b, c, the page holds a and b, and "next" is "H1:" followed by
  // base64("b").
  if (more) reply["next"] = "H1:" + quvaindex::Base64Encode(last);
  return reply;
}

Json::Value IndexService::Search(const Json::Value& request) {
  std::vector<std::string> words;
  const Json::Value* given = Member(request, "words");
  // A text is split into words by SplitWords. In an array, empty texts are dropped before the word
  // count is checked.
  if (given != nullptr && given->isString()) {
    words = quvaindex::SplitWords(given->asString());
  } else if (given != nullptr && given->isArray()) {
    for (const Json::Value& word : *given) {
      if (!word.isString()) return BadRequest("\"words\" must hold texts");
      if (!word.asString().empty()) words.push_back(word.asString());
    }
  } else {
    return BadRequest("\"words\" must be a text or an array of texts");
  }
  if (words.empty() || words.size() > quvaindex::kMaxSearchWords) {
    return BadRequest("from 1 to " +
                      std::to_string(quvaindex::kMaxSearchWords) + " words");
  }
  for (const std::string& word : words) {
    if (word.size() > quvaindex::kMaxSearchWordBytes ||
        !quvaindex::IsUtf8(word) || word.find('\0') != std::string::npos) {
      return BadRequest("each word is UTF-8 of at most " +
                        std::to_string(quvaindex::kMaxSearchWordBytes) +
                        " bytes");
    }
  }
  // -1 searches every table. A named table must be one of those TableFromName knows.
  int table = -1;
  std::string table_name;
  if (Member(request, "table") != nullptr &&
      (!GetString(request, "table", &table_name) ||
       (table = quvaindex::TableFromName(table_name)) < 0)) {
    return BadRequest(
        "\"table\" must be music, video, photo, playlist or other");
  }
  quvaindex::Page page;
  quvaindex::QueryError error = quvaindex::ReadPage(request, &page);
  if (!error.ok()) return Refusal(error.error, error.reason);
  Json::Value reply(Json::objectValue);
  error = reader_->Search(words, table, page, &reply);
  CheckAfterQuery(error);
  return Answer(error, std::move(reply));
}

Json::Value IndexService::ListFolder(const Json::Value& request) {
  quvaindex::Page page;
  quvaindex::QueryError error = quvaindex::ReadPage(request, &page);
  if (!error.ok()) return Refusal(error.error, error.reason);
  Json::Value reply(Json::objectValue);
  int64_t folder = 0;
  std::string share, path;
  // Exactly one selector is used, in this order: folder id (from 1), share name, then an absolute
  // path given as bytes.
  if (Member(request, "folder") != nullptr) {
    if (!GetInt(request, "folder", 1, kIntMax, &folder))
      return BadRequest("\"folder\" must be a folder id");
    error = reader_->ListFolder(folder, nullptr, nullptr, page, &reply);
  } else if (Member(request, "share") != nullptr) {
    if (!GetString(request, "share", &share))
      return BadRequest("\"share\" must be a share name");
    error = reader_->ListFolder(0, &share, nullptr, page, &reply);
  } else if (quvaindex::HasBytes(request, "path")) {
    if (!GetBytes(request, "path", &path) || path.empty() || path[0] != '/')
      return BadRequest("\"path\" must be an absolute path");
    error = reader_->ListFolder(0, nullptr, &path, page, &reply);
  } else {
    return BadRequest("give \"folder\", \"share\" or \"path\"");
  }
  CheckAfterQuery(error);
  return Answer(error, std::move(reply));
}

Json::Value IndexService::ListTable(const Json::Value& request) {
  // The sort key defaults to "title" and is passed to the reader without checking.
  std::string table_name, sort = "title";
  int table;
  if (!GetString(request, "table", &table_name) ||
      (table = quvaindex::TableFromName(table_name)) < 0) {
    return BadRequest(
        "\"table\" must be music, video, photo, playlist or other");
  }
  if (Member(request, "sort") != nullptr && !GetString(request, "sort", &sort))
    return BadRequest("\"sort\" must be a text");
  bool descending = false;
  if (Member(request, "descending") != nullptr &&
      !GetBool(request, "descending", &descending)) {
    return BadRequest("\"descending\" must be true or false");
  }
  quvaindex::Page page;
  quvaindex::QueryError error = quvaindex::ReadPage(request, &page);
  if (!error.ok()) return Refusal(error.error, error.reason);
  Json::Value reply(Json::objectValue);
  error = reader_->ListTable(table, sort, descending, page, &reply);
  CheckAfterQuery(error);
  return Answer(error, std::move(reply));
}

Json::Value IndexService::GetItem(const Json::Value& request) {
  int64_t id;
  if (!GetInt(request, "id", 1, kIntMax, &id))
    return BadRequest("\"id\" must be an item id");
  Json::Value reply(Json::objectValue);
  quvaindex::QueryError error = reader_->GetItem(id, &reply);
  CheckAfterQuery(error);
  return Answer(error, std::move(reply));
}

// --- administration
// ---------------------------------------------------------------

Json::Value IndexService::IndexShare(const Json::Value& request) {
  std::string name;
  // The host must know the share, and its path comes from the host's record. The record is freed
  // before any return.
  if (!GetString(request, "share", &name) || name.empty())
    return BadRequest("\"share\" must be a share name");
  ShareRecord* record = nullptr;
  const int found = QUVAShareGet(name.c_str(), &record);
  const std::string path = found == 0 ? record->szPath : "";
  QUVAShareFree(record);
  if (found != 0) return Refusal("not_found", "the host has no share " + name);
  // The host flag is set before the index write. If that write is refused, the next SyncShares
  // still adds the share from the host.
  ShareIndexStatusSet(name.c_str());  // logs its own failure
  quvaindex::ShareRow row;
  int result = store_->IndexShare(name, path, true, &row);
  if (result != 0) return WriteRefusal(result);
  AppLogError(6, "%s:%d share %s is indexed", config_.program.c_str(), __LINE__,
              name.c_str());
  // The new share has no scan yet, so the scanner is woken to walk it. The reply shows the share
  // with zero counts.
  WakeScanner();
  Json::Value reply = Success();
  reply["share"] = ShareStatus(row, quvaindex::ShareCounts(), 0);
  return reply;
}

Json::Value IndexService::UnindexShare(const Json::Value& request) {
  std::string name;
  if (!GetString(request, "share", &name) || name.empty())
    return BadRequest("\"share\" must be a share name");
  // The host flag is cleared first. on_host records whether the host knew the share.
  const bool on_host = ShareIndexStatusClear(name.c_str()) == 0;
  quvaindex::ShareRow row;
  int result = store_->FindShare(name, &row);
  if (result != SQLITE_ROW && result != SQLITE_DONE)
    return WriteRefusal(result);
  // A share the index never held is still a success if the host knew it.
  if (result == SQLITE_DONE) {
    return on_host ? Success()
                   : Refusal("not_found", "no share " + name +
                                              " on the host or in the index");
  }
  // A share already being removed is not marked again. removing_ is set anyway, so the timer keeps
  // stepping it.
  if (row.state != quvaindex::kShareRemoving) {
    if ((result = store_->MarkRemoving(row.id)) != 0)
      return WriteRefusal(result);
    AppLogError(6, "%s:%d share %s is unindexed: its rows go",
                config_.program.c_str(), __LINE__, name.c_str());
  }
  removing_ = true;
  return Success();
}

Json::Value IndexService::Rescan(const Json::Value& request) {
  std::vector<quvaindex::ShareRow> rows;
  // A named share must be in the indexed state. Without a name, every indexed share gets a scan
  // and shares being removed are skipped.
  if (Member(request, "share") != nullptr) {
    std::string name;
    quvaindex::ShareRow row;
    if (!GetString(request, "share", &name))
      return BadRequest("\"share\" must be a share name");
    int result = store_->FindShare(name, &row);
    if (result != SQLITE_ROW && result != SQLITE_DONE)
      return WriteRefusal(result);
    if (result == SQLITE_DONE || row.state != quvaindex::kShareIndexed)
      return Refusal("not_indexed", "share " + name + " is not indexed");
    rows.push_back(row);
  } else {
    int result = store_->LoadShares(&rows);
    if (result != 0) return WriteRefusal(result);
  }
  Json::Value names(Json::arrayValue);
  for (const quvaindex::ShareRow& row : rows) {
    if (row.state != quvaindex::kShareIndexed) continue;
    int result = store_->AskScan(row.id);
    if (result != 0) return WriteRefusal(result);
    names.append(quvaindex::LossyUtf8(row.name));
  }
  WakeScanner();
  Json::Value reply = Success();
  reply["shares"] = names;
  return reply;
}

// --- the family's requests
// ---------------------------------------------------------

bool IndexService::IndexedShare(const Json::Value& request,
                                quvaindex::ShareRow* share,
                                Json::Value* reply) {
  // Shared check for the scanner's requests. It fills *reply and returns false unless the named
  // share exists and is in the indexed state.
  std::string name;
  if (!GetString(request, "share", &name)) {
    *reply = BadRequest("\"share\" must be a share name");
    return false;
  }
  int result = store_->FindShare(name, share);
  if (result != SQLITE_ROW && result != SQLITE_DONE) {
    *reply = WriteRefusal(result);
    return false;
  }
  if (result == SQLITE_DONE || share->state != quvaindex::kShareIndexed) {
    *reply = Refusal("not_indexed", "share " + name + " is not indexed");
    return false;
  }
  return true;
}

Json::Value IndexService::ScanBegin(const Json::Value& request) {
  quvaindex::ShareRow share;
  Json::Value reply;
  if (!IndexedShare(request, &share, &reply)) return reply;
  int64_t generation;
  // The scan's generation, from 0. BeginScan records it for the matching SCAN_END.
  if (!GetInt(request, "generation", 0, kIntMax, &generation))
    return BadRequest("\"generation\" must be a whole number");
  int result = store_->BeginScan(share.id, generation);
  if (result != 0) return WriteRefusal(result);
  AppLogError(6, "%s:%d scan %lld of share %s begins", config_.program.c_str(),
              __LINE__, static_cast<long long>(generation), share.name.c_str());
  return Success();
}

Json::Value IndexService::FolderDiff(const Json::Value& request) {
  quvaindex::ShareRow share;
  Json::Value reply;
  if (!IndexedShare(request, &share, &reply)) return reply;
  std::string folder, why;
  // The folder is relative to the share root, "" being the root itself.
  if (!GetBytes(request, "folder", &folder) || !GoodFolderPath(folder))
    return BadRequest("\"folder\" must be a path inside the share");
  std::vector<quvaindex::DiffEntry> put, remove;
  if (!ReadEntries(request, "put", true, &put, &why) ||
      !ReadEntries(request, "remove", false, &remove, &why)) {
    return BadRequest(why);
  }
  // The limit applies to puts and removes together.
  if (put.size() + remove.size() >
      static_cast<size_t>(quvaindex::kMaxDiffEntries)) {
    return BadRequest("at most " + std::to_string(quvaindex::kMaxDiffEntries) +
                      " entries");
  }
  int put_count, removed_count;
  std::vector<quvaindex::RemovedFile> deleted;
  int result = store_->ApplyFolderDiff(share, folder, put, remove, &put_count,
                                       &removed_count, &deleted);
  if (result != 0) return WriteRefusal(result);
  // Metadata of deleted files is removed only after the diff has been written.
  CleanUp(deleted);
  // Only new or changed files create tasks, so the queue is fed only after puts.
  if (put_count > 0) Feed();
  reply = Success();
  reply["put"] = put_count;
  reply["removed"] = removed_count;
  return reply;
}

Json::Value IndexService::Move(const Json::Value& request) {
  quvaindex::ShareRow share;
  Json::Value reply;
  if (!IndexedShare(request, &share, &reply)) return reply;
  std::string from, to, kind;
  // Both paths are relative to the share and must not be empty, so the share root itself cannot be
  // moved.
  if (!GetBytes(request, "from", &from) || !GetBytes(request, "to", &to) ||
      from.empty() || to.empty() || !GoodFolderPath(from) ||
      !GoodFolderPath(to)) {
    return BadRequest("\"from\" and \"to\" must be paths inside the share");
  }
  if (!GetString(request, "kind", &kind) ||
      (kind != "file" && kind != "folder"))
    return BadRequest("\"kind\" must be \"file\" or \"folder\"");
  quvaindex::Stamp stamp;
  const bool stamped = request.isMember("stamp");
  // A stamp is optional. When given, all four fields are required, with the same ranges as a file
  // put.
  if (stamped) {
    const Json::Value& given = request["stamp"];
    if (!(GetInt(given, "size", 0, kIntMax, &stamp.size) &&
          GetInt(given, "mtime_ns", INT64_MIN, kIntMax, &stamp.mtime_ns) &&
          GetInt(given, "ctime_ns", INT64_MIN, kIntMax, &stamp.ctime_ns) &&
          GetInt(given, "ino", 0, kIntMax, &stamp.ino))) {
      return BadRequest(
          "\"stamp\" needs \"size\", \"mtime_ns\", "
          "\"ctime_ns\" and \"ino\"");
    }
  }
  bool moved = false;
  const int result = store_->MoveEntry(share, from, to, kind == "folder",
                                       stamped ? &stamp : nullptr, &moved);
  if (result != 0) return WriteRefusal(result);
  if (moved) Feed();  // the pending files moved have new tasks
  std::string why;
  // The metadata move follows the index move, which is already written. A failure is only logged,
  // and the metadata stays under the old name.
  if (kind == "file" &&
      MoveMetadataOfRenamedFile(share.path, from, to, &why) < 0) {
    AppLogError(3, "%s:%d metadata of %s kept at its old name: %s",
                config_.program.c_str(), __LINE__,
                quvaindex::JoinPath(share.path, "", from).c_str(), why.c_str());
  }
  reply = Success();
  reply["moved"] = moved;
  return reply;
}

Json::Value IndexService::WatchStatus(const Json::Value& request) {
  Json::Value watch(Json::objectValue);
  std::string method;
  // At most 16 bytes, since the text is kept and shown in STATUS.
  if (!GetString(request, "method", &method) || method.size() > 16)
    return BadRequest("\"method\" must be a short text");
  watch["method"] = method;
  // A missing counter reads 0. Each report replaces the last one whole, so stale counters do not
  // linger.
  for (const char* key :
       {"filesystems", "folders_watched", "folders_total", "pending",
        "overflows", "last_change", "walks", "moves"}) {
    int64_t value = 0;
    if (request.isMember(key) && !GetInt(request, key, 0, kIntMax, &value))
      return BadRequest(std::string("\"") + key + "\" must be a count");
    watch[key] = Int(value);
  }
  watch_ = watch;
  return Success();
}

Json::Value IndexService::ScanEnd(const Json::Value& request) {
  quvaindex::ShareRow share;
  Json::Value reply;
  if (!IndexedShare(request, &share, &reply)) return reply;
  int64_t generation, folders = 0, files = 0, errors = 0;
  bool complete = false, unavailable = false;
  if (!GetInt(request, "generation", 0, kIntMax, &generation) ||
      !GetBool(request, "complete", &complete)) {
    return BadRequest("\"generation\" and \"complete\" are needed");
  }
  GetBool(request, "unavailable", &unavailable);
  std::string index_error;
  // A scanner's read error leads to a rebuild only when Damaged confirms it. Otherwise the text is
  // ignored and the scan is ended as usual.
  if (GetString(request, "index_error", &index_error) && Damaged()) {
    AppLogError(3, "%s:%d the scan daemon cannot read the index: %s",
                config_.program.c_str(), __LINE__, index_error.c_str());
    Rebuild();
    return Refusal("retry", "the index was damaged: it is built anew");
  }
  // Folders and files only feed the log line. Errors are stored by EndScan. A value that is
  // missing or out of range leaves 0.
  GetInt(request, "folders", 0, kIntMax, &folders);
  GetInt(request, "files", 0, kIntMax, &files);
  GetInt(request, "errors", 0, kIntMax, &errors);
  int result =
      store_->EndScan(share.id, generation, complete, unavailable, errors);
  if (result != 0) return WriteRefusal(result);
  AppLogError(6,
              "%s:%d scan %lld of share %s %s: %lld folders, %lld files, %lld "
              "unreadable%s",
              config_.program.c_str(), __LINE__,
              static_cast<long long>(generation), share.name.c_str(),
              complete ? "done" : "stopped", static_cast<long long>(folders),
              static_cast<long long>(files), static_cast<long long>(errors),
              unavailable ? " (the share is unavailable)" : "");
  return Success();
}

Json::Value IndexService::WorkerHello(const Json::Value&) {
  // A feeder always exists here, since Handle reaches this only with the index open, and a
  // successful open makes one. A negative id means the queue could not be made.
  const int id = feeder_->Reset();
  if (id < 0) return Refusal("retry", "cannot make the task queue");
  AppLogError(6, "%s:%d a worker daemon starts: task queue %d made afresh",
              config_.program.c_str(), __LINE__, id);
  // The fresh queue is filled at once. The worker is told the queue id to take tasks from.
  Feed();
  Json::Value reply = Success();
  reply["queue_id"] = id;
  return reply;
}

namespace {

// The member `key` of `object`, to be changed in place; null when absent.
Json::Value* MutableMember(Json::Value& object, const char* key) {
  // Member gives a const pointer. The request is a non-const object, so writing through this
  // pointer is allowed.
  return const_cast<Json::Value*>(Member(object, key));
}

}  // namespace

Json::Value IndexService::Records(Json::Value& request) {
  // The number of records per packet is capped. Any bad record refuses the whole packet before
  // anything is written.
  Json::Value* list = MutableMember(request, "records");
  if (list == nullptr || !list->isArray() ||
      list->size() > static_cast<unsigned>(quvaindex::kMaxRecordsPerPacket)) {
    return BadRequest("\"records\" must be an array of at most " +
                      std::to_string(quvaindex::kMaxRecordsPerPacket));
  }
  std::vector<quvaindex::ParseResult> results;
  for (Json::Value& item : *list) {
    quvaindex::ParseResult r;
    // The thumbnail and web-copy states default to "none" when absent. An unknown name is refused.
    std::string thumb = "none", web = "none";
    bool gone = false;
    if (!GetInt(item, "id", 1, kIntMax, &r.id) ||
        !GetInt(item, "seq", 0, kIntMax, &r.seq) ||
        !quvaindex::GetStamp(item, "stamp", &r.stamp)) {
      return BadRequest("a record needs \"id\", \"seq\" and \"stamp\"");
    }
    if ((Member(item, "thumbnails") &&
         !GetString(item, "thumbnails", &thumb)) ||
        (Member(item, "web_copy") && !GetString(item, "web_copy", &web)) ||
        (r.thumb = quvaindex::ThumbStateFromName(thumb)) < 0 ||
        (r.web = quvaindex::WebStateFromName(web)) < 0) {
      return BadRequest("unknown \"thumbnails\" or \"web_copy\" state");
    }
    Json::Value* media = MutableMember(item, "media");
    // Media info, a failure reason and a "gone" flag set to true are tried in that order. A record
    // needs one of them.
    if (media != nullptr && media->isObject()) {
      r.kind = quvaindex::ParseResult::kMedia;
      r.media.reset(new __tag_QUVA_MEDIA_INFO());
      MediaInfoJson2Object(*media, *r.media);
      GetString(item, "media_type", &r.media_type);
    } else if (GetString(item, "failed", &r.reason)) {
      r.kind = quvaindex::ParseResult::kFailed;
    } else if (GetBool(item, "gone", &gone) && gone) {
      r.kind = quvaindex::ParseResult::kGone;
    } else {
      return BadRequest("a record needs \"media\", \"failed\" or \"gone\"");
    }
    results.push_back(std::move(r));
  }
  int written, dropped;
  std::vector<quvaindex::RemovedFile> gone;
  // Besides the written and dropped counts, this reports the files that the records removed. Their
  // metadata is cleaned up next.
  int result = store_->ApplyRecords(results, &written, &dropped, &gone);
  if (result != 0) return WriteRefusal(result);
  CleanUp(gone);
  // Feeding after each packet lets the queue be refilled as the worker sends results back.
  Feed();
  Json::Value reply = Success();
  reply["written"] = written;
  reply["dropped"] = dropped;
  return reply;
}

}  // namespace indexd
