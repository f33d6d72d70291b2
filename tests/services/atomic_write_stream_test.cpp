/*
 * Feeds atomic_write_stream from producers that push pieces into a ByteSink, and checks that the
 * pieces join in call order and that a producer's error comes back unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/durable.h"
#include "support/temp_dir.h"

namespace tessary::backup {
namespace {

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  // Only "." and ".." are skipped by the iterator, so a hidden staging folder would be listed too.
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename());
  return out;
}

TEST(AtomicWriteStream, PiecesArriveInOrderAndFailuresKeepTheOldFile) {
  testing::TempDir dir;
  const std::string dest = dir / "manifest.json";
  ASSERT_TRUE(atomic_write_stream(dest, [](const ByteSink& put) -> Status {
    // TRY_VOID leaves the producer at the first failed put and hands that error on as its result.
    for (const char* piece : {"[", "1,", "2", "]"}) TRY_VOID(put(piece));
    return {};
  }));
  EXPECT_EQ(testing::read_file(dest), "[1,2]");

  // A producer that gives up half-way leaves the old content and no staging folder.
  auto r = atomic_write_stream(dest, [](const ByteSink& put) -> Status {
    // One piece is accepted before the failure, so writing straight into dest would leave "[3,"
    // there.
    TRY_VOID(put("[3,"));
    return fail_text("serialiser failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "serialiser failed");
  EXPECT_EQ(testing::read_file(dest), "[1,2]");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(atomic_write_stream("/", [](const ByteSink&) -> Status { return {}; }).error(), "Missing parent");
}

}  // namespace
}  // namespace tessary::backup
