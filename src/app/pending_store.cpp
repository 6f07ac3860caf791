#include "app/pending_store.h"

#include "trading/run_log.h"

namespace korvex {

namespace {

constexpr std::string_view kStoreGone = "数据库已关闭";

}  // namespace

bool SqlitePendingOrderStore::ready(SqliteDb& db, std::string& error) {
  if (table_ready_) return true;
  if (!db.exec_script(std::string(kPendingOrderTableSql))) {
    error = db.error_message();
    return false;
  }
  table_ready_ = true;
  return true;
}

bool SqlitePendingOrderStore::create_table(std::string& error) {
  std::shared_ptr<Store> store = store_.lock();
  if (!store) {
    error = kStoreGone;
    return false;
  }
  return store->with_database([&](SqliteDb& db) { return ready(db, error); });
}

std::optional<int64_t> SqlitePendingOrderStore::add(const StoredPendingOrder& entry, std::string& error) {
  std::shared_ptr<Store> store = store_.lock();
  if (!store) {
    error = kStoreGone;
    return std::nullopt;
  }
  return store->with_database([&](SqliteDb& db) -> std::optional<int64_t> {
    if (!ready(db, error)) return std::nullopt;
    SqliteStatement st = db.prepare(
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
    return db.last_insert_rowid();
  });
}

bool SqlitePendingOrderStore::remove(int64_t stored_id, std::string& error) {
  std::shared_ptr<Store> store = store_.lock();
  if (!store) {
    error = kStoreGone;
    return false;
  }
  return store->with_database([&](SqliteDb& db) {
    if (!ready(db, error)) return false;
    SqliteStatement st = db.prepare(R"(DELETE FROM "pending_order" WHERE "id" = ?)");
    st.bind(1, stored_id);
    if (!st.run()) {
      error = st.error_message();
      return false;
    }
    return true;
  });
}

std::optional<std::vector<StoredPendingOrder>> SqlitePendingOrderStore::load(std::string& error) {
  std::shared_ptr<Store> store = store_.lock();
  if (!store) {
    error = kStoreGone;
    return std::nullopt;
  }
  return store->with_database([&](SqliteDb& db) -> std::optional<std::vector<StoredPendingOrder>> {
    if (!ready(db, error)) return std::nullopt;
    SqliteStatement st = db.prepare(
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
  });
}

void install_pending_order_store(const std::shared_ptr<Store>& store) {
  auto pending = std::make_shared<SqlitePendingOrderStore>(store);
  std::string error;
  if (!pending->create_table(error)) append_log(0, "\r\n未跟进订单表创建失败：" + log_value(error));
  set_pending_order_store(std::move(pending));
}

}  // namespace korvex
