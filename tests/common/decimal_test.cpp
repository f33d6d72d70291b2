/*
 * Checks that doubles print as plain decimals which parse back to the very same double, and that
 * parsing takes the whole text or refuses it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/text.h"

namespace tessary::text {
namespace {

TEST(PlainDecimal, ShortestFormWithoutExponent) {
  const std::pair<double, std::string> cases[] = {
      {5.0, "5"},
      {0.5, "0.5"},
      {86400.0, "86400"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(plain_decimal(v), text);
    // Compared exactly, so 1.0 / 3 needs all sixteen of its digits.
    EXPECT_EQ(parse_decimal(text), v) << text;
  }
}

TEST(ParseDecimal, WholeNumbersOnly) {
  EXPECT_EQ(parse_decimal("8e1"), 80.0);
  EXPECT_EQ(parse_decimal("-0.5"), -0.5);
  for (std::string bad : {"", " 5", "5 ", "abc", "5x", "0x10", "."}) EXPECT_FALSE(parse_decimal(bad)) << bad;
}

}  // namespace
}  // namespace tessary::text
