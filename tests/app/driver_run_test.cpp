// A backup and a restore driven through the command-line driver, as the page drives them: loop images
// for source and target, every event a JSON line, the answer last.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/home_dir.h"
#include "store/profiles.h"
#include "support/mount_namespace.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tessary::app {
namespace {

// Has to agree with the volume name "Backup" mounted in SetUp, since the path returned there is
// only checked for being non-empty.
constexpr const char* kTarget = "/Volumes/Backup";

// One finished run of the driver: the last output line becomes answer, and the lines before it
// become events in their order.
struct DriverRun {
  int status = -1;
  std::vector<Json> events;
  Json answer;
};

class DriverRunTest : public testing::MountNamespaceTest {
 protected:
  void SetUp() override {
    MountNamespaceTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before anything is mounted.
    if (IsSkipped() || HasFatalFailure()) return;
    // A restore stages beside its target and wants room for that: sparse images cost only what is written.
    source_ = mount_volume("Daten", testing::VolumeFs::Btrfs, 32ull << 30);
    ASSERT_FALSE(source_.empty());
    ASSERT_FALSE(mount_volume("Backup", testing::VolumeFs::Btrfs, 32ull << 30).empty());
    testing::write_file(source_ + "/Dokumente/brief.txt", "Sehr geehrte Damen und Herren\n");
    // A larger file in a subfolder, which the test later deletes to see whether the restore brings
    // back nested content.
    testing::write_file(source_ + "/Dokumente/Ordner/zahlen.csv", std::string(200000, '7'));

    // Points this process at the temporary home while the store is saved. The driver finds the
    // same store because drive() passes that folder as HOME.
    platform::ScopedHomeDir home_scope(home_.path());
    ProfileStore store;
    BackupConfig& config = store.profiles.front();
    config.target_volume = kTarget;
    config.directories = {source_ + "/Dokumente"};
    // With the extra sources switched off, the folder is the only thing backed up, and the test
    // can expect exactly one item.
    config.backup_homebrew = config.backup_mas = config.backup_vscode_settings = false;
    config.backup_chatgpt_settings = config.backup_codex_settings = false;
    ASSERT_TRUE(save_profile_store(store));
  }

  // Each call starts a new driver process, so nothing passes from one command to the next except
  // what is on disk.
  DriverRun drive(const std::string& command, const Json& args) {
    auto r = testing::run_program({TESSARY_CLI, command, json::compact(args)}, {"HOME=" + home_.path()});
    DriverRun run;
    run.status = r.status;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<Json> all;
    while (std::getline(lines, line)) {
      auto parsed = json::parse(line);
      // A line that is not JSON fails the test but is left out, so the remaining lines can still
      // be examined.
      EXPECT_TRUE(parsed) << line;
      if (parsed) all.push_back(std::move(*parsed));
    }
    EXPECT_FALSE(all.empty()) << r.err;
    // back() on an empty vector is undefined, so a run without output returns here with a null
    // answer.
    if (all.empty()) return run;
    run.answer = all.back();
    all.pop_back();
    for (const Json& e : all) EXPECT_TRUE(e.contains("event")) << "only events before the answer: " << e;
    run.events = std::move(all);
    return run;
  }

  // Keeps the order of the events, which lets the test take the last progress payload as the final
  // state.
  static std::vector<Json> payloads(const DriverRun& run, std::string_view event) {
    std::vector<Json> out;
    for (const Json& e : run.events)
      if (e["event"] == event) out.push_back(e["payload"]);
    return out;
  }

  testing::TempDir home_;
  std::string source_;
};

TEST_F(DriverRunTest, BackupThenRestoreWithTheirEvents) {
  const std::string source_dir = source_ + "/Dokumente";
  auto backup = drive("create_backup", {{"targetPath", kTarget},
                                        {"directories", {source_dir}},
                                        {"incremental", nullptr},
                                        {"resumeTimestamp", nullptr},
                                        {"profileId", "standard"}});
  // A fatal check, because the lines below read fields that only a successful answer has. The
  // printed answer shows the error.
  ASSERT_EQ(backup.status, 0) << backup.answer;
  ASSERT_TRUE(backup.answer["ok"].get<bool>());
  const Json& metadata = backup.answer["value"];
  const std::string timestamp = metadata["timestamp"];
  ASSERT_EQ(metadata["items"].size(), 1u);
  EXPECT_EQ(metadata["items"][0]["path"], source_dir);
  auto progress = payloads(backup, "backup-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["progress"], 100);
  EXPECT_FALSE(payloads(backup, "backup-log").empty());

  // The listing comes from a second process, so it shows that the backup can be found on the
  // target by its timestamp.
  auto listed = drive("list_backups", {{"targetPath", kTarget}});
  ASSERT_EQ(listed.status, 0);
  ASSERT_EQ(listed.answer["value"].size(), 1u);
  EXPECT_EQ(listed.answer["value"][0]["timestamp"], timestamp);

  // The restore puts back what was lost since the backup.
  ASSERT_EQ(::unlink((source_dir + "/Ordner/zahlen.csv").c_str()), 0);
  testing::write_file(source_dir + "/brief.txt", "geändert\n");
  auto restored = drive("restore_items", {{"targetPath", kTarget},
                                          {"timestamp", timestamp},
                                          {"items", {source_dir}},
                                          {"overwrite", true},
                                          {"profileId", "standard"}});
  ASSERT_EQ(restored.status, 0) << restored.answer;
  EXPECT_TRUE(restored.answer["ok"].get<bool>());
  EXPECT_EQ(restored.answer["value"]["error_count"], 0) << restored.answer;
  // The count is of requested items, not files: one folder holding two files gives 1.
  EXPECT_EQ(restored.answer["value"]["restored_count"], 1);
  EXPECT_FALSE(payloads(restored, "restore-progress").empty());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 characters; the answer
  // and events are shown instead.
  EXPECT_TRUE(testing::read_file(source_dir + "/Ordner/zahlen.csv") == std::string(200000, '7'))
      << restored.answer << "\n"
      << Json(restored.events);
  EXPECT_EQ(testing::read_file(source_dir + "/brief.txt"), "Sehr geehrte Damen und Herren\n");

  // An unsafe timestamp is refused before anything runs, and the driver exits non-zero.
  auto refused = drive("restore_items", {{"targetPath", kTarget},
                                         {"timestamp", ".."},
                                         {"items", {source_dir}},
                                         {"overwrite", true},
                                         {"profileId", "standard"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.answer, (Json{{"ok", false}, {"error", "Unsafe path component: \"..\""}}));
  // No events at all means the refusal came before the restore reported any progress.
  EXPECT_TRUE(refused.events.empty());
}

TEST(Driver, UnknownCommandAndBadArgumentsExitNonZero) {
  auto unknown = testing::run_program({TESSARY_CLI, "List_profiles"});
  // A command that fails exits with 1 and still prints a JSON answer, while arguments that are not
  // valid JSON exit with 2.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "{\"ok\":false,\"error\":\"Command List_profiles not found\"}\n");
  auto usage = testing::run_program({TESSARY_CLI, "list_backups", "{not json"});
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
}  // namespace tessary::app
