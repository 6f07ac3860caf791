// Reading a reply of the exchange (or an alert body): parsed once, then texts and counts by
// path ("code", "data[0].ordId", "data"). A reply that does not parse reads
// as empty texts and zero counts, and says so through parsed().
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace korvex {

class ExchangeReply {
 public:
  explicit ExchangeReply(std::string_view text);
  ~ExchangeReply();
  ExchangeReply(const ExchangeReply&) = delete;
  ExchangeReply& operator=(const ExchangeReply&) = delete;

  bool parsed() const { return parsed_; }
  std::string text(std::string_view path) const;
  int count(std::string_view path) const;

  // "data[" + i + "]." + key
  static std::string item_path(int i, std::string_view key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool parsed_ = false;
};

}  // namespace korvex
