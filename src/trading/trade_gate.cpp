#include "trading/trade_gate.h"

#include <atomic>
#include <string>

#include "trading/trade_account.h"
#include "trading/run_log.h"

namespace korvex {
namespace {

std::atomic<bool> g_trading_open{true};

}  // namespace

bool trading_open() { return g_trading_open.load(std::memory_order_acquire); }

void shut_trading() { g_trading_open.store(false, std::memory_order_release); }

void reopen_trading() { g_trading_open.store(true, std::memory_order_release); }

void log_untraded_signal(const TradeAccount& account, std::string_view action, std::string_view instrument,
                         bool partly) {
  append_account_log(account, std::string(partly ? "\r\n程序关闭，交易信号未执行完：" : "\r\n程序关闭，交易信号未执行：") +
                                  log_value(action) + "\r\n交易币种：" + log_value(instrument) +
                                  "\r\n请在交易所核对持仓和委托");
}

}  // namespace korvex
