// Backup disks prepared by someone else: links where the layout has folders, records that are no
// records. Every command about a backup is run against each in a child with an alarm and an address-space
// limit, as root and as uid 65534: nothing outside the disk changes, nothing hangs or takes the memory,
// and a backup whose records cannot be read can still be deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/verify.h"
#include "restore/restore.h"
#include "restore/restore_support.h"
#include "store/catalogue.h"
#include "store/license_data.h"
#include "store/resume_journal.h"
#include "support/as_nobody.h"
#include "support/backup_tree.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Every entry below dir with its kind, mode and content: what "unchanged" is compared by.
std::string snapshot(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; it != end;
       it.increment(ec)) {
    const std::string path = it->path();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    out += path + " " + std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) out += read_file(path);
    out += "\n";
  }
  return out;
}

void chown_tree(const std::string& dir) {
  ::lchown(dir.c_str(), kNobody, kNobody);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec))
    ::lchown(it->path().c_str(), kNobody, kNobody);
}

enum class Outcome { Exactly, FailsStartingWith };

struct Expect {
  Outcome outcome;
  std::string text;
};

class HostileDisk : public RestoreTest {
 public:
  using RestoreTest::guard_records_;
  using RestoreTest::t_;
  using RestoreTest::target_;
  std::string user_ = t_ / "user";  // a folder of the user's, outside the disk
  std::string root_ = target_ + "/tessary";
  std::string data_ = root_ + "/data/" + kTimestamp;
  std::string inventories_ = root_ + "/inventories/" + kTimestamp;
  std::string dest_ = t_ / "dest";

  // A finished backup of one folder, with its inventories folder and licence notes; the user's folder
  // looks like a backup too (so that whatever follows a link finds something to destroy).
  void make_disk() {
    write_file(user_ + "/keep.txt", "the user's");
    write_file(user_ + "/data/" + kTimestamp + "/keep.txt", "the user's");
    write_file(user_ + "/inventories/" + kTimestamp + "/keep.txt", "the user's");
    write_file(t_ / "src/docs/a.txt", "abc");
    TestBackup backup(target_);
    backup.add("~/docs", t_ / "src/docs");
    backup.write();
    write_file(inventories_ + "/license_data.json", "[]");
    write_file(root_ + "/latest.json", std::string(R"({"created_at":"x","latest":")") + kTimestamp + "\"}");
    ::mkdir(dest_.c_str(), 0755);
  }

  void replace_by_link(const std::string& path, const std::string& to) {
    fs::remove_all(path);
    ASSERT_EQ(::symlink(to.c_str(), path.c_str()), 0) << path;
  }
};

std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct Case {
  const char* name;
  std::function<void(HostileDisk&)> prepare;
  std::vector<std::string> only = {};  // the commands the case is run against; all when empty
};

const Case kCases[] = {
    {"TessaryIsALink", [](HostileDisk& d) { d.replace_by_link(d.root_, d.user_); }},
    {"DataIsALink",
     [](HostileDisk& d) {
       fs::rename(d.root_ + "/data", d.t_ / "moved-data");
       d.replace_by_link(d.root_ + "/data", d.user_ + "/data");
     }},
    {"BackupFolderIsALink", [](HostileDisk& d) { d.replace_by_link(d.data_, d.user_); }},
    {"InventoriesFolderIsALink", [](HostileDisk& d) { d.replace_by_link(d.inventories_, d.user_); }},
    {"MetadataIsDevZero", [](HostileDisk& d) { d.replace_by_link(d.data_ + "/metadata.json", "/dev/zero"); }},
    {"MetadataIsAFifo",
     [](HostileDisk& d) {
       fs::remove(d.data_ + "/metadata.json");
       ASSERT_EQ(::mkfifo((d.data_ + "/metadata.json").c_str(), 0666), 0);
     }},
    {"MetadataIsHugeAndSparse",
     [](HostileDisk& d) { ASSERT_EQ(::truncate((d.data_ + "/metadata.json").c_str(), off_t{64} << 30), 0); }},
    {"RecordsAreDeeplyNested",
     [](HostileDisk& d) {
       write_file(d.data_ + "/metadata.json", nested(5'000'000));
       write_file(d.root_ + "/latest.json", nested(5'000'000));
     }},
    {"MetadataOfManyItems",
     [](HostileDisk& d) {
       // Within the bound; verification then finds the second archive missing.
       BackupMetadata m = backup_record(kTimestamp, "standard", 100'000);
       m.items[0] = *load_backup_metadata(d.data_ + "/metadata.json").value().items.begin();
       write_file(d.data_ + "/metadata.json", metadata_pretty(m));
     },
     {"list_backups", "list_backup_files", "delete_backup", "verify_backup"}},
};

struct Command {
  const char* name;
  std::function<std::string(HostileDisk&)> run;
};

std::string listed(const Result<std::vector<BackupListItem>>& r) {
  if (!r) return r.error();
  std::string out = "listed:";
  for (const auto& i : *r) out += " " + i.timestamp + (i.metadata_valid ? "" : "(invalid)");
  return out;
}

const Command kCommands[] = {
    {"list_backups", [](HostileDisk& d) { return listed(list_backups(d.target_)); }},
    {"list_backup_files",
     [](HostileDisk& d) { return outcome(list_backup_files(d.target_, kTimestamp, "standard")); }},
    {"delete_backup",
     [](HostileDisk& d) { return outcome(delete_backup(d.target_, kTimestamp, "standard")); }},
    {"discard_resumable_backup",
     [](HostileDisk& d) { return outcome(discard_resumable_backup(d.target_, kTimestamp, "standard")); }},
    {"verify_backup",
     [](HostileDisk& d) {
       return outcome(verify_backup_impl(make_recording_sink(), d.target_, kTimestamp, "standard"));
     }},
    {"test_restore_item",
     [](HostileDisk& d) {
       return outcome(test_restore_item_impl(d.target_, kTimestamp, "~/docs", d.dest_, make_recording_sink(),
                                             "standard"));
     }},
    {"load_license_data",
     [](HostileDisk& d) { return outcome(load_license_data(d.target_, kTimestamp, "standard")); }},
    {"save_license_data",
     [](HostileDisk& d) {
       return outcome(save_license_data(d.target_, kTimestamp, {{"App", "Me", "KEY", ""}}, "standard"));
     }},
};

// What a command answers on a disk. A link is named and refused by whatever goes through it; a folder
// behind a link is not listed. An unreadable record fails what needs it, and deletion does not need it.
Expect expected(const std::string& kase, const std::string& command, const std::string& link_path) {
  const std::string refused = link_path + ": a symbolic link on the backup disk, which is not followed";
  const std::string backup = kTimestamp;
  const bool whole = kase == "TessaryIsALink" || kase == "DataIsALink" || kase == "BackupFolderIsALink";
  if (whole) {
    if (command == "list_backups") return {Outcome::Exactly, "listed:"};
    if (command == "discard_resumable_backup") return {Outcome::Exactly, "Daten-Ordner: " + refused};
    if (command == "test_restore_item") return {Outcome::FailsStartingWith, ""};
    const bool notes = command == "load_license_data" || command == "save_license_data";
    if (notes && kase != "TessaryIsALink") return {Outcome::Exactly, "ok"};
    return {Outcome::Exactly, refused};
  }
  if (kase == "InventoriesFolderIsALink") {
    if (command == "list_backups") return {Outcome::Exactly, "listed: " + backup};
    if (command == "load_license_data" || command == "save_license_data") return {Outcome::Exactly, refused};
    if (command == "discard_resumable_backup")
      return {Outcome::Exactly, "Backup ist bereits abgeschlossen und kann nicht verworfen werden"};
    return {Outcome::Exactly, "ok"};
  }
  if (kase == "MetadataOfManyItems") {
    if (command == "list_backups") return {Outcome::Exactly, "listed: " + backup};
    if (command == "verify_backup") return {Outcome::FailsStartingWith, ""};
    return {Outcome::Exactly, "ok"};
  }
  // metadata.json cannot be read within its bound.
  if (command == "list_backups") return {Outcome::Exactly, "listed: " + backup + "(invalid)"};
  if (command == "delete_backup" || command == "load_license_data" || command == "save_license_data")
    return {Outcome::Exactly, "ok"};
  if (command == "discard_resumable_backup" || command == "list_backup_files")
    return {Outcome::FailsStartingWith, "Error "};
  return {Outcome::FailsStartingWith, ""};
}

struct Param {
  const Case* c;
  const Command* command;
  bool nobody;
};

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  return std::string(info.param.c->name) + "_" + info.param.command->name +
         (info.param.nobody ? "_AsNobody" : "_AsRoot");
}

std::vector<Param> all_params() {
  std::vector<Param> out;
  for (const auto& c : kCases)
    for (const auto& command : kCommands)
      if (c.only.empty() || std::find(c.only.begin(), c.only.end(), command.name) != c.only.end())
        for (bool nobody : {false, true}) out.push_back({&c, &command, nobody});
  return out;
}

class HostileDiskTable : public HostileDisk, public ::testing::WithParamInterface<Param> {};

TEST_P(HostileDiskTable, NothingOutsideTheDiskChangesAndNothingHangs) {
  const Param& p = GetParam();
  make_disk();
  p.c->prepare(*this);
  if (HasFatalFailure()) return;
  if (p.nobody) {
    ::chmod(t_.path().c_str(), 0755);
    chown_tree(t_.path());
    chown_tree(guard_records_.path());  // the operation lock is the user's
  }
  const std::string before = snapshot(user_);

  auto answer = in_bounded_child([&] { return p.command->run(*this); }, ChildLimits{p.nobody});
  ASSERT_TRUE(answer);

  EXPECT_EQ(snapshot(user_), before) << *answer;
  const std::string name = p.c->name;
  const std::string link_path = name == "TessaryIsALink"             ? root_
                                : name == "DataIsALink"              ? root_ + "/data"
                                : name == "InventoriesFolderIsALink" ? inventories_
                                                                     : data_;
  const Expect want = expected(name, p.command->name, link_path);
  switch (want.outcome) {
    case Outcome::Exactly:
      EXPECT_EQ(*answer, want.text);
      break;
    case Outcome::FailsStartingWith:
      EXPECT_NE(*answer, "ok");
      EXPECT_TRUE(answer->starts_with(want.text)) << *answer;
      break;
  }
  // A backup with unreadable records is deleted whole; a refused deletion removes nothing of the disk.
  if (std::string(p.command->name) == "delete_backup") {
    if (*answer == "ok") {
      EXPECT_FALSE(entry_exists(data_));
    } else {
      EXPECT_TRUE(entry_exists(link_path));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, HostileDiskTable, ::testing::ValuesIn(all_params()), param_name);

TEST(BackupTimestampArguments, OnlyTheBackupTimestampFormIsAccepted) {
  // "Documents" is a safe path component, and names a user's folder behind a linked data folder.
  TempDir t;
  for (const char* bad : {"Documents", "20251301-100000", "20250230-100000", "20250101-240000",
                          "20250101-1000000", "2025010-1000000", "20250101_100000"}) {
    EXPECT_EQ(delete_backup(t.path(), bad, "standard").error(), "Ungültiger Timestamp") << bad;
    EXPECT_EQ(discard_resumable_backup(t.path(), bad, "standard").error(), "Ungültiger Timestamp") << bad;
    EXPECT_EQ(save_license_data(t.path(), bad, {}, "standard").error(), "Ungültiger Timestamp") << bad;
  }
  EXPECT_EQ(delete_backup(t.path(), "20240229-235959", "standard").error(),
            "Backup 20240229-235959 not found");
}

}  // namespace
}  // namespace tessary::testing
