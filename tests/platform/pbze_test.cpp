/*
 * Checks the pbze block format in both directions, through the whole-buffer functions compress and
 * decompress and through Writer and Reader, which work on callbacks. A stream is the magic, a
 * big-endian block size and then blocks, each with its raw size, stored size and bytes; equal
 * sizes mean the bytes are stored unpacked. Most tests pack generated data, while malformed
 * streams are put together by hand or cut from good ones. Several cases run with one thread and
 * with more, since both must give the same bytes and errors.
 */
#include "platform/pbze.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tessary::platform::pbze {
namespace {

// Every third run of 64 bytes is random and the two after it repeat an eight-letter text, so
// blocks shrink but not to almost nothing. The fixed seed makes each run of the test see the same
// bytes.
std::vector<uint8_t> sample(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (i / 64) % 3 == 0 ? uint8_t(rng()) : uint8_t("archive "[i % 8]);
  return v;
}

// Highest byte first: 3000 is 0x0BB8, so the last two bytes pushed are 0B and B8.
void put_be64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(uint8_t(x >> (56 - 8 * i)));
}

// The raw size is written as given and never checked against the bytes, which lets callers build
// contradictory blocks. Block size 4 with {5, "abcde"} gives 12 header bytes, 16 bytes of sizes
// and 5 of data, 33 in all.
std::vector<uint8_t> stream_of(uint64_t block_size, std::vector<std::pair<uint64_t, std::string>> blocks) {
  std::vector<uint8_t> v = {'p', 'b', 'z', 'e'};
  put_be64(v, block_size);
  for (auto& [raw, bytes] : blocks) {
    put_be64(v, raw);
    put_be64(v, bytes.size());
    v.insert(v.end(), bytes.begin(), bytes.end());
  }
  return v;
}

TEST(Pbze, RoundTripsAcrossBlockSizesAndThreads) {
  for (unsigned threads : {1u, 3u}) {
    // Sizes sit around the 4096-byte block: nothing, one byte, exactly one block, one byte into a
    // second, an exact multiple, and 100000, which is 24 full blocks and 1696 bytes.
    for (size_t n : {size_t(0), size_t(1), size_t(4096), size_t(4097), size_t(3 * 4096), size_t(100000)}) {
      auto data = sample(n, uint32_t(n));
      auto packed = compress(data, 4096, threads);
      ASSERT_TRUE(packed) << packed.error();
      for (unsigned readers : {1u, 4u}) {
        auto back = decompress(*packed, readers);
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(*back == data) << n << " bytes, " << threads << " threads, " << readers << " readers";
      }
    }
  }
  // Blocks whose stored bytes outgrow the reader's first read step (1 MiB): random ones stored as they
  // are, and packed ones.
  std::mt19937 rng(9);
  std::vector<uint8_t> noise(size_t(7) << 20);
  for (auto& b : noise) b = uint8_t(rng());
  for (const auto& data : {noise, sample(size_t(7) << 20, 4)}) {
    // Blocks of 3 MiB split the 7 MiB into 3, 3 and 1. A third of each sample block is random,
    // about 1 MiB that cannot shrink, so the packed form of the large blocks still passes the read
    // step.
    auto packed = compress(data, size_t(3) << 20, 3);
    ASSERT_TRUE(packed) << packed.error();
    for (unsigned readers : {1u, 4u}) {
      auto back = decompress(*packed, readers);
      ASSERT_TRUE(back) << back.error();
      EXPECT_TRUE(*back == data) << readers << " readers";
    }
  }
}

TEST(Pbze, WritesTheFramingAndStoresWhatDoesNotShrink) {
  std::mt19937 rng(5);
  std::vector<uint8_t> data(3000);
  for (auto& b : data) b = uint8_t(rng());
  std::vector<uint8_t> text(2000, 'x');
  data.insert(data.end(), text.begin(), text.end());
  // The block size equals the length of the random part, so the border between blocks falls
  // exactly between the random bytes and the 2000 repeated ones.
  auto packed = compress(data, 3000, 2);
  ASSERT_TRUE(packed);
  auto be64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | (*packed)[at + size_t(i)];
    return v;
  };
  // Offsets: magic 0, block size 4, then raw size 12, stored size 20 and data 28. The second block
  // starts at 28 + 3000 = 3028, with its stored size at 3036 and its data at 3044.
  EXPECT_EQ(std::string(packed->begin(), packed->begin() + 4), "pbze");
  EXPECT_EQ(be64(4), 3000u);
  EXPECT_EQ(be64(12), 3000u);  // random block: stored as it is
  EXPECT_EQ(be64(20), 3000u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 3000, packed->begin() + 28));
  EXPECT_EQ(be64(3028), 2000u);  // the repetitive block is compressed
  EXPECT_LT(be64(3036), 2000u);
  // The stream ends with the last block's data; there is no trailer.
  EXPECT_EQ(packed->size(), 3044 + be64(3036));
}

TEST(Pbze, ReaderStreamsFromASourceOneByteAtATime) {
  auto data = sample(50000, 2);
  auto packed = compress(data, 8192, 2);
  ASSERT_TRUE(packed);
  size_t pos = 0;
  Reader r([&](std::span<uint8_t> b) -> Result<size_t> {
    // Zero means the end of the source, so any other answer must be at least one byte. The check
    // for an empty span keeps b[0] valid.
    if (pos == packed->size() || b.empty()) return size_t(0);
    b[0] = (*packed)[pos++];
    return size_t(1);
  });
  // The ten spare bytes keep the last request non-empty, so a zero answer really means the end,
  // and surplus output would show in the comparison.
  std::vector<uint8_t> out(data.size() + 10);
  size_t got = 0;
  for (;;) {
    // 777 does not divide 8192, so requests do not line up with the block ends.
    auto k = r.read(std::span(out).subspan(got, std::min<size_t>(777, out.size() - got)));
    ASSERT_TRUE(k) << k.error();
    if (*k == 0) break;
    got += *k;
  }
  out.resize(got);
  EXPECT_TRUE(out == data);
  EXPECT_EQ(r.block_size(), 8192u);
}

// Decoding ahead on several threads still hands out every byte before the first bad block, then its error
// and nothing after it.
TEST(Pbze, ParallelReaderDeliversTheBytesBeforeABadBlockFirst) {
  auto data = sample(40000, 4);
  auto good = compress(data, 4096, 1);
  ASSERT_TRUE(good);
  auto bad = *good;
  const std::string broken = "bvx$";
  // A stored size of 4 below the raw size of 8 marks the block as packed, so the reader has to
  // decode it and cannot just copy it.
  put_be64(bad, 8);
  put_be64(bad, broken.size());
  bad.insert(bad.end(), broken.begin(), broken.end());
  // Skips the 12 bytes of magic and block size, so that only blocks are appended.
  bad.insert(bad.end(), good->begin() + 12, good->end());  // good blocks after it stay unread
  size_t pos = 0;
  Reader r(
      [&](std::span<uint8_t> b) -> Result<size_t> {
        size_t k = std::min<size_t>(b.size(), bad.size() - pos);
        std::memcpy(b.data(), bad.data() + pos, k);
        pos += k;
        return k;
      },
      3);
  // Room for twice the data, so blocks wrongly delivered from behind the bad one would make the
  // comparison fail.
  std::vector<uint8_t> out(data.size() * 2);
  size_t got = 0;
  Result<size_t> k = 0;
  while ((k = r.read(std::span(out).subspan(got, 1000))) && *k > 0) got += *k;
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().find("does not decode"), std::string::npos) << k.error();
  out.resize(got);
  EXPECT_TRUE(out == data);
  // The error is lasting: a further read fails too and does not go on with the good blocks.
  EXPECT_FALSE(r.read(std::span(out).first(1)));
}

TEST(Pbze, ReaderRefusesMalformedStreams) {
  auto good = compress(sample(10000, 3), 4096, 1);
  ASSERT_TRUE(good);
  auto cut = [&](size_t drop) { return std::vector<uint8_t>(good->begin(), good->end() - long(drop)); };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  std::vector<Case> cases = {
      {"bad magic", {'p', 'b', 'z', 'x', 0, 0, 0, 0, 0, 0, 16, 0}, "not a pbze stream"},
      {"empty input", {}, "not a pbze stream"},
      {"truncated header", {'p', 'b', 'z', 'e', 0, 0}, "truncated pbze header"},
      {"block size 0", stream_of(0, {}), "invalid pbze block size"},
      {"block size too large", stream_of(kMaxBlockSize + 1, {}), "invalid pbze block size"},
      {"raw size over the block size", stream_of(4, {{5, "abcde"}}), "exceeds the block size"},
      {"stored size over the raw size", stream_of(16, {{3, "abcd"}}), "stores 4 bytes for 3 raw"},
      {"compressed block that does not decode", stream_of(16, {{8, "bvx$"}}), "does not decode"},
      {"truncated block", cut(1), "truncated pbze block"},
      {"trailing bytes",
       [&] {
         // Five bytes are too few for the 16 bytes of sizes that open a block.
         auto v = *good;
         v.insert(v.end(), 5, 0);
         return v;
       }(),
       "trailing bytes"},
      {"huge stored size, few bytes", stream_of(kMaxBlockSize, {}), ""},
  };
  // A block header announcing a large stored size followed by only a few bytes.
  put_be64(cases.back().bytes, kMaxBlockSize);
  put_be64(cases.back().bytes, kMaxBlockSize);
  cases.back().bytes.insert(cases.back().bytes.end(), 10, 'a');
  // The last case gets its bytes and expected text through cases.back(), so new cases belong above
  // it in the list.
  cases.back().error = "truncated pbze block";
  for (unsigned threads : {1u, 3u}) {
    for (const auto& c : cases) {
      auto r = decompress(c.bytes, threads);
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
  }
  // The stored-size-equals-raw-size block and an empty stream are fine.
  EXPECT_EQ(*decompress(stream_of(16, {{3, "abc"}})), (std::vector<uint8_t>{'a', 'b', 'c'}));
  // A header without blocks is a complete stream of zero bytes.
  EXPECT_TRUE(decompress(stream_of(16, {}))->empty());
}

TEST(Pbze, WriterRefusesBadSettingsAndReportsSinkErrors) {
  auto sink = [](std::span<const uint8_t>) -> Status { return {}; };
  EXPECT_FALSE(Writer::create(sink, 0, 1));
  EXPECT_FALSE(Writer::create(sink, kMaxBlockSize + 1, 1));
  EXPECT_FALSE(Writer::create(sink, 4096, 0));
  for (unsigned threads : {1u, 4u}) {
    int calls = 0;
    auto w = Writer::create(
        [&](std::span<const uint8_t>) -> Status {
          // The sink takes two calls and fails from the third on. The 20000 bytes make 20 blocks
          // of 1024, the last with 544 bytes, so much is still unwritten by then.
          if (++calls > 2) return fail_text("disk full");
          return {};
        },
        1024, threads);
    ASSERT_TRUE(w);
    auto data = sample(20000, 4);
    auto st = (*w)->write(data);
    // The sink's error may come out of write or only out of finish, so either is accepted, and
    // finish is called here only after a good write.
    if (st) st = (*w)->finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "disk full");
    EXPECT_FALSE((*w)->finish());
  }
}

}  // namespace
}  // namespace tessary::platform::pbze
