/*
 * Pins down the exact results of the shared helpers: system error texts, UTF-8 repair, digests,
 * JSON output and integers, time texts and the parallel sort. Small inputs are compared with
 * literal results, while the background digest and the parallel sort are held against sha256_hex
 * and std::sort on the same data. The tests pass no data to each other, but the daylight-saving
 * test changes the time zone of the whole process and has to undo that before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/parallel_sort.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace tessary {
namespace {

TEST(IoErrorText, CarriesSystemMessageAndNumber) {
  auto e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.text, "No such file or directory (os error 2)");
  EXPECT_TRUE(e.not_found());
  EXPECT_TRUE(IoError::from_errno(EACCES).permission_denied());
  EXPECT_EQ(os_error_text(EPERM), "Operation not permitted (os error 1)");
}

TEST(Text, LossyUtf8ReplacesInvalidSequences) {
  EXPECT_EQ(text::lossy_utf8("abc"), "abc");
  EXPECT_EQ(text::lossy_utf8("a\xff"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement character.
  EXPECT_EQ(text::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  // Surrogates and overlong forms are invalid.
  EXPECT_EQ(text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // C0 can begin no valid sequence, so it and the continuation byte left behind it are replaced
  // one by one.
  EXPECT_EQ(text::lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(text::lossy_utf8("\xC3\xA4"), "ä");
  // F5 would start a code point above U+10FFFF, the end of Unicode.
  EXPECT_FALSE(text::is_valid_utf8("\xF5\x80\x80\x80"));
  EXPECT_TRUE(text::is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Text, TrimAndNfc) {
  EXPECT_EQ(text::trim("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim("\xC2\xA0x\xE2\x80\x83"), "x");  // no-break space, em space
  EXPECT_TRUE(text::is_blank(" \t\r\n"));
  EXPECT_FALSE(text::is_blank(" x "));
  EXPECT_EQ(text::nfc("a\xCC\x88"), "ä");  // a + combining diaeresis
  EXPECT_EQ(text::nfc("ä"), "ä");
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Fed in two pieces, the digest must be that of "abc": where the input is cut may not matter.
  Sha256 h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(digest_equal_ignore_case("ABcd", "abCD"));
  EXPECT_FALSE(digest_equal_ignore_case("abcd", "abce"));
}

// Lengths around the thread's 4 MiB chunks, fed in uneven pieces; the object is reused and moved.
TEST(BackgroundSha256, MatchesTheDirectDigestAcrossChunkBoundaries) {
  constexpr size_t kChunk = size_t{4} << 20;
  std::string data(2 * kChunk + 1000, '\0');
  // The low byte of i * 131 repeats every 256 bytes; the shifted term changes it from one 8 KiB
  // block to the next.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 131) ^ (i >> 13));
  BackgroundSha256 h;
  // The same h serves each length, so finish_hex() has to leave it ready for a new message. Length
  // 0 finishes without any update.
  for (size_t n : {size_t(0), size_t(3), kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 1000}) {
    for (size_t done = 0; done < n;) {
      // The shift binds tighter than the |, so a full piece is 1048583 bytes. Four of them make 4
      // MiB + 28, which puts the chunk boundary inside the fourth piece and not at its end.
      const size_t piece = std::min(n - done, size_t(1) << 20 | 7);
      h.update(data.data() + done, piece);
      done += piece;
    }
    EXPECT_EQ(h.finish_hex(), sha256_hex(std::string_view(data).substr(0, n))) << n;
  }
  // Moved in the middle of a message, with one full chunk and five bytes fed; the new object must
  // finish the digest as if nothing had happened.
  h.update(data.data(), kChunk + 5);
  BackgroundSha256 moved(std::move(h));
  EXPECT_EQ(moved.finish_hex(), sha256_hex(std::string_view(data).substr(0, kChunk + 5)));
}

// Held as bytes or as text, a digest reads back and compares as the very text it was given.
TEST(DigestText, KeepsEveryTextByteForByte) {
  const std::string lower = sha256_hex("x");
  std::string upper = lower;
  // A reference into upper, so the assignment below changes that string. The digest of "x" does
  // contain a letter; without one the index would be npos.
  char& letter = upper[upper.find_first_of("abcdef")];
  letter = static_cast<char>(letter - 'a' + 'A');
  ASSERT_NE(upper, lower);
  // Near misses of a lowercase 64-digit digest: one capital, 63 and 65 characters, and a letter
  // that is no hex digit. Stored as 32 bytes, these could not be given back as they came.
  const std::string cases[] = {
      "", "ab", lower, upper, lower.substr(1), lower + "0", std::string(63, 'f') + "g", std::string(64, '0')};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const DigestText d(text);
    EXPECT_EQ(d.str(), text);
    EXPECT_EQ(d.empty(), text.empty());
    // Equality follows the text and not the digest value: lower and upper name the same bytes but
    // must differ.
    for (const std::string& other : cases) EXPECT_EQ(d == DigestText(other), text == other) << other;
  }
  Sha256 h;
  h.update("x");
  EXPECT_EQ(DigestText(h.finish()), DigestText(lower));
}

TEST(Json, PrettyAndCompactForms) {
  Json j = Json::object();
  // Added after "b" on purpose: both forms must keep the order of insertion and not sort the keys.
  j["b"] = 1;
  j["a"] = Json::array({"ä", "\x01"});
  j["e"] = Json::object();
  EXPECT_EQ(json::pretty(j), "{\n  \"b\": 1,\n  \"a\": [\n    \"ä\",\n    \"\\u0001\"\n  ],\n  \"e\": {}\n}");
  EXPECT_EQ(json::compact(j), "{\"b\":1,\"a\":[\"ä\",\"\\u0001\"],\"e\":{}}");
}

TEST(Json, StrictIntegers) {
  EXPECT_EQ(json::as_u64(Json::parse("5")), 5u);
  // A whole value is not enough; a number written with a fraction is no integer.
  EXPECT_EQ(json::as_u64(Json::parse("5.0")), std::nullopt);
  EXPECT_EQ(json::as_u64(Json::parse("-1")), std::nullopt);
  EXPECT_EQ(json::as_u64(Json::parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(json::as_u32(Json::parse("4294967296")), std::nullopt);
  EXPECT_EQ(json::as_i64(Json::parse("-7")), -7);
  // One more than INT64_MAX; it must be refused and not wrap to a negative number.
  EXPECT_EQ(json::as_i64(Json::parse("9223372036854775808")), std::nullopt);
  EXPECT_FALSE(json::parse("{").has_value());
}

TEST(TimeFormat, Rfc3339Fractions) {
  using namespace std::chrono;
  auto base = system_clock::from_time_t(1740837909);  // 2025-03-01T14:05:09Z
  EXPECT_EQ(timefmt::rfc3339_utc(base), "2025-03-01T14:05:09+00:00");
  // The fraction takes three, six or nine digits, the fewest that hold the value, and is left out
  // when zero.
  EXPECT_EQ(timefmt::rfc3339_utc(base + milliseconds(120)), "2025-03-01T14:05:09.120+00:00");
  EXPECT_EQ(timefmt::rfc3339_utc(base + microseconds(1)), "2025-03-01T14:05:09.000001+00:00");
  EXPECT_EQ(timefmt::rfc3339_utc(base + nanoseconds(5)), "2025-03-01T14:05:09.000000005+00:00");
  // The offset is subtracted: 15:05:09.5 at +01:00 is 14:05:09.5 UTC, half a second after base.
  EXPECT_EQ(timefmt::parse_rfc3339("2025-03-01T15:05:09.5+01:00"), base + milliseconds(500));
  EXPECT_EQ(timefmt::parse_rfc3339("2025-03-01T14:05:09Z"), base);
  EXPECT_EQ(timefmt::parse_rfc3339("2025-02-30T14:05:09Z"), std::nullopt);
  EXPECT_EQ(timefmt::parse_rfc3339("2025-03-01 14:05"), std::nullopt);
}

// Nanoseconds since the epoch in 64 bits end in April 2262; later or earlier moments are invalid values.
TEST(TimeFormat, MomentsOutsideTheClockAreRefused) {
  using namespace std::chrono;
  EXPECT_EQ(timefmt::parse_rfc3339("9999-12-31T23:59:59.999999999Z"), std::nullopt);
  // The largest 64-bit count is 9223372036.854775807 seconds, which falls within second 23:47:16.
  // That second still fits as a whole number, and the next one does not.
  EXPECT_EQ(timefmt::parse_rfc3339("2262-04-11T23:47:17Z"), std::nullopt);
  EXPECT_EQ(timefmt::parse_rfc3339("0001-01-01T00:00:00Z"), std::nullopt);
  EXPECT_EQ(timefmt::parse_rfc3339("2262-04-11T23:47:16Z"), system_clock::from_time_t(9223372036));
  EXPECT_EQ(timefmt::parse_local_timestamp("99991231-235959"), std::nullopt);
  EXPECT_EQ(timefmt::parse_local_timestamp("25000101-000000"), std::nullopt);
}

TEST(TimeFormat, LocalTimestampsAndDaylightSaving) {
  // TZ belongs to the process, and tzset() makes the C library read it again. The same pair at the
  // end keeps later tests from running in Berlin time.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  using namespace std::chrono;
  auto t = system_clock::from_time_t(1740837909);
  EXPECT_EQ(timefmt::backup_timestamp(t), "20250301-150509");
  EXPECT_EQ(timefmt::local(t, timefmt::kGermanDateTime), "01.03.2025 15:05:09");
  EXPECT_EQ(timefmt::parse_local_timestamp("20250301-150509"), t);
  // Clocks jump from 02:00 to 03:00 on this day, so 02:30 never occurs; in October it occurs twice
  // and names no single moment.
  EXPECT_EQ(timefmt::parse_local_timestamp("20250330-023000"), std::nullopt);  // skipped hour
  EXPECT_EQ(timefmt::parse_local_timestamp("20251026-023000"), std::nullopt);  // repeated hour
  EXPECT_EQ(timefmt::parse_local_timestamp("20250301-15050"), std::nullopt);
  EXPECT_EQ(timefmt::parse_local_timestamp("backup-2025"), std::nullopt);
  EXPECT_EQ(timefmt::rfc3339_local(t), "2025-03-01T15:05:09+01:00");
  unsetenv("TZ");
  tzset();
}

TEST(ParallelSort, SortsLikeTheSerialSortAtEverySize) {
  // Keys with many repeats; each element carries its place to show that none is lost or doubled.
  for (size_t n :
       {size_t{0}, size_t{1}, kParallelSortMin - 1, 4 * kParallelSortMin + 3, 9 * kParallelSortMin}) {
    // Seeded with the size, so a failure at some n comes back with the same data.
    std::mt19937 random(static_cast<unsigned>(n));
    std::vector<std::pair<unsigned, size_t>> items(n);
    for (size_t i = 0; i < n; ++i) items[i] = {static_cast<unsigned>(random() % 1000), i};
    auto expected = items;
    std::sort(expected.begin(), expected.end());
    // Compares keys only, so elements with equal keys may end in any order. The check that follows
    // therefore looks at the keys alone.
    parallel_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return a.first < b.first;
    })) << n;
    // Sorting by key and place gives one possible order, so equality with expected shows that the
    // same elements are all still there.
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, expected) << n;
  }
}

}  // namespace
}  // namespace tessary
