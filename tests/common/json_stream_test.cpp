/*
 * Tests the streaming JSON string writer and reader. The writer is compared with the output of
 * json::compact. The reader is driven as its callers must drive it: open an array or object, ask
 * for the next element or member before reading each value, go on until the answer is false, then
 * call finish() to make sure nothing follows. Its input is text in memory, except in the last
 * test, which reads a file through a very small buffer.
 */
#include "common/json_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// The last sample is given its length because a zero byte would otherwise end the string.
TEST(JsonStringWriter, EscapesLikeTheRecordWriter) {
  // The same bytes as the tree writer for every character class.
  for (std::string s : {std::string("plain"), std::string("quote\" back\\ slash/"), std::string("\b\f\n\r\t"),
                        std::string("\x01\x1f\x7f"), std::string("äöü · – 😀"), std::string("\0x", 2)}) {
    EXPECT_EQ(escaped(s), json::compact(Json(s))) << s;
  }
  // An invalid byte becomes U+FFFD, so the text written is valid UTF-8 even when the input is not.
  EXPECT_EQ(escaped("a\xff"
                    "b"),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonReader, ReadsStringsWithEscapesAndUtf8) {
  json::Reader in(R"(["a\"\\\/\b\f\n\r\t", "\u00e4\ud83d\ude00", "ä"])");
  ASSERT_TRUE(in.begin_array());
  std::string s;
  // The result holds either an error or a flag telling whether an element follows; the star takes
  // out the flag.
  ASSERT_TRUE(*in.next_element());
  ASSERT_TRUE(in.read_string(s));
  EXPECT_EQ(s, "a\"\\/\b\f\n\r\t");
  ASSERT_TRUE(*in.next_element());
  ASSERT_TRUE(in.read_string(s));
  EXPECT_EQ(s, "ä😀");
  ASSERT_TRUE(*in.next_element());
  ASSERT_TRUE(in.read_string(s));
  EXPECT_EQ(s, "ä");
  // False marks the closing bracket, which is consumed here, so finish() finds only the end of the
  // input.
  EXPECT_FALSE(*in.next_element());
  EXPECT_TRUE(in.finish());
}

TEST(JsonReader, RefusesMalformedText) {
  const char* bad[] = {
      "\"a\x01\"",         // raw control character
      "\"\xff\"",          // invalid UTF-8
      "\"\xed\xa0\x80\"",  // encoded surrogate
      "\"\\ud800\"",       // lone surrogate escape
      "\"\\x\"",           // unknown escape
      "\"abc",             // cut off
      "[1,]",              // trailing comma
      "[1 2]",             // missing comma
      "{\"a\" 1}",         // missing colon
      "{1:2}",             // non-string key
      "[01]",              // leading zero
      "[1.]",              // fraction without digits
      "[tru]",             // bad literal
      "[1] x",             // trailing characters
      "",                  // nothing
  };
  for (const char* text : bad) {
    json::Reader in(text);
    // Either step may refuse: "[1] x" holds a complete value, and only finish() sees the
    // characters after it.
    EXPECT_FALSE(in.skip_value().has_value() && in.finish().has_value()) << text;
  }
}

// In the table nullopt stands for a refusal. The long numbers sit on both sides of the 64-bit
// limits, such as 18446744073709551615, which fits unsigned, and 18446744073709551616, which does
// not.
TEST(JsonReader, IntegersAreStrict) {
  struct Case {
    const char* text;
    std::optional<uint64_t> as_unsigned;
    std::optional<int64_t> as_signed;
  } cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"7", 7, 7},
      {"-7", std::nullopt, -7},
      {"123456789012345678", 123456789012345678u, 123456789012345678},
      {"-123456789012345678", std::nullopt, -123456789012345678},
      {"1234567890123456789", 1234567890123456789u, 1234567890123456789},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807u, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"01", std::nullopt, std::nullopt},
      {"-01", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"1E2", std::nullopt, std::nullopt},
      {"80.5", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  // Alone, the number ends with the input; inside a list a byte follows it.
  for (const auto& c : cases)
    for (const std::string& text : {std::string(c.text), std::string(c.text) + ",1]"}) {
      json::Reader u(text);
      auto got_unsigned = u.read_u64();
      EXPECT_EQ(got_unsigned ? std::optional(*got_unsigned) : std::nullopt, c.as_unsigned) << text;
      // Reading consumes input, so the signed attempt needs a reader of its own.
      json::Reader s(text);
      auto got_signed = s.read_i64();
      EXPECT_EQ(got_signed ? std::optional(*got_signed) : std::nullopt, c.as_signed) << text;
    }
  for (const char* text : {"256", "256,"}) {
    json::Reader small(text);
    // 256 fits easily in 64 bits but passes the limit given by the caller, and the error has to
    // say so.
    auto r = small.read_unsigned(255);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find("out of range"), std::string::npos);
  }
}

TEST(JsonReader, ErrorsNameLineAndColumn) {
  json::Reader in("[\n  1,\n  x]");
  ASSERT_TRUE(in.begin_array());
  ASSERT_TRUE(*in.next_element());
  ASSERT_TRUE(in.read_u64());
  ASSERT_TRUE(*in.next_element());
  auto r = in.read_u64();
  ASSERT_FALSE(r);
  // Lines and columns count from 1, and the column starts again after a newline: x follows two
  // spaces on the third line.
  EXPECT_NE(r.error().find("at line 3 column 3"), std::string::npos) << r.error();
}

TEST(JsonReader, RecordsRefuseRepeatedMissingAndUnknownKeys) {
  constexpr std::string_view kKeys[] = {"a", "b", "c"};
  struct Case {
    const char* text;
    json::Reader::Unknown unknown;
    std::string error;  // empty: read; else the start of the error
    uint64_t a = 0;
  };
  // The unknown and repeated key cases also lack "b", yet their own error is expected: a bad key
  // is reported when it is met, a missing one only at the end of the object.
  const Case cases[] = {
      {R"({"b":2,"a":1})", json::Reader::Unknown::Refuse, "", 1},
      {R"({"a":1,"x":[1,{"y":2}],"b":0})", json::Reader::Unknown::Skip, "", 1},
      {R"({"a":1,"x":0})", json::Reader::Unknown::Refuse, "unknown field `x`, expected one of `a`, `b`, `c`"},
      {R"({"a":1,"a":2})", json::Reader::Unknown::Skip, "duplicate field `a`"},
      {R"({"a":1,"c":3})", json::Reader::Unknown::Skip, "missing field `b`"},
  };
  for (const auto& c : cases) {
    json::Reader in(c.text);
    uint64_t values[3] = {};
    // Bit i of the mask makes kKeys[i] required, so 0b011 asks for a and b and leaves c optional.
    // The callback gets the key's place in kKeys, not in the text: {"b":2,"a":1} calls it with 1,
    // then 0. It must read the value itself.
    auto r = in.read_record(kKeys, 0b011, c.unknown, [&](size_t i) -> Status {
      values[i] = TRY(in.read_u64());
      return {};
    });
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(values[0], c.a) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only the beginning is compared, so the case table need not spell out what comes after it.
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << ": " << r.error();
    }
  }
}

TEST(JsonReader, SkipsNestedValuesUpToTheDepthLimit) {
  // Deeper input is refused at the first bracket too many, however deep it goes.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The last on the limit, the first past it, and a depth at which a reader that recursed without
  // a limit would run out of stack.
  for (size_t depth : {json::Reader::kMaxDepth, json::Reader::kMaxDepth + 1, size_t{5'000'000}}) {
    const std::string text = nested(depth);
    json::Reader in(text);
    auto skipped = in.skip_value();
    if (depth <= json::Reader::kMaxDepth) {
      EXPECT_TRUE(skipped && in.finish()) << depth;
    } else {
      ASSERT_FALSE(skipped) << depth;
      // With 64 levels allowed, the 65th bracket is the one refused, and on a single line it
      // stands in column 65.
      EXPECT_EQ(skipped.error(), "nesting deeper than 64 levels at line 1 column 65");
    }
  }

  // Objects and arrays nested in each other, with a blank at the end that finish() must accept.
  json::Reader mixed(R"({"a":[1,{"b":null,"c":[true,false,"x"]}],"d":{}} )");
  EXPECT_TRUE(mixed.skip_value());
  EXPECT_TRUE(mixed.finish());
}

TEST(JsonReader, StreamsFromAFileAcrossBufferBoundaries) {
  testing::TempDir dir;
  // Strings, escapes and multi-byte characters straddle the 64-byte buffer's refills.
  std::string doc = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) doc += ",\n";
    // An object with its separator takes at most 44 bytes, and its length grows with the number,
    // so the ends of 64-byte blocks fall at different places in it.
    doc += R"({"k":"äöü\u00df😀x\\y","n":)" + std::to_string(i * 1000003) + "}";
  }
  doc += "]";
  std::string path = testing::write_file(dir / "doc.json", doc);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  json::Reader in(fd, 64);
  ASSERT_TRUE(in.begin_array());
  int count = 0;
  std::string key, s;
  while (*in.next_element()) {
    ASSERT_TRUE(in.begin_object());
    ASSERT_TRUE(*in.next_member(key));
    ASSERT_TRUE(in.read_string(s));
    EXPECT_EQ(s, "äöüß😀x\\y");
    ASSERT_TRUE(*in.next_member(key));
    // The number depends on the position, so an object lost or read twice shows at once.
    EXPECT_EQ(*in.read_u64(), static_cast<uint64_t>(count) * 1000003);
    // The end of the object has to be read before next_element() can go on in the array.
    EXPECT_FALSE(*in.next_member(key));
    ++count;
  }
  EXPECT_TRUE(in.finish());
  EXPECT_EQ(count, 200);
  ::close(fd);
}

}  // namespace
}  // namespace tessary
