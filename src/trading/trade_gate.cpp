/*
 * Writes the run-log line for a signal the close kept from trading. `partly` selects the half-done
 * wording, followed by the action, the coin and a prompt to check the exchange.
 */
#include "trading/trade_gate.h"

#include <string>

#include "trading/trade_account.h"
#include "trading/run_log.h"

namespace korvex {
void log_untraded_signal(const TradeAccount& account, std::string_view action, std::string_view instrument,
                         bool partly) {
  append_account_log(account, std::string(partly ? "\r\n程序关闭，交易信号未执行完：" : "\r\n程序关闭，交易信号未执行：") +
                                  log_value(action) + "\r\n交易币种：" + log_value(instrument) +
                                  "\r\n请在交易所核对持仓和委托");
}

}  // namespace korvex
