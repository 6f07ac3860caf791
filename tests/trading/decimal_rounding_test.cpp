#include "trading/decimal_rounding.h"

#include <gtest/gtest.h>

using namespace korvex;

struct RoundCase {
  const char* text;
  int decimals;
  const char* expected;
};

class DecimalRoundingText : public ::testing::TestWithParam<RoundCase> {};

TEST_P(DecimalRoundingText, RoundsHalfAwayFromZeroOnTheDigits) {
  const RoundCase& c = GetParam();
  EXPECT_EQ(round_decimal_text(c.text, c.decimals), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DecimalRoundingText,
    ::testing::Values(RoundCase{"-1.2345", 3, "-1.235"},  // the nearest double is below -1.2345
                      RoundCase{"0.0123", 3, "0.012"}, RoundCase{"0.0005", 3, "0.001"},
                      RoundCase{"0.00049999", 3, "0"}, RoundCase{"-0.0004", 3, "0"},
                      RoundCase{"9.9995", 3, "10"}, RoundCase{"-99.9995", 3, "-100"},
                      RoundCase{"2.5", 0, "3"}, RoundCase{"-2.5", 0, "-3"},
                      RoundCase{"1.20", 3, "1.2"}, RoundCase{"12", 3, "12"},
                      RoundCase{".5", 0, "1"}, RoundCase{"  +3.14159xyz", 4, "3.1416"},
                      RoundCase{"", 3, "0"}, RoundCase{"abc", 3, "0"},
                      RoundCase{"1.2345e1", 2, "12.35"},
                      RoundCase{"\xEF\xBC\x91.\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95", 3, "1.235"},
                      RoundCase{"0.12349999999999999999", 3, "0.123"}));

TEST(DecimalRounding, ValuesRoundOnTheirShortestDecimalText) {
  // A float total plus a fee: the binary tail of the float does not decide.
  EXPECT_EQ(round_decimal_value(static_cast<double>(0.1f) + 0.0125, 4), "0.1125");
  EXPECT_EQ(round_decimal_value(1.005, 2), "1.01");  // the double is 1.00499999...
  EXPECT_DOUBLE_EQ(round_half_away(-1.2345, 3), -1.235);
  EXPECT_DOUBLE_EQ(round_half_away("-1.2345", 3), -1.235);
  EXPECT_EQ(round_decimal_value(0.0 / 1.0, 3), "0");
}
