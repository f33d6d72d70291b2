/*
 * Takes a snapshot of each tree and compares them index by index, so both scans must list their
 * entries in the same order.
 */
#include "support/same_tree.h"

#include <gtest/gtest.h>

#include <vector>

#include "archive/readback.h"
#include "archive/scanner.h"

namespace tessary::testing {

void expect_same_tree(const std::string& restored, const std::string& original) {
  SCOPED_TRACE(restored);
  auto got = backup::snapshot_with_phase(restored, "Wiederhergestellt");
  auto want = backup::snapshot_with_phase(original, "Quelle");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(want) << want.error().message;
  // This has to stop the test on a mismatch, since the loop indexes both lists by the length of
  // one.
  ASSERT_EQ(got->size(), want->size());
  for (size_t i = 0; i < want->size(); ++i) {
    EXPECT_EQ((*got)[i].p, (*want)[i].p);
    EXPECT_EQ(readback_differences((*got)[i], (*want)[i]), std::vector<std::string>{}) << (*want)[i].p;
  }
}

}  // namespace tessary::testing
