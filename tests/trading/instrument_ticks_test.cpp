/*
 * Checks the single run-log line written when looking up an instrument's price step fails, for
 * three causes: no connection, a refused request and an unlisted instrument. Each row starts from
 * an empty step table and its own memory sink, and the line must name the instrument, the cause
 * and what happens next.
 */
#include "trading/instrument_ticks.h"

#include <gtest/gtest.h>

#include "trading_fixture.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

class PriceStepLookUp : public TradingTest {};

// A look-up that gives no step says in the run log what happened and what
// the program does meanwhile and next.
TEST_F(PriceStepLookUp, AFailureSaysWhatHappenedAndWhatComesNext) {
  std::string closed_url;
  {
    fake::FakeExchange gone;  // its port, closed once it is gone
    closed_url = gone.base_url();
  }
  struct Row {
    const char* name;
    const char* instrument;
    fake::Fault fault;
    const char* why;
  };
  const Row rows[] = {
      {"no answer", "TEST-USDT-SWAP", fake::Fault::none, "交易所没有回应（连接失败或超时）"},
      {"refused", "TEST-USDT-SWAP", fake::Fault::http_503_json,
       "交易所拒绝：50001 Service temporarily unavailable, please try again later."},
      {"not listed", "NONE-USDT-SWAP", fake::Fault::none, "交易所没有这个币种（51001 Instrument ID does not exist.）"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear_instrument_ticks();
    auto lines = std::make_shared<MemoryLogSink>();
    set_log_sink(lines);
    // Only the no-answer row uses the closed port; the others talk to the running fake.
    g_okx_base_url = std::string(row.name) == "no answer" ? closed_url : exchange.base_url();
    // The fault covers one request only.
    if (row.fault != fake::Fault::none) exchange.set_fault("/api/v5/public/instruments", row.fault, 1);
    ask_instrument_ticks_now({row.instrument});
    EXPECT_EQ(instrument_tick(row.instrument), "") << "asked again within the minute";
    g_okx_base_url = exchange.base_url();
    const auto entries = lines->entries(0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find(std::string("\r\n币种：") + row.instrument + "\r\n价格步长查询失败：" + row.why +
                              "\r\n止盈止损触发价最多保留8位小数；一分钟后，开始接收、保存任务或下止盈止损单时再查"),
              std::string::npos)
        << entries[0];
  }
}

}  // namespace
