// The store's statements of the orders awaiting their fill ("pending_order").
#include "app/store.h"

namespace korvex {

bool Store::pending_order_table_ready(std::string& error) {
  if (pending_table_made_) return true;
  if (no_tables_) {
    // The check has reported the file as broken: it stays as it was for the
    // trader to replace, unwritten.
    error = "pexor.DB中没有任何表（空文件或不是本程序的数据库），未写入";
    return false;
  }
  if (!db_.exec_script(std::string(kPendingOrderTableSql))) {
    error = db_.error_message();
    return false;
  }
  pending_table_made_ = true;
  return true;
}

bool Store::create_pending_order_table(std::string& error) {
  const auto db_lock = lock_connection();
  return pending_order_table_ready(error);
}

std::optional<int64_t> Store::add_pending_order(const StoredPendingOrder& entry, std::string& error) {
  const auto db_lock = lock_connection();
  if (!pending_order_table_ready(error)) return std::nullopt;
  SqliteStatement st = db_.prepare(
      R"(INSERT INTO "pending_order" ("ordId", "instId", "account_id", "task_id", "mode", "by_client_id", "queued_ms")
         VALUES (?, ?, ?, ?, ?, ?, ?))");
  st.bind(1, entry.ordId)
      .bind(2, entry.instId)
      .bind(3, entry.account_id)
      .bind(4, entry.task_id)
      .bind(5, entry.mode)
      .bind(6, static_cast<int64_t>(entry.by_client_id ? 1 : 0))
      .bind(7, entry.queued_ms);
  if (!st.run()) {
    error = st.error_message();
    return std::nullopt;
  }
  return db_.last_insert_rowid();
}

bool Store::remove_pending_order(int64_t stored_id, std::string& error) {
  const auto db_lock = lock_connection();
  if (!pending_order_table_ready(error)) return false;
  SqliteStatement st = db_.prepare(R"(DELETE FROM "pending_order" WHERE "id" = ?)");
  st.bind(1, stored_id);
  if (!st.run()) {
    error = st.error_message();
    return false;
  }
  return true;
}

std::optional<std::vector<StoredPendingOrder>> Store::load_pending_orders(std::string& error) {
  const auto db_lock = lock_connection();
  if (!pending_order_table_ready(error)) return std::nullopt;
  SqliteStatement st = db_.prepare(
      R"(SELECT "id", "ordId", "instId", "account_id", "task_id", "mode", "by_client_id", "queued_ms"
         FROM "pending_order" ORDER BY "id")");
  std::vector<StoredPendingOrder> rows;
  for (;;) {
    const SqliteStatement::Step step = st.step();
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
    rows.push_back(std::move(row));
  }
}

}  // namespace korvex
