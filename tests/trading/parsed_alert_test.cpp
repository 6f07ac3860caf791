#include "trading/parsed_alert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvex;

namespace {

// The alert text as the task editor's template makes TradingView send it.
const std::string kPlain =
    R"({"exchange":"0","ticker":"BTC-USDT-SWAP","robot_id":"key1","order_price":"30000","order_action":"long",)"
    R"("time":"2026-03-02T08:00:00Z","trade_usdt":"","trade_qty":"0.02","takeprofit":"1"})";

void expect_key_as_read(const std::string& body) {
  const AlertKey key = read_alert_key(body);
  const ParsedAlert alert = read_alert(body);
  EXPECT_EQ(key.robot_id, alert.robot_id) << body;
  EXPECT_EQ(key.ticker, alert.ticker) << body;
}

// The key read where a body arrives, without the JSON tree for the plain
// form, is the key the whole reading gives: for the plain form, for bodies
// that only look like it, and for every body one byte away from it.
TEST(AlertKey, IsTheKeyTheWholeReadingGives) {
  const std::vector<std::string> bodies = {
      kPlain,
      " \r\n\t{ \"robot_id\" : \"key1\" ,\n \"ticker\":\"BTC-USDT-SWAP\" }\r\n",
      R"({"robot_id":"k\"ey","ticker":"BTC-USDT-SWAP"})",
      R"({"robot_id":"k\u0031","ticker":"BTC-USDT-SWAP"})",
      R"({"robot_id":"a","ticker":"BTC-USDT-SWAP","robot_id":"b"})",
      R"({"x":{"robot_id":"a"},"robot_id":"b","ticker":"BTC-USDT-SWAP"})",
      R"({"robot_id":["a"],"ticker":"BTC-USDT-SWAP"})",
      R"({"robot_id":123,"ticker":"BTC-USDT-SWAP"})",
      R"({"robot_id":"key1","ticker":"BTC-USDT-SWAP","Protect":2})",
      R"({"robot_id":"key1" "ticker":"BTC-USDT-SWAP"})",
      R"({"robot_id":"key1",,"ticker":"BTC-USDT-SWAP"})",
      R"({"robot_id":"key1","ticker":"BTC-USDT-SWAP",})",
      R"({"robot_id ":"key1","Ticker":"BTC-USDT-SWAP"})",
      R"({"robot_id":"key1","ticker":"BTC-USDT-SWAP"}x)",
      R"({"robot_id":"key1","ticker":"BTC-USDT-SWAP"}{"robot_id":"key2"})",
      R"({"note":"\"robot_id\":\"x\"","robot_id":"key1","ticker":"BTC-USDT-SWAP"})",
      "{\"robot_id\":\"\xE5\xAF\x86\xE9\x92\xA5\",\"ticker\":\"BTC-USDT-SWAP\"}",
      "{\"robot_id\":\"key1\",\"ticker\":\"BTC-USDT-SWAP\",\"c\":\"\xFF\"}",
      "\xEF\xBB\xBF" + kPlain,
      "{\"robot_id\":\"key1\",\"ticker\":\"BTC\tUSDT\"}",
      R"({"robot_id":"","ticker":""})",
      R"({"ticker":"BTC-USDT-SWAP"})",
      "{}",
      "[]",
      "",
      "not json",
  };
  for (const std::string& body : bodies) expect_key_as_read(body);

  const std::string specials[] = {"\"", "\\", "{", "}", "[", "]", ",", ":", " ", "\t", "1", "x", "\xE4"};
  for (size_t at = 0; at < kPlain.size(); ++at) {
    std::string removed = kPlain;
    removed.erase(at, 1);
    expect_key_as_read(removed);
    for (const std::string& c : specials) {
      std::string replaced = kPlain;
      replaced.replace(at, 1, c);
      expect_key_as_read(replaced);
      std::string inserted = kPlain;
      inserted.insert(at, c);
      expect_key_as_read(inserted);
    }
  }
}

}  // namespace
