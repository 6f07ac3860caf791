/*
 * Pins down the pieces of an OKX request: HMAC-SHA256 signatures in base64, the UTC timestamp with
 * milliseconds read from the program clock, percent-encoded queries, and compact JSON bodies whose
 * values are all strings.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "trading/okx_client.h"
#include "util/clock.h"

namespace korvex {
namespace {

TEST(OkxSigning, MatchesStandardHmacSha256) {
  // RFC 4231 test case 2.
  EXPECT_EQ(sign_hmac_sha256_base64("what do ya want for nothing?", "Jefe"),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // Characters that needed escaping in a script literal sign as themselves.
  EXPECT_EQ(sign_hmac_sha256_base64("a'b\\c\r\nd", "k'e\\y"),
            "YMnvFkpkmkfHg4MfGVnGgy5cFbFENfcURv2rnhdmJsg=");
  // A 32-byte digest always takes 44 base64 characters, even for an empty message and key.
  EXPECT_EQ(sign_hmac_sha256_base64("", "").size(), 44u);
}

TEST(OkxSigning, TimestampIsUtcWithMilliseconds) {
  using namespace std::chrono;
  ManualClock clock(sys_days{2024y / 2 / 29} + 23h + 5min + 7s + 9ms);
  ScopedClockOverride use(clock);
  // Milliseconds are padded to three digits: 9 ms prints as .009.
  EXPECT_EQ(make_okx_timestamp(), "2024-02-29T23:05:07.009Z");
  clock.set(sys_days{1999y / 12 / 31});
  EXPECT_EQ(make_okx_timestamp(), "1999-12-31T00:00:00.000Z");
}

TEST(OkxRequestForm, QueryValuesArePercentEncoded) {
  EXPECT_EQ(okx_path_with_query("/p", {{"ordId", "123"}, {"instId", "BTC-USDT-SWAP"}, {"clOrdId", ""}}),
            "/p?ordId=123&instId=BTC-USDT-SWAP&clOrdId=");
  // Reserved characters are encoded, while ~, _ and . stay as they are.
  EXPECT_EQ(okx_path_with_query("/p", {{"instId", "X&limit=1 ~_."}}), "/p?instId=X%26limit%3D1%20~_.");
  // No parameters means no question mark.
  EXPECT_EQ(okx_path_with_query("/p", {}), "/p");
}

TEST(OkxRequestForm, BodyIsCompactWithEveryMemberAString) {
  EXPECT_EQ(okx_json_body({{"a", ""}, {"b", "x\"\\\n"}}), R"({"a":"","b":"x\"\\\n"})");
  // true wraps the object in a one-element array.
  EXPECT_EQ(okx_json_body({{"algoId", "1"}, {"instId", "I"}}, true), R"([{"algoId":"1","instId":"I"}])");
}

}  // namespace
}  // namespace korvex
