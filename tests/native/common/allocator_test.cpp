#include "common/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// A buffer of a large note's size comes from the heap and stays there once
// freed, so the next one faults no page in again.
TEST(Allocator, LargeBuffersStayInTheProcessOnceFreed) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "glibc's own allocator only";
#else
  orvane::keep_large_buffers_in_process();
  constexpr std::size_t kSize = 8 << 20;
  const struct mallinfo2 before = mallinfo2();
  void* block = std::malloc(kSize);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kSize);
  EXPECT_EQ(mallinfo2().hblks, before.hblks) << "the buffer got a mapping of its own";
  std::free(block);
  EXPECT_GE(mallinfo2().arena, before.arena + kSize) << "the freed buffer went back to the kernel";
#endif
}
