// The storage of one JSON value: its type code, value, text, key and
// children, with the child list that keeps a single child inline. The tree's
// operations on it are json_node.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

// Type codes held by every node; -1 is only ever reported for "no node".
inline constexpr int32_t JSON_TYPE_NONE = -1;
inline constexpr int32_t JSON_TYPE_NULL = 0;
inline constexpr int32_t JSON_TYPE_DOUBLE = 1;
inline constexpr int32_t JSON_TYPE_INT64 = 2;
inline constexpr int32_t JSON_TYPE_BOOL = 3;
inline constexpr int32_t JSON_TYPE_STRING = 4;
inline constexpr int32_t JSON_TYPE_ARRAY = 5;
inline constexpr int32_t JSON_TYPE_OBJECT = 6;

struct JsonNodeRecord;

// The child list of a container. A list of up to one child keeps it inline:
// a deeply nested text is a chain of one-child containers, and a heap block
// per level would double the allocations of the whole parse. The interface
// is the subset of std::vector the tree code uses; iterators are pointers.
class JsonNodeList {
 public:
  using value_type = JsonNodeRecord*;
  using iterator = JsonNodeRecord**;
  using const_iterator = JsonNodeRecord* const*;

  JsonNodeList() = default;
  JsonNodeList(const JsonNodeList&) = delete;
  JsonNodeList& operator=(const JsonNodeList&) = delete;
  JsonNodeList(JsonNodeList&& other) noexcept { take(other); }
  JsonNodeList& operator=(JsonNodeList&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~JsonNodeList() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  JsonNodeRecord*& operator[](size_t i) { return data()[i]; }
  JsonNodeRecord* const& operator[](size_t i) const { return data()[i]; }
  JsonNodeRecord*& back() { return data()[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity_) grow_to(n);
  }
  void push_back(JsonNodeRecord* node) {
    if (size_ == capacity_) grow_to(size_t(capacity_) * 2 + 2);
    data()[size_++] = node;
  }
  iterator insert(const_iterator at, JsonNodeRecord* node);
  iterator erase(const_iterator at);
  void clear() { size_ = 0; }
  // Gives back the heap block when the children fit inline again.
  void shrink_to_fit();

 private:
  bool inline_storage() const { return capacity_ == 1; }
  JsonNodeRecord** data() { return inline_storage() ? &one_ : heap_; }
  JsonNodeRecord* const* data() const { return inline_storage() ? &one_ : heap_; }
  void grow_to(size_t n);
  void release() {
    if (!inline_storage()) delete[] heap_;
    one_ = nullptr;
    size_ = 0;
    capacity_ = 1;
  }
  void take(JsonNodeList& other) {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (inline_storage()) one_ = other.one_;
    else heap_ = other.heap_;
    other.one_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 1;
  }

  union {
    JsonNodeRecord* one_ = nullptr;
    JsonNodeRecord** heap_;
  };
  uint32_t size_ = 0;
  uint32_t capacity_ = 1;
};

// A large object's key index (open addressing), kept apart from the record
// because most objects are small and never have one.
using JsonKeySlots = std::vector<JsonNodeRecord*>;

// One JSON value. Containers own their children through raw pointers so
// that freeing a tree is an explicit worklist walk and never recursion: a
// webhook body can nest a million levels deep.
struct JsonNodeRecord {
  int32_t type = JSON_TYPE_NULL;
  bool root = false;                 // the root of a JsonDocument
  JsonNodeRecord* parent = nullptr;  // none for roots and detached nodes
  union {
    double d;
    int64_t i;  // int64 value, or 1/0 for a bool
  } value{};
  uint64_t key_hash = 0;   // valid while the parent object keeps a key index
  std::u16string key;      // member name inside an object; empty otherwise
  std::u16string text;     // a string's text, or a number's / bool's text form
  JsonNodeList items;                  // array items, or object members in order
  std::unique_ptr<JsonKeySlots> slots;  // key index of a large object; none for small ones

  JsonNodeRecord() = default;
  JsonNodeRecord(const JsonNodeRecord&) = delete;
  JsonNodeRecord& operator=(const JsonNodeRecord&) = delete;
};

}  // namespace korvex
