// One alert as read from its webhook body. The body is read once, where it
// arrives; the queue, the task's line and the handling take these values
// and never the text again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// The same, read only as far as `selected` needs to turn it down: a body
// whose robot_id and ticker select no task costs no more than those two.
std::optional<ParsedAlert> read_alert_if(std::string_view body,
                                         const std::function<bool(const ParsedAlert&)>& selected);

}  // namespace korvex
