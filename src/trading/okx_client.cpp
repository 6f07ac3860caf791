/*
 * Signs and sends the program's OKX v5 REST requests and returns each reply form-decoded. Each
 * operation lists its parameters as ordered OkxParams; a GET turns them into a query with
 * okx_path_with_query, and a POST turns them into a JSON body with okx_json_body. signed_request
 * then builds the prehash text (timestamp + method + path with query + body), signs it with the
 * account's secret key, and adds the auth headers. okx_send joins those headers into one CRLF
 * block for send_http_request. Public calls skip signing and go straight to okx_send. No state is
 * kept between calls; g_okx_base_url and g_simulated_trading are read at each request.
 */
#include "trading/okx_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "trading/records.h"
#include "trading/settings.h"
#include "util/clock.h"
#include "util/script_json.h"
#include "util/text_codec.h"
#include "web/http_request.h"

namespace korvex {

namespace {

using OkxHeaderList = std::vector<std::pair<std::string, std::string>>;

// Every exchange call goes through the exchange HTTP client with its
// defaults; the header block is built line by line from values that were
// checked for line breaks.
std::string okx_send(int method, const std::string& url, const std::string& body, const OkxHeaderList& headers,
                     std::string* status_out = nullptr) {
  // Lines are joined with CRLF and no trailing break; an empty header list gives an empty block,
  // which is how the public GETs go out.
  std::string block;
  for (const auto& [name, value] : headers) {
    if (!block.empty()) block += "\r\n";
    block.append(name).append(": ").append(value);
  }
  HttpRequestArgs args;
  args.url = url;
  // 1 means POST and 0 means GET, as the callers in this file choose it.
  args.method = method;
  args.body = body;
  args.headers = block;
  // May be null; it is passed through untouched, so the status text is filled only when a caller
  // asked for it.
  args.status_out = status_out;
  return send_http_request(args);
}

// Replies are form-decoded as every exchange reply always has been: percent
// escapes and "+" as a blank, then made a valid program text.
std::string okx_decode_reply(std::string_view raw) { return url_decode_form(raw, /*from_utf8=*/true); }

}  // namespace

OkxCredentials okx_credentials_of(const AccountRecord& account) {
  // The three texts are copied together under the record's lock, so a concurrent edit cannot mix
  // old and new values; later edits do not touch the returned copy.
  std::lock_guard lock(account.mu);
  return OkxCredentials{account.apikey, account.PASSPHRASE, account.Skey};
}

std::string make_okx_timestamp() {
  using namespace std::chrono;
  // Sub-millisecond digits are truncated by the cast. The time is then split into whole days plus
  // the offset within the day; for example, an offset of 45296789 ms prints as 12:34:56.789.
  const auto now = time_point_cast<milliseconds>(current_clock().now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{now - day};
  // A four-digit year gives 24 characters plus the terminator, which fits in 32.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

std::string sign_hmac_sha256_base64(std::string_view message, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // A zero-length key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* key_data = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  // If HMAC fails, it returns null and the signature is empty. The request is still sent with that
  // empty signature.
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &digest_len) == nullptr) {
    return {};
  }
  // Base64 needs 4 characters per started 3 bytes. SHA-256's 32 bytes give 4 * 11 = 44 characters,
  // ending in one "=".
  std::string out(4 * ((digest_len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(digest_len));
  // The length is trimmed to what EVP_EncodeBlock reports; a negative result leaves an empty text.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

namespace {

// Either CR or LF alone counts as a line break.
bool has_line_break(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

// Builds, signs, sends and decodes one signed request. `target` is the path
// with its query; `body` is empty for GET.
std::string signed_request(std::string_view method, const std::string& target, const std::string& body,
                           const OkxCredentials& credentials, std::string* status_out = nullptr) {
  // A line break in a header value would let a stored key add header lines.
  if (has_line_break(credentials.apikey) || has_line_break(credentials.PASSPHRASE)) {
    if (status_out) *status_out = kOkxRefusedHeaderStatus;
    return {};
  }
  // The timestamp is taken once, so the signed text and the OK-ACCESS-TIMESTAMP header carry the
  // same value.
  const std::string timestamp = make_okx_timestamp();
  std::string prehash;
  prehash.reserve(timestamp.size() + method.size() + target.size() + body.size());
  // For a GET the body is empty, so the signed text is, for example, timestamp + "GET" +
  // "/api/v5/account/positions?instId=". The target must match the requested URL byte for byte.
  prehash.append(timestamp).append(method).append(target).append(body);
  const std::string signature = sign_hmac_sha256_base64(prehash, credentials.Skey);

  OkxHeaderList headers;
  headers.reserve(6);
  headers.emplace_back("OK-ACCESS-KEY", credentials.apikey);
  headers.emplace_back("OK-ACCESS-SIGN", signature);
  headers.emplace_back("OK-ACCESS-TIMESTAMP", timestamp);
  headers.emplace_back("OK-ACCESS-PASSPHRASE", credentials.PASSPHRASE);
  headers.emplace_back("Content-Type", "application/json");
  // This header is added only to signed requests; okx_public_get never carries it.
  if (g_simulated_trading) headers.emplace_back("x-simulated-trading", "1");

  // Every method other than "POST" is sent as GET. The URL is the base address followed by the
  // same target text that was signed.
  return okx_decode_reply(okx_send(method == "POST" ? 1 : 0, g_okx_base_url + target, body, headers, status_out));
}

}  // namespace

std::string okx_path_with_query(std::string_view path, const OkxParams& query) {
  std::string out(path);
  // The first pair gets "?" and each later pair gets "&". For example, {{"a","1"},{"b","x y"}}
  // gives path?a=1&b=x%20y.
  char separator = '?';
  for (const auto& [key, value] : query) {
    out.push_back(separator);
    separator = '&';
    // Keys are appended as they are; only values go through percent-encoding.
    out.append(key).push_back('=');
    append_percent_encoded(out, value);
  }
  return out;
}

std::string okx_json_body(const OkxParams& members, bool as_array) {
  ScriptJson body;
  // Every member is set as a string value, in list order; empty values stay as "".
  for (const auto& [key, value] : members) body.set_value(key, value);
  // For example, {"algoId":"1","instId":"X"} becomes [{"algoId":"1","instId":"X"}] when as_array
  // is set.
  return as_array ? "[" + body.to_text() + "]" : body.to_text();
}

std::string okx_signed_get(std::string_view path, const OkxParams& query, const OkxCredentials& credentials,
                           std::string* status_out) {
  return signed_request("GET", okx_path_with_query(path, query), std::string(), credentials, status_out);
}

std::string okx_signed_post(std::string_view path, const OkxParams& members, const OkxCredentials& credentials,
                            bool as_array, std::string* status_out) {
  return signed_request("POST", std::string(path), okx_json_body(members, as_array), credentials, status_out);
}

std::string okx_public_get(std::string_view path, const OkxParams& query) {
  // An empty header list means no signature headers and no simulated-trading header.
  return okx_decode_reply(okx_send(0, g_okx_base_url + okx_path_with_query(path, query), std::string(), {}));
}

std::string okx_place_order(const OkxOrder& o, const OkxCredentials& credentials, int* http_status) {
  // The status text is collected only when the caller wants the HTTP status; otherwise a null
  // pointer goes down.
  std::string status;
  std::string reply = okx_signed_post("/api/v5/trade/order",
                                      {{"clOrdId", o.clOrdId},
                                       {"side", o.side},
                                       {"instId", o.instId},
                                       {"ordType", o.ordType},
                                       {"px", o.px},
                                       {"sz", o.sz},
                                       {"tdMode", o.tdMode},
                                       {"posSide", o.posSide},
                                       {"tag", std::string(kOkxOrderTag)},
                                       {"tgtCcy", o.tgtCcy},
                                       {"ccy", o.ccy}},
                                      credentials, /*as_array=*/false, http_status ? &status : nullptr);
  // okx_http_status turns the status text plus the reply into a number, so a transport failure
  // yields 0.
  if (http_status) *http_status = okx_http_status(status, reply);
  return reply;
}

int okx_http_status(std::string_view status_text, std::string_view reply) {
  // "200 OK" gives 200; a failure text of the client ("712 ...") comes with
  // no reply and is no HTTP status (0).
  int code = 0;
  // At most three leading digits are read, and parsing stops at the first non-digit. For example,
  // "200 OK" gives 200, while "7a" gives 7.
  for (size_t i = 0; i < status_text.size() && i < 3 && status_text[i] >= '0' && status_text[i] <= '9'; ++i)
    code = code * 10 + (status_text[i] - '0');
  // A code outside 100..599, or an empty reply, gives 0. So "712 ..." with no reply body gives 0.
  return !reply.empty() && code >= 100 && code < 600 ? code : 0;
}

std::string okx_close_position(std::string_view instId, std::string_view posSide, std::string_view mgnMode,
                               std::string_view autoCxl, std::string_view clOrdId,
                               const OkxCredentials& credentials, std::string* status_out) {
  return okx_signed_post("/api/v5/trade/close-position",
                         {{"instId", std::string(instId)},
                          {"posSide", std::string(posSide)},
                          {"mgnMode", std::string(mgnMode)},
                          {"autoCxl", std::string(autoCxl)},
                          {"clOrdId", std::string(clOrdId)},
                          {"tag", std::string(kOkxOrderTag)}},
                         credentials, /*as_array=*/false, status_out);
}

std::string okx_place_algo_order(const OkxAlgoOrder& o, const OkxCredentials& credentials,
                                 std::string* status_out) {
  return okx_signed_post("/api/v5/trade/order-algo",
                         {{"instId", o.instId},
                          {"tdMode", o.tdMode},
                          {"ccy", o.ccy},
                          {"side", o.side},
                          {"posSide", o.posSide},
                          {"ordType", o.ordType},
                          {"sz", o.sz},
                          {"tgtCcy", o.tgtCcy},
                          {"reduceOnly", o.reduceOnly},
                          {"tpTriggerPx", o.tpTriggerPx},
                          {"tpOrdPx", o.tpOrdPx},
                          {"slTriggerPx", o.slTriggerPx},
                          {"slTriggerPxType", o.slTriggerPxType},
                          {"slOrdPx", o.slOrdPx},
                          {"callbackRatio", o.callbackRatio},
                          {"callbackSpread", o.callbackSpread},
                          {"activePx", o.activePx},
                          {"tag", std::string(kOkxOrderTag)}},
                         credentials, /*as_array=*/false, status_out);
}

std::string okx_cancel_order(std::string_view instId, std::string_view ordId, const OkxCredentials& credentials) {
  // This sends a plain object body and does not report the status.
  return okx_signed_post("/api/v5/trade/cancel-order", {{"instId", std::string(instId)}, {"ordId", std::string(ordId)}},
                         credentials);
}

std::string okx_cancel_algos(std::string_view algoId, std::string_view instId, const OkxCredentials& credentials) {
  // The exchange receives this body as a one-element array.
  return okx_signed_post("/api/v5/trade/cancel-algos",
                         {{"algoId", std::string(algoId)}, {"instId", std::string(instId)}}, credentials,
                         /*as_array=*/true);
}

std::string okx_get_order(std::string_view ordId, std::string_view instId, std::string_view clOrdId,
                          const OkxCredentials& credentials) {
  // Empty values still produce their keys, for example "ordId=&instId=X&clOrdId=abc", so the
  // signed target always lists all three.
  return okx_signed_get("/api/v5/trade/order",
                        {{"ordId", std::string(ordId)}, {"instId", std::string(instId)}, {"clOrdId", std::string(clOrdId)}},
                        credentials);
}

std::string okx_get_positions(std::string_view instId, const OkxCredentials& credentials, int* http_status) {
  std::string status;
  std::string reply = okx_signed_get("/api/v5/account/positions", {{"instId", std::string(instId)}}, credentials,
                                     http_status ? &status : nullptr);
  // As in okx_place_order, the HTTP status is derived only when a pointer was given.
  if (http_status) *http_status = okx_http_status(status, reply);
  return reply;
}

std::string okx_get_orders_pending(std::string_view ordType, std::string_view instType, std::string_view instId,
                                   const OkxCredentials& credentials) {
  return okx_signed_get(
      "/api/v5/trade/orders-pending",
      {{"ordType", std::string(ordType)}, {"instType", std::string(instType)}, {"instId", std::string(instId)}},
      credentials);
}

std::string okx_set_position_mode(std::string_view pos_mode, const OkxCredentials& credentials,
                                  std::string* status_out) {
  // The path comes from the shared constant; the body is a single posMode member.
  return okx_signed_post(kPositionModePath, {{"posMode", std::string(pos_mode)}}, credentials, false, status_out);
}

std::string okx_set_leverage(std::string_view instrument, std::string_view leverage, std::string_view margin_mode,
                             std::string_view pos_side, const OkxCredentials& credentials, std::string* status_out) {
  // An empty position side is still sent, as "posSide":"".
  return okx_signed_post(kLeveragePath,
                         {{"instId", std::string(instrument)},
                          {"lever", std::string(leverage)},
                          {"mgnMode", std::string(margin_mode)},
                          {"posSide", std::string(pos_side)}},
                         credentials, false, status_out);
}

std::string okx_get_orders_history_archive(std::string_view instType, std::string_view ordType,
                                           std::string_view state, std::string_view after,
                                           std::string_view before, std::string_view begin,
                                           std::string_view end, const OkxCredentials& credentials) {
  // The query keys follow this list, not the order of the function's parameters, and this order is
  // part of the signed text.
  const OkxParams query = {{"ordType", std::string(ordType)}, {"state", std::string(state)},
                           {"after", std::string(after)},     {"before", std::string(before)},
                           {"begin", std::string(begin)},     {"end", std::string(end)},
                           {"instType", std::string(instType)}};
  return okx_signed_get(kOrdersHistoryArchivePath, query, credentials);
}

std::string okx_get_instrument(std::string_view instId, std::string_view base_url) {
  const std::string target = okx_path_with_query("/api/v5/public/instruments",
                                                 OkxParams{{"instType", "SWAP"}, {"instId", std::string(instId)}});
  // The request is unsigned and has no headers; an empty base_url falls back to g_okx_base_url,
  // which is read when the request is made.
  return okx_decode_reply(okx_send(0, (base_url.empty() ? g_okx_base_url : std::string(base_url)) + target, {}, {}));
}

std::string okx_convert_contract_coin(std::string_view instId, std::string_view amount,
                                      std::string_view price, std::string_view unit) {
  // The query order is instId, px, sz, unit, even though the function takes the amount before the
  // price.
  return okx_public_get("/api/v5/public/convert-contract-coin",
                        OkxParams{{"instId", std::string(instId)},
                                  {"px", std::string(price)},
                                  {"sz", std::string(amount)},
                                  {"unit", std::string(unit)}});
}

std::string okx_get_algo_pending(std::string_view ordType, std::string_view instId, const OkxCredentials& credentials) {
  // Both keys are always sent, including when either value is empty.
  return okx_signed_get("/api/v5/trade/orders-algo-pending",
                        {{"ordType", std::string(ordType)}, {"instId", std::string(instId)}}, credentials);
}

}  // namespace korvex
