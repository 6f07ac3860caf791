/*
 * Checks that raise_open_file_limit lifts the open-file soft limit up to the hard limit, by
 * lowering the soft limit to 256 first, and then puts the saved limits back.
 */
#include "util/process_limits.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace korvex {
namespace {

TEST(ProcessLimits, TheOpenFileSoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A hard limit under 256 would make the lowering setrlimit fail, so the test is skipped.
  if (saved.rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;  // below a usual desktop's 1 024
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_TRUE(raise_open_file_limit());
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  // A second call, with the soft limit already at the hard limit, must still report success.
  EXPECT_TRUE(raise_open_file_limit());  // already there
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace korvex
