/*
 * Out-of-line growth, insertion, removal and shrinking for JsonNodeList, whose capacity of 1 means
 * the single child sits in the inline slot `one_` and any larger capacity means `heap_` points to
 * a block. Growth doubles plus two (1 to 4, 4 to 10). Erasing never shrinks; only shrink_to_fit
 * goes back to inline storage.
 */
#include "util/json_node_record.h"

#include <algorithm>
#include <cstring>

namespace korvex {

void JsonNodeList::grow_to(size_t n) {
  auto* block = new JsonNodeRecord*[n];
  // The old children are copied out before `heap_` is written, because inline `one_` shares the
  // union with `heap_` and would be overwritten.
  std::copy(begin(), end(), block);
  if (!inline_storage()) delete[] heap_;
  heap_ = block;
  capacity_ = uint32_t(n);
}

JsonNodeList::iterator JsonNodeList::insert(const_iterator at, JsonNodeRecord* node) {
  // The position is taken before any growth, since growing moves the data and leaves `at` pointing
  // into freed or inline storage.
  const size_t pos = size_t(at - begin());
  if (size_ == capacity_) grow_to(size_t(capacity_) * 2 + 2);
  JsonNodeRecord** d = data();
  std::copy_backward(d + pos, d + size_, d + size_ + 1);
  d[pos] = node;
  ++size_;
  return d + pos;
}

JsonNodeList::iterator JsonNodeList::erase(const_iterator at) {
  const size_t pos = size_t(at - begin());
  JsonNodeRecord** d = data();
  std::copy(d + pos + 1, d + size_, d + pos);
  --size_;
  return d + pos;
}

void JsonNodeList::shrink_to_fit() {
  // Only a heap list holding zero or one child goes back inline, so the block can be freed without
  // losing anything.
  if (inline_storage() || size_ > 1) return;
  JsonNodeRecord* only = size_ ? heap_[0] : nullptr;
  delete[] heap_;
  one_ = only;
  capacity_ = 1;
}

}  // namespace korvex
