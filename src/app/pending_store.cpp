/*
 * Adapts the database store to the pending-order interface the trading core writes through. Each
 * call first locks the weak pointer and fails with kStoreGone in `error` once the store has gone,
 * so it never reaches a closed store. install_pending_order_store builds one adapter, tries to
 * create the table, reports any rows the last run left, then hands the adapter to the trading
 * core.
 */
#include "app/pending_store.h"

#include "trading/run_log.h"
#include "trading/trading_core.h"

namespace korvex {

namespace {

constexpr std::string_view kStoreGone = "数据库已关闭";

}  // namespace

std::shared_ptr<Store> SqlitePendingOrderStore::store(std::string& error) const {
  // lock() yields null once no shared owner holds the store; only then is `error` set, so a live
  // store leaves the caller's text as it was.
  std::shared_ptr<Store> store = store_.lock();
  if (!store) error = kStoreGone;
  return store;
}

bool SqlitePendingOrderStore::create_table(std::string& error) {
  const auto db = store(error);
  return db && db->create_pending_order_table(error);
}

bool SqlitePendingOrderStore::write(std::vector<StoreStep>& steps, std::string& error,
                                    const std::function<void()>& held) {
  const auto db = store(error);
  return db && db->write_pending_steps(steps, error, held);
}

std::optional<std::vector<StoredPendingOrder>> SqlitePendingOrderStore::load(std::string& error) {
  const auto db = store(error);
  if (!db) return std::nullopt;
  return db->load_pending_orders(error);
}

std::optional<std::vector<StoredStanding>> SqlitePendingOrderStore::load_standing(std::string& error) {
  const auto db = store(error);
  if (!db) return std::nullopt;
  return db->load_standing_protection(error);
}

void install_pending_order_store(const std::shared_ptr<Store>& store) {
  auto pending = std::make_shared<SqlitePendingOrderStore>(store);
  std::string error;
  // A failed creation is only logged, and installation goes on.
  if (!pending->create_table(error)) append_log(0, "\r\n未跟进订单表创建失败：" + log_value(error));
  // What the last run left is followed up only once signals are received:
  // the trader learns now that it waits.
  std::string load_error;
  // The rows are only counted here; a failed load or an empty table writes no line.
  if (const auto rows = pending->load(load_error); rows && !rows->empty())
    append_log(0, "\r\n上次运行留下" + std::to_string(rows->size()) + std::string(kEntriesWaitText));
  trading_core().attach_pending_store(std::move(pending));
}

}  // namespace korvex
