/*
 * Wraps one sqlite3 connection and its statements. SqliteDb opens and closes the connection and
 * hands out SqliteStatement objects. Each statement owns a sqlite3_stmt, keeps the first error
 * from binding or stepping, and reads columns by name. prepare_cached reuses an idle statement
 * with the same text from a shared cache, or prepares a new one, and links it to that cache
 * through a weak pointer. When such a statement is released it is reset and returned to the cache
 * while the connection is open, and finalised once the connection has closed. The error of a
 * failed open is remembered, so statements prepared on a closed connection can report it.
 */
#include "app/sqlite_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvex {

namespace {

// The error given when the connection is used before opening or after closing.
constexpr const char* kNotOpenMessage = "database is not open";

}  // namespace

// The statements kept prepared, by their text. Its own lock: a statement may
// go back from whichever thread ends it.
struct SqliteDb::Cache {
  // Guards only the idle map; statements in use are owned by their SqliteStatement.
  std::mutex mu;
  // A multimap, because several statements with the same text exist when several were in use at
  // once.
  std::unordered_multimap<std::string, sqlite3_stmt*> idle;
};

// ---- SqliteStatement ----

SqliteStatement::SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, int error_code,
                                 std::string error_message)
    : db_(db), stmt_(stmt), error_code_(error_code), error_message_(std::move(error_message)) {}

SqliteStatement::~SqliteStatement() { release(); }

// Reset and clear_bindings leave no row position or bound value for the next user. A statement
// from prepare() has no cache and is finalised.
void SqliteStatement::release() {
  if (stmt_ == nullptr) return;
  // The connection holds the only shared owner of the cache and drops it in close(), so lock()
  // fails once the connection is closed.
  if (auto cache = std::static_pointer_cast<SqliteDb::Cache>(cache_.lock())) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    std::lock_guard lock(cache->mu);
    // Keyed by the text the statement was prepared from, which is the key prepare_cached looks up.
    cache->idle.emplace(sqlite3_sql(stmt_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_.reset();
}

// The moved-from object keeps a null stmt_, so its destructor releases nothing.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      error_code_(std::exchange(other.error_code_, 0)),
      error_message_(std::move(other.error_message_)),
      columns_(std::move(other.columns_)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is returned to the cache or finalised before the other one is
    // taken over.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    error_code_ = std::exchange(other.error_code_, 0);
    error_message_ = std::move(other.error_message_);
    columns_ = std::move(other.columns_);
  }
  return *this;
}

void SqliteStatement::record_error(int code) {
  if (error_code_ != 0) return;  // keep the first cause
  error_code_ = code;
  // Without a connection only SQLite's generic text for the code is available.
  error_message_ = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  if (stmt_ == nullptr) return *this;
  // A null pointer would bind NULL; an empty text must stay a text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) record_error(rc);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) record_error(rc);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, int64_t value) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) record_error(rc);
  return *this;
}

SqliteStatement::Step SqliteStatement::step() {
  // After a failed prepare or bind, every step fails without running; a default-constructed
  // statement reports SQLITE_MISUSE with the not-open message.
  if (!ok()) {
    if (error_code_ == 0) {
      error_code_ = SQLITE_MISUSE;
      error_message_ = kNotOpenMessage;
    }
    return Step::Error;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  // Any other code, SQLITE_BUSY for example, is recorded; ok() is then false, so later steps do
  // not run.
  record_error(rc);
  return Step::Error;
}

// Rows are skipped; the loop ends at Done or at the first error.
bool SqliteStatement::run() {
  for (;;) {
    switch (step()) {
      case Step::Row:
        continue;
      case Step::Done:
        return true;
      case Step::Error:
        return false;
    }
  }
}

int SqliteStatement::column_index(std::string_view name) const {
  if (stmt_ == nullptr) return -1;
  // The name map is built on the first lookup and kept, since a prepared statement's columns do
  // not change.
  if (columns_.empty()) {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
      const char* column = sqlite3_column_name(stmt_, i);
      if (column != nullptr) columns_.emplace(column, i);  // the first of a name wins
    }
  }
  auto it = columns_.find(std::string(name));
  return it == columns_.end() ? -1 : it->second;
}

std::string SqliteStatement::text(std::string_view name) const {
  int i = column_index(name);
  if (i < 0) return {};
  const unsigned char* data = sqlite3_column_text(stmt_, i);
  // A NULL value yields a null pointer and reads as the empty text.
  if (data == nullptr) return {};
  // Taken after sqlite3_column_text so the size is that of the text form.
  int size = sqlite3_column_bytes(stmt_, i);
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

double SqliteStatement::real(std::string_view name) const {
  int i = column_index(name);
  return i < 0 ? 0.0 : sqlite3_column_double(stmt_, i);
}

int64_t SqliteStatement::integer(std::string_view name) const {
  int i = column_index(name);
  return i < 0 ? 0 : sqlite3_column_int64(stmt_, i);
}

// ---- SqliteDb ----

SqliteDb::~SqliteDb() { close(); }

// Closing first means a failed open leaves the connection closed with the failure recorded.
bool SqliteDb::open(const std::filesystem::path& path, OpenMode mode) {
  close();
  int flags = SQLITE_OPEN_READWRITE;
  if (mode == OpenMode::CreateReadWrite) {
    // The database holds API keys and task keys: a new file is readable by
    // its owner only (SQLite itself would follow the umask, and its journal
    // files take the mode of the database). An empty file is an empty database.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL leaves an existing file and its mode untouched; the descriptor is only used to create
    // the file.
    if (fd >= 0) ::close(fd);
    flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite may return a handle even on failure; its message is read before the handle is closed.
  if (rc != SQLITE_OK) {
    closed_error_code_ = rc;
    closed_error_message_ = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return false;
  }
  // error_code() therefore reports primary result codes.
  sqlite3_extended_result_codes(db, 0);
  db_ = db;
  // Each opening gets a new cache; statements of an earlier connection point at the old, expired
  // one and finalise themselves.
  cache_ = std::make_shared<Cache>();
  // A hook set while the connection was closed is installed here.
  if (wal_hook_) sqlite3_wal_hook(db_, &SqliteDb::wal_hook_trampoline, this);
  closed_error_code_ = 0;
  closed_error_message_.clear();
  return true;
}

void SqliteDb::close() {
  if (db_ == nullptr) return;
  // The statements kept prepared go now (one still in use is finalised by
  // its owner); sqlite3_close_v2 defers the close until the last of them is
  // gone instead of failing.
  {
    std::lock_guard lock(cache_->mu);
    for (auto& [sql, stmt] : cache_->idle) sqlite3_finalize(stmt);
    cache_->idle.clear();
  }
  cache_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  // A later open failure overwrites this; a successful open clears it.
  if (closed_error_code_ == 0) {
    closed_error_code_ = SQLITE_MISUSE;
    closed_error_message_ = kNotOpenMessage;
  }
}

void SqliteDb::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (db_ != nullptr) sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

SqliteStatement SqliteDb::prepare(std::string_view sql) {
  // A statement with no stmt that carries the failed open's error.
  if (db_ == nullptr) return SqliteStatement(nullptr, nullptr, error_code(), error_message());
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // Text with no statement in it prepares as OK with a null stmt; it is reported as SQLITE_MISUSE.
  if (rc != SQLITE_OK || stmt == nullptr) {
    std::string message = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return SqliteStatement(db_, nullptr, rc != SQLITE_OK ? rc : SQLITE_MISUSE, std::move(message));
  }
  return SqliteStatement(db_, stmt, 0, {});
}

SqliteStatement SqliteDb::prepare_cached(std::string_view sql) {
  if (db_ == nullptr) return prepare(sql);
  sqlite3_stmt* stmt = nullptr;
  {
    std::lock_guard lock(cache_->mu);
    // Matched on exact text, so a differently spelled query prepares a statement of its own.
    if (auto it = cache_->idle.find(std::string(sql)); it != cache_->idle.end()) {
      stmt = it->second;
      cache_->idle.erase(it);
    }
  }
  SqliteStatement st = stmt != nullptr ? SqliteStatement(db_, stmt, 0, {}) : prepare(sql);
  // Only a statement that prepared joins the cache; a failed one keeps its error and is discarded.
  if (st.stmt_ != nullptr) st.cache_ = cache_;
  return st;
}

void SqliteDb::set_wal_hook(std::function<void(int pages)> hook) {
  wal_hook_ = std::move(hook);
  if (db_ == nullptr) return;
  if (wal_hook_) {
    sqlite3_wal_hook(db_, &SqliteDb::wal_hook_trampoline, this);
  } else {
    sqlite3_wal_hook(db_, nullptr, nullptr);
  }
}

int SqliteDb::wal_hook_trampoline(void* self, sqlite3*, const char*, int pages) {
  const auto& hook = static_cast<SqliteDb*>(self)->wal_hook_;
  // Always returns SQLITE_OK, so the hook cannot fail a commit.
  if (hook) hook(pages);
  return SQLITE_OK;
}

int SqliteDb::checkpoint_passive() {
  if (db_ == nullptr) return -1;
  int frames = 0;
  int copied = 0;
  // Only the WAL size in frames is returned; the count of copied frames is discarded.
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) != SQLITE_OK) return -1;
  return frames;
}

bool SqliteDb::exec_script(const std::string& sql) {
  if (db_ == nullptr) return false;
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

int64_t SqliteDb::last_insert_rowid() const {
  return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

int SqliteDb::changes() const { return db_ != nullptr ? sqlite3_changes(db_) : 0; }

int SqliteDb::error_code() const {
  // The remembered open failure, or SQLITE_MISUSE when there is none.
  if (db_ == nullptr) return closed_error_code_ != 0 ? closed_error_code_ : SQLITE_MISUSE;
  return sqlite3_errcode(db_);
}

int SqliteDb::system_errno() const { return db_ != nullptr ? sqlite3_system_errno(db_) : 0; }

std::string SqliteDb::error_message() const {
  if (db_ == nullptr) return closed_error_code_ != 0 ? closed_error_message_ : kNotOpenMessage;
  return sqlite3_errmsg(db_);
}

}  // namespace korvex
