/*
 * Tests the LZFSE decoder and encoder against stored reference streams, generated inputs and
 * damaged streams. The decoder is first checked on reference streams, and the encoder tests then
 * use it to turn their output back into the input. Streams are chains of blocks, each opened by a
 * four-byte magic: "bvx-" for stored bytes, "bvxn" for LZVN, "bvx1" and "bvx2" for the two LZFSE
 * headers, and "bvx$" for the end. Random data comes from generators with fixed seeds, so a
 * failing case can be repeated.
 */
#include "platform/lzfse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tessary::platform::lzfse {
namespace {

// A fixture that cannot be read throws with its path, which fails the test that asked for it.
std::vector<uint8_t> load(const std::string& name) {
  std::string path = std::string(TESSARY_FIXTURES_DIR) + "/lzfse/" + name;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> v;
  if (in) v.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::error_code ec;
  // An empty vector is no sign of failure, as the "empty" fixture has no bytes. The file type is
  // checked too, because on Linux an ifstream can open a folder.
  if (!in.is_open() || in.bad() || !std::filesystem::is_regular_file(path, ec))
    throw std::runtime_error("cannot read fixture " + path);
  return v;
}

// archive-block-N: 1 MiB blocks of a raw archive stream, text behind headers and digests, and random data
// followed by text.
const char* const kFixtures[] = {"archive-block-1", "archive-block-2", "archive-block-3", "code-6m",
                                 "empty",           "far-matches",     "mixed-3m",        "one-byte",
                                 "random-1m",       "repeat-1m",       "seven-bytes",     "text-100",
                                 "text-4095",       "text-4096",       "text-65536",      "zeros-2m"};

TEST(LzfseDecode, ReferenceStreamsDecodeToTheirInputs) {
  for (const char* name : kFixtures) {
    auto input = load(std::string(name) + ".bin");
    auto stream = load(std::string(name) + ".lzfse");
    std::vector<uint8_t> out;
    // The limit equals the expected size, so one byte too many fails the decode itself.
    auto st = decode(stream, out, input.size());
    ASSERT_TRUE(st) << name << ": " << st.error();
    EXPECT_TRUE(out == input) << name;
    std::vector<uint8_t> exact(input.size());
    ASSERT_TRUE(decode_exact(stream, exact)) << name;
    EXPECT_TRUE(exact == input) << name;
  }
}

}  // namespace
}  // namespace tessary::platform::lzfse

namespace tessary::platform::lzfse {
namespace {

// Uses EXPECT, since ASSERT works only in functions that return void. After a failed decode the
// caller gets whatever out holds.
std::vector<uint8_t> round_trip(const std::vector<uint8_t>& input) {
  auto stream = encode(input);
  std::vector<uint8_t> out;
  auto st = decode(stream, out, input.size());
  EXPECT_TRUE(st) << st.error();
  return out;
}

// Draws words until there are at least n bytes, then cuts to n, which may split the last word or
// the two-byte "ß". The 10 below is the number of words and has to change with the list.
std::vector<uint8_t> text_like(size_t n, uint32_t seed) {
  static const char* const words[] = {"backup ", "archive ", "the ",      "volume ", "restore ",
                                      "of ",     "data\n",   "manifest ", "0x1f ",   "ß "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  while (v.size() < n) {
    std::string w = words[rng() % 10];
    v.insert(v.end(), w.begin(), w.end());
  }
  v.resize(n);
  return v;
}

TEST(LzfseEncode, FixtureInputsRoundTripNoLargerThanTheReference) {
  for (const char* name : kFixtures) {
    auto input = load(std::string(name) + ".bin");
    auto reference = load(std::string(name) + ".lzfse");
    auto stream = encode(input);
    std::vector<uint8_t> out;
    ASSERT_TRUE(decode(stream, out, input.size())) << name;
    EXPECT_TRUE(out == input) << name;
    // Within 1 % of the reference's size (and a few bytes for the tiniest).
    EXPECT_LE(stream.size(), reference.size() + reference.size() / 100 + 16) << name;
  }
}

TEST(LzfseEncode, EdgeCasesRoundTrip) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t n : {0, 1, 7, 8, 15, 16, 17, 4095, 4096, 4097}) inputs.push_back(text_like(n, uint32_t(n)));
  // Long matches (longer than one triple holds), a period of 1 to 7 bytes, and far distances.
  inputs.push_back(std::vector<uint8_t>(100000, 'a'));
  for (size_t period = 1; period < 8; ++period) {
    std::vector<uint8_t> v(20000);
    // Period 3 gives "abcabc...", where a match at distance 3 runs on into bytes it has itself
    // produced. The loop ends at 7 because index 7 is the string's terminator.
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t("abcdefg"[i % period]);
    inputs.push_back(v);
  }
  {
    // Random bytes hold next to no repeats of their own, so the distant copy is the match to be
    // found.
    std::vector<uint8_t> block(5000);
    for (auto& b : block) b = uint8_t(rng());
    std::vector<uint8_t> v = block;
    std::vector<uint8_t> filler(250000);
    for (auto& b : filler) b = uint8_t(rng());
    v.insert(v.end(), filler.begin(), filler.end());
    v.insert(v.end(), block.begin(), block.end());  // 255,000 bytes back: near the largest distance
    // Carries the same repeat on: the filler began at 5,000 and begins again at 260,000, so the
    // distance stays 255,000 and the match covers 15,000 bytes.
    v.insert(v.end(), filler.begin(), filler.begin() + 10000);
    inputs.push_back(v);
  }
  // Many matches and many literals: several blocks of each limit.
  inputs.push_back(text_like(3 << 20, 3));
  {
    std::vector<uint8_t> v(300000);
    // Groups of three alternate: bytes 0 to 2 take any value, bytes 3 to 5 only 0 to 3, and so on.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i / 3) % 2 ? uint8_t(rng() % 4) : uint8_t(rng());
    inputs.push_back(v);
  }
  for (const auto& in : inputs) EXPECT_TRUE(round_trip(in) == in) << in.size();
}

// Inputs of one shape; sizes fall on and around the format's limits.
std::vector<uint8_t> shaped(const std::string& shape, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  v.reserve(n);
  // This helper and the next stop at n, so the shapes can ask for more than fits.
  auto random_bytes = [&](size_t k) {
    for (size_t i = 0; i < k && v.size() < n; ++i) v.push_back(uint8_t(rng()));
  };
  // Copies byte by byte from the growing end, so a length above d repeats the last d bytes: d = 1
  // gives a run. d must lie between 1 and v.size(), or the index leaves the vector.
  auto copy_from = [&](size_t d, size_t len) {
    for (size_t i = 0; i < len && v.size() < n; ++i) v.push_back(v[v.size() - d]);
  };
  if (shape == "text") return text_like(n, seed);
  if (shape == "random") random_bytes(n);
  if (shape == "zeros") v.assign(n, 0);
  if (shape == "runs")
    while (v.size() < n) v.insert(v.end(), std::min<size_t>(n - v.size(), 1 + rng() % 3000), uint8_t(rng()));
  if (shape == "copies") {  // distances from 1 to the largest
    static constexpr size_t kDistances[] = {1, 2, 3, 7, 16, 100, 4095, 65536, 262139};
    while (v.size() < n) {
      random_bytes(rng() % 20);
      size_t d = kDistances[rng() % std::size(kDistances)];
      // A distance beyond what is written so far cannot be copied. The random bytes added instead
      // keep the vector growing, so the loop ends; 262139 comes into play only for the larger
      // sizes.
      if (d <= v.size())
        copy_from(d, 4 + rng() % 400);
      else
        random_bytes(64);
    }
  }
  if (shape == "short matches") {  // about one triple per 9 bytes
    random_bytes(64);
    while (v.size() < n) {
      random_bytes(1);
      // Distances run from 16 to 55, within the 64 bytes written first.
      copy_from(16 + rng() % 40, 8);
    }
  }
  if (shape == "mixed") {  // random, then text, then copies from earlier in the block
    random_bytes(n / 3);
    auto t = text_like(n / 3, seed);
    v.insert(v.end(), t.begin(), t.end());
    while (v.size() < n) {
      random_bytes(rng() % 8);
      // For n below 3 both thirds are empty and the random count can be 0, so v may still be empty
      // here and the remainder would divide by zero.
      if (!v.empty()) copy_from(1 + rng() % v.size(), 4 + rng() % 200);
    }
  }
  // The shapes above already have n bytes; a name that matches none of them would come out as n
  // zeros.
  v.resize(n);
  return v;
}

TEST(LzfseEncode, GeneratedCorpusRoundTripsThroughTheStrictDecoder) {
  // At 9 bytes per triple in "short matches", 9 * 9999, 90000 and 9 * 10001 fall around 10,000
  // triples. 39999 to 40001 surround 40,000 literals, and 262143 to 262145 surround 2^18.
  const size_t kSizes[] = {1,         7,     8,     15,    16,     4095,   4096,   4097,    9 * 9999, 90000,
                           9 * 10001, 39999, 40000, 40001, 262143, 262144, 262145, 1 << 20, 3 << 20};
  for (std::string shape : {"text", "random", "zeros", "runs", "copies", "short matches", "mixed"}) {
    for (size_t n : kSizes) {
      for (uint32_t seed : {1u, 2u, 3u}) {
        // Only the 3 MiB size is above this bound; it runs with one seed to save time.
        if (n > (1u << 20) && seed > 1) continue;
        auto in = shaped(shape, n, seed);
        auto stream = encode(in);
        std::vector<uint8_t> out(n);
        auto st = decode_exact(stream, out);
        ASSERT_TRUE(st) << shape << " " << n << " seed " << seed << ": " << st.error();
        ASSERT_TRUE(out == in) << shape << " " << n << " seed " << seed;
      }
    }
  }
}

TEST(LzfseEncode, KeepsSmallAndIncompressibleInputsCheap) {
  struct Case {
    size_t size;
    bool random;
    const char* magic;
  };
  std::mt19937 rng(1);
  // The first four bytes show which block kind was chosen: text goes from stored to LZVN to "bvx2"
  // as it grows, while random bytes stay stored at both sizes.
  for (Case c : {Case{5, false, "bvx-"}, Case{3000, false, "bvxn"}, Case{3000, true, "bvx-"},
                 Case{100000, false, "bvx2"}, Case{100000, true, "bvx-"}}) {
    std::vector<uint8_t> in = text_like(c.size, 9);
    if (c.random)
      for (auto& b : in) b = uint8_t(rng());
    auto stream = encode(in);
    EXPECT_EQ(std::string(stream.begin(), stream.begin() + 4), c.magic) << c.size;
    if (c.random) {  // stored blocks: 8 bytes per block of at most 40,000 literals
      // For 100,000 bytes, 100000 / 39996 + 1 is 3 blocks, so 24 bytes of headers and 4 for the
      // end mark: at most 100,028.
      EXPECT_LE(stream.size(), in.size() + 8 * (in.size() / 39996 + 1) + 4);
    }
  }
}

TEST(LzfseDecode, RefusesHostileStreams) {
  auto stream = load("text-4096.lzfse");
  auto lzvn = load("text-100.lzfse");
  auto input = load("text-4096.bin");
  std::vector<uint8_t> out;
  // Every truncation of a small stream is refused.
  for (auto* s : {&stream, &lzvn}) {
    // Starts with the empty stream and stops one byte short of the whole one. The limit of 1 MiB
    // is far above the real size, so it cannot be the cause of a refusal.
    for (size_t cut = 0; cut < s->size(); ++cut) {
      std::vector<uint8_t> part(s->begin(), s->begin() + long(cut));
      out.clear();
      EXPECT_FALSE(decode(part, out, 1 << 20)) << cut;
      EXPECT_TRUE(out.empty());
    }
  }
  // Takes v by value, so the loaded fixture stays intact for the next case. It overwrites in place
  // without growing, so the patch has to fit behind at.
  auto with = [](std::vector<uint8_t> v, size_t at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), v.begin() + long(at));
    return v;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Offsets follow the "bvx2" header that to_v1 takes apart: raw size at 4, literal count in the
  // low 20 bits at 8, header size at 24. Bytes ff ff 0f at offset 8 therefore set the literal
  // count to its maximum, 1,048,575.
  std::vector<Case> cases = {
      {"bad magic", with(stream, 0, {'b', 'v', 'x', '3'})},
      {"trailing bytes",
       [&] {
         auto v = stream;
         v.push_back(0);
         return v;
       }()},
      {"stored size past the end", {'b', 'v', 'x', '-', 0xff, 0xff, 0xff, 0x7f, 'b', 'v', 'x', '$'}},
      {"LZVN payload past the end", {'b', 'v', 'x', 'n', 4, 0, 0, 0, 0xff, 0xff, 0, 0, 'b', 'v', 'x', '$'}},
      // A match before the start of the output.
      {"LZVN distance before the start", {'b',  'v',  'x', 'n', 4, 0, 0, 0, 10, 0,   0,   0,   0x08,
                                          0x05, 0x06, 0,   0,   0, 0, 0, 0, 0,  'b', 'v', 'x', '$'}},
      {"LZVN undefined opcode",
       {'b', 'v', 'x', 'n', 1, 0, 0, 0, 9, 0, 0, 0, 0x70, 0x06, 0, 0, 0, 0, 0, 0, 0, 'b', 'v', 'x', '$'}},
      {"raw size larger than the contents", with(stream, 4, {0xff, 0xff, 0x0f, 0x00})},
      {"huge header size", with(stream, 24, {0xff, 0xff, 0xff, 0x7f})},
      // A "bvx2" header of zeros: header size 0 and empty payloads, a block of no length.
      {"header size 0", with(std::vector<uint8_t>(36), 0, {'b', 'v', 'x', '2'})},
      {"huge literal count", with(stream, 8, {0xff, 0xff, 0x0f})},
      // Streams the format's reference decoder refuses.
      {"repeated distance at a block start", load("refused/repeat-distance-at-block-start.lzfse")},
      {"match payload shorter than 8 bytes", load("refused/short-lmd-payload.lzfse")},
      // The literal payload ends at byte 302 with 2 valid bits; a bit above them is set.
      {"set bit above the bit count", with(stream, 302, {uint8_t(stream[302] | 0x80)})},
  };
  // A failed decode leaves the bytes the vector held before.
  const std::vector<uint8_t> prefix = {1, 2, 3};
  for (const auto& c : cases) {
    out = prefix;
    // 1 << 24 is above the 1,048,575 claimed by the oversized raw size case, so that case must
    // fail on its contents, not on the limit.
    auto st = decode(c.bytes, out, 1 << 24);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().starts_with("corrupt LZFSE stream") ||
                st.error().starts_with("LZFSE stream decodes to"))
        << c.what << ": " << st.error();
    EXPECT_EQ(out, prefix) << c.what;
  }
  // The caller's limit holds, and counts only the bytes decoded.
  out.clear();
  EXPECT_FALSE(decode(stream, out, input.size() - 1));
  out = prefix;
  // out ends up 3 bytes longer than the limit, and this still succeeds because the prefix does not
  // count.
  ASSERT_TRUE(decode(stream, out, input.size()));
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), out.begin()));
  EXPECT_TRUE(std::vector<uint8_t>(out.begin() + 3, out.end()) == input);
  // One byte too many: decode_exact must refuse output that does not fill the buffer.
  std::vector<uint8_t> exact(input.size() + 1);
  EXPECT_FALSE(decode_exact(stream, exact));
}

TEST(LzfseDecode, SurvivesRandomCorruption) {
  std::mt19937 rng(11);
  auto stream = load("text-65536.lzfse");
  std::vector<uint8_t> out;
  for (int round = 0; round < 300; ++round) {
    auto v = stream;
    // Makes 1 to 4 changes per round. The XOR value is 1 to 255, never 0, so each step alters the
    // byte it hits.
    for (int k = 0; k < 1 + round % 4; ++k) v[rng() % v.size()] ^= uint8_t(1 + rng() % 255);
    out.clear();
    (void)decode(v, out, 1 << 20);  // any outcome but a crash or an over-read
  }
}

}  // namespace
}  // namespace tessary::platform::lzfse

namespace tessary::platform::lzfse {
namespace {

// Reads n bytes, at most 8, lowest first: 34 12 gives 0x1234. Nothing checks the range, so at + n
// must lie within v.
uint64_t le(const std::vector<uint8_t>& v, size_t at, int n) {
  uint64_t x = 0;
  for (int i = n - 1; i >= 0; --i) x = x << 8 | v[at + size_t(i)];
  return x;
}
void put_le(std::vector<uint8_t>& v, uint64_t x, int n) {
  for (int i = 0; i < n; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Rewrites every "bvx2" block of a stream with the plain "bvx1" header: the same fields unpacked and the
// frequency tables as 16-bit numbers.
std::vector<uint8_t> to_v1(const std::vector<uint8_t>& s) {
  std::vector<uint8_t> out;
  size_t p = 0;
  // Stops at the first block of another kind, normally the end mark; everything from there on is
  // copied unchanged after the loop.
  while (std::string(s.begin() + long(p), s.begin() + long(p) + 4) == "bvx2") {
    // Three packed 64-bit words follow the magic and the raw size. The first holds three 20-bit
    // fields and a 3-bit one, the second four 10-bit states, a 20-bit size and a 3-bit field, the
    // third the 32-bit header size and three 10-bit states.
    uint64_t f0 = le(s, p + 8, 8), f1 = le(s, p + 16, 8), f2 = le(s, p + 24, 8);
    size_t header = f2 & 0xffffffff, lit = (f0 >> 20) & 0xfffff, lmd = (f1 >> 40) & 0xfffff;
    // The variable-length frequency code.
    std::vector<uint16_t> freq;
    uint64_t accum = 0;
    int nbits = 0;
    size_t q = p + 32;
    while (freq.size() < 360) {
      // Refilling at 48 bits or fewer leaves at most 56, which fits the 64-bit accumulator, and
      // far more than the 14 bits of the longest code. The second condition keeps payload bytes
      // out.
      while (nbits <= 48 && q < p + header) {
        accum |= uint64_t(s[q++]) << nbits;
        nbits += 8;
      }
      int used;
      uint16_t v;
      // The lowest bits select the code length: 0 means 2 bits for 0 and 1, 01 means 3 bits for 2
      // and 3, 011 means 5 bits for 4 to 7, 0111 means 8 bits for 8 to 23, and 1111 means 14 bits
      // from 24 up. Bits 01011 end in 011 with 01 above, so the value is 4 + 1 = 5.
      if ((accum & 1) == 0)
        used = 2, v = (accum & 2) ? 1 : 0;
      else if ((accum & 3) == 1)
        used = 3, v = (accum & 4) ? 3 : 2;
      else if ((accum & 7) == 3)
        used = 5, v = uint16_t(4 + ((accum >> 3) & 3));
      else if ((accum & 15) == 7)
        used = 8, v = uint16_t(8 + ((accum >> 4) & 15));
      else
        used = 14, v = uint16_t(24 + ((accum >> 4) & 0x3ff));
      freq.push_back(v);
      accum >>= used;
      nbits -= used;
    }
    out.insert(out.end(), {'b', 'v', 'x', '1'});
    put_le(out, le(s, p + 4, 4), 4);
    // The plain header also stores the sum of both payload sizes, which the packed one leaves out.
    put_le(out, lit + lmd, 4);
    put_le(out, f0 & 0xfffff, 4);
    put_le(out, (f0 >> 40) & 0xfffff, 4);
    put_le(out, lit, 4);
    put_le(out, lmd, 4);
    // The packed field is the bit count plus 7, so 0 to 7 stand for -7 to 0. A stored 5 becomes
    // -2, written as fe ff ff ff.
    put_le(out, uint32_t(int32_t((f0 >> 60) & 7) - 7), 4);
    for (int i = 0; i < 4; ++i) put_le(out, (f1 >> (10 * i)) & 0x3ff, 2);
    put_le(out, uint32_t(int32_t((f1 >> 60) & 7) - 7), 4);
    for (int i = 0; i < 3; ++i) put_le(out, (f2 >> (32 + 10 * i)) & 0x3ff, 2);
    for (uint16_t f : freq) put_le(out, f, 2);
    // Padding: the fields so far take 770 bytes, and these two bring the header to 772, a multiple
    // of 4.
    put_le(out, 0, 2);
    // Both payloads are the same under either header, literals first, so they are copied as they
    // are.
    out.insert(out.end(), s.begin() + long(p + header), s.begin() + long(p + header + lit + lmd));
    p += header + lit + lmd;
  }
  out.insert(out.end(), s.begin() + long(p), s.end());
  return out;
}

TEST(LzfseDecode, ReadsPlainHeaderBlocks) {
  for (const char* name : {"text-65536", "zeros-2m"}) {
    auto input = load(std::string(name) + ".bin");
    auto v1 = to_v1(load(std::string(name) + ".lzfse"));
    // to_v1 returns a stream without a leading "bvx2" block unchanged, so without this check the
    // test could pass and never read a plain header.
    ASSERT_EQ(std::string(v1.begin(), v1.begin() + 4), "bvx1");
    std::vector<uint8_t> out;
    auto st = decode(v1, out, input.size());
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(out == input) << name;
  }
}

}  // namespace
}  // namespace tessary::platform::lzfse
