/*
 * Tests what the OKX client puts on the wire. Each test calls client functions with the fixture's
 * live or demo credentials, then reads the fake exchange's request log for method, target, header
 * names and body. A reply code other than a signature error shows that the fake verified the
 * signature against what it received, so a target or body changed after signing would be refused.
 * Other tests cover the simulated-trading header, unsigned public calls, form-decoded replies,
 * header values with line breaks, and transport faults whose replies must not parse as JSON.
 */
#include <gtest/gtest.h>
#include <strings.h>

#include "support/okx_test_env.h"

namespace korvex::fake {
namespace {

using OkxClient = OkxTestEnv;

TEST_F(OkxClient, GetSignsTheTargetItRequests) {
  // Accepted by the exchange means the signature covered exactly the target
  // it received, ending with the query.
  EXPECT_EQ(code_of(okx_get_order("", "BTC-USDT-SWAP", "Zx1", live)), "51603");
  // 51603 is the order-not-found answer, which comes only after a valid signature.
  auto r = exchange.requests_to("/api/v5/trade/order").at(0);
  EXPECT_EQ(r.method, "GET");
  // Parameters keep their given order, and the empty ordId is still sent.
  EXPECT_EQ(r.target, "/api/v5/trade/order?ordId=&instId=BTC-USDT-SWAP&clOrdId=Zx1");
  EXPECT_EQ(r.body, "");
  // A GET carries the JSON content type too, with an empty body.
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  // A value cannot add parameters: it arrives encoded, and still signs.
  EXPECT_EQ(code_of(okx_get_positions("BTC&instType=SPOT x", live)), "0");
  r = exchange.requests_to("/api/v5/account/positions").at(0);
  // The ampersand, equals sign and space are percent-encoded, so instType arrives inside the
  // instId value.
  EXPECT_EQ(r.target, "/api/v5/account/positions?instId=BTC%26instType%3DSPOT%20x");
  EXPECT_EQ(r.query_param("instId"), "BTC&instType=SPOT x");
  EXPECT_FALSE(r.has_query_param("instType"));
}

TEST_F(OkxClient, PostSendsTheBodyItSigned) {
  const std::string reply = okx_place_order(
      {.side = "buy", .instId = "BTC-USDT-SWAP", .ordType = "market", .px = "30000", .sz = "2", .tdMode = "cross"}, live);
  ASSERT_EQ(code_of(reply), "0") << reply;
  // The ordId returned is the one the fake stored.
  EXPECT_EQ(parse(reply)["data"][0]["ordId"], exchange.orders(live.apikey).at(0).ordId);
  const auto r = exchange.requests_to("/api/v5/trade/order").at(0);
  // Every field is sent in a fixed order, empty ones as "", with tag korvex added.
  EXPECT_EQ(r.body,
            R"({"clOrdId":"","side":"buy","instId":"BTC-USDT-SWAP","ordType":"market","px":"30000","sz":"2",)"
            R"("tdMode":"cross","posSide":"","tag":"korvex","tgtCcy":"","ccy":""})");
  EXPECT_EQ(exchange.position(live.apikey, "BTC-USDT-SWAP"), 2);

  // Closing brings the position of 2 back to 0.
  ASSERT_EQ(code_of(okx_close_position("BTC-USDT-SWAP", "", "cross", "true", "Zx11700000000000", live)), "0");
  EXPECT_EQ(exchange.requests_to("/api/v5/trade/close-position").at(0).body,
            R"({"instId":"BTC-USDT-SWAP","posSide":"","mgnMode":"cross","autoCxl":"true","clOrdId":"Zx11700000000000","tag":"korvex"})");
  EXPECT_EQ(exchange.position(live.apikey, "BTC-USDT-SWAP"), 0);
}

TEST_F(OkxClient, AlgoOrderAndItsCancellation) {
  // A 3-contract position, so the reduce-only sell of 3 has something to reduce.
  exchange.set_position(live.apikey, "ETH-USDT-SWAP", 3, 2000);
  const std::string reply = okx_place_algo_order({.instId = "ETH-USDT-SWAP",
                                                  .tdMode = "cross",
                                                  .side = "sell",
                                                  .posSide = "net",
                                                  .ordType = "oco",
                                                  .sz = "3",
                                                  .reduceOnly = "true",
                                                  .tpTriggerPx = "2040",
                                                  .tpOrdPx = "-1",
                                                  .slTriggerPx = "1960.5",
                                                  .slOrdPx = "-1"},
                                                 live);
  ASSERT_EQ(code_of(reply), "0") << reply;
  // Empty optional fields such as ccy and slTriggerPxType are still sent.
  EXPECT_EQ(exchange.requests_to("/api/v5/trade/order-algo").at(0).body,
            R"({"instId":"ETH-USDT-SWAP","tdMode":"cross","ccy":"","side":"sell","posSide":"net","ordType":"oco",)"
            R"("sz":"3","tgtCcy":"","reduceOnly":"true","tpTriggerPx":"2040","tpOrdPx":"-1","slTriggerPx":"1960.5",)"
            R"("slTriggerPxType":"","slOrdPx":"-1","callbackRatio":"","callbackSpread":"","activePx":"","tag":"korvex"})");

  const auto pending = parse(okx_get_algo_pending("oco", "ETH-USDT-SWAP", live));
  ASSERT_EQ(pending["data"].size(), 1u);
  const std::string algoId = pending["data"][0]["algoId"];
  EXPECT_EQ(exchange.requests_to("/api/v5/trade/orders-algo-pending").at(0).target,
            "/api/v5/trade/orders-algo-pending?ordType=oco&instId=ETH-USDT-SWAP");

  ASSERT_EQ(code_of(okx_cancel_algos(algoId, "ETH-USDT-SWAP", live)), "0");
  // Cancellation sends a JSON array holding one object.
  EXPECT_EQ(exchange.requests_to("/api/v5/trade/cancel-algos").at(0).body,
            R"([{"algoId":")" + algoId + R"(","instId":"ETH-USDT-SWAP"}])");
  EXPECT_TRUE(exchange.live_algo_orders(live.apikey).empty());
}

TEST_F(OkxClient, PendingLimitOrdersAreListedAndCancelled) {
  const auto placed = parse(okx_place_order(
      {.side = "buy", .instId = "BTC-USDT-SWAP", .ordType = "limit", .px = "29000", .sz = "1", .tdMode = "isolated"},
      live));
  const std::string ordId = placed["data"][0]["ordId"];
  const auto pending = parse(okx_get_orders_pending("limit", "SWAP", "BTC-USDT-SWAP", live));
  ASSERT_EQ(pending["data"].size(), 1u);
  EXPECT_EQ(pending["data"][0]["ordId"], ordId);
  EXPECT_EQ(exchange.requests_to("/api/v5/trade/orders-pending").at(0).target,
            "/api/v5/trade/orders-pending?ordType=limit&instType=SWAP&instId=BTC-USDT-SWAP");

  ASSERT_EQ(code_of(okx_cancel_order("BTC-USDT-SWAP", ordId, live)), "0");
  EXPECT_EQ(exchange.requests_to("/api/v5/trade/cancel-order").at(0).body,
            R"({"instId":"BTC-USDT-SWAP","ordId":")" + ordId + R"("})");
  EXPECT_EQ(parse(okx_get_order(ordId, "BTC-USDT-SWAP", "", live))["data"][0]["state"], "canceled");
}

TEST_F(OkxClient, SimulatedBuildAddsOnlyTheSimulatedHeader) {
  // Header names in the order they were sent.
  auto names = [](const HttpRequestRecord& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) out.push_back(h.first);
    return out;
  };
  // Before the flag is set, the demo key is refused with 50101 because the header is missing.
  ASSERT_EQ(code_of(okx_get_positions("", demo)), "50101");  // a demo key needs the header
  g_simulated_trading = true;
  ASSERT_EQ(code_of(okx_get_positions("", demo)), "0");
  ASSERT_EQ(code_of(okx_cancel_order("BTC-USDT-SWAP", "1", demo)), "1");  // signed and accepted; no such order
  // The same header on a live key is refused with 50101.
  EXPECT_EQ(code_of(okx_get_positions("", live)), "50101");               // a live key refuses it
  const auto log = exchange.requests();
  ASSERT_EQ(log.size(), 4u);
  // log[0] is the only request sent without the header.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(log[i].header("x-simulated-trading"), "1");
  auto with = names(log[1]);
  auto without = names(log[0]);
  // Header names are matched without regard to case; 19 is the length of x-simulated-trading.
  const auto extra = std::find_if(with.begin(), with.end(), [](const std::string& n) {
    return n.size() == 19 && strncasecmp(n.c_str(), "x-simulated-trading", 19) == 0;
  });
  ASSERT_NE(extra, with.end());
  // With that one header removed, both requests send the same names in the same order.
  with.erase(extra);
  EXPECT_EQ(with, without);
}

TEST_F(OkxClient, PublicConversionCarriesNoSignature) {
  g_simulated_trading = true;
  const auto reply = parse(okx_public_get("/api/v5/public/convert-contract-coin",
                                          {{"instId", "BTC-USDT-SWAP"}, {"px", "30000"}, {"sz", "300"}, {"unit", "usdt"}}));
  // 300 USDT at 30000 is 0.01 coin, which is one contract.
  EXPECT_EQ(reply["data"][0]["sz"], "1");
  const auto r = exchange.requests().at(0);
  EXPECT_EQ(r.target, "/api/v5/public/convert-contract-coin?instId=BTC-USDT-SWAP&px=30000&sz=300&unit=usdt");
  for (const auto& [name, value] : r.headers) {
    // rfind at position 0 tests for a prefix, so no OK-ACCESS header is sent.
    EXPECT_EQ(name.rfind("OK-ACCESS", 0), std::string::npos) << name;
    // Even with simulated trading on, the public call leaves the simulated header out.
    EXPECT_NE(name, "x-simulated-trading");
  }
}

TEST_F(OkxClient, RepliesAreFormDecoded) {
  exchange.fail_requests("/api/v5/account/positions", "51000", "a+b%41c");
  // The message is form-decoded: + becomes a space and %41 becomes A.
  EXPECT_EQ(parse(okx_get_positions("", live))["msg"], "a bAc");
}

TEST_F(OkxClient, LineBreakInAHeaderValueRefusesTheRequest) {
  OkxCredentials bad = live;
  // A CR LF in the key could start a new header line; the client refuses and returns an empty
  // string.
  bad.apikey = "live-key\r\nX-Injected: 1";
  EXPECT_EQ(okx_get_positions("", bad), "");
  bad = live;
  bad.PASSPHRASE = "p\n";
  EXPECT_EQ(okx_cancel_order("BTC-USDT-SWAP", "1", bad), "");
  // Neither refused request reached the exchange.
  EXPECT_EQ(exchange.request_count(), 0u);
}

TEST_F(OkxClient, TransportFailuresGiveTextsThatDoNotParse) {
  for (Fault fault : {Fault::garbage, Fault::http_500, Fault::drop}) {
    exchange.set_fault("/api/v5/account/positions", fault);
    const std::string reply = okx_get_positions("", live);
    // Garbage, an HTTP 500 and a dropped connection each leave text that parse() reads as null.
    EXPECT_TRUE(parse(reply).is_null()) << reply;
  }
  exchange.clear_faults();
  // Once the faults are cleared the same call succeeds, so nothing lingers from the failures.
  EXPECT_EQ(code_of(okx_get_positions("", live)), "0");
}

}  // namespace
}  // namespace korvex::fake
