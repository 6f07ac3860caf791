#include "app/pending_store.h"

#include "trading/run_log.h"

namespace korvex {

namespace {

constexpr std::string_view kStoreGone = "数据库已关闭";

}  // namespace

std::shared_ptr<Store> SqlitePendingOrderStore::store(std::string& error) const {
  std::shared_ptr<Store> store = store_.lock();
  if (!store) error = kStoreGone;
  return store;
}

bool SqlitePendingOrderStore::create_table(std::string& error) {
  const auto db = store(error);
  return db && db->create_pending_order_table(error);
}

std::optional<int64_t> SqlitePendingOrderStore::add(const StoredPendingOrder& entry, std::string& error) {
  const auto db = store(error);
  if (!db) return std::nullopt;
  return db->add_pending_order(entry, error);
}

bool SqlitePendingOrderStore::remove(int64_t stored_id, std::string& error) {
  const auto db = store(error);
  return db && db->remove_pending_order(stored_id, error);
}

std::optional<std::vector<StoredPendingOrder>> SqlitePendingOrderStore::load(std::string& error) {
  const auto db = store(error);
  if (!db) return std::nullopt;
  return db->load_pending_orders(error);
}

void install_pending_order_store(const std::shared_ptr<Store>& store) {
  auto pending = std::make_shared<SqlitePendingOrderStore>(store);
  std::string error;
  if (!pending->create_table(error)) append_log(0, "\r\n未跟进订单表创建失败：" + log_value(error));
  set_pending_order_store(std::move(pending));
}

}  // namespace korvex
