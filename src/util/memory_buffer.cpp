/*
 * Implements MemoryBuffer, whose whole state sits in a shared MemoryBufferHeader, so every object
 * attached to the same header sees each change. set_size and resize both end in set_length, which
 * picks the new block size through grow_capacity and reallocates only when needed; append builds
 * on resize. A failed allocation leaves the header empty rather than throwing.
 */
#include "util/memory_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace korvex {

bool MemoryBuffer::init() {
  try {
    header_ = std::make_shared<MemoryBufferHeader>();
  } catch (const std::bad_alloc&) {
    // On failure the object refers to no header at all.
    header_.reset();
    return false;
  }
  return true;
}

uint8_t* MemoryBuffer::set_size(int32_t length, bool zero_fill) {
  free_data();
  return set_length(length, zero_fill, false);
}

uint8_t* MemoryBuffer::resize(int32_t length, bool zero_fill) { return set_length(length, zero_fill, true); }

void MemoryBuffer::free_data() {
  if (!header_) return;
  header_->block = {};
  header_->length = 0;
  header_->capacity = 0;
}

void MemoryBuffer::destroy() {
  free_data();
  header_.reset();
}

void MemoryBuffer::append_bytes(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return;
  append(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void MemoryBuffer::append(const void* data, int32_t count) {
  if (!header_ || count <= 0 || !data) return;
  const int32_t old = header_->length;
  // The guard keeps old + count from passing INT32_MAX; the append is then skipped without notice.
  if (old > std::numeric_limits<int32_t>::max() - count) return;  // would pass 2 GiB
  uint8_t* p = resize(old + count, false);
  // A failed allocation leaves length 0, so the copy is skipped.
  if (p && header_->length == old + count) std::memcpy(p + old, data, static_cast<size_t>(count));
}

uint8_t* MemoryBuffer::ptr_at(int32_t offset) const {
  if (!header_ || header_->block.empty()) return nullptr;
  return header_->block.data() + offset;
}

std::string MemoryBuffer::to_bytes() const {
  if (!header_ || header_->block.empty() || header_->length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(header_->block.data()), static_cast<size_t>(header_->length));
}

int32_t MemoryBuffer::length() const { return header_ ? header_->length : 0; }

int32_t MemoryBuffer::capacity() const { return header_ ? header_->capacity : 0; }

bool MemoryBuffer::has_data() const { return header_ && !header_->block.empty(); }

int32_t MemoryBuffer::grow_capacity(int32_t requested, int32_t current) {
  const auto l = static_cast<uint32_t>(requested);
  const auto c = static_cast<uint32_t>(current);
  const uint64_t twice = uint64_t{l} * 2;
  // This is computed in 64 bits so 2L cannot overflow: L=30, C=100 gives 60; L=150, C=100 gives
  // 150.
  const uint64_t n = std::max<uint64_t>(l, std::min<uint64_t>(twice, c));
  return static_cast<int32_t>(n);
}

uint8_t* MemoryBuffer::set_length(int32_t length, bool zero_fill, bool keep_contents) {
  if (!header_) return nullptr;
  MemoryBufferHeader& h = *header_;
  if (length >= 0 && length != h.length) {
    const int32_t n = grow_capacity(length, h.length);
    // The block is reallocated when growing past capacity or when the computed size is below the
    // current length. From length 100, a length of 49 gives n=98 and a new block; 60 gives n=100
    // and keeps the block.
    if (length > h.capacity || n < h.length) {
      try {
        // The new vector starts zeroed, so bytes past the copied ones read 0.
        std::vector<uint8_t> block(static_cast<size_t>(n));
        if (keep_contents && !h.block.empty() && !block.empty())
          std::memcpy(block.data(), h.block.data(), std::min<size_t>(h.block.size(), block.size()));
        h.block = std::move(block);
        h.length = length;
        h.capacity = n;
      } catch (const std::bad_alloc&) {
        h.block = {};
        h.length = 0;
        h.capacity = 0;
      }
    } else {
      h.length = length;
    }
  }
  // zero_fill clears the whole length, not only the new bytes.
  if (zero_fill && !h.block.empty()) std::memset(h.block.data(), 0, static_cast<size_t>(h.length));
  return h.block.empty() ? nullptr : h.block.data();
}

void MemoryBuffer::clear_header() {
  if (!header_) return;
  header_->block = {};
  header_->length = 0;
  header_->capacity = 0;
}

}  // namespace korvex
