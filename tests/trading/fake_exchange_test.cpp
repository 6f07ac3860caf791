// The fake exchange's own checks: later tests trust it to refuse what OKX
// would refuse.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/okx_test_env.h"
#include "util/clock.h"

namespace korvex::fake {
namespace {

// libcurl write callback: appends each chunk to the std::string given as write data and returns
// the full byte count, since returning less makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One raw request's outcome: the libcurl code and whatever body arrived, which may be partial or
// empty when rc is not CURLE_OK.
struct RawReply {
  CURLcode rc = CURLE_OK;
  std::string body;
};

// Sends a GET with exactly the given header lines and no signing of its own, so a test can send
// headers the client would never build.
RawReply raw_get(const std::string& url, const std::vector<std::string>& headers, long timeout_ms = 5000) {
  RawReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // An empty proxy string turns off any proxy taken from the environment, so requests go straight
  // to the local fake.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeout, which matters in a program with other
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  reply.rc = curl_easy_perform(curl);
  // The header list is freed only after perform, since libcurl reads it during the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

using FakeExchangeTest = OkxTestEnv;

TEST_F(FakeExchangeTest, RefusesWhatOkxRefuses) {
  // The query ends with an empty instId, and the signature must still cover it.
  const std::string target = "/api/v5/account/positions?instId=";
  const std::string ts = make_okx_timestamp();
  // Signs the prehash text: timestamp, then method, then the request target with its query.
  auto signed_with = [&](const std::string& secret, const std::string& stamp) {
    return sign_hmac_sha256_base64(stamp + "GET" + target, secret);
  };
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    const char* code;
  };
  // The valid row comes first; each later row changes one thing from it, so its code names that
  // one check.
  const std::string good_sign = signed_with(live.Skey, ts);
  // Signed correctly below, so only the timestamp's age is wrong.
  const std::string old_ts = "2001-01-01T00:00:00.000Z";
  // In the timestamp-form row, the first 19 characters plus Z drop the milliseconds; the last row
  // adds the simulated header, which a live key must not send.
  const std::vector<Case> cases = {
      {"valid", {"OK-ACCESS-KEY: live-key", "OK-ACCESS-SIGN: " + good_sign, "OK-ACCESS-TIMESTAMP: " + ts,
                 "OK-ACCESS-PASSPHRASE: pass'word"}, "0"},
      {"no key", {"OK-ACCESS-SIGN: " + good_sign, "OK-ACCESS-TIMESTAMP: " + ts, "OK-ACCESS-PASSPHRASE: pass'word"}, "50103"},
      {"unknown key", {"OK-ACCESS-KEY: nope", "OK-ACCESS-SIGN: " + good_sign, "OK-ACCESS-TIMESTAMP: " + ts,
                       "OK-ACCESS-PASSPHRASE: pass'word"}, "50111"},
      {"passphrase", {"OK-ACCESS-KEY: live-key", "OK-ACCESS-SIGN: " + good_sign, "OK-ACCESS-TIMESTAMP: " + ts,
                      "OK-ACCESS-PASSPHRASE: password"}, "50105"},
      {"timestamp form", {"OK-ACCESS-KEY: live-key", "OK-ACCESS-SIGN: " + good_sign, "OK-ACCESS-TIMESTAMP: " + ts.substr(0, 19) + "Z",
                          "OK-ACCESS-PASSPHRASE: pass'word"}, "50112"},
      {"stale timestamp", {"OK-ACCESS-KEY: live-key", "OK-ACCESS-SIGN: " + signed_with(live.Skey, old_ts),
                           "OK-ACCESS-TIMESTAMP: " + old_ts, "OK-ACCESS-PASSPHRASE: pass'word"}, "50102"},
      {"other secret", {"OK-ACCESS-KEY: live-key", "OK-ACCESS-SIGN: " + signed_with("other", ts), "OK-ACCESS-TIMESTAMP: " + ts,
                        "OK-ACCESS-PASSPHRASE: pass'word"}, "50113"},
      {"simulated on live", {"OK-ACCESS-KEY: live-key", "OK-ACCESS-SIGN: " + good_sign, "OK-ACCESS-TIMESTAMP: " + ts,
                             "OK-ACCESS-PASSPHRASE: pass'word", "x-simulated-trading: 1"}, "50101"},
  };
  for (const auto& c : cases) {
    const RawReply r = raw_get(exchange.base_url() + target, c.headers);
    EXPECT_EQ(code_of(r.body), c.code) << c.what << ": " << r.body;
  }
  // The API-key check looks for this text.
  EXPECT_NE(raw_get(exchange.base_url() + target, cases[2].headers).body.find("Invalid OK-ACCESS-KEY"), std::string::npos);
}

TEST_F(FakeExchangeTest, TimestampWindowFollowsTheProgramClock) {
  // A time far from the wall clock: had the fake read the system clock, this timestamp would look
  // stale.
  ManualClock clock(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1});
  ScopedClockOverride use(clock);
  EXPECT_EQ(code_of(okx_get_positions("", live)), "0");  // both sides read the same clock
}

TEST_F(FakeExchangeTest, LimitOrdersRestUntilThePriceCrosses) {
  // The limit buy at 29500 sits below this mark of 30000, so it rests.
  exchange.set_mark_price("BTC-USDT-SWAP", 30000);
  auto ord = parse(okx_place_order(
      {.side = "buy", .instId = "BTC-USDT-SWAP", .ordType = "limit", .px = "29500", .sz = "10", .tdMode = "cross"}, live));
  const std::string id = ord["data"][0]["ordId"];
  EXPECT_EQ(parse(okx_get_order(id, "BTC-USDT-SWAP", "", live))["data"][0]["state"], "live");
  // The mark drops through the limit; the fill is at the order's own price, 29500, not at the
  // mark.
  exchange.set_mark_price("BTC-USDT-SWAP", 29400);
  auto filled = parse(okx_get_order(id, "BTC-USDT-SWAP", "", live))["data"][0];
  EXPECT_EQ(filled["state"], "filled");
  EXPECT_EQ(filled["avgPx"], "29500");
  EXPECT_EQ(filled["fee"], "-1.475");  // 10 contracts * 0.01 BTC * 29500 * 0.05 %

  // Selling at a higher mark realises the profit on the closed part.
  exchange.set_mark_price("BTC-USDT-SWAP", 31000);
  auto sold = parse(okx_place_order(
      {.side = "sell", .instId = "BTC-USDT-SWAP", .ordType = "market", .sz = "4", .tdMode = "cross"}, live));
  auto fill = parse(okx_get_order(sold["data"][0]["ordId"].get<std::string>(), "BTC-USDT-SWAP", "", live))["data"][0];
  EXPECT_EQ(fill["pnl"], "60");  // (31000 - 29500) * 4 * 0.01
  auto pos = parse(okx_get_positions("BTC-USDT-SWAP", live))["data"];
  ASSERT_EQ(pos.size(), 1u);
  // 10 contracts bought, 4 sold: 6 remain.
  EXPECT_EQ(pos[0]["pos"], "6");

  // Closes the remaining 6 under client id Zx1; with nothing left, the second close gets 51023.
  EXPECT_EQ(code_of(okx_close_position("BTC-USDT-SWAP", "", "cross", "true", "Zx1", live)), "0");
  EXPECT_EQ(code_of(okx_close_position("BTC-USDT-SWAP", "", "cross", "true", "Zx2", live)), "51023");
  // An empty order id with a client id looks the order up by the client id.
  EXPECT_EQ(parse(okx_get_order("", "BTC-USDT-SWAP", "Zx1", live))["data"][0]["side"], "sell");
}

TEST_F(FakeExchangeTest, RefusedOrdersCarryTheItemMessage) {
  // An empty size is refused at the top level, with the text in msg.
  auto reply = parse(okx_place_order({.side = "buy", .instId = "BTC-USDT-SWAP", .ordType = "market", .sz = "", .tdMode = "cross"}, live));
  EXPECT_EQ(reply["code"], "50014");
  EXPECT_EQ(reply["msg"], "Parameter sz can not be empty.");
  // Forced failures come back in item form: top-level code 1, with the reason in sCode and sMsg of
  // the first data item.
  exchange.fail_requests("/api/v5/trade/order", "51008", "Order failed. Insufficient USDT margin in account");
  reply = parse(okx_place_order({.side = "buy", .instId = "BTC-USDT-SWAP", .ordType = "market", .sz = "1", .tdMode = "cross"}, live));
  EXPECT_EQ(reply["code"], "1");
  EXPECT_EQ(reply["data"][0]["sCode"], "51008");
  EXPECT_EQ(reply["data"][0]["sMsg"], "Order failed. Insufficient USDT margin in account");
  EXPECT_TRUE(exchange.orders(live.apikey).empty());
}

TEST_F(FakeExchangeTest, HistoryArchivePagesNewestFirst) {
  // Two orders per page, so the five orders span several pages.
  exchange.set_history_page_size(2);
  for (int i = 0; i < 5; ++i) {
    ExchangeOrder o;
    o.instId = "BTC-USDT-SWAP";
    o.ordType = "market";
    o.side = "sell";
    o.pnl = i;
    // cTime runs 1000 to 1004 and pnl 0 to 4.
    o.cTime = 1000 + i;
    exchange.add_history_order(live.apikey, o);
  }
  // begin 1001 and end 1004 keep the four orders with cTime 1001 to 1004, so both bounds count and
  // pnl 0 is left out.
  OkxParams q = {{"ordType", ""}, {"state", ""}, {"after", ""}, {"before", ""}, {"begin", "1001"}, {"end", "1004"},
                 {"instType", "SWAP"}};
  std::vector<std::string> pnls;
  // At most four pages; with two per page, the third comes back empty and ends the loop.
  for (int page = 0; page < 4; ++page) {
    auto data = parse(okx_signed_get("/api/v5/trade/orders-history-archive", q, live))["data"];
    if (data.empty()) break;
    for (const auto& o : data) pnls.push_back(o["pnl"]);
    // q[2] is the after parameter: the last ordId of a page asks for the orders that follow it.
    q[2].second = data.back()["ordId"];
  }
  EXPECT_EQ(pnls, (std::vector<std::string>{"4", "3", "2", "1"}));
}

TEST_F(FakeExchangeTest, AccountSetUpAndConversion) {
  EXPECT_EQ(code_of(okx_signed_post("/api/v5/account/set-position-mode", {{"posMode", "net_mode"}}, live)), "0");
  EXPECT_EQ(exchange.position_mode(live.apikey), "net_mode");
  const OkxParams lever = {{"instId", "ETH-USDT-SWAP"}, {"lever", "abc"}, {"mgnMode", "cross"}, {"posSide", ""}};
  EXPECT_EQ(parse(okx_signed_post("/api/v5/account/set-leverage", lever, live))["msg"], "Parameter lever error");
  OkxParams good = lever;
  // good[1] is the lever entry.
  good[1].second = "20";
  EXPECT_EQ(code_of(okx_signed_post("/api/v5/account/set-leverage", good, live)), "0");
  EXPECT_EQ(exchange.leverage(live.apikey, "ETH-USDT-SWAP"), "20");

  auto sz = [](const std::string& reply) { return parse(reply)["data"][0]["sz"]; };
  // 0.5 becomes 5 contracts, a ratio of 10 contracts per unit.
  EXPECT_EQ(sz(okx_public_get("/api/v5/public/convert-contract-coin",
                              {{"instId", "ETH-USDT-SWAP"}, {"px", ""}, {"sz", "0.5"}, {"unit", ""}})),
            "5");
  // An instrument the fake does not list gives 51001.
  EXPECT_EQ(code_of(okx_public_get("/api/v5/public/convert-contract-coin",
                                   {{"instId", "DOGE-USDT-SWAP"}, {"px", ""}, {"sz", "1"}, {"unit", ""}})),
            "51001");
}

TEST_F(FakeExchangeTest, SilenceHoldsTheConnectionOpen) {
  exchange.set_fault("/api/v5/account/positions", Fault::silence);
  // A 200 ms timeout, so curl gives up quickly with CURLE_OPERATION_TIMEDOUT.
  const RawReply r = raw_get(exchange.base_url() + "/api/v5/account/positions", {}, 200);
  EXPECT_EQ(r.rc, CURLE_OPERATION_TIMEDOUT);
  // The unanswered request still counts once.
  EXPECT_EQ(exchange.request_count(), 1u);
}

}  // namespace
}  // namespace korvex::fake
