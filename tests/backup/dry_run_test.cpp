/*
 * Runs dry_run_backup on a small source tree and compares its JSON report with figures worked out
 * by hand. Sources are resolved through an overridden home, and tests that depend on the room left
 * replace the query for free space. A missing source or too little space still yields a report,
 * with sufficient_space false; a target inside a source, or a source that cannot be scanned,
 * yields an error instead.
 */
#include "backup/dry_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/capacity.h"
#include "platform/home_dir.h"
#include "platform/mounts.h"
#include "services/cancel.h"
#include "store/manifests.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t G = capacity::kGiB;

class DryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(home / "docs/a", std::string(1000, 'a'));
    write_file(home / "docs/b", std::string(3000, 'b'));
    write_file(home / "one.txt", std::string(100, 'x'));
    // The link leads to a folder that is also a source, so following it would count those 4000
    // bytes twice.
    ASSERT_EQ(::symlink((home / "docs").c_str(), (home / "link").c_str()), 0);
  }

  // Free space of the target as whole GiB.
  void free_gib(std::uint64_t n) {
    // The space is given as n blocks of 1 GiB. emplace destroys an earlier override before it
    // installs the new one, so a test can change the free space halfway.
    space_.emplace([n](const std::string&) -> IoResult<platform::SpaceInfo> {
      return platform::SpaceInfo{n, G};
    });
  }

  TempDir home;
  TempDir target;
  platform::ScopedHomeDir home_dir{home.path()};
  // Empty until free_gib is called; tests that never call it get the answer of the real file
  // system.
  std::optional<platform::ScopedSpaceInfo> space_;
};

TEST_F(DryRun, NoSourcesNeedTheReserveAlone) {
  free_gib(8);
  auto r = dry_run_backup(target.path(), {});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(json::compact(*r), R"({"archive_format":"applearchive-lzfse","available_bytes":8589934592,)"
                               R"("estimated_archive_bytes":0,"items":[],"missing":[],)"
                               R"("required_bytes_including_readback":8589934592,"sufficient_space":true,)"
                               R"("target_path":")" +
                                   target.path() + R"(","total_source_bytes":0})");
  // One GiB below the reserve is refused even with nothing to back up, while exactly 8 GiB was
  // enough above.
  free_gib(7);
  EXPECT_EQ((*dry_run_backup(target.path(), {}))["sufficient_space"], false);
}

TEST_F(DryRun, FiguresOfThePlan) {
  free_gib(1000);
  auto r = dry_run_backup(target.path(), {"~/docs", "~/one.txt", "~/link", "~/gone"});
  ASSERT_TRUE(r.has_value()) << r.error();
  // docs: 3 entries and 4000 bytes; one.txt: 1 entry, 100 bytes; the link: 1 entry, 0 bytes.
  const std::uint64_t docs = capacity::estimate_new_bytes(4000, 3);
  ASSERT_EQ(docs, 17916u);
  // With 4096 bytes per entry and a tenth on top, rounded down: docs (4000 + 12288) * 1.1 = 17916,
  // one.txt (100 + 4096) * 1.1 = 4615, the link 4096 * 1.1 = 4505. Together 27036.
  const std::uint64_t estimated = docs + 4615 + 4505;
  EXPECT_EQ((*r)["estimated_archive_bytes"], estimated);
  // The workspace counts once for all sources, because the peak takes one source's workspace at a
  // time.
  EXPECT_EQ((*r)["required_bytes_including_readback"],
            estimated + capacity::kWorkspaceBytes + capacity::kReserveBytes);
  EXPECT_EQ((*r)["total_source_bytes"], 4100);
  EXPECT_EQ((*r)["available_bytes"], 1000 * G);
  EXPECT_EQ((*r)["missing"], Json::array({"~/gone"}));
  EXPECT_EQ((*r)["sufficient_space"], false) << "a missing source";

  const Json& items = (*r)["items"];
  // The missing source keeps its place in the list, but its item has no archive name.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(json::compact(items[0]), R"({"archive_name":")" + restore::archive_name_for("~/docs", "aarset") +
                                         R"(","bytes":4000,"exists":true,"is_file":false,"path":"~/docs"})");
  EXPECT_EQ(items[1]["is_file"], true);
  EXPECT_EQ(items[1]["bytes"], 100);
  EXPECT_EQ(items[2]["is_file"], false);
  EXPECT_EQ(items[2]["exists"], true);
  EXPECT_EQ(json::compact(items[3]), R"({"bytes":0,"exists":false,"is_file":false,"path":"~/gone"})");
}

// The backup names an archive from the source text; the dry run must show the same name.
TEST_F(DryRun, ArchiveNamesComeFromTheSourceText) {
  free_gib(1000);
  // The second source lies inside the first; both are still reported as separate items.
  auto r = dry_run_backup(target.path(), {"~", home / "one.txt"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["items"][0]["archive_name"], restore::archive_name_for("~", "aarset"));
  // "~" and the full path name the same folder but give different archive names, so expanding the
  // source before naming it would break the match.
  EXPECT_NE((*r)["items"][0]["archive_name"], restore::archive_name_for(home.path(), "aarset"));
  EXPECT_EQ((*r)["items"][1]["archive_name"], restore::archive_name_for(home / "one.txt", "aarset"));
  EXPECT_EQ((*r)["sufficient_space"], true);
}

TEST_F(DryRun, Failures) {
  // The target does not exist yet, and its position inside a source is still detected.
  EXPECT_EQ(dry_run_backup(home / "docs/backup", {"~/docs"}).error(),
            "Backup-Ziel und Quelldaten dürfen nicht ineinander liegen");
  // A FIFO makes the scan fail. The error must name it, and the good source before it does not
  // rescue the report.
  ASSERT_EQ(::mkfifo((home / "docs/pipe").c_str(), 0644), 0);
  auto scan = dry_run_backup(target.path(), {"~/one.txt", "~/docs"});
  ASSERT_FALSE(scan.has_value());
  EXPECT_NE(scan.error().find(home / "docs/pipe"), std::string::npos) << scan.error();
}

TEST_F(DryRun, MissingTargetHasNoSpace) {
  auto r = dry_run_backup(target / "missing", {"~/one.txt"});
  ASSERT_TRUE(r.has_value()) << r.error();
  // A target that does not exist counts as zero free bytes rather than as an error.
  EXPECT_EQ((*r)["available_bytes"], 0);
  EXPECT_EQ((*r)["sufficient_space"], false);
}

TEST_F(DryRun, CancelFlagsOfAnEarlierOperationDoNotStopIt) {
  BACKUP_CANCELLED = true;
  VERIFY_CANCELLED = true;
  auto r = dry_run_backup(target.path(), {"~/docs"});
  // Read before the reset below, which would otherwise erase the evidence.
  const bool left_alone = BACKUP_CANCELLED && VERIFY_CANCELLED && any_cancelled();
  // The flags are global and a failing ASSERT leaves the test at once, so they are reset before
  // the first one. Otherwise later tests would start out cancelled.
  BACKUP_CANCELLED = false;
  VERIFY_CANCELLED = false;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["total_source_bytes"], 4000);
  EXPECT_TRUE(left_alone) << "the flags belong to the other operation";
}

}  // namespace
}  // namespace tessary
