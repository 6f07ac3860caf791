/*
 * Hides the JSON document behind an opaque Impl, so the header needs no JSON include; the
 * constructor parses once and records success, and text and count pass their paths to the
 * document.
 */
#include "trading/exchange_reply.h"

#include "util/json_document.h"

namespace korvex {

struct ExchangeReply::Impl {
  JsonDocument doc;
};

ExchangeReply::ExchangeReply(std::string_view text) : impl_(std::make_unique<Impl>()) {
  parsed_ = impl_->doc.parse_text(text);
}

ExchangeReply::~ExchangeReply() = default;

std::string ExchangeReply::text(std::string_view path) const { return impl_->doc.get_text(path); }

int ExchangeReply::count(std::string_view path) const { return impl_->doc.get_count(path); }

std::string ExchangeReply::item_path(int i, std::string_view key) {
  return "data[" + std::to_string(i) + "]." + std::string(key);
}

}  // namespace korvex
