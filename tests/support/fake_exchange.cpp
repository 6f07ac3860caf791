#include "support/fake_exchange.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "util/clock.h"

namespace korvex::fake {

using json = nlohmann::json;

namespace {

// Fee rate charged on each fill, applied to the notional size × ctVal × price and recorded as a
// negative fee. For example, 2 BTC contracts at 30000 with ctVal 0.01 give a notional of 600 and a
// fee of -0.3.
constexpr double kTakerFeeRate = 0.0005;

// Formats a number as the exchange's text. The value is rounded to 8 decimals and written in
// to_chars' shortest form, so 0.1 + 0.2 comes out as "0.3" and 3.0 as "3". If to_chars fails, the
// result falls back to "0".
std::string num(double value) {
  double rounded = std::round(value * 1e8) / 1e8;
  // -0.0 compares equal to 0, so this assignment replaces negative zero with positive zero.
  if (rounded == 0) rounded = 0;  // no "-0"
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rounded);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

// Accepts only text that from_chars reads in full as a finite double. "", "1.5x", " 2", "+2",
// "inf" and "nan" all give nullopt.
std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// True only for a finite value above zero, so "0", "-1" and unparsable text all fail.
bool positive_number(std::string_view text) {
  auto v = parse_number(text);
  return v && *v > 0;
}

// Reads the overridable current clock, so a test's manual clock decides order times and the 30 s
// signature window.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(current_clock().now().time_since_epoch()).count();
}

// Returns the HMAC-SHA256 of the message, base64 encoded. An empty key still gets a valid one-byte
// pointer, but with length 0. The buffer holds 4 × ceil(len / 3) characters plus the NUL that
// EVP_EncodeBlock writes, and is cut back to the returned count; a 32-byte digest gives 44
// characters.
std::string hmac_base64(std::string_view message, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
       &len);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "yyyy-MM-ddTHH:mm:ss.mmmZ" -> milliseconds since the epoch.
std::optional<int64_t> parse_timestamp(const std::string& text) {
  // The text must have exactly 24 characters, with a digit wherever the pattern has 'd' and the
  // literal character everywhere else.
  if (text.size() != 24) return std::nullopt;
  static const char kPattern[] = "dddd-dd-ddTdd:dd:dd.dddZ";
  for (size_t i = 0; i < 24; ++i) {
    if (kPattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != kPattern[i])
      return std::nullopt;
  }
  auto field = [&](size_t pos, size_t len) { return std::stoi(text.substr(pos, len)); };
  using namespace std::chrono;
  const year_month_day date{year{field(0, 4)}, month{static_cast<unsigned>(field(5, 2))},
                            day{static_cast<unsigned>(field(8, 2))}};
  // year_month_day::ok() refuses day numbers the month does not have, such as a 30th of February.
  // The milliseconds field needs no check, since three digits are at most 999.
  if (!date.ok() || field(11, 2) > 23 || field(14, 2) > 59 || field(17, 2) > 59) return std::nullopt;
  const auto tp = sys_days{date} + hours{field(11, 2)} + minutes{field(14, 2)} + seconds{field(17, 2)} +
                  milliseconds{field(20, 3)};
  return duration_cast<milliseconds>(tp.time_since_epoch()).count();
}

// The tag is optional: all_of is true on an empty string. Otherwise it may hold at most 16 ASCII
// letters or digits.
bool is_alnum_tag(const std::string& tag) {
  if (tag.size() > 16) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Builds the {"code","msg","data"} body. Status 200 is the default, so business refusals arrive as
// HTTP 200 with a non-"0" code. Only the routing and authentication answers pass another status.
HttpReply envelope(const std::string& code, const std::string& msg, json data = json::array(), int status = 200) {
  HttpReply reply;
  reply.status = status;
  reply.body = json{{"code", code}, {"msg", msg}, {"data", std::move(data)}}.dump();
  return reply;
}

HttpReply ok(json data) { return envelope("0", "", std::move(data)); }

// A refused item of an order-like request.
HttpReply item_error(const std::string& scode, const std::string& smsg, json item = json::object()) {
  item["sCode"] = scode;
  item["sMsg"] = smsg;
  return envelope("1", "All operations failed", json::array({item}));
}

// 50014 names an empty required parameter; 51000 names one that is present but has a wrong value.
HttpReply empty_param(const std::string& name) { return envelope("50014", "Parameter " + name + " can not be empty."); }
HttpReply bad_param(const std::string& name) { return envelope("51000", "Parameter " + name + " error"); }

// Paths whose injected errors come back in item form when POSTed. close-position is not among them
// and gets the plain envelope.
bool is_order_like(const std::string& path) {
  return path == "/api/v5/trade/order" || path == "/api/v5/trade/order-algo" || path == "/api/v5/trade/cancel-order" ||
         path == "/api/v5/trade/cancel-algos";
}

// Reads string members of a JSON body; a member that is present but not a
// string is remembered as malformed.
struct Members {
  explicit Members(const json& b) : body(b) {}
  const json& body;
  std::string malformed;
  std::string operator()(const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) {
      if (malformed.empty()) malformed = key;
      return {};
    }
    return it->get<std::string>();
  }
};

}  // namespace

// All of the fake's data. Every field is read and written with `mu` held, both by request handling
// and by the FakeExchange methods.
struct FakeExchange::State {
  struct Account {
    std::string secret;
    std::string passphrase;
    bool demo = false;
    // Empty until set-position-mode succeeds. leverage holds each instId's value as the text the
    // client sent.
    std::string position_mode;
    std::map<std::string, std::string> leverage;
  };
  // ctVal is the coin amount per contract and sz must be a whole number of lotSz. mark is the
  // price fills and conversions use. tickSz is only reported, never checked.
  struct Instrument {
    double ctVal = 0.01;
    double lotSz = 1;
    double mark = 100;
    std::string tickSz = "0.01";
  };
  // Queued error answer. A positive `times` counts down and the entry is removed at zero; a
  // negative value fires on every request.
  struct Injected {
    std::string code;
    std::string msg;
    int times = 1;
  };

  mutable std::mutex mu;
  std::map<std::string, Account> accounts;
  std::map<std::string, Instrument> instruments;
  // Net positions: pos is signed in contracts, positive for long and negative for short. Flat
  // positions are removed from the map.
  std::map<std::pair<std::string, std::string>, ExchangePosition> positions;  // (apikey, instId)
  // Order ids come from next_id, so the ids of orders placed through the API rise in the same
  // order as the vector.
  std::vector<ExchangeOrder> orders;                                          // every order, oldest first
  std::vector<ExchangeAlgoOrder> algos;
  // after_processing makes the request take effect before its answer is replaced by the fault.
  struct FaultPlan {
    Fault fault = Fault::none;
    int times = 0;
    bool after_processing = false;
  };
  // Keys may be "path?instId=X", "METHOD path" or a bare path; handle_unlocked_delay tries them in
  // that order.
  std::map<std::string, FaultPlan> faults;  // by "METHOD path" or by path
  std::map<std::string, Injected> errors;
  // Ids are kept as decimal text. History listing compares them as numbers, so they must stay all
  // digits.
  uint64_t next_id = 700000000000000001ULL;
  uint64_t next_algo_id = 800000000000000001ULL;
  // When false, market orders stay live until fill_order or a test call fills them.
  bool market_fills = true;
  // When true, signatures whose timestamp is more than 30 000 ms from the clock are refused.
  bool check_window = true;
  // Every answer leaves a random time in [first, second] after its request.
  std::pair<std::chrono::milliseconds, std::chrono::milliseconds> answer_delay{};
  std::minstd_rand delay_random{std::random_device{}()};
  // Upper bound on the rows one history request returns.
  size_t page_size = 100;

  // --- helpers, called with `mu` held ---

  ExchangeOrder* find_order(const std::string& ordId) {
    for (auto& o : orders)
      if (o.ordId == ordId) return &o;
    return nullptr;
  }

  // Fills the whole order at `price` and updates the net position. Worked example with ctVal 0.01:
  // from flat, a buy of 2 at 30000 gives pos 2 and avgPx 30000. A sell of 3 at 30600 then closes
  // min(2, 3) = 2, so pnl = (30600 − 30000) × 2 × 0.01 = 12. The position becomes -1, and because
  // the sign flipped avgPx becomes 30600.
  void apply_fill(ExchangeOrder& o, double price) {
    const Instrument& inst = instruments[o.instId];
    const double size = parse_number(o.sz).value_or(0);
    const double signed_size = o.side == "buy" ? size : -size;
    auto key = std::make_pair(o.apikey, o.instId);
    ExchangePosition& p = positions[key];
    p.instId = o.instId;
    // The margin mode is taken only when opening from flat. An empty tdMode leaves the stored mode
    // as it is.
    if (p.pos == 0) p.mgnMode = o.tdMode.empty() ? p.mgnMode : o.tdMode;
    double pnl = 0;
    // Adding in the same direction keeps a size-weighted average price, e.g. 2 at 30000 plus 2 at
    // 31000 gives avgPx 30500.
    if (p.pos == 0 || (p.pos > 0) == (signed_size > 0)) {
      const double total = std::abs(p.pos) + size;
      p.avgPx = total > 0 ? (std::abs(p.pos) * p.avgPx + size * price) / total : price;
      p.pos += signed_size;
    } else {
      const double closed = std::min(std::abs(p.pos), size);
      pnl = (price - p.avgPx) * closed * inst.ctVal * (p.pos > 0 ? 1 : -1);
      const double before = p.pos;
      p.pos += signed_size;
      // Snaps a floating-point remainder to flat, so that a close which should reach zero does.
      if (std::abs(p.pos) < 1e-9) p.pos = 0;
      if (p.pos != 0 && (p.pos > 0) != (before > 0)) p.avgPx = price;
    }
    if (p.pos == 0) positions.erase(key);
    o.state = "filled";
    o.avgPx = price;
    o.accFillSz = size;
    o.fee = -(size * inst.ctVal * price * kTakerFeeRate);
    o.pnl = pnl;
    o.uTime = now_ms();
  }

  // Called after a mark move. Live limit-type orders on the instrument fill at their own px, not
  // at the mark, once the mark reaches them: a buy when mark <= px, a sell when mark >= px.
  void fill_crossing(const std::string& instId) {
    const double mark = instruments[instId].mark;
    for (auto& o : orders) {
      if (o.instId != instId || o.state != "live" || o.ordType == "market") continue;
      const double px = parse_number(o.px).value_or(0);
      if ((o.side == "buy" && mark <= px) || (o.side == "sell" && mark >= px)) apply_fill(o, px);
    }
  }

  // Renders an order as the exchange lists it, with every number as text. The fill fields stay
  // empty until something has filled. lever is always "10" here, whatever set-leverage stored.
  json order_json(const ExchangeOrder& o) const {
    const bool filled = o.accFillSz > 0;
    return json{{"instType", "SWAP"},
                {"instId", o.instId},
                {"ccy", ""},
                {"ordId", o.ordId},
                {"clOrdId", o.clOrdId},
                {"tag", o.tag},
                {"px", o.px},
                {"sz", o.sz},
                {"ordType", o.ordType},
                {"side", o.side},
                {"posSide", o.posSide.empty() ? "net" : o.posSide},
                {"tdMode", o.tdMode},
                {"accFillSz", num(o.accFillSz)},
                {"fillPx", filled ? num(o.avgPx) : ""},
                {"fillSz", filled ? num(o.accFillSz) : "0"},
                {"avgPx", filled ? num(o.avgPx) : ""},
                {"state", o.state},
                {"lever", "10"},
                {"fee", num(o.fee)},
                {"feeCcy", "USDT"},
                {"pnl", num(o.pnl)},
                {"rebate", "0"},
                {"category", "normal"},
                {"cTime", std::to_string(o.cTime)},
                {"uTime", std::to_string(o.uTime)}};
  }

  // Copies the stored algo fields verbatim; no field is derived.
  static json algo_json(const ExchangeAlgoOrder& a) {
    return json{{"algoId", a.algoId},       {"instType", "SWAP"},         {"instId", a.instId},
                {"ordType", a.ordType},     {"side", a.side},             {"posSide", a.posSide},
                {"sz", a.sz},               {"tdMode", a.tdMode},         {"ccy", a.ccy},
                {"tgtCcy", a.tgtCcy},       {"reduceOnly", a.reduceOnly}, {"tpTriggerPx", a.tpTriggerPx},
                {"tpOrdPx", a.tpOrdPx},     {"slTriggerPx", a.slTriggerPx}, {"slTriggerPxType", a.slTriggerPxType},
                {"slOrdPx", a.slOrdPx},     {"callbackRatio", a.callbackRatio}, {"callbackSpread", a.callbackSpread},
                {"activePx", a.activePx},   {"tag", a.tag},               {"state", a.state}};
  }

  // --- request handling ---

  HttpReply handle(const HttpRequestRecord& req);
  HttpReply handle_unlocked_delay(const HttpRequestRecord& req);  // under mu, before the answer delay
  HttpReply handle_checked(const HttpRequestRecord& req);  // under mu
  std::optional<HttpReply> authenticate(const HttpRequestRecord& req, std::string& apikey);
  HttpReply route_private(const HttpRequestRecord& req, const std::string& apikey);
  HttpReply place_order(const json& body, const std::string& apikey);
  HttpReply close_position(const json& body, const std::string& apikey);
  HttpReply place_algo(const json& body, const std::string& apikey);
  HttpReply cancel_order_request(const json& body, const std::string& apikey);
  HttpReply cancel_algos(const json& body, const std::string& apikey);
  HttpReply get_order(const HttpRequestRecord& req, const std::string& apikey);
  HttpReply orders_pending(const HttpRequestRecord& req, const std::string& apikey);
  HttpReply algo_pending(const HttpRequestRecord& req, const std::string& apikey);
  HttpReply history_archive(const HttpRequestRecord& req, const std::string& apikey);
  HttpReply get_positions(const HttpRequestRecord& req, const std::string& apikey);
  HttpReply set_position_mode(const json& body, const std::string& apikey);
  HttpReply set_leverage(const json& body, const std::string& apikey);
  HttpReply convert_contract_coin(const HttpRequestRecord& req);
  HttpReply public_instruments(const HttpRequestRecord& req);
};

// Runs the whole request with `mu` held, so requests and test calls never interleave. A random
// delay in [least, most] is drawn only for normal answers and only when `most` is above zero. The
// reply keeps the larger of that delay and any delay it already carries; the delay is only
// recorded on the reply here.
HttpReply FakeExchange::State::handle(const HttpRequestRecord& req) {
  std::lock_guard lock(mu);
  HttpReply reply = handle_unlocked_delay(req);
  if (reply.action == HttpReply::Action::respond && answer_delay.second.count() > 0) {
    const std::chrono::milliseconds delay(std::uniform_int_distribution<int64_t>(
        answer_delay.first.count(), answer_delay.second.count())(delay_random));
    if (delay > reply.delay) reply.delay = delay;
  }
  return reply;
}

// Example: a GET to /api/v5/account/positions with instId=BTC-USDT-SWAP first looks for
// "/api/v5/account/positions?instId=BTC-USDT-SWAP", then for "GET /api/v5/account/positions", then
// for the bare path.
HttpReply FakeExchange::State::handle_unlocked_delay(const HttpRequestRecord& req) {
  // The most particular plan first: one instrument's requests, then one method's, then the path's.
  const std::string inst = req.query_param("instId");
  auto fault = inst.empty() ? faults.end() : faults.find(req.path + "?instId=" + inst);
  if (fault == faults.end()) fault = faults.find(req.method + " " + req.path);
  if (fault == faults.end()) fault = faults.find(req.path);
  FaultPlan plan;
  // A plan with Fault::none or zero times is ignored and the request is handled normally. A copy
  // is taken before the count goes down, so the last use of a plan still fires.
  if (fault != faults.end() && fault->second.fault != Fault::none && fault->second.times != 0) {
    plan = fault->second;
    if (fault->second.times > 0 && --fault->second.times == 0) faults.erase(fault);
  }
  if (plan.fault == Fault::none) return handle_checked(req);
  // The real answer is discarded; only the exchange's state changes.
  if (plan.after_processing) handle_checked(req);  // the exchange acts, only its answer is lost
  HttpReply reply;
  switch (plan.fault) {
    case Fault::garbage:
      reply.content_type = "text/html";
      reply.body = "<html><body>502 Bad Gateway</body></html>";
      break;
    case Fault::http_500:
      reply.status = 500;
      reply.content_type = "text/plain";
      reply.body = "Internal Server Error";
      break;
    case Fault::http_503_json:
      reply.status = 503;
      reply.content_type = "application/json";
      reply.body = R"({"code":"50001","msg":"Service temporarily unavailable, please try again later.","data":[]})";
      break;
    case Fault::http_429_json:
      reply.status = 429;
      reply.content_type = "application/json";
      reply.body = R"({"code":"50011","msg":"Too Many Requests","data":[]})";
      break;
    case Fault::silence:
      reply.action = HttpReply::Action::silence;
      break;
    case Fault::drop:
      reply.action = HttpReply::Action::drop;
      break;
    case Fault::trickle:
      reply.action = HttpReply::Action::trickle;
      break;
    case Fault::none:
      break;
  }
  return reply;
}

HttpReply FakeExchange::State::handle_checked(const HttpRequestRecord& req) {
  // Public paths need no signature. Any header whose name starts with ok-access-, in any letter
  // case, is refused with code 50000. Unknown public paths get a 404.
  if (req.path.rfind("/api/v5/public/", 0) == 0) {
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.rfind("ok-access-", 0) == 0) return envelope("50000", "signature headers sent to a public endpoint");
    }
    if (req.path == "/api/v5/public/convert-contract-coin" && req.method == "GET") return convert_contract_coin(req);
    if (req.path == "/api/v5/public/instruments" && req.method == "GET") return public_instruments(req);
    return envelope("404", "Not Found", json::array(), 404);
  }
  if (req.path.rfind("/api/v5/", 0) != 0) return envelope("404", "Not Found", json::array(), 404);

  std::string apikey;
  if (auto refused = authenticate(req, apikey)) return *refused;

  // Injected errors are looked up only after authentication succeeds, so a badly signed request
  // still gets its 401 and uses up no count. The "METHOD path" key is tried before the bare path.
  auto injected = errors.find(req.method + " " + req.path);
  if (injected == errors.end()) injected = errors.find(req.path);
  if (injected != errors.end() && injected->second.times != 0) {
    const Injected e = injected->second;
    if (injected->second.times > 0 && --injected->second.times == 0) errors.erase(injected);
    // POSTs to the order-like paths get the item-error shape carrying the injected code;
    // everything else gets a plain envelope.
    return is_order_like(req.path) && req.method == "POST" ? item_error(e.code, e.msg) : envelope(e.code, e.msg);
  }
  return route_private(req, apikey);
}

// The checks run in this fixed order and the first failure wins, each answered with HTTP 401 and
// its own code. The signed text is timestamp + method + target + body, and target rather than path
// is used. Demo accounts require x-simulated-trading: 1 and live accounts refuse it. POSTs must
// declare a JSON content type.
std::optional<HttpReply> FakeExchange::State::authenticate(const HttpRequestRecord& req, std::string& apikey) {
  auto refuse = [](const std::string& code, const std::string& msg) {
    return std::optional<HttpReply>(envelope(code, msg, json::array(), 401));
  };
  apikey = req.header("OK-ACCESS-KEY");
  if (apikey.empty()) return refuse("50103", "Request header OK-ACCESS-KEY cannot be empty.");
  auto account = accounts.find(apikey);
  if (account == accounts.end()) return refuse("50111", "Invalid OK-ACCESS-KEY.");
  const std::string passphrase = req.header("OK-ACCESS-PASSPHRASE");
  if (passphrase.empty()) return refuse("50104", "Request header OK-ACCESS-PASSPHRASE cannot be empty.");
  if (passphrase != account->second.passphrase) return refuse("50105", "Invalid OK-ACCESS-PASSPHRASE.");
  const std::string timestamp = req.header("OK-ACCESS-TIMESTAMP");
  if (timestamp.empty()) return refuse("50107", "Request header OK-ACCESS-TIMESTAMP cannot be empty.");
  const auto when = parse_timestamp(timestamp);
  if (!when) return refuse("50112", "Invalid OK-ACCESS-TIMESTAMP.");
  // Example: with the clock at 10:00:00.000, a timestamp of 09:59:30.000 is 30 000 ms off and
  // passes, while 09:59:29.999 is refused.
  if (check_window && std::llabs(*when - now_ms()) > 30000) return refuse("50102", "Timestamp request expired.");
  const std::string sign = req.header("OK-ACCESS-SIGN");
  if (sign.empty()) return refuse("50106", "Request header OK-ACCESS-SIGN cannot be empty.");
  if (sign != hmac_base64(timestamp + req.method + req.target + req.body, account->second.secret))
    return refuse("50113", "Invalid Sign.");
  const bool simulated = req.header("x-simulated-trading") == "1";
  if (simulated != account->second.demo) return refuse("50101", "APIKey does not match current environment.");
  if (req.method == "POST" && req.header("Content-Type").rfind("application/json", 0) != 0)
    return refuse("50000", "Content-Type must be application/json.");
  return std::nullopt;
}

// GETs are routed by path. Any method other than GET or POST gets 405. The body is parsed without
// exceptions, so bad JSON becomes code 50002. cancel-algos takes a JSON array, so it is routed
// before the object check that every other POST must pass.
HttpReply FakeExchange::State::route_private(const HttpRequestRecord& req, const std::string& apikey) {
  const std::string& p = req.path;
  if (req.method == "GET") {
    if (p == "/api/v5/trade/order") return get_order(req, apikey);
    if (p == "/api/v5/trade/orders-pending") return orders_pending(req, apikey);
    if (p == "/api/v5/trade/orders-algo-pending") return algo_pending(req, apikey);
    if (p == "/api/v5/trade/orders-history-archive") return history_archive(req, apikey);
    if (p == "/api/v5/account/positions") return get_positions(req, apikey);
    return envelope("404", "Not Found", json::array(), 404);
  }
  if (req.method != "POST") return envelope("405", "Method Not Allowed", json::array(), 405);
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return envelope("50002", "Json data format error.");
  if (p == "/api/v5/trade/cancel-algos") return cancel_algos(body, apikey);
  if (!body.is_object()) return envelope("50002", "Json data format error.");
  if (p == "/api/v5/trade/order") return place_order(body, apikey);
  if (p == "/api/v5/trade/close-position") return close_position(body, apikey);
  if (p == "/api/v5/trade/order-algo") return place_algo(body, apikey);
  if (p == "/api/v5/trade/cancel-order") return cancel_order_request(body, apikey);
  if (p == "/api/v5/account/set-position-mode") return set_position_mode(body, apikey);
  if (p == "/api/v5/account/set-leverage") return set_leverage(body, apikey);
  return envelope("404", "Not Found", json::array(), 404);
}

// Validates the members in the order written, and the first failure answers. A market order fills
// at the mark at once when market_fills is on. A buy limit at or above the mark, or a sell limit
// at or below it, fills immediately at the mark. Any other limit rests live until a mark move
// crosses it.
HttpReply FakeExchange::State::place_order(const json& body, const std::string& apikey) {
  Members m{body};
  ExchangeOrder o;
  o.clOrdId = m("clOrdId");
  o.side = m("side");
  o.instId = m("instId");
  o.ordType = m("ordType");
  o.px = m("px");
  o.sz = m("sz");
  o.tdMode = m("tdMode");
  o.posSide = m("posSide");
  o.tag = m("tag");
  const std::string tgtCcy = m("tgtCcy");
  const std::string ccy = m("ccy");
  if (!m.malformed.empty()) return bad_param(m.malformed);
  if (o.instId.empty()) return empty_param("instId");
  auto inst = instruments.find(o.instId);
  if (inst == instruments.end()) return envelope("51001", "Instrument ID does not exist.");
  if (o.tdMode.empty()) return empty_param("tdMode");
  if (o.tdMode != "cross" && o.tdMode != "isolated") return bad_param("tdMode");
  if (o.side.empty()) return empty_param("side");
  if (o.side != "buy" && o.side != "sell") return bad_param("side");
  if (o.ordType.empty()) return empty_param("ordType");
  static const std::set<std::string> kTypes = {"market", "limit", "post_only", "fok", "ioc"};
  if (!kTypes.count(o.ordType)) return bad_param("ordType");
  if (o.sz.empty()) return empty_param("sz");
  if (!positive_number(o.sz)) return bad_param("sz");
  if (o.ordType != "market") {
    if (o.px.empty()) return empty_param("px");
    if (!positive_number(o.px)) return bad_param("px");
  }
  if (!o.posSide.empty() && o.posSide != "net") return bad_param("posSide");
  if (!is_alnum_tag(o.tag)) return bad_param("tag");
  // Any ccy or tgtCcy is refused; the error names tgtCcy when it is set and ccy otherwise.
  if (!tgtCcy.empty() || !ccy.empty()) return bad_param(tgtCcy.empty() ? "ccy" : "tgtCcy");
  // Example with lotSz 1: sz "2" gives lots 2.0 and passes, while sz "1.5" gives 1.5 and is
  // refused with 51121.
  const double lots = *parse_number(o.sz) / inst->second.lotSz;
  if (std::abs(lots - std::round(lots)) > 1e-9)
    return item_error("51121", "Order quantity must be a multiple of the lot size.",
                      json{{"ordId", ""}, {"clOrdId", o.clOrdId}, {"tag", o.tag}});
  // A clOrdId may be used only once per account, whatever state the earlier order is in.
  if (!o.clOrdId.empty()) {
    for (const auto& other : orders)
      if (other.apikey == apikey && other.clOrdId == o.clOrdId)
        return item_error("51016", "Duplicated clOrdId", json{{"ordId", ""}, {"clOrdId", o.clOrdId}, {"tag", o.tag}});
  }
  o.ordId = std::to_string(next_id++);
  o.state = "live";
  o.apikey = apikey;
  o.cTime = o.uTime = now_ms();
  orders.push_back(o);
  // This reference stays valid here because apply_fill adds nothing to `orders`.
  ExchangeOrder& placed = orders.back();
  const double mark = inst->second.mark;
  if (placed.ordType == "market") {
    if (market_fills) apply_fill(placed, mark);
  } else {
    const double px = *parse_number(placed.px);
    if ((placed.side == "buy" && px >= mark) || (placed.side == "sell" && px <= mark)) apply_fill(placed, mark);
  }
  return ok(json::array(
      {json{{"ordId", placed.ordId}, {"clOrdId", placed.clOrdId}, {"tag", placed.tag}, {"sCode", "0"}, {"sMsg", "Order placed"}}}));
}

// Closes the whole net position with a market order on the opposite side, sized by num(|pos|). The
// answer does not carry the new ordId. With market_fills off, that order stays live.
HttpReply FakeExchange::State::close_position(const json& body, const std::string& apikey) {
  Members m{body};
  const std::string instId = m("instId");
  const std::string posSide = m("posSide");
  const std::string mgnMode = m("mgnMode");
  const std::string autoCxl = m("autoCxl");
  const std::string clOrdId = m("clOrdId");
  const std::string tag = m("tag");
  if (!m.malformed.empty()) return bad_param(m.malformed);
  if (instId.empty()) return empty_param("instId");
  if (!instruments.count(instId)) return envelope("51001", "Instrument ID does not exist.");
  if (mgnMode.empty()) return empty_param("mgnMode");
  if (mgnMode != "cross" && mgnMode != "isolated") return bad_param("mgnMode");
  if (!posSide.empty() && posSide != "net") return bad_param("posSide");
  if (!autoCxl.empty() && autoCxl != "true" && autoCxl != "false") return bad_param("autoCxl");
  if (!is_alnum_tag(tag)) return bad_param("tag");
  auto pos = positions.find({apikey, instId});
  if (pos == positions.end() || pos->second.pos == 0) return envelope("51023", "Position does not exist");
  ExchangeOrder o;
  o.ordId = std::to_string(next_id++);
  o.clOrdId = clOrdId;
  o.tag = tag;
  o.instId = instId;
  o.side = pos->second.pos > 0 ? "sell" : "buy";
  o.ordType = "market";
  o.tdMode = mgnMode;
  o.posSide = "net";
  o.sz = num(std::abs(pos->second.pos));
  o.state = "live";
  o.apikey = apikey;
  o.cTime = o.uTime = now_ms();
  orders.push_back(o);
  if (market_fills) apply_fill(orders.back(), instruments[instId].mark);
  return ok(json::array({json{{"instId", instId}, {"posSide", "net"}, {"clOrdId", clOrdId}, {"tag", tag}}}));
}

// Validates and records an algo order. Algo orders are only stored and listed; mark moves act on
// plain orders alone and never on these. tdMode and side are required by value, so an empty one
// gets a 51000 rather than a 50014.
HttpReply FakeExchange::State::place_algo(const json& body, const std::string& apikey) {
  Members m{body};
  ExchangeAlgoOrder a;
  a.instId = m("instId");
  a.tdMode = m("tdMode");
  a.ccy = m("ccy");
  a.side = m("side");
  a.posSide = m("posSide");
  a.ordType = m("ordType");
  a.sz = m("sz");
  a.tgtCcy = m("tgtCcy");
  a.reduceOnly = m("reduceOnly");
  a.tpTriggerPx = m("tpTriggerPx");
  a.tpOrdPx = m("tpOrdPx");
  a.slTriggerPx = m("slTriggerPx");
  a.slTriggerPxType = m("slTriggerPxType");
  a.slOrdPx = m("slOrdPx");
  a.callbackRatio = m("callbackRatio");
  a.callbackSpread = m("callbackSpread");
  a.activePx = m("activePx");
  a.tag = m("tag");
  if (!m.malformed.empty()) return bad_param(m.malformed);
  if (a.instId.empty()) return empty_param("instId");
  if (!instruments.count(a.instId)) return envelope("51001", "Instrument ID does not exist.");
  if (a.tdMode != "cross" && a.tdMode != "isolated") return bad_param("tdMode");
  if (a.side != "buy" && a.side != "sell") return bad_param("side");
  if (!a.posSide.empty() && a.posSide != "net") return bad_param("posSide");
  static const std::set<std::string> kTypes = {"conditional", "oco", "trigger", "move_order_stop"};
  if (a.ordType.empty()) return empty_param("ordType");
  if (!kTypes.count(a.ordType)) return bad_param("ordType");
  if (a.sz.empty()) return empty_param("sz");
  if (!positive_number(a.sz)) return bad_param("sz");
  if (!a.reduceOnly.empty() && a.reduceOnly != "true" && a.reduceOnly != "false") return bad_param("reduceOnly");
  if (!a.slTriggerPxType.empty() && a.slTriggerPxType != "last" && a.slTriggerPxType != "index" &&
      a.slTriggerPxType != "mark")
    return bad_param("slTriggerPxType");
  if (!a.ccy.empty() || !a.tgtCcy.empty()) return bad_param(a.ccy.empty() ? "tgtCcy" : "ccy");
  if (!is_alnum_tag(a.tag)) return bad_param("tag");
  auto order_price_ok = [](const std::string& px) { return px == "-1" || positive_number(px); };
  const bool has_tp = !a.tpTriggerPx.empty();
  const bool has_sl = !a.slTriggerPx.empty();
  // A take-profit needs a positive trigger and an order price of "-1" (market) or a positive
  // number. Either failure is reported as tpOrdPx; the stop-loss leg follows the same rule with
  // slOrdPx.
  if (has_tp && (!positive_number(a.tpTriggerPx) || !order_price_ok(a.tpOrdPx))) return bad_param("tpOrdPx");
  if (has_sl && (!positive_number(a.slTriggerPx) || !order_price_ok(a.slOrdPx))) return bad_param("slOrdPx");
  // oco needs both legs, while conditional needs at least one, so a take-profit alone passes as
  // conditional.
  if (a.ordType == "oco" && !(has_tp && has_sl)) return bad_param(has_tp ? "slTriggerPx" : "tpTriggerPx");
  if (a.ordType == "conditional" && !has_tp && !has_sl) return empty_param("tpTriggerPx");
  // Exactly one of callbackRatio and callbackSpread must be set, and it must be positive, e.g.
  // callbackRatio "0.0025". Both or neither are refused as callbackRatio.
  if (a.ordType == "move_order_stop") {
    const bool ratio = !a.callbackRatio.empty();
    const bool spread = !a.callbackSpread.empty();
    if (ratio == spread) return bad_param("callbackRatio");
    if (!positive_number(ratio ? a.callbackRatio : a.callbackSpread))
      return bad_param(ratio ? "callbackRatio" : "callbackSpread");
    if (!a.activePx.empty() && !positive_number(a.activePx)) return bad_param("activePx");
  }
  a.algoId = std::to_string(next_algo_id++);
  a.state = "live";
  a.apikey = apikey;
  algos.push_back(a);
  return ok(json::array({json{{"algoId", a.algoId}, {"clOrdId", ""}, {"algoClOrdId", ""}, {"tag", a.tag}, {"sCode", "0"}, {"sMsg", ""}}}));
}

// Matches by ordId when one is given and by clOrdId otherwise. The first matching order decides:
// if it is not live, the loop stops and the request gets 51400, the same answer as when no order
// matches.
HttpReply FakeExchange::State::cancel_order_request(const json& body, const std::string& apikey) {
  Members m{body};
  const std::string instId = m("instId");
  const std::string ordId = m("ordId");
  const std::string clOrdId = m("clOrdId");
  if (!m.malformed.empty()) return bad_param(m.malformed);
  if (instId.empty()) return empty_param("instId");
  if (ordId.empty() && clOrdId.empty()) return empty_param("ordId");
  for (auto& o : orders) {
    if (o.apikey != apikey || o.instId != instId) continue;
    if (ordId.empty() ? o.clOrdId != clOrdId : o.ordId != ordId) continue;
    if (o.state != "live") break;
    o.state = "canceled";
    o.uTime = now_ms();
    return ok(json::array({json{{"ordId", o.ordId}, {"clOrdId", o.clOrdId}, {"sCode", "0"}, {"sMsg", ""}}}));
  }
  return item_error("51400", "Order cancellation failed as the order has been filled, canceled or does not exist.",
                    json{{"ordId", ordId}, {"clOrdId", clOrdId}});
}

// Each array item needs algoId and instId, and a missing one refuses the whole request. Items that
// find a live algo are canceled even if others fail. Any miss makes the top-level code "1", with
// 51603 on that item.
HttpReply FakeExchange::State::cancel_algos(const json& body, const std::string& apikey) {
  if (!body.is_array() || body.empty()) return bad_param("algoId");
  json data = json::array();
  bool failed = false;
  for (const auto& item : body) {
    if (!item.is_object()) return bad_param("algoId");
    Members m{item};
    const std::string algoId = m("algoId");
    const std::string instId = m("instId");
    if (!m.malformed.empty()) return bad_param(m.malformed);
    if (algoId.empty()) return empty_param("algoId");
    if (instId.empty()) return empty_param("instId");
    bool found = false;
    for (auto& a : algos) {
      if (a.apikey == apikey && a.algoId == algoId && a.instId == instId && a.state == "live") {
        a.state = "canceled";
        found = true;
        break;
      }
    }
    failed = failed || !found;
    data.push_back(json{{"algoId", algoId},
                        {"sCode", found ? "0" : "51603"},
                        {"sMsg", found ? "" : "Order does not exist"}});
  }
  return failed ? envelope("1", "All operations failed", data) : ok(data);
}

// Finds an order in any state; ordId takes precedence over clOrdId when both are sent.
HttpReply FakeExchange::State::get_order(const HttpRequestRecord& req, const std::string& apikey) {
  const std::string ordId = req.query_param("ordId");
  const std::string instId = req.query_param("instId");
  const std::string clOrdId = req.query_param("clOrdId");
  if (instId.empty()) return empty_param("instId");
  if (ordId.empty() && clOrdId.empty()) return empty_param("ordId");
  for (const auto& o : orders) {
    if (o.apikey != apikey || o.instId != instId) continue;
    if (ordId.empty() ? o.clOrdId == clOrdId : o.ordId == ordId) return ok(json::array({order_json(o)}));
  }
  return envelope("51603", "Order does not exist");
}

// Walks the orders backwards, so the newest live orders come first.
HttpReply FakeExchange::State::orders_pending(const HttpRequestRecord& req, const std::string& apikey) {
  const std::string ordType = req.query_param("ordType");
  const std::string instType = req.query_param("instType");
  const std::string instId = req.query_param("instId");
  if (!instType.empty() && instType != "SWAP") return bad_param("instType");
  json data = json::array();
  for (auto it = orders.rbegin(); it != orders.rend(); ++it) {
    if (it->apikey != apikey || it->state != "live") continue;
    if (!ordType.empty() && it->ordType != ordType) continue;
    if (!instId.empty() && it->instId != instId) continue;
    data.push_back(order_json(*it));
  }
  return ok(data);
}

// ordType is a comma-separated list, e.g. "conditional,oco" gives two types. A trailing comma adds
// an empty type, which no stored algo matches.
HttpReply FakeExchange::State::algo_pending(const HttpRequestRecord& req, const std::string& apikey) {
  const std::string ordType = req.query_param("ordType");
  const std::string instId = req.query_param("instId");
  if (ordType.empty()) return empty_param("ordType");
  std::set<std::string> types;
  for (size_t pos = 0; pos <= ordType.size();) {
    size_t end = ordType.find(',', pos);
    if (end == std::string::npos) end = ordType.size();
    types.insert(ordType.substr(pos, end - pos));
    pos = end + 1;
  }
  json data = json::array();
  for (auto it = algos.rbegin(); it != algos.rend(); ++it) {
    if (it->apikey != apikey || it->state != "live" || !types.count(it->ordType)) continue;
    if (!instId.empty() && it->instId != instId) continue;
    data.push_back(algo_json(*it));
  }
  return ok(data);
}

// Lists only filled or canceled orders, newest id first, and at most page_size of them. `after`
// keeps ids below it and `before` keeps ids above it. begin and end bound cTime inclusively. An id
// or time filter whose text is not a whole number reads as 0.
HttpReply FakeExchange::State::history_archive(const HttpRequestRecord& req, const std::string& apikey) {
  const std::string instType = req.query_param("instType");
  if (instType.empty()) return empty_param("instType");
  if (instType != "SWAP") return bad_param("instType");
  const std::string ordType = req.query_param("ordType");
  const std::string state = req.query_param("state");
  auto id_filter = [&](const char* key) -> std::optional<uint64_t> {
    const std::string v = req.query_param(key);
    if (v.empty()) return std::nullopt;
    uint64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size()) return 0;
    return out;
  };
  auto time_filter = [&](const char* key) -> std::optional<int64_t> {
    const std::string v = req.query_param(key);
    if (v.empty()) return std::nullopt;
    int64_t out = 0;
    std::from_chars(v.data(), v.data() + v.size(), out);
    return out;
  };
  const auto after = id_filter("after");
  const auto before = id_filter("before");
  const auto begin = time_filter("begin");
  const auto end = time_filter("end");
  std::vector<const ExchangeOrder*> matching;
  for (const auto& o : orders) {
    if (o.apikey != apikey || (o.state != "filled" && o.state != "canceled")) continue;
    if (!ordType.empty() && o.ordType != ordType) continue;
    if (!state.empty() && o.state != state) continue;
    // Expects every stored ordId to be decimal digits; std::stoull throws on any other text.
    const uint64_t id = std::stoull(o.ordId);
    if (after && id >= *after) continue;
    if (before && id <= *before) continue;
    if (begin && o.cTime < *begin) continue;
    if (end && o.cTime > *end) continue;
    matching.push_back(&o);
  }
  std::sort(matching.begin(), matching.end(),
            [](const ExchangeOrder* a, const ExchangeOrder* b) { return std::stoull(a->ordId) > std::stoull(b->ordId); });
  json data = json::array();
  for (size_t i = 0; i < matching.size() && i < page_size; ++i) data.push_back(order_json(*matching[i]));
  return ok(data);
}

// Reports each non-flat position of the account. Example: pos -1 with avgPx 30600 at mark 30000
// and ctVal 0.01 gives upl = (30000 − 30600) × (−1) × 0.01 = 6. lever comes from set-leverage for
// that instrument, or "10" when none was set.
HttpReply FakeExchange::State::get_positions(const HttpRequestRecord& req, const std::string& apikey) {
  const std::string instId = req.query_param("instId");
  json data = json::array();
  for (const auto& [key, p] : positions) {
    if (key.first != apikey || p.pos == 0) continue;
    if (!instId.empty() && p.instId != instId) continue;
    const Instrument& inst = instruments[p.instId];
    const auto lever = accounts[apikey].leverage.find(p.instId);
    data.push_back(json{{"instType", "SWAP"},
                        {"instId", p.instId},
                        {"mgnMode", p.mgnMode},
                        {"posSide", "net"},
                        {"pos", num(p.pos)},
                        {"avgPx", num(p.avgPx)},
                        {"markPx", num(inst.mark)},
                        {"upl", num((inst.mark - p.avgPx) * p.pos * inst.ctVal)},
                        {"lever", lever == accounts[apikey].leverage.end() ? "10" : lever->second},
                        {"notionalUsd", num(std::abs(p.pos) * inst.ctVal * inst.mark)},
                        {"ccy", "USDT"}});
  }
  return ok(data);
}

// Stores the mode for the account; nothing else in this file reads it back except position_mode().
HttpReply FakeExchange::State::set_position_mode(const json& body, const std::string& apikey) {
  Members m{body};
  const std::string mode = m("posMode");
  if (!m.malformed.empty()) return bad_param(m.malformed);
  if (mode.empty()) return empty_param("posMode");
  if (mode != "net_mode" && mode != "long_short_mode") return bad_param("posMode");
  accounts[apikey].position_mode = mode;
  return ok(json::array({json{{"posMode", mode}}}));
}

// Accepts a lever from 1 to 125 inclusive and stores the text as sent, so "2.555" stays "2.555".
// mgnMode must be cross or isolated, and an empty one is refused as bad.
HttpReply FakeExchange::State::set_leverage(const json& body, const std::string& apikey) {
  Members m{body};
  const std::string instId = m("instId");
  const std::string lever = m("lever");
  const std::string mgnMode = m("mgnMode");
  const std::string posSide = m("posSide");
  if (!m.malformed.empty()) return bad_param(m.malformed);
  if (instId.empty()) return empty_param("instId");
  if (!instruments.count(instId)) return envelope("51001", "Instrument ID does not exist.");
  if (lever.empty()) return empty_param("lever");
  const auto value = parse_number(lever);
  if (!value || *value < 1 || *value > 125) return bad_param("lever");
  if (mgnMode != "cross" && mgnMode != "isolated") return bad_param("mgnMode");
  if (!posSide.empty() && posSide != "long" && posSide != "short") return bad_param("posSide");
  accounts[apikey].leverage[instId] = lever;
  return ok(json::array({json{{"instId", instId}, {"lever", lever}, {"mgnMode", mgnMode}, {"posSide", posSide}}}));
}

// Converts a coin or USDT amount into contracts, rounded to whole lots. With BTC's ctVal 0.01 and
// lotSz 1, sz 0.02 in coin gives "2". A USDT amount is first divided by px, so 600 at px 30000
// also gives "2". unit defaults to coin, and a usdt request without px is refused.
HttpReply FakeExchange::State::convert_contract_coin(const HttpRequestRecord& req) {
  const std::string instId = req.query_param("instId");
  const std::string px = req.query_param("px");
  const std::string sz = req.query_param("sz");
  std::string unit = req.query_param("unit");
  const std::string type = req.query_param("type");
  if (instId.empty()) return empty_param("instId");
  auto inst = instruments.find(instId);
  if (inst == instruments.end()) return envelope("51001", "Instrument ID does not exist.");
  if (sz.empty()) return empty_param("sz");
  if (!positive_number(sz)) return bad_param("sz");
  if (!type.empty() && type != "1") return bad_param("type");
  if (unit.empty()) unit = "coin";
  if (unit != "coin" && unit != "usdt") return bad_param("unit");
  if (!px.empty() && !positive_number(px)) return bad_param("px");
  double coins = *parse_number(sz);
  if (unit == "usdt") {
    if (px.empty()) return empty_param("px");
    coins /= *parse_number(px);
  }
  const double lots = std::round(coins / inst->second.ctVal / inst->second.lotSz);
  return ok(json::array(
      {json{{"instId", instId}, {"px", px}, {"sz", num(lots * inst->second.lotSz)}, {"type", "1"}, {"unit", unit}}}));
}

// minSz is reported equal to lotSz. Asking for an instId the fake does not hold gets 51001 instead
// of an empty list.
HttpReply FakeExchange::State::public_instruments(const HttpRequestRecord& req) {
  const std::string instType = req.query_param("instType");
  const std::string instId = req.query_param("instId");
  if (instType.empty()) return empty_param("instType");
  if (instType != "SWAP") return bad_param("instType");
  json data = json::array();
  for (const auto& [id, inst] : instruments) {
    if (!instId.empty() && id != instId) continue;
    data.push_back(json{{"instType", "SWAP"},
                        {"instId", id},
                        {"ctVal", num(inst.ctVal)},
                        {"lotSz", num(inst.lotSz)},
                        {"minSz", num(inst.lotSz)},
                        {"tickSz", inst.tickSz},
                        {"settleCcy", "USDT"},
                        {"state", "live"}});
  }
  if (!instId.empty() && data.empty()) return envelope("51001", "Instrument ID does not exist.");
  return ok(data);
}

// --- public API ---

FakeExchange::FakeExchange() : state_(std::make_unique<State>()) {
  // Two instruments are present from the start, so tests can trade BTC-USDT-SWAP and ETH-USDT-SWAP
  // without seeding them.
  state_->instruments["BTC-USDT-SWAP"] = State::Instrument{0.01, 1, 30000, "0.1"};
  state_->instruments["ETH-USDT-SWAP"] = State::Instrument{0.1, 1, 2000, "0.01"};
  server_ = std::make_unique<FakeHttpServer>([state = state_.get()](const HttpRequestRecord& r) { return state->handle(r); });
}

// The server is destroyed first because its handler calls into the State that state_ owns.
FakeExchange::~FakeExchange() { server_.reset(); }

std::string FakeExchange::base_url() const { return server_->base_url(); }

// Adding a key that already exists replaces its credentials and demo flag but keeps its position
// mode and leverage, since operator[] returns the existing entry.
void FakeExchange::add_account(const std::string& apikey, const std::string& secret, const std::string& passphrase,
                               bool demo) {
  std::lock_guard lock(state_->mu);
  auto& a = state_->accounts[apikey];
  a.secret = secret;
  a.passphrase = passphrase;
  a.demo = demo;
}

void FakeExchange::set_check_timestamp_window(bool on) {
  std::lock_guard lock(state_->mu);
  state_->check_window = on;
}

// A fixed delay is a range whose two ends are equal.
void FakeExchange::set_answer_delay(std::chrono::milliseconds delay) { set_answer_delay(delay, delay); }

void FakeExchange::add_instrument(const std::string& instId, double ctVal, double lotSz, double mark_price,
                                  const std::string& tickSz) {
  std::lock_guard lock(state_->mu);
  state_->instruments[instId] = State::Instrument{ctVal, lotSz, mark_price, tickSz};
}

// An unknown instId is created with the default Instrument values before the new mark is stored.
// Crossing limit orders then fill at their own price.
void FakeExchange::set_mark_price(const std::string& instId, double price) {
  std::lock_guard lock(state_->mu);
  state_->instruments[instId].mark = price;
  state_->fill_crossing(instId);
}

double FakeExchange::mark_price(const std::string& instId) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->instruments.find(instId);
  return it == state_->instruments.end() ? 0 : it->second.mark;
}

// A pos of 0 removes the entry, just as a fill that reaches flat does; any other value replaces
// the whole position.
void FakeExchange::set_position(const std::string& apikey, const std::string& instId, double pos, double avgPx,
                                const std::string& mgnMode) {
  std::lock_guard lock(state_->mu);
  if (pos == 0) {
    state_->positions.erase({apikey, instId});
    return;
  }
  state_->positions[{apikey, instId}] = ExchangePosition{instId, pos, avgPx, mgnMode};
}

double FakeExchange::position(const std::string& apikey, const std::string& instId) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->positions.find({apikey, instId});
  return it == state_->positions.end() ? 0 : it->second.pos;
}

std::vector<ExchangePosition> FakeExchange::positions(const std::string& apikey) const {
  std::lock_guard lock(state_->mu);
  std::vector<ExchangePosition> out;
  for (const auto& [key, p] : state_->positions)
    if (key.first == apikey) out.push_back(p);
  return out;
}

void FakeExchange::set_market_orders_fill(bool on) {
  std::lock_guard lock(state_->mu);
  state_->market_fills = on;
}

// Fills only a live order. Without a price, a market order fills at the mark and a limit order at
// its px, e.g. a resting buy at "29500" fills at 29500.
bool FakeExchange::fill_order(const std::string& ordId, std::optional<double> price) {
  std::lock_guard lock(state_->mu);
  ExchangeOrder* o = state_->find_order(ordId);
  if (o == nullptr || o->state != "live") return false;
  const double at = price ? *price : (o->ordType == "market" ? state_->instruments[o->instId].mark
                                                             : parse_number(o->px).value_or(0));
  state_->apply_fill(*o, at);
  return true;
}

bool FakeExchange::cancel_order(const std::string& ordId) {
  std::lock_guard lock(state_->mu);
  ExchangeOrder* o = state_->find_order(ordId);
  if (o == nullptr || o->state != "live") return false;
  o->state = "canceled";
  o->uTime = now_ms();
  return true;
}

std::optional<ExchangeOrder> FakeExchange::order(const std::string& ordId) const {
  std::lock_guard lock(state_->mu);
  const ExchangeOrder* o = state_->find_order(ordId);
  return o == nullptr ? std::nullopt : std::optional<ExchangeOrder>(*o);
}

// Returns the first match across all accounts. An empty clOrdId never matches, even though most
// orders have one.
std::optional<ExchangeOrder> FakeExchange::order_by_client_id(const std::string& clOrdId) const {
  std::lock_guard lock(state_->mu);
  for (const auto& o : state_->orders)
    if (!clOrdId.empty() && o.clOrdId == clOrdId) return o;
  return std::nullopt;
}

std::vector<ExchangeOrder> FakeExchange::orders(const std::string& apikey) const {
  std::lock_guard lock(state_->mu);
  std::vector<ExchangeOrder> out;
  for (const auto& o : state_->orders)
    if (o.apikey == apikey) out.push_back(o);
  return out;
}

// Stores the order as given, without touching positions, fees or pnl. It gets a fresh id when it
// has none, state "filled" when it has no state, and uTime equal to cTime when uTime is 0.
std::string FakeExchange::add_history_order(const std::string& apikey, ExchangeOrder order) {
  std::lock_guard lock(state_->mu);
  if (order.ordId.empty()) order.ordId = std::to_string(state_->next_id++);
  if (order.state.empty()) order.state = "filled";
  if (order.uTime == 0) order.uTime = order.cTime;
  order.apikey = apikey;
  state_->orders.push_back(order);
  return order.ordId;
}

void FakeExchange::set_history_page_size(size_t size) {
  std::lock_guard lock(state_->mu);
  state_->page_size = size;
}

std::string FakeExchange::add_algo_order(const std::string& apikey, ExchangeAlgoOrder order) {
  std::lock_guard lock(state_->mu);
  if (order.algoId.empty()) order.algoId = std::to_string(state_->next_algo_id++);
  order.apikey = apikey;
  state_->algos.push_back(order);
  return order.algoId;
}

std::vector<ExchangeAlgoOrder> FakeExchange::algo_orders(const std::string& apikey) const {
  std::lock_guard lock(state_->mu);
  std::vector<ExchangeAlgoOrder> out;
  for (const auto& a : state_->algos)
    if (a.apikey == apikey) out.push_back(a);
  return out;
}

// algo_orders takes the lock itself, so the filtering here runs on a copy without it.
std::vector<ExchangeAlgoOrder> FakeExchange::live_algo_orders(const std::string& apikey) const {
  std::vector<ExchangeAlgoOrder> out = algo_orders(apikey);
  out.erase(std::remove_if(out.begin(), out.end(), [](const ExchangeAlgoOrder& a) { return a.state != "live"; }),
            out.end());
  return out;
}

std::string FakeExchange::position_mode(const std::string& apikey) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(apikey);
  return it == state_->accounts.end() ? std::string() : it->second.position_mode;
}

std::string FakeExchange::leverage(const std::string& apikey, const std::string& instId) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(apikey);
  if (it == state_->accounts.end()) return {};
  auto lever = it->second.leverage.find(instId);
  return lever == it->second.leverage.end() ? std::string() : lever->second;
}

// The key may be a bare path or "METHOD path". It replaces any earlier entry with the same key,
// and negative times fail every matching request.
void FakeExchange::fail_requests(const std::string& path, const std::string& code, const std::string& msg, int times) {
  std::lock_guard lock(state_->mu);
  state_->errors[path] = State::Injected{code, msg, times};
}

void FakeExchange::clear_errors() {
  std::lock_guard lock(state_->mu);
  state_->errors.clear();
}

// Keys follow the same three forms as the lookup, including "path?instId=X", and a later call
// replaces the earlier plan for that key.
void FakeExchange::set_fault(const std::string& path, Fault fault, int times, bool after_processing) {
  std::lock_guard lock(state_->mu);
  state_->faults[path] = {fault, times, after_processing};
}

void FakeExchange::refuse_connections(bool on) { server_->set_refusing(on); }

void FakeExchange::set_answer_delay(std::chrono::milliseconds least, std::chrono::milliseconds most) {
  std::lock_guard lock(state_->mu);
  state_->answer_delay = {least, most};
}

void FakeExchange::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

void FakeExchange::release_silent_connections() { server_->release_held_connections(); }

std::vector<HttpRequestRecord> FakeExchange::requests() const { return server_->requests(); }

// Matches the path exactly, so requests whose path differs in any character are left out.
std::vector<HttpRequestRecord> FakeExchange::requests_to(std::string_view path) const {
  std::vector<HttpRequestRecord> out;
  for (auto& r : server_->requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

size_t FakeExchange::request_count() const { return server_->request_count(); }

void FakeExchange::clear_requests() { server_->clear_requests(); }

std::vector<HttpRequestRecord> FakeExchange::take_requests() { return server_->take_requests(); }

bool FakeExchange::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  return server_->wait_for_requests(count, timeout);
}

}  // namespace korvex::fake
