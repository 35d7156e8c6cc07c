// A thin layer over SQLite for the index: one owner of a connection, one
// of a prepared statement, and the statement's typed binds and columns.
//
// Results. Functions that run SQL return the SQLite result code
// (SQLITE_OK, SQLITE_ROW, SQLITE_DONE, or an error such as SQLITE_FULL);
// Db::error() then holds the connection's message. Nothing here throws or
// logs: callers decide what an error means.
//
// Threads. A Db and its statements belong to one thread at a time.
#ifndef QUVAIDX_DAEMONS_INDEXDB_SQLITE_DB_H_
#define QUVAIDX_DAEMONS_INDEXDB_SQLITE_DB_H_

#include <stdint.h>

#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quvaindex {

// A connection. Closes it when destroyed.
class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens `path` read-write (created when missing) or read-only. A
  // connection already open is closed first. Returns the result code; on
  // failure the connection stays closed.
  int Open(const std::string& path, bool read_only);
  void Close();
  bool is_open() const { return db_ != nullptr; }

  // Runs `sql` (one or more statements, no results wanted).
  int Exec(const char* sql);

  // The message of the connection's last error ("database or disk is
  // full"), or "not open".
  std::string error() const;
  sqlite3* handle() const { return db_; }

  // True while a transaction is open.
  bool in_transaction() const;
  int64_t last_insert_id() const;
  int changes() const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement. Reset and unbound by Reset(); finalized when
// destroyed. Columns and binds count from 0 and 1 respectively, as SQLite's.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Prepares `sql` on `db` for repeated use. Returns the result code.
  int Prepare(const Db& db, const char* sql);
  bool ready() const { return stmt_ != nullptr; }

  Stmt& Reset();
  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, double value);
  Stmt& BindText(int index, std::string_view text);
  Stmt& BindBlob(int index, std::string_view bytes);
  Stmt& BindNull(int index);

  // Steps once: SQLITE_ROW, SQLITE_DONE or an error.
  int Step();
  // Steps to the end, for statements without results: SQLITE_DONE or an
  // error. Resets the statement afterwards (binds are kept).
  int Run();

  int64_t Int(int column) const;
  double Real(int column) const;
  // Text or blob bytes of a column (empty for NULL).
  std::string Bytes(int column) const;
  bool IsNull(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs "BEGIN IMMEDIATE" on construction; rolls back when destroyed
// without a successful Commit().
class Transaction {
 public:
  explicit Transaction(Db* db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // The result of BEGIN: SQLITE_OK when the transaction is open.
  int begun() const { return begun_; }
  // Commits. Returns the result code; on failure the transaction is
  // rolled back (by SQLite or here).
  int Commit();

 private:
  Db* db_;
  int begun_;
  bool open_ = false;
};

// True for the result codes that say the database file itself is damaged
// (SQLITE_CORRUPT, SQLITE_NOTADB).
bool IsDamage(int result);

}  // namespace quvaindex

#endif  // QUVAIDX_DAEMONS_INDEXDB_SQLITE_DB_H_
