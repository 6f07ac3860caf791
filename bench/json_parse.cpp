// Parse throughput of the JSON library against nlohmann-json and simdjson,
// measured in the same run on the same inputs: a 1 MB exchange-like reply,
// a 40 KB alert and a deeply nested array. Prints MB/s and the ratios.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "util/json.h"

namespace {

std::string exchange_reply(size_t target_bytes) {
  std::string s = R"({"code":"0","msg":"","data":[)";
  // Appends one order record per pass until the size reaches the target, so the result can exceed
  // target_bytes by up to one record.
  for (int i = 0; s.size() < target_bytes; ++i) {
    if (i) s += ',';
    s += R"({"instType":"SWAP","instId":"BTC-USDT-SWAP","ordId":")" + std::to_string(312269865356374016LL + i) +
         R"(","clOrdId":"b15","tag":"","px":"64210.5","sz":")" + std::to_string(i % 97 + 1) +
         R"(","pnl":"-0.0123","ordType":"limit","side":"buy","posSide":"long","tdMode":"cross",)"
         R"("accFillSz":"0","fillPx":"","tradeId":"","fillSz":"0","fillTime":"","avgPx":"","state":"live",)"
         R"("lever":"20","feeCcy":"USDT","fee":-0.0321,"rebate":"0","category":"normal",)"
         R"("uTime":"1597026383085","cTime":"1597026383085","reduceOnly":false})";
  }
  return s + "]}";
}

// Fills the first half with a repeated comment of non-ASCII text and an escaped newline, then
// fills the rest with a history array of small objects.
std::string alert(size_t target_bytes) {
  std::string s = R"({"ticker":"BTCUSDT.P","action":"buy","position_size":"0.01","comment":")";
  while (s.size() < target_bytes / 2) s += "\u4e2d\u6587 note \\n ";
  s += R"(","history":[)";
  for (int i = 0; s.size() < target_bytes; ++i) {
    if (i) s += ',';
    // std::to_string on a double prints six decimals, so 64000.25 becomes "64000.250000".
    s += "{\"t\":" + std::to_string(1700000000 + i) + ",\"p\":" + std::to_string(64000.25 + i) + ",\"ok\":true}";
  }
  return s + "]}";
}

// Depth 3 gives "[[[1]]]"; main uses 100000 levels to stress nesting.
std::string deep_array(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

template <typename F>
double megabytes_per_second(const std::string& text, F&& parse) {
  using clock = std::chrono::steady_clock;
  // Repeat until at least ~0.3 s has passed, after one warm-up round.
  parse();
  // The warm-up call is not counted; the do-while guarantees at least one timed round.
  size_t rounds = 0;
  auto start = clock::now();
  double seconds = 0;
  do {
    parse();
    ++rounds;
    seconds = std::chrono::duration<double>(clock::now() - start).count();
  } while (seconds < 0.3);
  // Uses 1e6 bytes per MB: a 1048576-byte text parsed 300 times in 0.3 s gives about 1048.6 MB/s.
  return double(text.size()) * double(rounds) / seconds / 1e6;
}

}  // namespace

int main() {
  struct Input {
    const char* name;
    std::string text;
  };
  std::vector<Input> inputs = {
      {"exchange reply 1 MB", exchange_reply(1 << 20)},
      {"alert 40 KB", alert(40 << 10)},
      {"deep array 100000", deep_array(100000)},
  };
  std::printf("%-22s %12s %12s %12s %10s %10s\n", "input", "korvex MB/s", "nlohmann", "simdjson", "vs nlohm",
              "vs simd");
  bool ok = true;
  for (const auto& in : inputs) {
    // Each lambda folds its result into this volatile so the parse cannot be dropped as unused.
    volatile size_t sink = 0;
    double ours = megabytes_per_second(in.text, [&] {
      korvex::JsonDocument doc;
      if (!doc.parse_text(in.text)) std::abort();
      sink = sink + size_t(doc.get_count());
    });
    double nl = megabytes_per_second(in.text, [&] {
      // The arguments after the text are no callback, exceptions on error, and comments not
      // allowed.
      auto j = nlohmann::json::parse(in.text, nullptr, true, false);
      sink = sink + j.size();
    });
    simdjson::dom::parser parser;
    // The second argument is the maximum depth; the text size plus one covers the 100000-deep
    // array. Any nonzero error code aborts.
    if (parser.allocate(in.text.size() + 64, in.text.size() + 1)) std::abort();
    // Copies the text with padding once, outside the timed loop.
    simdjson::padded_string padded(in.text);
    double sj = megabytes_per_second(in.text, [&] {
      auto result = parser.parse(padded);
      if (result.error()) std::abort();
      sink = sink + 1;
    });
    std::printf("%-22s %12.1f %12.1f %12.1f %10.2f %10.2f\n", in.name, ours, nl, sj, ours / nl, ours / sj);
    // The target is met only if no input parses slower than nlohmann-json.
    if (ours < nl) ok = false;
  }
  std::printf("target (at least as fast as nlohmann-json): %s\n", ok ? "met" : "NOT met");
  // Exits with 0 whether or not the target was met.
  return 0;
}
