// The last failure a daemon of the family met, for its STATUS reply: each
// one is logged when it happens and kept until the next replaces it.
//
// Threads: any; the text has a lock of its own.
#ifndef QUVAIDX_DAEMONS_INDEXDB_LAST_ERROR_H_
#define QUVAIDX_DAEMONS_INDEXDB_LAST_ERROR_H_

#include <mutex>
#include <string>

#include <json/json.h>
#include <quvaidx/log.h>

namespace quvaindex {

class LastError {
 public:
  // `program` names the daemon in its log lines ("quvaindexscand") and
  // outlives this object.
  explicit LastError(const char* program) : program_(program) {}

  // Logs `why` at error level as "PROGRAM:LINE WHY", `line` being the
  // caller's, and keeps it.
  void Set(const std::string& why, int line) {
    AppLogError(3, "%s:%d %s", program_, line, why.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    why_ = why;
  }

  // Adds "last_error" to `reply` when a failure was kept.
  void AddTo(Json::Value* reply) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!why_.empty()) (*reply)["last_error"] = why_;
  }

 private:
  const char* program_;
  mutable std::mutex mutex_;  // guards why_
  std::string why_;
};

}  // namespace quvaindex

#endif  // QUVAIDX_DAEMONS_INDEXDB_LAST_ERROR_H_
