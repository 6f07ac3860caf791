// The store's statements of the orders awaiting their fill ("pending_order")
// and the writer's bursts, which also carry the tasks' totals.
#include "app/store.h"

#include <sqlite3.h>

#include <cerrno>
#include <set>
#include <unordered_map>

#include "app/store_statements.h"
#include "trading/order_protection.h"
#include "trading/pending_store_writer.h"
#include "util/crash_point.h"
#include "util/number_text.h"

namespace korvex {

using store_detail::update_task_totals;
using store_detail::run_by_id;

namespace {

// Parameters 1 to 8 are bound by insert_row. The nine protection columns, 9 to 17, are bound by
// bind_protection.
constexpr std::string_view kInsertSql =
    R"(INSERT INTO "pending_order" ("ordId", "instId", "account_id", "task_id", "mode", "by_client_id", "queued_ms",
         "credited", "has_settings", "jiaoyi", "tdMode", "ordType", "takeprofit", "TakeProfitRatio", "Stoplossratio",
         "callbackSpread", "callbackRatio")
       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))";

// Inserts `entry`; its id, or nullopt with SQLite's reason.
std::optional<int64_t> insert_row(SqliteDb& db, const StoredPendingOrder& entry, std::string& error) {
  SqliteStatement st = db.prepare_cached(kInsertSql);
  st.bind(1, entry.ordId)
      .bind(2, entry.instId)
      .bind(3, entry.account_id)
      .bind(4, entry.task_id)
      .bind(5, entry.mode)
      .bind(6, static_cast<int64_t>(entry.by_client_id ? 1 : 0))
      .bind(7, entry.queued_ms)
      .bind(8, static_cast<int64_t>(entry.credited ? 1 : 0));
  store_detail::bind_protection(st, 9, entry.protection.get());
  if (!st.run()) {
    error = st.error_message();
    return std::nullopt;
  }
  return db.last_insert_rowid();
}

// Why a write failed, as the run log names it: a full disk as such (SQLite
// reports some of its refusals as I/O errors), else SQLite's message.
std::string write_failure(SqliteDb& db, int code, const std::string& message) {
  // This keeps the primary result code, dropping the extended bits. An extended I/O code becomes
  // SQLITE_IOERR, and errno then decides whether it was a full disk.
  code &= 0xFF;
  if (code == SQLITE_FULL || (code == SQLITE_IOERR && db.system_errno() == ENOSPC))
    return "磁盘已满（" + message + "）";
  return message;
}

}  // namespace

bool Store::pending_order_table_ready(std::string& error) {
  // The flag is set only after every step succeeds. A failure partway through is retried on the
  // next call, and columns already added are skipped through `have`.
  if (pending_table_made_) return true;
  if (no_tables_) {
    // The check has reported the file as broken: it stays as it was for the
    // trader to replace, unwritten.
    error = "pexor.DB中没有任何表（空文件或不是本程序的数据库），未写入";
    return false;
  }
  // CREATE TABLE IF NOT EXISTS leaves an existing older table unchanged. That is why its columns
  // are read next and the missing ones are added.
  if (!db_.exec_script(std::string(kPendingOrderTableSql)) ||
      !db_.exec_script(std::string(kStandingProtectionTableSql))) {
    error = db_.error_message();
    return false;
  }
  // A table of an older version lacks the later columns.
  std::set<std::string> have;
  {
    SqliteStatement info = db_.prepare(R"(PRAGMA table_info("pending_order"))");
    while (info.step() == SqliteStatement::Step::Row) have.insert(info.text("name"));
  }
  for (const auto& [name, declaration] : kPendingOrderAddedColumns) {
    // For example, a table that already has "credited" but not "has_settings" gets only the nine
    // later columns, in the order of kPendingOrderAddedColumns.
    if (have.count(std::string(name)) != 0) continue;
    const std::string sql =
        "ALTER TABLE \"pending_order\" ADD COLUMN \"" + std::string(name) + "\" " + std::string(declaration);
    if (!db_.exec_script(sql)) {
      error = db_.error_message();
      return false;
    }
  }
  pending_table_made_ = true;
  return true;
}

bool Store::create_pending_order_table(std::string& error) {
  const auto db_lock = lock_connection();
  return pending_order_table_ready(error);
}

std::optional<std::vector<StoredPendingOrder>> Store::load_pending_orders(std::string& error) {
  const auto db_lock = lock_connection();
  if (!pending_order_table_ready(error)) return std::nullopt;
  SqliteStatement st = db_.prepare(
      R"(SELECT "id", "ordId", "instId", "account_id", "task_id", "mode", "by_client_id", "queued_ms", "credited",
                "has_settings", "jiaoyi", "tdMode", "ordType", "takeprofit", "TakeProfitRatio", "Stoplossratio",
                "callbackSpread", "callbackRatio"
         FROM "pending_order" ORDER BY "id")");
  std::vector<StoredPendingOrder> rows;
  for (;;) {
    const SqliteStatement::Step step = st.step();
    // Rows come back in id order. A read error drops every row already read and returns nullopt
    // with SQLite's message.
    if (step == SqliteStatement::Step::Done) return rows;
    if (step == SqliteStatement::Step::Error) {
      error = st.error_message();
      return std::nullopt;
    }
    StoredPendingOrder row;
    row.stored_id = st.integer("id");
    row.ordId = st.text("ordId");
    row.instId = st.text("instId");
    row.account_id = st.text("account_id");
    row.task_id = st.text("task_id");
    row.mode = st.text("mode");
    row.by_client_id = st.integer("by_client_id") != 0;
    row.queued_ms = st.integer("queued_ms");
    row.credited = st.integer("credited") != 0;
    row.protection = store_detail::read_protection(st);
    rows.push_back(std::move(row));
  }
}

bool Store::write_pending_steps(std::vector<StoreStep>& steps, std::string& error,
                                const std::function<void()>& held) {
  const auto db_lock = lock_connection();
  if (!pending_order_table_ready(error)) return false;
  // First without waiting: a database another program holds is told at
  // once (placements do not wait for it), then waited for as usual.
  db_.set_busy_timeout(std::chrono::milliseconds(0));
  SqliteStatement begin = db_.prepare_cached("BEGIN IMMEDIATE");
  bool began = begin.run();
  db_.set_busy_timeout(busy_timeout_);
  if (!began && (begin.error_code() & 0xFF) == SQLITE_BUSY) {
    // `held` is called only on a busy start. The retry then waits up to busy_timeout_.
    if (held) held();
    begin = db_.prepare_cached("BEGIN IMMEDIATE");
    began = begin.run();
  }
  if (!began) {
    error = write_failure(db_, begin.error_code(), begin.error_message());
    return false;
  }
  // The result of ROLLBACK is ignored. The caller already has the first error.
  const auto roll_back = [this] { db_.prepare_cached("ROLLBACK").run(); };
  // A fill's credit is in this write's totals: the points where a crash
  // would cut it from its mark.
  bool totals = false;
  // The crash points below fire only in a write that carries a fill's totals.
  for (const StoreStep& step : steps) totals = totals || (step.kind == StoreStep::Kind::kTotals && step.fill);
  std::unordered_map<uint64_t, int64_t> added;  // entry number -> row added by this write
  // A step whose entry was added earlier in the same burst has stored_id 0 and finds its row here.
  // For example, kAdd with seq 7 gets id 42, and a later kCredit for seq 7 then updates row 42. Id
  // 0 means no row, and that step is skipped as a success.
  const auto row_of = [&](const StoreStep& step) -> int64_t {
    if (step.stored_id != 0) return step.stored_id;
    auto it = added.find(step.seq);
    return it == added.end() ? 0 : it->second;
  };
  for (StoreStep& step : steps) {
    bool ok = true;
    switch (step.kind) {
      case StoreStep::Kind::kAdd: {
        const std::optional<int64_t> id = insert_row(db_, step.row, error);
        ok = id.has_value();
        if (ok) {
          added[step.seq] = *id;
          step.row.stored_id = *id;
        }
        break;
      }
      case StoreStep::Kind::kCredit:
        if (const int64_t id = row_of(step); id != 0)
          ok = run_by_id(db_, R"(UPDATE "pending_order" SET "credited" = 1 WHERE "id" = ?)", id, error);
        break;
      case StoreStep::Kind::kRemove:
        if (const int64_t id = row_of(step); id != 0) {
          ok = run_by_id(db_, R"(DELETE FROM "pending_order" WHERE "id" = ?)", id, error);
          // The removed id is written back into the step, so the caller learns which row went,
          // including one added in this burst.
          step.stored_id = id;
        }
        break;
      case StoreStep::Kind::kOrderId:
        if (const int64_t id = row_of(step); id != 0) {
          SqliteStatement st =
              db_.prepare_cached(R"(UPDATE "pending_order" SET "ordId" = ?, "by_client_id" = 0 WHERE "id" = ?)");
          st.bind(1, step.row.ordId).bind(2, id);
          ok = st.run();
          if (!ok) error = st.error_message();
        }
        break;
      case StoreStep::Kind::kStanding: ok = write_standing(step.standing, error); break;
      case StoreStep::Kind::kTotals: {
        ok = update_task_totals(db_, step.totals.id, step.totals.profit, step.totals.commission, step.totals.signal,
                                error);
        if (ok && step.fill) crash_point("write-totals-updated");
        break;
      }
    }
    if (!ok) {
      // The connection's last result code classifies the step's failure. The rollback undoes every
      // earlier step of the burst.
      error = write_failure(db_, db_.error_code(), error);
      roll_back();
      return false;
    }
  }
  if (totals) crash_point("write-before-commit");
  SqliteStatement commit = db_.prepare_cached("COMMIT");
  // A failed COMMIT is also rolled back, so the burst is all or nothing.
  if (!commit.run()) {
    error = write_failure(db_, commit.error_code(), commit.error_message());
    roll_back();
    return false;
  }
  return true;
}

}  // namespace korvex
