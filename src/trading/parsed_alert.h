// One alert as read from its webhook body. Where the body arrives only the
// members that select its task are read (its key); the whole alert is read
// once, on the thread that handles it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

struct ParsedAlert {
  // With the ticker it selects the alert's task; compared, never logged.
  std::string robot_id;
  std::string ticker;
  std::string trade_qty;
  std::string trade_usdt;  // read only when trade_qty is empty
  std::string order_action;
  std::string order_price;
  int32_t exchange = 0;
  int32_t takeprofit = 0;
  float TakeProfitRatio = 0;
  float Stoplossratio = 0;
  float callbackSpread = 0;
  float callbackRatio = 0;
  int32_t BillingRules = 0;
  std::string ordType;
  std::string tdMode;
  int32_t Protect = 0;
  // The amount in contracts once converted; nullopt when no conversion ran.
  std::optional<std::string> contracts;
  // The size of the body it was read from: what the alert queue's byte bound
  // counts while the alert waits.
  std::size_t body_bytes = 0;
  // It selected a task where it arrived: if the task is gone by its turn,
  // the alert is named as not traded rather than dropped without a word.
  bool selected = false;
};

// Reads an alert body (UTF-8 JSON). A body that does not parse, or lacks a
// member, reads as empty texts and zeros.
ParsedAlert read_alert(std::string_view body);

// The members that select an alert's task, as read_alert reads them.
struct AlertKey {
  std::string robot_id;
  std::string ticker;
};
// Reads only the key. The alert text as TradingView sends it (one flat
// object of plain texts) is scanned without building the JSON tree; any
// other body is read as read_alert reads it.
AlertKey read_alert_key(std::string_view body);

}  // namespace korvex
