// A fake OKX REST v5 exchange on 127.0.0.1 (ephemeral port) for tests and
// benchmarks. Point `g_okx_base_url` at base_url().
//
// It checks every private request as OKX does and answers in OKX's envelope
// {"code","msg","data"}; numbers inside `data` are strings, as OKX sends them.
// Authentication, in this order (HTTP 401 on failure):
//   50103 OK-ACCESS-KEY missing, 50111 "Invalid OK-ACCESS-KEY" (unknown key),
//   50104 passphrase missing, 50105 wrong passphrase,
//   50107 timestamp missing, 50112 malformed timestamp (must be
//   yyyy-MM-ddTHH:mm:ss.mmmZ), 50102 timestamp more than 30 s away from
//   current_clock() (the program's clock, so a ManualClock moves both sides),
//   50113 "Invalid Sign." (signature must be Base64(HMAC-SHA256(secret,
//   timestamp + method + target-as-received + body))),
//   50101 "x-simulated-trading: 1" missing on a demo key or present on a live
//   key.
// Public endpoints (/api/v5/public/...) refuse any OK-ACCESS-* header with
// code 50000 (a signed public request is a client bug here).
//
// Endpoints served:
//   POST /api/v5/trade/order, /trade/close-position, /trade/order-algo,
//        /trade/cancel-order, /trade/cancel-algos (array body),
//        /account/set-position-mode, /account/set-leverage
//   GET  /api/v5/trade/order, /trade/orders-pending, /trade/orders-algo-pending,
//        /trade/orders-history-archive, /account/positions,
//        /public/convert-contract-coin, /public/instruments (instType SWAP)
// Order-like endpoints report a refused item OKX's way: code "1",
// msg "All operations failed", data[0].sCode / data[0].sMsg. Business errors
// used: 51000 "Parameter {name} error", 51001 instrument unknown, 51023
// "Position does not exist" (close without a position), 51603 "Order does
// not exist", 51400 cancel of an order that is not live, 50002 body not JSON.
//
// Trading model (net position mode, one position per key and instrument):
// - a market order fills at once at the instrument's mark price (unless
//   set_market_orders_fill(false)); a limit order fills at once when it
//   crosses the mark price (at the mark price), else rests "live" until
//   fill_order() or a set_mark_price() that crosses it (then at its price);
// - fills move the signed net position (average entry price kept), realise
//   pnl = (exit - entry) * closed contracts * ctVal (sign by side), and charge
//   a fee of -(contracts * ctVal * price * 0.0005) (negative, as OKX reports);
// - close-position closes the whole position with a market order that
//   carries the given clOrdId;
// - algo orders are stored "live" until cancelled (they never trigger).
// Order ids and algo ids are decimal texts that grow with each order.
//
// Faults on demand per path (the path without query): garbage body (HTTP
// 200), HTTP 500, silence (the connection stays open, no answer), dropped
// connection, a trickled answer that never ends. Every request is logged (method, target with query, headers,
// body) whatever the outcome.
//
// Thread-safe: the test thread and the serving thread may call everything at
// any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.h"
#include "trading/settings.h"

namespace korvex::fake {

enum class Fault {
  none,
  garbage,    // HTTP 200 with a body that is not JSON
  http_500,   // HTTP 500 with a short text body
  http_503_json,  // HTTP 503 with OKX's envelope: code 50001, "Service temporarily unavailable..."
  http_429_json,  // HTTP 429 with OKX's envelope: code 50011, "Too Many Requests" (the rate limit)
  silence,    // no answer; the connection stays open until the client gives up
  drop,       // the connection closes without an answer
  trickle,    // HTTP 200 whose body comes one byte at a time and never ends
};

struct ExchangeOrder {
  std::string ordId;
  std::string clOrdId;
  std::string tag;
  std::string instId;
  std::string side;     // "buy" / "sell"
  std::string ordType;  // "market", "limit", ...
  std::string tdMode;
  std::string posSide;
  std::string px;
  std::string sz;
  std::string state;    // "live", "filled", "canceled"
  double avgPx = 0;
  double accFillSz = 0;
  double fee = 0;       // negative: a charge
  double pnl = 0;
  int64_t cTime = 0;    // milliseconds since the Unix epoch
  int64_t uTime = 0;
  std::string apikey;   // owner
};

struct ExchangePosition {
  std::string instId;
  double pos = 0;       // signed contracts (net mode)
  double avgPx = 0;
  std::string mgnMode = "cross";
};

struct ExchangeAlgoOrder {
  std::string algoId;
  std::string instId;
  std::string tdMode;
  std::string ccy;
  std::string side;
  std::string posSide;
  std::string ordType;  // "conditional", "oco", "move_order_stop", ...
  std::string sz;
  std::string tgtCcy;
  std::string reduceOnly;
  std::string tpTriggerPx;
  std::string tpOrdPx;
  std::string slTriggerPx;
  std::string slTriggerPxType;
  std::string slOrdPx;
  std::string callbackRatio;
  std::string callbackSpread;
  std::string activePx;
  std::string tag;
  std::string state = "live";  // "live" or "canceled"
  std::string apikey;          // owner
};

class FakeExchange {
 public:
  // Starts serving. BTC-USDT-SWAP (ctVal 0.01, mark 30000, tick 0.1) and
  // ETH-USDT-SWAP (ctVal 0.1, mark 2000, tick 0.01) are known from the
  // start, both with lot size 1.
  FakeExchange();
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  std::string base_url() const;

  // --- Keys ---
  // A key the exchange accepts; `demo` keys must send "x-simulated-trading: 1",
  // live keys must not.
  void add_account(const std::string& apikey, const std::string& secret, const std::string& passphrase,
                   bool demo = false);
  // Switches the 30 s timestamp window check (on by default).
  void set_check_timestamp_window(bool on);
  // Every answer leaves `delay` after its request came (without holding up
  // other connections), as over a link with that round trip; the request
  // is logged and acted on when it comes.
  void set_answer_delay(std::chrono::milliseconds delay);
  // The same, each answer a random time between `least` and `most` late.
  void set_answer_delay(std::chrono::milliseconds least, std::chrono::milliseconds most);

  // --- Market ---
  // A tradable instrument: contract value in coins, lot size in contracts
  // and price step (tickSz as OKX writes it).
  void add_instrument(const std::string& instId, double ctVal, double lotSz = 1, double mark_price = 100,
                      const std::string& tickSz = "0.01");
  // Moves the mark price; live limit orders that it crosses fill at their price.
  void set_mark_price(const std::string& instId, double price);
  double mark_price(const std::string& instId) const;

  // --- Positions ---
  void set_position(const std::string& apikey, const std::string& instId, double pos, double avgPx,
                    const std::string& mgnMode = "cross");
  // Signed net position; 0 when none.
  double position(const std::string& apikey, const std::string& instId) const;
  std::vector<ExchangePosition> positions(const std::string& apikey) const;

  // --- Orders ---
  // When false, market orders stay "live" until fill_order().
  void set_market_orders_fill(bool on);
  // Fills a live order at `price` (default: its limit price, or the mark
  // price for a market order). False when no live order has that id.
  bool fill_order(const std::string& ordId, std::optional<double> price = std::nullopt);
  // Cancels a live order as the exchange would (expiry, liquidation...).
  bool cancel_order(const std::string& ordId);
  std::optional<ExchangeOrder> order(const std::string& ordId) const;
  std::optional<ExchangeOrder> order_by_client_id(const std::string& clOrdId) const;
  // Every order of the key, oldest first.
  std::vector<ExchangeOrder> orders(const std::string& apikey) const;

  // --- Order-history archive ---
  // Adds a finished order to the key's history as it is (its ordId, if empty,
  // is assigned; its cTime decides the begin/end filter). Returns the ordId.
  std::string add_history_order(const std::string& apikey, ExchangeOrder order);
  // Orders per page of orders-history-archive (OKX: 100).
  void set_history_page_size(size_t size);

  // --- Algo orders ---
  std::string add_algo_order(const std::string& apikey, ExchangeAlgoOrder order);
  // Every algo order of the key (live and cancelled), oldest first.
  std::vector<ExchangeAlgoOrder> algo_orders(const std::string& apikey) const;
  std::vector<ExchangeAlgoOrder> live_algo_orders(const std::string& apikey) const;

  // --- Account settings ---
  std::string position_mode(const std::string& apikey) const;  // "" until set
  std::string leverage(const std::string& apikey, const std::string& instId) const;

  // --- Errors and faults on demand ---
  // The next `times` requests to `path` that pass authentication are refused
  // with this code and message (data[0].sCode/sMsg on order-like endpoints,
  // else the envelope's code/msg). times < 0: until clear_errors(). `path`
  // may name one method, as in "GET /api/v5/trade/order"; such an error is
  // looked up before the plain path's (GET replies use the envelope).
  void fail_requests(const std::string& path, const std::string& code, const std::string& msg, int times = 1);
  void clear_errors();
  // The next `times` requests to `path` meet `fault` (times < 0: until
  // clear_faults()). Applied before any check, unless `after_processing`:
  // then the request is handled (an order is placed) and only its answer is
  // replaced by the fault. `path` may name one method, as in
  // "POST /api/v5/trade/order"; such a fault is looked up before the plain
  // path's. `path` may also name one instrument of a GET, as in
  // "/api/v5/public/convert-contract-coin?instId=BTC-USDT-SWAP" (looked up
  // first).
  void set_fault(const std::string& path, Fault fault, int times = -1, bool after_processing = false);
  void clear_faults();
  // Closes the connections held by Fault::silence.
  void release_silent_connections();
  // Refuses new connections (the exchange unreachable), or takes them again.
  void refuse_connections(bool on);

  // --- Request log ---
  std::vector<HttpRequestRecord> requests() const;
  // Requests whose path (without query) equals `path`.
  std::vector<HttpRequestRecord> requests_to(std::string_view path) const;
  size_t request_count() const;
  void clear_requests();
  // The requests logged so far, taken out of the log: a long run reads each
  // once and the log stays small.
  std::vector<HttpRequestRecord> take_requests();
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace korvex::fake
