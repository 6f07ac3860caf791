// The orders still awaiting their fill, kept in pexor.DB (table
// "pending_order") so that a close, a crash or a kill does not forget a fill
// that still needs its notice, totals and protective order. The watcher
// (trading/pending_watcher.h) writes through it from its own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store.h"
#include "trading/pending_watcher.h"

namespace korvex {

// The table as resources/schema.sql has it; run on every start so that an
// older pexor.DB gets it too.
inline constexpr std::string_view kPendingOrderTableSql =
    R"(CREATE TABLE IF NOT EXISTS "pending_order" (
  "id"           INTEGER PRIMARY KEY AUTOINCREMENT,
  "ordId"        TEXT DEFAULT '',
  "instId"       TEXT DEFAULT '',
  "account_id"   TEXT DEFAULT '',
  "task_id"      TEXT DEFAULT '',
  "mode"         TEXT DEFAULT '',
  "by_client_id" INTEGER DEFAULT 0,
  "queued_ms"    INTEGER DEFAULT 0
);)";

class SqlitePendingOrderStore : public PendingOrderStore {
 public:
  // Holds the store weakly: once the window's store is gone every write
  // fails (and says so) instead of touching it.
  explicit SqlitePendingOrderStore(std::weak_ptr<Store> store) : store_(std::move(store)) {}

  // Creates the table when missing; false with SQLite's reason.
  bool create_table(std::string& error);

  std::optional<int64_t> add(const StoredPendingOrder& entry, std::string& error) override;
  bool remove(int64_t stored_id, std::string& error) override;
  std::optional<std::vector<StoredPendingOrder>> load(std::string& error) override;

 private:
  // Makes the table before the first statement that needs it.
  bool ready(SqliteDb& db, std::string& error);

  std::weak_ptr<Store> store_;
  bool table_ready_ = false;
};

// Creates the table in `store`'s database (a failure leaves a run-log line
// and is tried again on the first write) and installs the store for the
// watcher.
void install_pending_order_store(const std::shared_ptr<Store>& store);

}  // namespace korvex
