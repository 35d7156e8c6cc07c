/*
 * Wraps one SQLite connection (Db), a prepared statement bound to it (Stmt) and a write
 * transaction (Transaction), each freeing what it holds when destroyed. A Stmt must be prepared on
 * an open Db, and a Transaction uses its Db's Exec and in_transaction to begin, commit or roll
 * back. IsDamage sorts result codes from any of them.
 */
#include "sqlite_db.h"

#include <sqlite3.h>

namespace quvaindex {

Db::~Db() { Close(); }

int Db::Open(const std::string& path, bool read_only) {
  // Closing first means a repeated Open does not leave the old connection open.
  Close();
  const int flags = (read_only ? SQLITE_OPEN_READONLY
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int result = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (result != SQLITE_OK) {
    // sqlite3_open_v2 may return a handle even on failure, so it is closed here.
    Close();
    return result;
  }
  sqlite3_extended_result_codes(db_, 0);
  // A writer that finds the database locked (a checkpoint, or another
  // process) waits a little instead of failing at once.
  sqlite3_busy_timeout(db_, 2000);
  return SQLITE_OK;
}

void Db::Close() {
  // close_v2 lets SQLite finish closing once any statements still open are finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

int Db::Exec(const char* sql) {
  if (db_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

std::string Db::error() const {
  return db_ == nullptr ? "not open" : sqlite3_errmsg(db_);
}

bool Db::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

int64_t Db::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

int Db::changes() const { return sqlite3_changes(db_); }

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

int Stmt::Prepare(const Db& db, const char* sql) {
  // On a failed prepare stmt_ stays null, so ready() reports it.
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  if (!db.is_open()) return SQLITE_MISUSE;
  return sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT,
                            &stmt_, nullptr);
}

Stmt& Stmt::Reset() {
  sqlite3_reset(stmt_);
  // Cleared so no value from the previous run is bound into the next one.
  sqlite3_clear_bindings(stmt_);
  return *this;
}

Stmt& Stmt::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Stmt& Stmt::Bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Stmt& Stmt::BindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may die after the call.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                      SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::BindBlob(int index, std::string_view bytes) {
  // A zero-length blob must not be bound as NULL: "" is a valid path.
  static const char kEmpty = 0;
  // SQLite binds NULL for a null data pointer, which an empty view may hold; kEmpty gives a real
  // pointer with length 0.
  sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(),
                      bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

int Stmt::Step() { return sqlite3_step(stmt_); }

int Stmt::Run() {
  int result;
  while ((result = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  // The code from the last step is returned, and the reset lets the statement run again.
  sqlite3_reset(stmt_);
  return result;
}

int64_t Stmt::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Stmt::Real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Stmt::Bytes(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // A NULL column or a zero-length value both come back as the empty string.
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), size);
}

bool Stmt::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Transaction::Transaction(Db* db) : db_(db) {
  // IMMEDIATE takes the write lock at once, so a lock conflict shows here in begun_ after the busy
  // timeout, not later at the first write.
  begun_ = db_->Exec("BEGIN IMMEDIATE");
  open_ = begun_ == SQLITE_OK;
}

Transaction::~Transaction() {
  // Checked because SQLite may already have rolled back after some errors.
  if (open_ && db_->in_transaction()) db_->Exec("ROLLBACK");
}

int Transaction::Commit() {
  // A second Commit returns SQLITE_MISUSE; a commit after a failed BEGIN returns BEGIN's code.
  if (!open_) return begun_ == SQLITE_OK ? SQLITE_MISUSE : begun_;
  int result = db_->Exec("COMMIT");
  // A failed COMMIT such as SQLITE_BUSY can leave the transaction open, so it is rolled back here.
  if (result != SQLITE_OK && db_->in_transaction()) db_->Exec("ROLLBACK");
  open_ = false;
  return result;
}

bool IsDamage(int result) {
  // The low byte is the primary code: SQLITE_CORRUPT_VTAB, 267, gives 267 & 0xff = 11, which is
  // SQLITE_CORRUPT.
  int primary = result & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace quvaindex
