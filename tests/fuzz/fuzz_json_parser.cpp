// Feeds arbitrary bytes to both JSON parsers and checks what must hold for
// any input: no crash, leak or hang; a failed parse leaves a null target;
// what the strict parser accepts is written back as text that it accepts
// again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/json.h"

using namespace korvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t options = data[0] & 3;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // The lenient parser, fed UTF-8 as the program feeds it.
  JsonDocument doc;
  int32_t code = 0;
  int32_t position = 0;
  if (!doc.parse_text(text, options, &code, &position)) {
    if (code != JSON_ERR_TEXT && doc.get_type() != JSON_TYPE_NULL) std::abort();
  }
  std::u16string written = doc.to_json_w();
  std::u16string pretty = doc.to_json_w(u"", true);
  (void)doc.get_text("data[0].ordId");
  (void)doc.get_count("data");
  JsonDocument copy = doc.clone();
  if (copy.get_count() != doc.get_count() || copy.get_type() != doc.get_type()) std::abort();

  // Raw UTF-16 units (lone surrogates included) into a node.
  std::u16string units((size - 1) / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
  JsonNodeRecord* raw = node_alloc();
  parse_json_into(raw, units, options);
  node_free(raw);

  // The strict parser: accepted text round-trips.
  JsonNodeRecord* strict = node_alloc();
  if (parse_json_strict(strict, json_utf8_to_utf16(text)) == JSON_OK) {
    std::u16string once = serialize_to_utf16(strict);
    JsonNodeRecord* again = node_alloc();
    if (parse_json_strict(again, once) != JSON_OK) std::abort();
    if (serialize_to_utf16(again) != once) std::abort();
    node_free(again);
  } else if (strict->type != JSON_TYPE_NULL) {
    std::abort();
  }
  node_free(strict);
  return 0;
}
