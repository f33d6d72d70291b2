/*
 * Checks two probes: one for access to a set of protected places, one for reading a single path.
 * check_full_disk_access takes its verdict from the privacy database, or from the database's
 * folder when the file is missing; another user's Library and the places in the home folder only
 * add to the lists of tested and inaccessible paths. The fixtures build these places in temporary
 * folders with mode 0755 at the top, so that the same checks can run again as an unprivileged user
 * and be stopped by the mode bits further down.
 */
#include "backup/disk_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/home_dir.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using testing::TempDir;
using testing::write_file;

// The explicit length keeps the NUL that ends the header. Built from the bare literal, the string
// would stop before it at 15 bytes, which is the "too short" case below.
const std::string kHeader("SQLite format 3\0", 16);

// Sets up a users folder that holds only "me". The TCC folder is left out on purpose: its presence
// is part of what the tests vary.
class FullDiskAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users need the search bit on the root to reach anything below it when a check runs
    // through as_nobody.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(users.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  }

  ProtectedPaths paths() const {
    return {db, root / "TCC", users, {"Library/Mail", "Library/Safari", "Library/Messages"}};
  }

  // root comes first because the initializers of the three paths below read it.
  TempDir root;
  std::string db = root / "TCC/TCC.db";
  std::string users = root / "Users";
  std::string home = users + "/me";
};

TEST_F(FullDiskAccess, VerdictOfThePrivacyDatabase) {
  struct Case {
    const char* name;
    std::optional<std::string> database;  // none: missing
    bool folder;
    bool granted;
  };
  // A missing database still counts as granted if its folder can be listed. An existing one must
  // begin with the full 16-byte header: 16 bytes are enough, 15 are not, and 35 bytes with a wrong
  // digit fail on content, not on length.
  const Case cases[] = {
      {"missing database, listable folder", std::nullopt, true, true},
      {"missing database and folder", std::nullopt, false, false},
      {"SQLite header", kHeader + "rest of the file", true, true},
      {"exactly the header", kHeader, true, true},
      {"too short", kHeader.substr(0, 15), true, false},
      {"other bytes", "SQLite format 4" + std::string(20, '\0'), true, false},
  };
  for (const auto& c : cases) {
    // Clears the previous case. A leftover folder would make mkdir fail, and a leftover database
    // would hide the two "missing" cases.
    std::filesystem::remove_all(root / "TCC");
    if (c.folder) {
      ASSERT_EQ(::mkdir((root / "TCC").c_str(), 0755), 0);
    }
    if (c.database) write_file(db, *c.database);
    auto s = check_full_disk_access(paths(), home);
    EXPECT_EQ(s.has_full_disk_access, c.granted) << c.name;
    // The database is reported as the tested path even when it is missing and the folder decided.
    // The home has no Library here and there is no other user, so nothing else is listed.
    EXPECT_EQ(s.tested_paths, std::vector<std::string>{db}) << c.name;
    EXPECT_EQ(s.inaccessible_paths, c.granted ? std::vector<std::string>{} : std::vector<std::string>{db})
        << c.name;
  }
}

TEST_F(FullDiskAccess, ProbesOneOtherUserAndTheHomePlaces) {
  write_file(db, kHeader);
  for (const char* name : {"Shared", "Guest", ".hidden"})
    ASSERT_EQ(::mkdir((users + "/" + name).c_str(), 0755), 0);
  // A plain file among the user folders is no user and must not be probed.
  write_file(users + "/plain-file", "");
  ASSERT_EQ(::mkdir((home + "/Library").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/Library/Mail").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/Library/Safari").c_str(), 0755), 0);

  // Only the current user and the skipped names: no other user is probed; Messages is missing.
  auto s = check_full_disk_access(paths(), home);
  EXPECT_TRUE(s.has_full_disk_access);
  EXPECT_EQ(s.tested_paths, (std::vector<std::string>{db, home + "/Library/Mail", home + "/Library/Safari"}));
  EXPECT_TRUE(s.inaccessible_paths.empty());

  // Two candidates now exist, but just one is probed, and which one depends on the order of the
  // directory listing. The assertions below therefore accept either.
  ASSERT_EQ(::mkdir((users + "/anna").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((users + "/anna/Library").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((users + "/bert").c_str(), 0755), 0);
  // The status comes back from the unprivileged run as JSON text and is parsed again for the
  // checks.
  auto seen =
      testing::as_nobody([&] { return json::compact(to_json(check_full_disk_access(paths(), home))); });
  ASSERT_TRUE(seen);
  auto j = json::parse(*seen);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["has_full_disk_access"], true) << "the home probes never change the verdict";
  const auto tested = (*j)["tested_paths"].get<std::vector<std::string>>();
  // The four are the database, one other user's Library, Mail and Safari. Messages does not exist
  // and is left out, whereas the missing Library of another user would be listed.
  ASSERT_EQ(tested.size(), 4u) << *seen;
  const std::string other = tested[1];
  EXPECT_TRUE(other == users + "/anna/Library" || other == users + "/bert/Library") << other;
  const bool anna = other == users + "/anna/Library";
  std::vector<std::string> inaccessible;
  if (anna) inaccessible.push_back(other);  // bert's Library is missing: tested, not inaccessible
  // Mail has mode 0700 and refuses the unprivileged user; Safari has 0755 and stays readable.
  inaccessible.push_back(home + "/Library/Mail");
  EXPECT_EQ((*j)["inaccessible_paths"].get<std::vector<std::string>>(), inaccessible);
  EXPECT_EQ(j->begin().key(), "has_full_disk_access");
}

TEST_F(FullDiskAccess, WithoutAPrivacyDatabaseTheGrantIsThere) {
  ProtectedPaths p = paths();
  p.privacy_database.reset();
  // Without a home folder there is no current user's name, so "me" counts as another user.
  auto s = check_full_disk_access(p, std::nullopt);
  EXPECT_TRUE(s.has_full_disk_access);
  // No home also means that no home places are probed. The Library of "me" was never created, so
  // it is tested without being inaccessible.
  EXPECT_EQ(s.tested_paths, std::vector<std::string>{home + "/Library"});
  EXPECT_TRUE(s.inaccessible_paths.empty());
  EXPECT_TRUE(check_full_disk_access().has_full_disk_access);
}

// Points "~" at a temporary folder. dir must stay declared before home, which is built from its
// path.
class ReadPermission : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0); }
  TempDir dir;
  platform::ScopedHomeDir home{dir.path()};
};

TEST_F(ReadPermission, Answers) {
  write_file(dir / "file", "x");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    const char* json;
  };
  // Links are followed: one to a folder is readable, a dangling one counts as a missing path. The
  // answer repeats the path as given, with "~" unexpanded. Comparing the whole text also fixes the
  // order of the fields.
  const Case cases[] = {
      {"~", R"({"path":"~","readable":true,"error_message":null})"},
      {"~/file", R"({"path":"~/file","readable":true,"error_message":null})"},
      {"~/to-folder", R"({"path":"~/to-folder","readable":true,"error_message":null})"},
      {"~/dangling", R"({"path":"~/dangling","readable":false,"error_message":"Path does not exist"})"},
      {"relative/nothing",
       R"({"path":"relative/nothing","readable":false,"error_message":"Path does not exist"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::compact(to_json(check_read_permission(c.path))), c.json) << c.path;
  EXPECT_TRUE(check_read_permission(dir / "folder").readable);
}

TEST_F(ReadPermission, RefusedForAnUnprivilegedUser) {
  write_file(dir / "secret", "x");
  ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "private").c_str(), 0700), 0);
  // The lambda captures nothing and reaches both paths through the overridden home. A file and a
  // folder fail with the same system error but have different wording in front of it.
  auto seen = testing::as_nobody([] {
    return json::compact(
        Json{to_json(check_read_permission("~/secret")), to_json(check_read_permission("~/private"))});
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(
      *seen,
      R"j([{"path":"~/secret","readable":false,"error_message":"No read permission: Permission denied (os error 13)"},)j"
      R"j({"path":"~/private","readable":false,"error_message":"Cannot access directory: Permission denied (os error 13)"}])j");
}

}  // namespace
}  // namespace tessary
