#include "trading/unwritten_rows_mark.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace korvex {
namespace {

class UnwrittenRowsMark : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex-mark-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    mark_ = unwritten_rows_mark_path(folder_ / "pexor.DB");
  }
  void TearDown() override {
    place_unwritten_rows_mark({});
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::filesystem::path folder_;
  std::filesystem::path mark_;
};

// Each placing is a new start: it reads what the run before left, and starts
// its own run lowered, so a start names one run's unwritten rows once.
TEST_F(UnwrittenRowsMark, EachStartReadsWhatTheRunBeforeLeft) {
  EXPECT_EQ(mark_.filename(), "pexor.DB.unwritten");
  EXPECT_FALSE(place_unwritten_rows_mark(mark_)) << "no file yet";
  set_unwritten_rows_mark(true);
  EXPECT_TRUE(place_unwritten_rows_mark(mark_)) << "a run that ended raised";
  EXPECT_FALSE(place_unwritten_rows_mark(mark_)) << "the start before lowered it";
  set_unwritten_rows_mark(true);
  set_unwritten_rows_mark(true);
  set_unwritten_rows_mark(false);
  EXPECT_FALSE(place_unwritten_rows_mark(mark_)) << "its rows written before it ended";
  // A run that never placed the mark (another copy's folder) leaves it alone.
  place_unwritten_rows_mark({});
  set_unwritten_rows_mark(true);
  EXPECT_FALSE(place_unwritten_rows_mark(mark_));
}

}  // namespace
}  // namespace korvex
