/*
 * Tests MemoryBuffer, which keeps its length and capacity in a separate header and its bytes in a
 * block the header points to. Until init creates a header, reads return empty and appends do
 * nothing. Appends grow the block to exactly the new length, and shrinking keeps the block while
 * it is at most twice the new length. A header can be detached and shared by attached views and
 * clones, so writes through any of them show in all. free_data drops only the block, while destroy
 * releases it so the views read as empty.
 */
#include "util/memory_buffer.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(MemoryBuffer, FreshHeaderIsEmpty) {
  MemoryBuffer b;
  EXPECT_EQ(b.length(), 0);
  EXPECT_EQ(b.ptr_at(0), nullptr);
  b.append("abc", 3);  // no header: nothing happens
  EXPECT_EQ(b.to_bytes(), "");
  ASSERT_TRUE(b.init());
  EXPECT_EQ(b.length(), 0);
  EXPECT_FALSE(b.has_data());
  EXPECT_EQ(b.to_bytes(), "");
  EXPECT_EQ(get_bytes_data(""), nullptr);
  EXPECT_EQ(get_bytes_length(""), 0);
}

TEST(MemoryBuffer, AppendsGrowToExactlyTheNewLength) {
  MemoryBuffer b;
  ASSERT_TRUE(b.init());
  b.append("abc", 3);
  b.append_bytes(std::string("d\0", 2));
  EXPECT_EQ(b.length(), 5);
  EXPECT_EQ(b.capacity(), 5);
  EXPECT_EQ(b.to_bytes(), std::string("abcd\0", 5));
  // A zero or negative count is ignored and leaves both length and capacity as they were.
  b.append("x", 0);
  b.append("x", -3);
  EXPECT_EQ(b.length(), 5);
  EXPECT_EQ(b.capacity(), 5);
}

TEST(MemoryBuffer, ShrinkKeepsTheBlockUpToTwiceTheNewLength) {
  struct Row {
    int32_t from, to, capacity;
  } rows[] = {{10, 6, 10}, {10, 5, 10}, {10, 4, 8}, {10, 10, 10}, {10, 0, 0}, {4, 10, 10}};
  for (const auto& r : rows) {
    MemoryBuffer b;
    ASSERT_TRUE(b.init());
    b.set_size(r.from, true);
    b.resize(r.to, false);
    EXPECT_EQ(b.length(), r.to) << r.from << "->" << r.to;
    EXPECT_EQ(b.capacity(), r.capacity) << r.from << "->" << r.to;
  }
  EXPECT_EQ(MemoryBuffer::grow_capacity(5, 3), 5);
  EXPECT_EQ(MemoryBuffer::grow_capacity(4, 10), 8);
}

TEST(MemoryBuffer, ResizeKeepsContentsAndZeroFillClearsAllInUse) {
  MemoryBuffer b;
  ASSERT_TRUE(b.init());
  b.append("hello world", 11);
  b.resize(4, false);
  EXPECT_EQ(b.to_bytes(), "hell");
  // Growing without zero fill keeps the first four bytes; what follows is not checked.
  b.resize(6, false);
  EXPECT_EQ(b.to_bytes().substr(0, 4), "hell");
  // Zero fill clears all six bytes in use, not only the ones added.
  b.resize(6, true);
  EXPECT_EQ(b.to_bytes(), std::string(6, '\0'));
}

TEST(MemoryBuffer, FreeDataLeavesTheHeaderReadyAndViewsShareIt) {
  MemoryBuffer owner;
  ASSERT_TRUE(owner.init());
  auto header = owner.detach();
  {
    MemoryBuffer view;
    // The view writes into the detached header, and leaving this scope does not release it, since
    // the owner still reads "ab".
    view.attach(header);
    view.append("ab", 2);
  }
  // A clone shares the same header, so its append shows up in owner.
  MemoryBuffer other = owner.clone();
  other.append("c", 1);
  EXPECT_EQ(owner.to_bytes(), "abc");
  EXPECT_EQ(*owner.ptr_at(1), 'b');
  owner.free_data();
  EXPECT_EQ(header->length, 0);
  EXPECT_EQ(header->capacity, 0);
  EXPECT_FALSE(other.has_data());
  // After free_data the shared header is still usable, and the next append allocates a new block
  // seen by both.
  other.append("z", 1);
  EXPECT_EQ(owner.to_bytes(), "z");
  owner.destroy();
  EXPECT_EQ(owner.length(), 0);
  EXPECT_EQ(other.to_bytes(), "");  // the block went with destroy; the view stays safe
}

}  // namespace
}  // namespace korvex
