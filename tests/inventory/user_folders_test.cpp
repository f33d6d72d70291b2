/*
 * Fills the fake machine's users root with folders, links and files and checks what
 * list_user_folders returns: which entries count, their order and their flags. ScopedHomeDir
 * decides who the current user is, so it is set before the listing. One test lists as another
 * user, since read access depends on who asks.
 */
#include "inventory/user_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/home_dir.h"
#include "support/as_nobody.h"
#include "tool_fixture.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

class UserFolders : public ::testing::Test {
 protected:
  std::string users() const { return m.path("Users"); }
  std::string user(const std::string& name) {
    fs::create_directories(users() + "/" + name);
    return users() + "/" + name;
  }
  static std::vector<std::string> names(const std::vector<UserFolder>& folders) {
    std::vector<std::string> out;
    for (const UserFolder& f : folders) out.push_back(f.name);
    return out;
  }

  testing::FakeMachine m;
};

TEST_F(UserFolders, OnlyTheCurrentUserBesideSharedAndGuest) {
  platform::ScopedHomeDir home(user("alice"));
  user("Shared");
  user("Guest");
  user(".localized");
  // A plain file is passed over, as are Shared, Guest and the hidden folder, which leaves alice
  // alone.
  testing::write_file(users() + "/notes.txt", "");
  std::vector<UserFolder> folders = list_user_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], (UserFolder{"alice", users() + "/alice", true, true}));
  EXPECT_EQ(json::compact(folders[0].to_json()),
            R"({"name":"alice","path":")" + users() + R"(/alice","readable":true,"is_current_user":true})");
}

TEST_F(UserFolders, CurrentUserFirstThenByteOrderAndLinksUnderTheirOwnName) {
  platform::ScopedHomeDir home(user("zed"));
  user("amy");
  user("Zed");
  user("bob");
  fs::create_directories(m.path("elsewhere/folder"));
  ASSERT_EQ(::symlink(m.path("elsewhere/folder").c_str(), (users() + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (users() + "/dangling").c_str()), 0);
  std::vector<UserFolder> folders = list_user_folders();
  // The current user leads; the rest sort by byte, so Zed (5a) comes before amy (61). The dangling
  // link is dropped, while the one to a folder stays.
  EXPECT_EQ(names(folders), (std::vector<std::string>{"zed", "Zed", "amy", "bob", "linked"}));
  EXPECT_EQ(folders[4].path, users() + "/linked");
  EXPECT_FALSE(folders[1].is_current_user);
}

TEST_F(UserFolders, AFolderTheUserCannotReadIsListedUnreadable) {
  // The other user must be able to pass through the test folder, or both entries would be out of
  // reach.
  ASSERT_EQ(::chmod(m.path("").c_str(), 0755), 0);
  user("open");
  const std::string locked = user("locked");
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  auto seen = testing::as_nobody([] {
    std::string out;
    for (const UserFolder& f : list_user_folders()) out += f.name + (f.readable ? "=yes " : "=no ");
    return out;
  });
  // No home is set inside this root, so nobody is moved to the front and plain order applies.
  EXPECT_EQ(seen, "locked=no open=yes ");
}

TEST_F(UserFolders, NoUsersRootGivesAnEmptyList) {
  // FakeMachine names a users root but does not create it, and a missing root is no error.
  EXPECT_TRUE(list_user_folders().empty());
}

}  // namespace
}  // namespace tessary
