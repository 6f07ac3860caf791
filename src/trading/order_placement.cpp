#include "trading/order_placement.h"

#include <atomic>
#include <string>

#include "trading/exchange_reply.h"
#include "trading/order_follow_up.h"
#include "trading/order_lookup.h"
#include "trading/order_protection.h"
#include "trading/pending_orders.h"
#include "trading/pending_store_writer.h"
#include "trading/run_log.h"
#include "trading/trade_gate.h"
#include "util/time_helpers.h"

namespace korvex {

namespace {

void log_for(const TradeAccount& account, std::string_view text) { append_account_log(account, text); }

// Reports a placement that could not be completed, by run log and notice.
// The log line names the coin, so that after a crash each alert's lines can
// be told apart.
void report_placement_error(const TradeAccount& account, std::string_view instrument,
                            std::string_view message) {
  send_trade_notice(account, "币种：" + std::string(instrument) + "\r\n发生错误：" +
                                 std::string(message) + "\r\n");
  log_for(account, log_value(message) + "\r\n币种：" + log_value(instrument));
}

// The placement's entry in the pending list, stored before the order leaves
// so that a crash at any later moment leaves its fill known to the next
// start. Until it is handed over the watcher leaves it to this thread.
uint64_t list_before_sending(const TradeAccount& account, const OkxOrder& order, std::string_view note,
                             const std::shared_ptr<TaskRecord>& task,
                             const std::shared_ptr<const ProtectionSettings>& protection) {
  PendingOrder entry;
  entry.ordId = order.clOrdId;
  entry.by_client_id = true;  // until the exchange's answer gives its order id
  entry.instId = order.instId;
  entry.account_index = static_cast<int32_t>(account.index);
  entry.account = account.record;
  entry.mode = note == kCloseNote ? "2" : "";
  entry.task = task;
  entry.protection = protection;
  entry.placing = true;
  const uint64_t seq = g_pending_orders.append(std::move(entry));
  // A database that cannot take writes has said so once in the run log, and
  // counts the orders that left meanwhile; a write that does not end within
  // the bound is named with the order. Either way the order goes.
  if (wait_row_committed(seq) == RowCommit::kTimedOut)
    log_for(account, "\r\n币种：" + log_value(order.instId) + "\r\n客户订单号：" + log_value(order.clOrdId) +
                         "\r\n订单记录未能及时写入pexor.DB，订单照常发出，记录稍后写入");
  return seq;
}

// The entry leaves the list and its row the database: its order is done
// with, or never executed.
void drop_entry(uint64_t seq) {
  if (std::optional<PendingOrder> gone = g_pending_orders.remove_seq(seq)) remove_stored_pending_order(*gone);
}

// A close's fill is followed up at once, through its entry (so it is
// credited once, whoever follows it up later); what is left goes to the
// watcher.
void follow_up_close_now(const TradeAccount& account, uint64_t seq) {
  const std::optional<PendingOrder> entry = g_pending_orders.find_seq(seq);
  if (!entry) return;
  switch (follow_up_pending(*entry)) {
    case FollowUpResult::kHandled:
      drop_entry(seq);
      return;
    case FollowUpResult::kCanceled:
      log_for(account, pending_order_label(*entry) + "\r\n订单已撤销");
      drop_entry(seq);
      return;
    case FollowUpResult::kPositionUnknown:
      // Credited already: the watcher only protects it, once the position
      // can be read.
      g_pending_orders.set_credited(seq);
      break;
    case FollowUpResult::kProtectionUnknown:
      // Credited and the trader told: the watcher looks for the protective
      // order before it places one.
      g_pending_orders.set_credited(seq, /*protection_told=*/true);
      break;
    case FollowUpResult::kNotFilled:
    case FollowUpResult::kUnknownOrder:
      break;
  }
  g_pending_orders.hand_over(seq);
}

// After a placement the exchange accepted: its order id joins the entry, and
// the order is followed up at once (a close) or by the watcher. An opening
// order is never followed up here: that would hold the placement's thread
// (and the account's next orders) for the follow-up's requests.
void handle_placed(const TradeAccount& account, std::string_view instrument, uint64_t seq, const std::string& ord_id,
                   std::string_view note) {
  if (!ord_id.empty()) {
    g_pending_orders.set_order_id(seq, ord_id);
    if (const std::optional<PendingOrder> entry = g_pending_orders.find_seq(seq)) store_order_id(*entry);
  }
  if (note == kCloseNote) {
    follow_up_close_now(account, seq);
  } else {
    g_pending_orders.hand_over(seq);
  }
  // Named with its coin and order id: after a crash the day's log shows which
  // alert's orders went out.
  log_for(account,
          "下单成功\r\n币种：" + log_value(instrument) + (ord_id.empty() ? "" : "\r\n订单：" + log_value(ord_id)));
}

}  // namespace

std::string make_placement_client_id(size_t account_index) {
  static std::atomic<uint64_t> sequence{0};
  return "Kx" + std::to_string(account_index) + get_current_timestamp_ms() + "n" +
         std::to_string(sequence.fetch_add(1) + 1);
}

void place_order_checked(const TradeAccount& account, std::string_view instrument,
                         std::string_view price, std::string_view quantity, std::string_view side,
                         std::string_view margin_mode, std::string_view order_type,
                         std::string_view note, const std::shared_ptr<TaskRecord>& task,
                         std::shared_ptr<const ProtectionSettings> protection) {
  // The order's own copy: a later alert of the task may change the task's
  // settings before this order fills.
  if (!protection) protection = protection_settings_for(task, instrument);
  OkxOrder order;
  order.clOrdId = make_placement_client_id(account.index);
  order.side = side;
  order.instId = instrument;
  order.ordType = order_type;
  order.px = price;
  order.sz = quantity;
  order.tdMode = margin_mode;

  const uint64_t seq = list_before_sending(account, order, note, task, protection);
  std::string ord_id;
  // The entry goes on being looked up by its client order id.
  auto watch_by_client_id = [&] { g_pending_orders.hand_over(seq); };
  // Nothing could tell whether the exchange took the order: the trader is
  // told, and the watcher keeps looking it up by its client order id, so an
  // order the exchange did execute is still followed up and protected.
  auto hand_on_unknown = [&] {
    report_placement_error(account, instrument,
                           "下单结果未知：交易所无有效回复，请核对客户订单号 " + order.clOrdId);
    watch_by_client_id();
  };

  for (int attempt = 1;; ++attempt) {
    // After the close nothing goes out again, not even a placement the
    // exchange said it never received; as that answer may come too early,
    // the watcher still looks the order up by its client order id.
    if (attempt > 1 && !trading_open()) {
      report_placement_error(account, instrument, "程序关闭，未重新下单：交易所未收到此订单，客户订单号 " + order.clOrdId);
      watch_by_client_id();
      return;
    }
    int http_status = 0;
    ExchangeReply reply(okx_place_order(order, account.credentials, &http_status));
    if (!outcome_unknown(reply, http_status)) {
      if (reply.text("code") == "0") {
        handle_placed(account, instrument, seq, reply.text("data[0].ordId"), note);
        return;
      }
      if (attempt > 1 && reply.text("data[0].sCode") == kDuplicateClientId) {
        // A re-sent placement the exchange already has: the first one went
        // through after all. Follow up the order it took.
        if (look_up_by_client_id(account, instrument, order.clOrdId, ord_id) == Lookup::kFound) {
          handle_placed(account, instrument, seq, ord_id, note);
        } else {
          hand_on_unknown();
        }
        return;
      }
      // Refused: it never executed.
      drop_entry(seq);
      report_placement_error(account, instrument, failure_reason(reply, {}));
      return;
    }
    // The reply could not be read (or was a server error): the exchange may
    // have taken the order all the same. Only an order it positively does not
    // know is sent again, under the same client order id.
    const Lookup found = look_up_by_client_id(account, instrument, order.clOrdId, ord_id);
    if (found == Lookup::kFound) {
      handle_placed(account, instrument, seq, ord_id, note);
      return;
    }
    if (found == Lookup::kUnknown) {
      hand_on_unknown();
      return;
    }
    if (attempt >= kPlacementAttempts) {
      report_placement_error(account, instrument,
                             "下单失败：交易所无有效回复，已尝试" +
                                 std::to_string(kPlacementAttempts) + "次");
      // "Order does not exist" just after a placement is not final: the
      // watcher looks a while longer before the order is given up.
      watch_by_client_id();
      return;
    }
  }
}

}  // namespace korvex
