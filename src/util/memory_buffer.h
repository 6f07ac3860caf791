// A growable run of bytes whose state lives in a header apart from the
// objects that work on it: a connection keeps the header, and short-lived
// MemoryBuffer objects attach to it for each body chunk.
//
// Capacity rule: a buffer that grows gets exactly the requested length (no
// spare room); one that shrinks keeps its block while the new length is at
// least half of it, else it is reallocated to twice the new length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

struct MemoryBufferHeader {
  std::vector<uint8_t> block;  // block.size() is the capacity
  int32_t length = 0;
  int32_t capacity = 0;
};

class MemoryBuffer {
 public:
  MemoryBuffer() = default;  // refers to no header
  // A second object on the same header.
  MemoryBuffer clone() const { return *this; }

  // Refers to a new empty header (a header held before is left alone).
  bool init();
  // Drops the contents, then sets the length (contents undefined unless
  // `zero_fill`). Returns the data address, null without a header or block.
  uint8_t* set_size(int32_t length, bool zero_fill);
  // Sets the length keeping the first bytes.
  uint8_t* resize(int32_t length, bool zero_fill);
  // Frees the block; the header stays, empty.
  void free_data();
  // Frees the block and lets go of the header.
  void destroy();
  void attach(std::shared_ptr<MemoryBufferHeader> header) { header_ = std::move(header); }
  void append_bytes(std::string_view bytes);
  void append(const void* data, int32_t count);
  // Data address + offset (not checked against the length); null without a
  // header or block.
  uint8_t* ptr_at(int32_t offset) const;
  // A copy of the bytes in use.
  std::string to_bytes() const;
  // The header, for keeping it elsewhere; this object keeps referring to it.
  std::shared_ptr<MemoryBufferHeader> detach() const { return header_; }
  int32_t length() const;
  int32_t capacity() const;
  bool has_data() const;
  // max(L, min(2L, C)) for requested length L and current length C.
  static int32_t grow_capacity(int32_t requested, int32_t current);
  uint8_t* set_length(int32_t length, bool zero_fill, bool keep_contents);
  // Forgets the block without freeing anything else: all fields become 0.
  void clear_header();

 private:
  std::shared_ptr<MemoryBufferHeader> header_;
};

// The address of a byte block's first byte (null when empty) and its length.
inline const char* get_bytes_data(std::string_view block) { return block.empty() ? nullptr : block.data(); }
inline int32_t get_bytes_length(std::string_view block) { return static_cast<int32_t>(block.size()); }

}  // namespace korvex
