// A small RAII binding over the SQLite C API: one connection, prepared
// statements whose values are always bound parameters, columns read by name,
// and the error code and message of the last failure.
//
// Not synchronised: the owner serialises the use of one connection (the store
// holds its lock from a statement's preparation to its end).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace korvex {

class SqliteDb;

class SqliteStatement {
 public:
  enum class Step { Row, Done, Error };

  SqliteStatement() = default;
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // False when the statement could not be prepared or a bind failed; step()
  // then gives Step::Error and the error says why.
  bool ok() const { return stmt_ != nullptr && error_code_ == 0; }

  // Parameters are numbered from 1, as in the statement text ("?").
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind(int index, double value);
  SqliteStatement& bind(int index, int64_t value);

  // The next row, the end, or an error (then error_code()/error_message()).
  Step step();
  // Runs a statement that gives no rows to its end; true on success.
  bool run();

  // Columns of the current row by name; a column that the statement does not
  // have reads as the empty text or 0, like a NULL value.
  std::string text(std::string_view name) const;
  double real(std::string_view name) const;
  int64_t integer(std::string_view name) const;

  int error_code() const { return error_code_; }
  const std::string& error_message() const { return error_message_; }

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, int error_code, std::string error_message);
  int column_index(std::string_view name) const;
  void record_error(int code);
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // A statement of the connection's cache goes back to it (reset) instead of
  // being finalised, while the connection it was prepared on is still open.
  std::weak_ptr<void> cache_;
  int error_code_ = 0;
  std::string error_message_;
  mutable std::unordered_map<std::string, int> columns_;
};

class SqliteDb {
 public:
  enum class OpenMode {
    ExistingReadWrite,  // the file must exist; never created
    CreateReadWrite,    // created empty when missing
  };

  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens `path`; on failure the connection stays closed and error_code() /
  // error_message() say why. An open connection is closed first.
  bool open(const std::filesystem::path& path, OpenMode mode = OpenMode::ExistingReadWrite);
  void close();
  bool is_open() const { return db_ != nullptr; }

  // How long a statement waits for another connection's lock before it fails
  // with SQLITE_BUSY.
  void set_busy_timeout(std::chrono::milliseconds timeout);

  // Prepares one statement. On a closed connection the statement fails with
  // the error of the failed open (or SQLITE_MISUSE when never opened).
  SqliteStatement prepare(std::string_view sql);
  // The same, kept prepared by the connection for its next use (a statement
  // run on every write); two in use at once are two statements.
  SqliteStatement prepare_cached(std::string_view sql);
  // Runs a script of statements without parameters (a schema, for example).
  bool exec_script(const std::string& sql);

  // Called on the committing thread after every commit in WAL mode, with the
  // number of pages in the WAL; it replaces SQLite's automatic checkpoint
  // (there is none while it is set). Empty: none, and no automatic
  // checkpoint either.
  void set_wal_hook(std::function<void(int pages)> hook);
  // A passive checkpoint: copies what it can from the WAL into the database
  // without waiting for, or holding up, any other connection's write. The
  // WAL's frames when it began; -1 when it failed.
  int checkpoint_passive();

  int64_t last_insert_rowid() const;
  int changes() const;

  // The last error of this connection (or of the failed open).
  int error_code() const;
  std::string error_message() const;
  // The system's error number behind the last failed file operation (0: none).
  int system_errno() const;

 private:
  friend class SqliteStatement;
  struct Cache;
  static int wal_hook_trampoline(void* self, sqlite3* db, const char* name, int pages);

  sqlite3* db_ = nullptr;
  std::shared_ptr<Cache> cache_;  // of the open connection; gone with it
  std::function<void(int)> wal_hook_;
  int closed_error_code_ = 0;
  std::string closed_error_message_;
};

}  // namespace korvex
