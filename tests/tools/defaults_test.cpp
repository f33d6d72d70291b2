/*
 * Runs the built defaults tool in a temporary home folder and checks what its write, read and
 * delete commands print and return. Each command is a process of its own, so a value read back
 * must have been stored on disk in between. The fixture gives every test a new home, and no test
 * depends on what another one wrote.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

class DefaultsTool : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::ProgramResult run(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(TESSARY_LIBEXEC_DIR) + "/defaults");
    return testing::run_program(args, {"HOME=" + home.path()});
  }
};

constexpr const char* kDomain = "com.apple.screensaver";
constexpr const char* kKey = "askForPasswordDelay";

TEST_F(DefaultsTool, StoresFloatsAndPrintsThemInShortestPlainDecimal) {
  // All cases write the same key, so each write must also replace the value before it.
  const std::pair<std::string, std::string> cases[] = {
      {"5", "5\n"}, {"0.5", "0.5\n"}, {"86400", "86400\n"}, {"86400.0", "86400\n"}, {"1e-3", "0.001\n"}};
  for (const auto& [written, printed] : cases) {
    auto w = run({"write", kDomain, kKey, "-float", written});
    ASSERT_EQ(w.status, 0) << w.err;
    auto r = run({"read", kDomain, kKey});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, printed) << written;
  }
  EXPECT_TRUE(std::filesystem::exists(home / ".tessary-defaults/com.apple.screensaver.json"));
}

TEST_F(DefaultsTool, UnsetKeysFailToReadAndToDelete) {
  // Nothing has been written in this home yet, so the whole domain is absent, not just the key.
  auto r = run({"read", kDomain, kKey});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err,
            "The domain/default pair of (com.apple.screensaver, askForPasswordDelay) does not exist\n");
  EXPECT_NE(run({"delete", kDomain, kKey}).status, 0);

  ASSERT_EQ(run({"write", kDomain, kKey, "-float", "5"}).status, 0);
  // A second key in the domain shows that delete removes one key and leaves its neighbour.
  ASSERT_EQ(run({"write", kDomain, "other", "-float", "1"}).status, 0);
  EXPECT_EQ(run({"delete", kDomain, kKey}).status, 0);
  EXPECT_NE(run({"read", kDomain, kKey}).status, 0);
  EXPECT_EQ(run({"read", kDomain, "other"}).out, "1\n");
}

TEST_F(DefaultsTool, RefusesBadInput) {
  // In turn: no number, not finite, another type than -float, a domain that would lead out of the
  // folder, a missing key, and an unknown command.
  for (std::vector<std::string> bad : {std::vector<std::string>{"write", kDomain, kKey, "-float", "abc"},
                                       {"write", kDomain, kKey, "-float", "inf"},
                                       {"write", kDomain, kKey, "-string", "5"},
                                       {"read", "../escape", kKey},
                                       {"read", kDomain},
                                       {"frobnicate", kDomain, kKey}}) {
    auto r = run(bad);
    EXPECT_NE(r.status, 0) << bad[0] << " " << bad.back();
    EXPECT_FALSE(r.err.empty());
  }
  // None of the refused writes may have left a value behind.
  EXPECT_NE(run({"read", kDomain, kKey}).status, 0);
}

}  // namespace
}  // namespace tessary
