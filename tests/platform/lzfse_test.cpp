#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/lzfse.h"
#include "support/temp_dir.h"

namespace tessary::platform::lzfse {
namespace {

std::vector<uint8_t> load(const std::string& name) {
  std::string s = testing::read_file(std::string(TESSARY_FIXTURES_DIR) + "/lzfse/" + name);
  return {s.begin(), s.end()};
}

const char* const kFixtures[] = {"code-6m",   "empty",      "far-matches", "mixed-3m",   "one-byte",
                                 "random-1m", "repeat-1m",  "seven-bytes", "text-100",   "text-4095",
                                 "text-4096", "text-65536", "zeros-2m"};

TEST(LzfseDecode, ReferenceStreamsDecodeToTheirInputs) {
  for (const char* name : kFixtures) {
    auto input = load(std::string(name) + ".bin");
    auto stream = load(std::string(name) + ".lzfse");
    std::vector<uint8_t> out;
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
