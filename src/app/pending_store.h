// The orders still awaiting their fill, kept in pexor.DB (table
// "pending_order", whose statements are the store's) so that a close, a
// crash or a kill does not forget a fill that still needs its notice, totals
// and protective order; the tasks' totals go through it too. The one writer
// (trading/pending_store_writer.h) writes through it from its own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store.h"
#include "trading/pending_store_writer.h"

namespace korvex {

class SqlitePendingOrderStore : public PendingOrderStore {
 public:
  // Holds the store weakly: once the window's store is gone every write
  // fails (and says so) instead of touching it.
  explicit SqlitePendingOrderStore(std::weak_ptr<Store> store) : store_(std::move(store)) {}

  // Creates the table when missing; false with SQLite's reason.
  bool create_table(std::string& error);

  bool write(std::vector<StoreStep>& steps, std::string& error, const std::function<void()>& held) override;
  std::optional<std::vector<StoredPendingOrder>> load(std::string& error) override;
  std::optional<std::vector<StoredStanding>> load_standing(std::string& error) override;

 private:
  // The store; null (and the reason in `error`) once it has gone.
  std::shared_ptr<Store> store(std::string& error) const;

  std::weak_ptr<Store> store_;
};

// Creates the table in `store`'s database, with the columns an older one
// lacks (a failure leaves a run-log line and is tried again on the first
// write), and installs the store for the watcher. When entries of the last
// run wait, one run-log line says how many and that the start of receiving
// follows them up.
inline constexpr std::string_view kEntriesWaitText = "条未跟进完成的订单，开始接收后继续跟进";

void install_pending_order_store(const std::shared_ptr<Store>& store);

}  // namespace korvex
