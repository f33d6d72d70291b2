#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary {
namespace {

TEST(Utf8Decode, ValidSequencesAndTheBoundsOfInvalidOnes) {
  struct Case {
    std::string bytes;
    size_t at;
    size_t length;
    char32_t code_point;
    size_t invalid_length;
  };
  const Case cases[] = {
      {"a", 0, 1, U'a', 1},
      {"x\xC3\xA4", 1, 2, U'ä', 1},
      {"\xE2\x82\xAC", 0, 3, U'€', 1},
      {"\xF0\x9F\x98\x80", 0, 4, U'\U0001F600', 1},
      {"\xF4\x8F\xBF\xBF", 0, 4, U'\U0010FFFF', 1},
      {"\xC0\xAF", 0, 0, 0, 1},          // overlong lead
      {"\xE0\x9F\x80", 0, 0, 0, 1},      // overlong three-byte form
      {"\xED\xA0\x80", 0, 0, 0, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0, 0, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0, 0, 1},  // no such lead
      {"\x80", 0, 0, 0, 1},              // lone continuation
      {"\xE2\x82", 0, 0, 0, 2},          // cut short at the end
      {"\xF0\x9F\x98"
       "a",
       0, 0, 0, 3},  // cut short by another character
  };
  for (const auto& c : cases) {
    const utf8::Decoded d = utf8::decode(c.bytes, c.at);
    EXPECT_EQ(d.length, c.length) << ::testing::PrintToString(c.bytes);
    if (c.length) {
      EXPECT_EQ(d.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
    } else {
      EXPECT_EQ(d.invalid_length, c.invalid_length) << ::testing::PrintToString(c.bytes);
    }
  }
}

}  // namespace
}  // namespace tessary
