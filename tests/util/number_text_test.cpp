#include "util/number_text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace korvex {
namespace {

// double_to_text gives up to 13 significant digits and float_to_text 6, switching to exponent form
// for large or small magnitudes, as 12345678901234.0 and 1234567.0f show.
TEST(NumberText, Forms) {
  EXPECT_EQ(double_to_text(0.1), "0.1");
  EXPECT_EQ(double_to_text(1.0 / 3), "0.3333333333333");
  EXPECT_EQ(double_to_text(-42), "-42");
  EXPECT_EQ(double_to_text(12345678901234.0), "1.234567890123e+13");
  EXPECT_EQ(double_to_text(1e-5), "1e-05");
  EXPECT_EQ(float_to_text(0.1f), "0.1");
  EXPECT_EQ(float_to_text(1.0f / 3), "0.333333");
  EXPECT_EQ(float_to_text(1234567.0f), "1.23457e+06");
  EXPECT_EQ(float_to_text(1.005f), "1.005");
}

TEST(NumberText, Parsing) {
  struct Row {
    const char* in;
    double value;
  } rows[] = {
      {"", 0},         {"12.5", 12.5},      {"  -3", -3},    {"1.5abc", 1.5},
      {"abc", 0},      {"1e3", 1000},       {"+.5", 0.5},    {"\xEF\xBC\x91\xEF\xBC\x92.5", 12.5},  // １２.5
      {"0.00012", 0.00012},
  };
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(text_to_double(r.in), r.value) << r.in;
  // text_to_int64 reads integers exactly rather than through a double, truncates a fraction and
  // stops at trailing junk; text_to_int clamps at the 32-bit maximum.
  EXPECT_EQ(text_to_int64("9007199254740993"), 9007199254740993LL);  // beyond a double's precision
  EXPECT_EQ(text_to_int64("12.9"), 12);
  EXPECT_EQ(text_to_int64("-7x"), -7);
  EXPECT_EQ(text_to_int64(""), 0);
  EXPECT_EQ(text_to_int("99999999999"), 2147483647);
  EXPECT_EQ(text_to_int("\xEF\xBC\x93"), 3);
}

TEST(NumberText, IgnoresTheProcessLocale) {
  // The current LC_NUMERIC is saved as a copy, because the returned pointer may not stay valid
  // after the next setlocale call.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old ? old : "C";
  // When neither locale is available setlocale has changed nothing, so skipping needs no restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma installed";
  // Under a comma-decimal locale both directions still use a dot; failed EXPECTs do not return, so
  // the locale restore below always runs.
  EXPECT_EQ(double_to_text(2.5), "2.5");
  EXPECT_DOUBLE_EQ(text_to_double("2.5"), 2.5);
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace korvex
