// OKX REST API v5 client: request signing and every request the program
// sends to the exchange.
//
// Every operation builds its request, signs it with the account's secret key,
// sends it over the shared HTTP client to `g_okx_base_url` and returns the
// reply body decoded for the caller (form-decoded: percent escapes and "+"
// as a blank, made a valid UTF-8 text). Nothing is interpreted here: the
// caller parses the text as JSON and reads `code` ("0" is success), `msg` and
// `data`. A transport failure, or a request refused before sending (a header
// value holding CR or LF), returns the empty text, which does not parse.
//
// Credentials are parameters, never read from the account records: a trade
// job snapshots its account's credentials once and passes them along, so a
// row edited or deleted meanwhile cannot change a request in flight.
//
// The secret key only signs; it never leaves the machine and never reaches a
// log or an error text, and neither does the passphrase.
//
// POST bodies are compact JSON objects whose members are all strings, in the
// order the exchange's documentation and our callers rely on; an empty value
// is sent as "" (never left out). GET queries keep their keys in order with
// every value percent-encoded (unreserved characters unchanged), so a value
// taken from an alert cannot add parameters; the encoded path and query are
// exactly the text that is signed and requested.
//
// When `g_simulated_trading` is set (the korvex-demo build) every signed
// request carries "x-simulated-trading: 1"; nothing else differs.
//
// All functions are safe to call from many threads at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {

struct AccountRecord;

// The tag sent with every order, algo order and close request.
inline constexpr std::string_view kOkxOrderTag = "korvex";

struct OkxCredentials {
  std::string apikey;
  std::string PASSPHRASE;
  std::string Skey;  // signing key only
};

// The account's three credential texts, copied under the record's lock.
OkxCredentials okx_credentials_of(const AccountRecord& account);

// The OK-ACCESS-TIMESTAMP value for now (current_clock()): UTC
// "yyyy-MM-ddTHH:mm:ss.mmmZ", milliseconds zero-padded.
std::string make_okx_timestamp();

// Standard Base64 (with "=" padding) of HMAC-SHA256(key, message) over the
// bytes of both texts.
std::string sign_hmac_sha256_base64(std::string_view message, std::string_view key);

// --- The request operations of the trading core ---

// Members left out of a designated initializer are sent as "".

// POST /api/v5/trade/order. Body members in this order; `tag` is
// kOkxOrderTag. The trading core leaves clOrdId, posSide, tgtCcy and ccy
// empty. Callers read `code`, data[0].ordId, data[0].sMsg, `msg`.
struct OkxOrder {
  std::string clOrdId{};
  std::string side{};
  std::string instId{};
  std::string ordType{};
  std::string px{};
  std::string sz{};
  std::string tdMode{};
  std::string posSide{};
  std::string tgtCcy{};
  std::string ccy{};
};
// `http_status`, when given, receives the reply's HTTP status (0 when no
// reply came): a 5xx reply leaves the order's fate unknown even when its body
// reads as a refusal.
std::string okx_place_order(const OkxOrder& order, const OkxCredentials& credentials, int* http_status = nullptr);

// The HTTP status of a request from the status text of okx_signed_post and the
// reply it returned: 0 when no reply came (the text is then the transport's
// failure, such as "712 服务器未响应!").
int okx_http_status(std::string_view status_text, std::string_view reply);

// POST /api/v5/trade/close-position with members instId, posSide, mgnMode,
// autoCxl, clOrdId, tag (kOkxOrderTag). Callers read `code`, `msg`.
// `status_out` as for okx_signed_post.
std::string okx_close_position(std::string_view instId, std::string_view posSide,
                               std::string_view mgnMode, std::string_view autoCxl,
                               std::string_view clOrdId, const OkxCredentials& credentials,
                               std::string* status_out = nullptr);

// POST /api/v5/trade/order-algo. Body members in this order, then `tag`
// (kOkxOrderTag). Callers read `code`, data[0].sMsg.
struct OkxAlgoOrder {
  std::string instId{};
  std::string tdMode{};
  std::string ccy{};
  std::string side{};
  std::string posSide{};
  std::string ordType{};
  std::string sz{};
  std::string tgtCcy{};
  std::string reduceOnly{};
  std::string tpTriggerPx{};
  std::string tpOrdPx{};
  std::string slTriggerPx{};
  std::string slTriggerPxType{};
  std::string slOrdPx{};
  std::string callbackRatio{};
  std::string callbackSpread{};
  std::string activePx{};
};
// `status_out` as for okx_signed_post.
std::string okx_place_algo_order(const OkxAlgoOrder& order, const OkxCredentials& credentials,
                                 std::string* status_out = nullptr);

// POST /api/v5/trade/cancel-order with members instId, ordId.
std::string okx_cancel_order(std::string_view instId, std::string_view ordId,
                             const OkxCredentials& credentials);

// POST /api/v5/trade/cancel-algos; the body is a one-element array:
// [{"algoId":...,"instId":...}].
std::string okx_cancel_algos(std::string_view algoId, std::string_view instId,
                             const OkxCredentials& credentials);

// GET /api/v5/trade/order?ordId=&instId=&clOrdId= (all three keys always
// present; exactly one of ordId and clOrdId is non-empty). Callers read
// data[0].state, instId, fee, pnl, avgPx, sz, side.
std::string okx_get_order(std::string_view ordId, std::string_view instId,
                          std::string_view clOrdId, const OkxCredentials& credentials);

// GET /api/v5/account/positions?instId= (empty: every position). Callers
// read the count of `data` and instId, pos of each item. The API-key check
// also uses it.
// `http_status` as okx_place_order's.
std::string okx_get_positions(std::string_view instId, const OkxCredentials& credentials,
                              int* http_status = nullptr);

// GET /api/v5/trade/orders-pending?ordType=&instType=&instId=. Callers read
// instId and ordId of each item.
std::string okx_get_orders_pending(std::string_view ordType, std::string_view instType,
                                   std::string_view instId, const OkxCredentials& credentials);

// GET /api/v5/trade/orders-algo-pending?ordType=&instId=. Callers read
// algoId of each item.
std::string okx_get_algo_pending(std::string_view ordType, std::string_view instId,
                                 const OkxCredentials& credentials);

inline constexpr std::string_view kPositionModePath = "/api/v5/account/set-position-mode";
inline constexpr std::string_view kLeveragePath = "/api/v5/account/set-leverage";
inline constexpr std::string_view kOrdersHistoryArchivePath = "/api/v5/trade/orders-history-archive";

// POST /api/v5/account/set-position-mode {"posMode":...}; the reply text.
// `status_out` as okx_signed_post gives it.
std::string okx_set_position_mode(std::string_view pos_mode, const OkxCredentials& credentials,
                                  std::string* status_out = nullptr);
// POST /api/v5/account/set-leverage {"instId","lever","mgnMode","posSide"}
// (an omitted position side is sent as "").
std::string okx_set_leverage(std::string_view instrument, std::string_view leverage, std::string_view margin_mode,
                             std::string_view pos_side, const OkxCredentials& credentials,
                             std::string* status_out = nullptr);

// The signed GET of the archived orders: query keys in this order, ordType,
// state, after, before, begin, end, instType. Returns the decoded reply.
std::string okx_get_orders_history_archive(std::string_view instType, std::string_view ordType,
                                           std::string_view state, std::string_view after,
                                           std::string_view before, std::string_view begin,
                                           std::string_view end, const OkxCredentials& credentials);

// The decoded reply of the exchange's public description of one swap (GET
// /api/v5/public/instruments?instType=SWAP&instId=): data[0].tickSz is its
// price step. Asked of `base_url` when given (a look-up that outlives a
// change of address asks the exchange it was meant for), else of
// g_okx_base_url.
std::string okx_get_instrument(std::string_view instId, std::string_view base_url = {});

// The decoded reply of the exchange's public contract conversion (GET
// /api/v5/public/convert-contract-coin?instId=&px=&sz=&unit=).
std::string okx_convert_contract_coin(std::string_view instId, std::string_view amount,
                                      std::string_view price, std::string_view unit = {});

// --- The common form the requests above are made of ---

using OkxParams = std::vector<std::pair<std::string, std::string>>;

// `path` + "?" + key=value pairs joined by "&", values percent-encoded
// (A-Z a-z 0-9 - . _ ~ unchanged, every other byte as %XX). An empty list
// gives `path` alone.
std::string okx_path_with_query(std::string_view path, const OkxParams& query);

// The compact JSON object of `members` (all values strings, in order);
// wrapped as "[...]" when `as_array`.
std::string okx_json_body(const OkxParams& members, bool as_array = false);

// Signed GET of okx_path_with_query(path, query); returns the decoded reply.
// `status_out` as okx_signed_post's.
std::string okx_signed_get(std::string_view path, const OkxParams& query,
                           const OkxCredentials& credentials, std::string* status_out = nullptr);

// Signed POST of okx_json_body(members, as_array) to `path`; returns the
// decoded reply. `status_out` receives the HTTP status line ("200 OK") or the
// transport's error text when the request failed on the way.
std::string okx_signed_post(std::string_view path, const OkxParams& members,
                            const OkxCredentials& credentials, bool as_array = false,
                            std::string* status_out = nullptr);

// The status of a request refused before sending (a key or passphrase
// holding a line break).
inline constexpr std::string_view kOkxRefusedHeaderStatus = "密钥或密码含有换行符，请求未发送";

// Unsigned GET (public endpoints: no signature headers, no simulated-trading
// header, the client's default headers only); returns the decoded reply.
std::string okx_public_get(std::string_view path, const OkxParams& query);

}  // namespace korvex
