/*
 * Tests the decimal rounding helpers against fixed tables. Text is rounded half away from zero on
 * its written digits, doubles are rounded on their shortest decimal text, figures are written as
 * plain text with no exponent, and prices are snapped to an instrument's tick. The parameterized
 * suite takes RoundCase rows. The other tests loop over local row arrays, tracing each row by its
 * expected text.
 */
#include "trading/decimal_rounding.h"

#include <gtest/gtest.h>

using namespace korvex;

// One row of the parameterized suite: the input text, the places to keep, and the exact text
// round_decimal_text must return.
struct RoundCase {
  const char* text;
  int decimals;
  const char* expected;
};

class DecimalRoundingText : public ::testing::TestWithParam<RoundCase> {};

// The input text is streamed on failure, so the failing row is named without a per-row trace.
TEST_P(DecimalRoundingText, RoundsHalfAwayFromZeroOnTheDigits) {
  const RoundCase& c = GetParam();
  EXPECT_EQ(round_decimal_text(c.text, c.decimals), c.expected) << c.text;
}

// Rows cover leading spaces and trailing letters, empty or non-numeric text giving "0", and small
// negatives coming out as "0" rather than "-0". They also cover carries through every digit, as
// 9.9995 becoming "10", and trailing zeros dropped.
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
  // The double and text overloads of round_half_away must agree on the same midpoint.
  EXPECT_DOUBLE_EQ(round_half_away(-1.2345, 3), -1.235);
  EXPECT_DOUBLE_EQ(round_half_away("-1.2345", 3), -1.235);
  EXPECT_EQ(round_decimal_value(0.0 / 1.0, 3), "0");
}

// Every figure written into a request or an alert text: plain decimal, never
// an exponent, never a binary tail, no more places than asked.
TEST(PlainNumberText, NeverAnExponentNorABinaryTail) {
  // places caps the decimals written; significant sets how many digits the value's shortest text
  // keeps, double or float precision.
  struct Row {
    double value;
    int places;
    int significant;
    const char* expected;
  };
  const Row rows[] = {
      {1e-06, 8, kDoubleDigits, "0.000001"},
      {static_cast<double>(1e-06f), 8, kFloatDigits, "0.000001"},  // the float is 9.99999997e-07
      {1e-06, 3, kDoubleDigits, "0"},
      {0.1 + 0.2, 8, kDoubleDigits, "0.3"},
      {0.1 + 0.2, 17, kDoubleDigits, "0.3"},
      {123456789.123456789, 8, kDoubleDigits, "123456789.123457"},
      {123456789.123456789, 2, kDoubleDigits, "123456789.12"},
      {1234567.0, 8, kFloatDigits, "1234570"},  // "%.6g" wrote 1.23457e+06
      {1e21, 8, kDoubleDigits, "1000000000000000000000"},
      {static_cast<double>(1.02f), 8, kFloatDigits, "1.02"},
      {-2.5, 0, kDoubleDigits, "-3"},
      {-0.0000001, 3, kDoubleDigits, "0"},
      {0.0, 8, kDoubleDigits, "0"},
      {1.0 / 0.0, 8, kDoubleDigits, "0"},
  };
  // Each result is also checked for any e or E, so an exponent form fails even where the expected
  // text might match.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected);
    const std::string text = plain_number_text(r.value, r.places, r.significant);
    EXPECT_EQ(text, r.expected);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
  }
}

// Worked case: 1234.5 on tick 5 is 246.9 ticks, rounded to 247, written as 1235. Likewise 0.375 on
// tick 0.25 is 1.5 ticks, which goes away from zero to 2, giving 0.5.
TEST(PlainNumberText, PricesGoOnTheInstrumentsTick) {
  struct Row {
    double value;
    const char* tick;
    const char* expected;
  };
  // An empty, unreadable or negative tick falls back to eight places, so 1e-06 with tick "-1" is
  // written as 0.000001.
  const Row rows[] = {
      {61200.30600000001, "0.1", "61200.3"},
      {59406.237623762376, "0.1", "59406.2"},
      {0.30000000000000004, "0.01", "0.3"},
      {2.0004999, "0.001", "2"},
      {1.23456789e-05, "0.0000001", "0.0000123"},
      {123456789.123456789, "0.01", "123456789.12"},
      {1234.5, "5", "1235"},  // nearest multiple of 5
      // Midpoints go away from zero, judged on the decimal digits.
      {0.15, "0.1", "0.2"},
      {1.005, "0.01", "1.01"},
      {-0.15, "0.1", "-0.2"},
      {1232.5, "5", "1235"},
      {0.375, "0.25", "0.5"},
      {0.36, "0.25", "0.25"},
      {100 * 1.0015, "0.1", "100.2"},
      {101.99999809265137, "0.10", "102"},
      {0.30000000000000004, "", "0.3"},
      {0.30000000000000004, "abc", "0.3"},  // no tick: 8 places
      {1e-06, "-1", "0.000001"},
  };
  // The tick is traced together with the expected text, because several rows share a value.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.tick) + " " + r.expected);
    const std::string text = price_on_tick(r.value, r.tick);
    EXPECT_EQ(text, r.expected);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
  }
}
