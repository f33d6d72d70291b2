/*
 * Exercises the merge of an unpacked tree into an existing folder and the staged restore around
 * it, on real files, modes, flags and mounts. Simple cases call the merge, the parent check and
 * the root name check directly on small trees in a temporary folder. NobodyRestore mounts an ext4
 * volume, which the test prepares as root; code handed to nobody() then runs as uid 65534 and
 * returns one string. The test compares that string first and afterwards inspects the disk with
 * root's rights.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/path.h"
#include "platform/file_flags.h"
#include "platform/link_copy.h"
#include "platform/temp_dir.h"
#include "platform/xattr.h"
#include "restore/merge.h"
#include "restore/restore.h"
#include "restore/restore_support.h"
#include "restore/staging.h"
#include "support/as_nobody.h"
#include "support/backup_tree.h"
#include "support/mount_namespace.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using restore::MergeCounts;

// Sets access and modification time to the same whole second. A symlink is changed itself, not the
// file it points to.
void set_mtime(const std::string& path, long long sec) {
  const struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(MergeTree, MissingFolderMovesWithOneRename) {
  TempDir t;
  write_file(t / "stage/docs/a/b.txt", "b");
  // Taken before the merge: the same inode number at the target shows that the folder itself was
  // renamed, since a copy would get a new one.
  const ino_t inode = lstat_of(t / "stage/docs").st_ino;
  ::mkdir((t / "home").c_str(), 0700);

  auto r = restore::merge_tree(t / "stage/docs", t / "home/docs", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (MergeCounts{1, 0}));
  EXPECT_EQ(lstat_of(t / "home/docs").st_ino, inode);
  EXPECT_EQ(read_file(t / "home/docs/a/b.txt"), "b");
  EXPECT_FALSE(entry_exists(t / "stage/docs"));
}

TEST(MergeTree, WithoutOverwriteAddsOnlyMissingEntries) {
  TempDir t;
  write_file(t / "stage/d/file", "new");
  write_file(t / "stage/d/added", "added");
  write_file(t / "stage/d/sub/inner", "inner");
  ::symlink("elsewhere", (t / "stage/d/link").c_str());
  write_file(t / "dest/d/file", "old");
  ::chmod((t / "dest/d/file").c_str(), 0640);
  write_file(t / "dest/d/sub/inner", "mine");
  ::chmod((t / "dest/d/sub").c_str(), 0750);
  ::symlink("mine", (t / "dest/d/link").c_str());
  ASSERT_TRUE(platform::write_flags(t / "dest/d/sub", platform::kUfNodump));
  // Times are set after the folder's contents exist, because creating an entry in a folder moves
  // its mtime to the present.
  set_mtime(t / "dest/d/sub", 1000);
  ::chmod((t / "dest/d").c_str(), 0711);
  set_mtime(t / "dest/d", 2000);

  ASSERT_TRUE(restore::check_merge(t / "stage/d", t / "dest/d", false));
  auto r = restore::merge_tree(t / "stage/d", t / "dest/d", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (MergeCounts{1, 3}));  // "added" moves; file, link and sub/inner stay
  EXPECT_EQ(read_file(t / "dest/d/file"), "old");
  EXPECT_EQ(lstat_of(t / "dest/d/file").st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(t / "dest/d/added"), "added");
  EXPECT_EQ(read_file(t / "dest/d/sub/inner"), "mine");
  EXPECT_EQ(platform::read_link(t / "dest/d/link").value_or(""), "mine");
  EXPECT_EQ(lstat_of(t / "dest/d/sub").st_mode & 07777, 0750u);
  // An untouched mtime also shows that nothing was created in or removed from this folder, not
  // even for a moment.
  EXPECT_EQ(lstat_of(t / "dest/d/sub").st_mtim.tv_sec, 1000);
  EXPECT_EQ(platform::read_flags(t / "dest/d/sub").value_or(0), platform::kUfNodump);
  EXPECT_EQ(lstat_of(t / "dest/d").st_mode & 07777, 0711u);
}

TEST(MergeTree, OverwriteReplacesFilesAndGivesFoldersTheStagedMetadata) {
  TempDir t;
  write_file(t / "stage/d/file", "new");
  ::chmod((t / "stage/d").c_str(), 0751);
  ASSERT_TRUE(platform::set_xattr(t / "stage/d", "note", "staged"));
  set_mtime(t / "stage/d", 5000);
  write_file(t / "dest/d/file", "old");
  write_file(t / "dest/d/keep", "keep");
  // This attribute exists only at the target. The full list is compared below, so it must be gone:
  // staged attributes replace the old set and are not added to it.
  ASSERT_TRUE(platform::set_xattr(t / "dest/d", "stale", "x"));

  auto r = restore::merge_tree(t / "stage/d", t / "dest/d", true);
  ASSERT_TRUE(r) << r.error();
  // Only the replaced file counts. The file named keep has no counterpart in the staged tree, so
  // it is neither restored nor skipped.
  EXPECT_EQ(*r, (MergeCounts{1, 0}));
  EXPECT_EQ(read_file(t / "dest/d/file"), "new");
  EXPECT_EQ(read_file(t / "dest/d/keep"), "keep");
  EXPECT_EQ(lstat_of(t / "dest/d").st_mode & 07777, 0751u);
  EXPECT_EQ(lstat_of(t / "dest/d").st_mtim.tv_sec, 5000);
  EXPECT_EQ(platform::list_xattrs(t / "dest/d").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"note"});
}

TEST(MergeTree, ImmutableFileEndsWithItsFlag) {
  TempDir t;
  write_file(t / "stage/locked", "x");
  ASSERT_TRUE(platform::write_flags(t / "stage/locked", platform::kUfImmutable));
  ::mkdir((t / "dest").c_str(), 0700);
  // Linux refuses to rename or unlink an immutable file, so the flag has to be off while the file
  // moves and be set again at the target.
  auto r = restore::merge_tree(t / "stage/locked", t / "dest/locked", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(platform::read_flags(t / "dest/locked").value_or(0), platform::kUfImmutable);
  // With the flag still set, the temporary folder could not be deleted at the end of the test.
  ASSERT_TRUE(platform::write_flags(t / "dest/locked", 0));
}

// A type conflict anywhere in the tree stops an overwriting restore before anything moves; without
// overwrite the entry is only skipped.
TEST(StagedRestore, TypeConflictDeepInTheTree) {
  struct Case {
    bool overwrite;
    bool staged_is_dir;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "overwrite " << c.overwrite << " staged dir " << c.staged_is_dir);
    TempDir t;
    // This name sorts before x, so a merge in name order would reach it before the conflict. Its
    // absence after the overwriting run shows that the tree was checked first.
    write_file(t / "src/proj/aaa-new", "new");
    if (c.staged_is_dir) {
      write_file(t / "src/proj/x/y/z/inner", "i");
      write_file(t / "home/proj/x/y/z", "file");
    } else {
      write_file(t / "src/proj/x/y/z", "file");
      write_file(t / "home/proj/x/y/z/inner", "i");
    }
    make_archive(t / "src/proj", t / "proj.aar");

    auto r = restore::staged_restore_named(t / "proj.aar", t / "home/proj", c.overwrite, "proj");
    if (c.overwrite) {
      ASSERT_FALSE(r);
      // The error names the exact entry three levels down, not the target folder.
      EXPECT_EQ(r.error(), "Directory/type conflict at " + (t / "home/proj/x/y/z"));
      EXPECT_FALSE(entry_exists(t / "home/proj/aaa-new"));
    } else {
      ASSERT_TRUE(r) << r.error();
      // One entry moved, aaa-new, and one skipped, z. If z is a staged folder, it counts once and
      // the file inside it is not counted.
      EXPECT_EQ(*r, (MergeCounts{1, 1}));
      EXPECT_TRUE(entry_exists(t / "home/proj/aaa-new"));
    }
    // Staging folders are made beside the target, and both the refused and the completed restore
    // must remove theirs.
    EXPECT_TRUE(names_with_prefix(t / "home", ".tessary-restore").empty());
  }
}

TEST(StagedRestore, ArchiveRootMustMatchTheTarget) {
  TempDir t;
  write_file(t / "src/one/f", "f");
  make_archive(t / "src/one", t / "one.aar");
  auto r = restore::staged_restore_named(t / "one.aar", t / "home/two", false, "two");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Archive root does not match selected target: two");
  // The refusal comes before the target's missing parent is created, so a wrong archive leaves no
  // empty folder behind.
  EXPECT_FALSE(entry_exists(t / "home"));
}

// The restore extracts the archive file it opened and listed, not whatever the path names later.
TEST(StagedRestore, ArchiveReplacedAfterTheListingChangesNothing) {
  TempDir t;
  write_file(t / "src/proj/checked", "checked");
  write_file(t / "other/proj/swapped", "swapped");
  make_archive(t / "src/proj", t / "proj.aar");
  make_archive(t / "other/proj", t / "other.aar");
  // The descriptor is opened and the index read while the path still names the first archive. The
  // rename below changes only what the path names; the open descriptor keeps the first file alive.
  auto fd = apple_archive::open_archive(t / "proj.aar");
  ASSERT_TRUE(fd) << fd.error();
  auto index = apple_archive::inspect(fd->get(), t / "proj.aar");
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(::rename((t / "other.aar").c_str(), (t / "proj.aar").c_str()), 0);

  const std::string path = t / "proj.aar";
  // The path in this triple now names the other archive, so reopening it would bring in the file
  // called swapped.
  auto r = restore::staged_restore_named(restore::ListedArchive{path, fd->get(), *index}, t / "home/proj",
                                         false, "proj");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(t / "home/proj/checked"), "checked");
  EXPECT_FALSE(entry_exists(t / "home/proj/swapped"));
}

TEST(SafeParent, WalksWithoutFollowingLinks) {
  TempDir t;
  ::mkdir((t / "real").c_str(), 0700);
  ::symlink((t / "real").c_str(), (t / "link").c_str());
  write_file(t / "file", "");
  struct Case {
    std::string target;
    std::string error;  // empty: accepted
  };
  // Missing parents are created, while a symlink or a plain file on the way is refused by name. A
  // ".." part is refused even if the path it leads to exists, as with a/../real.
  const std::vector<Case> cases = {
      {t / "new/deeper/x", ""},
      {"/tmp/x", ""},
      {t / "link/x", "Restore parent is a symlink: " + (t / "link")},
      {t / "file/x", "Restore parent is not a directory: " + (t / "file")},
      {t / "a/../real/x", "Invalid restore target"},
      {"/a/../b", "Invalid restore target"},
      {"relative/x", "Restore target must be absolute"},
      {"/", "Cannot restore filesystem root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = restore::safe_parent(c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      struct stat st {};
      // The answer is the parent, not the target: for new/deeper/x it is the folder new/deeper,
      // which must exist by now.
      EXPECT_EQ(::stat(r->c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The accepted row created its parents. The refused rows wrote nothing through the link and did
  // not create the folder a.
  EXPECT_TRUE(entry_exists(t / "new/deeper"));
  EXPECT_FALSE(entry_exists(t / "real/x"));
  EXPECT_FALSE(entry_exists(t / "a"));
}

TEST(WholeHomeRoot, FirstNameNotStartingWithDotUnderscore) {
  struct Case {
    std::vector<std::string> entries;
    std::string answer;
  };
  // In the second row ._alice is passed over when the root is chosen, so the root is alice. The
  // ._alice entry lies outside that root, which makes the answer the mismatch error naming alice.
  const std::vector<Case> cases = {
      {{"alice", "alice/.zshrc"}, "alice"},
      {{"._alice", "alice", "alice/x"}, "Archive root does not match selected target: alice"},
      {{"._only"}, "Home archive has no root"},
      {{}, "Home archive has no root"},
  };
  for (const auto& c : cases) {
    auto r = restore::whole_home_root(c.entries);
    // The answer column holds the root's name on success and the error text otherwise, so one
    // comparison covers both.
    EXPECT_EQ(r ? *r : r.error(), c.answer);
  }
}

// uid 65534 in a home of its own whose parent, like /home, belongs to root: neither the whole-home
// restore nor extracted read-only folders may leave it stuck or leave staging copies behind.
class NobodyRestore : public MountNamespaceTest {
 protected:
  void SetUp() override {
    MountNamespaceTest::SetUp();
    vol_ = mount_volume("restore", VolumeFs::Ext4, 4ull << 30);  // extraction wants 2 GiB free
    ASSERT_FALSE(vol_.empty());
    home_ = vol_ + "/home/nobody";
    // Owned by root with mode 0755, so uid 65534 cannot create anything beside its own home, and
    // staging for a whole-home restore has to find another place.
    ASSERT_EQ(::mkdir((vol_ + "/home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::mkdir((vol_ + "/tmp").c_str(), 01777), 0);
    // mkdir applies the umask, which can strip write bits from the mode; chmod sets them exactly,
    // so that uid 65534 can create its temporary folder here.
    ASSERT_EQ(::chmod((vol_ + "/tmp").c_str(), 01777), 0);
  }

  // Runs fn as uid 65534 with its temporary folder on the volume.
  std::string nobody(const std::function<std::string()>& fn) {
    platform::ScopedTempDir tmp(vol_ + "/tmp");
    // A run that delivers no string turns into this text, so the comparison in the test fails
    // visibly.
    return as_nobody(fn).value_or("no result");
  }

  // The test writes files as root, so those that the user is meant to own must be handed over.
  // lchown changes a link itself and not its target.
  void own(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path; }

  std::string vol_;
  std::string home_;
};

TEST_F(NobodyRestore, WholeHome) {
  write_file(vol_ + "/src/nobody/.zshrc", "archived");
  write_file(vol_ + "/src/nobody/Documents/a.txt", "a");
  write_file(vol_ + "/src/nobody/ro/f", "f");
  ::chmod((vol_ + "/src/nobody/ro").c_str(), 0555);
  ASSERT_EQ(::mkdir((vol_ + "/target").c_str(), 0755), 0);
  TestBackup backup(vol_ + "/target");
  backup.add("~", vol_ + "/src/nobody");
  backup.write();
  write_file(home_ + "/.zshrc", "mine");
  own(home_ + "/.zshrc");

  std::string out = nobody([&] {
    auto r = restore::restore_selected(backup.data_dir(), {"~"}, false, home_, nullptr);
    return r ? to_json(*r).dump() : r.error();
  });
  // "~" stands in both lists: Documents and ro came back, while the existing .zshrc was skipped.
  // The restored count is for items, so it is 1 although two entries were moved.
  EXPECT_EQ(out, R"({"restored_count":1,"skipped_count":1,"error_count":0,"restored":["~"],)"
                 R"("skipped":["~: 1 existing entries skipped"],"errors":[]})");
  EXPECT_EQ(read_file(home_ + "/.zshrc"), "mine");
  EXPECT_EQ(read_file(home_ + "/Documents/a.txt"), "a");
  EXPECT_EQ(lstat_of(home_ + "/Documents").st_uid, kNobody);
  EXPECT_EQ(lstat_of(home_ + "/ro").st_mode & 07777, 0555u);
  EXPECT_TRUE(names_with_prefix(home_, ".tessary").empty());
  // An empty prefix matches every name, so this is the whole listing: a staging folder left beside
  // the home would show up here.
  EXPECT_EQ(names_with_prefix(vol_ + "/home", ""), (std::vector<std::string>{".", "..", "nobody"}));
}

TEST_F(NobodyRestore, ReadOnlyStagedFolders) {
  write_file(vol_ + "/src/ro/new", "new");
  write_file(vol_ + "/src/ro/keep", "archived");
  write_file(vol_ + "/src/ro/sub/inner", "inner");
  ::chmod((vol_ + "/src/ro/sub").c_str(), 0555);
  // The target has a file of this name, so this folder is skipped and stays in staging. Its mode
  // bars uid 65534 from deleting the file inside until write permission is added, which the
  // cleanup has to manage.
  write_file(vol_ + "/src/ro/blocked/inner", "inner");
  ::chmod((vol_ + "/src/ro/blocked").c_str(), 0555);
  ::chmod((vol_ + "/src/ro").c_str(), 0555);
  make_archive(vol_ + "/src/ro", vol_ + "/ro.aar");
  ASSERT_EQ(::mkdir((home_ + "/ro").c_str(), 0755), 0);
  own(home_ + "/ro");
  write_file(home_ + "/ro/keep", "mine");
  own(home_ + "/ro/keep");
  write_file(home_ + "/ro/blocked", "a file where the archive has a folder");
  own(home_ + "/ro/blocked");

  std::string out = nobody([&] {
    std::string s;
    // The first target exists and is merged entry by entry; the second has not even a parent
    // folder, so the archive's root can move there whole.
    for (const auto& target : {home_ + "/ro", home_ + "/fresh/ro"}) {
      auto r = restore::staged_restore_named(vol_ + "/ro.aar", target, false, "ro");
      s += (r ? std::to_string(r->restored) + "/" + std::to_string(r->skipped) : r.error()) + ";";
    }
    return s;
  });
  // For the existing target, new and sub are moved, while keep and blocked are skipped: 2/2. For
  // the fresh one the whole folder moves as a single entry, whatever it holds: 1/0.
  EXPECT_EQ(out, "2/2;1/0;");
  EXPECT_EQ(read_file(home_ + "/ro/keep"), "mine");
  EXPECT_EQ(read_file(home_ + "/ro/new"), "new");
  // Moving a folder to another parent rewrites its ".." entry, for which a user other than root
  // needs write permission on the folder itself. A 0555 folder must therefore be opened for the
  // move and closed again afterwards.
  EXPECT_EQ(lstat_of(home_ + "/ro/sub").st_mode & 07777, 0555u);
  EXPECT_EQ(lstat_of(home_ + "/fresh/ro").st_mode & 07777, 0555u);
  EXPECT_EQ(read_file(home_ + "/fresh/ro/sub/inner"), "inner");
  EXPECT_TRUE(names_with_prefix(home_, ".tessary").empty());
  EXPECT_TRUE(names_with_prefix(home_ + "/fresh", ".tessary").empty());
}

// One path component of n bytes.
std::string long_name(char c, size_t n) {
  return std::string(n, c);
}

// A user's restore through the item loop, each row its own backup: what comes back, what the result
// says and what is left in the home folder.
TEST_F(NobodyRestore, UserRestoreTable) {
  // The deep file's restored path is 4,055 bytes long.
  std::string deep_rel = "deep";
  // Each round adds a slash and 200 bytes, staying under Linux's 255-byte limit for one name.
  // Starting at 33 bytes, for example, twenty rounds would reach 4,053, and the last name would be
  // a single z: 4,053 + 1 + 1 = 4,055. Linux allows 4,095 bytes plus the terminating zero, so only
  // 40 bytes are left, and a staging path longer by more than that could not be opened in one
  // call.
  for (char c = 'a'; (home_ + "/" + deep_rel).size() + 201 < 4055; ++c) deep_rel += "/" + long_name(c, 200);
  deep_rel += "/" + long_name('z', 4055 - (home_ + "/" + deep_rel).size() - 1);
  ASSERT_EQ((home_ + "/" + deep_rel).size(), 4055u);
  const std::string elsewhere = vol_ + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  own(elsewhere);

  struct Row {
    std::string name;
    std::function<void(const std::string& src)> source;  // makes the archived tree in src
    std::function<void()> home;                          // what the home folder holds before
    std::string item;
    bool overwrite;
    // Compared as text: compact JSON of the error list, "[]" when the restore went through without
    // errors.
    std::string result;  // the result's errors, or the call's error
    std::vector<std::string> log;
    // Runs as root after the restore, so it can read below folders that are closed to the user.
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"a \"~//\" item goes to its absolute path, named first",
       [&](const std::string& src) { write_file(src + "/x/f", "f"); },
       [] {},
       "~/" + elsewhere + "/x",
       false,
       "[]",
       {"Restoring to absolute path: " + elsewhere + "/x"},
       [&] {
         EXPECT_EQ(read_file(elsewhere + "/x/f"), "f");
         // The item must not also turn up below the home folder, where joining the two paths would
         // have put it.
         EXPECT_FALSE(fs::exists(home_ + "/" + elsewhere));
       }},
      {"overwrite of \"~\" whose root is 0555",
       [&](const std::string& src) {
         write_file(src + "/nobody/.zshrc", "archived");
         // The archived root's mode ends up on the home folder itself, so the restore must finish
         // writing there before it takes the write bit away.
         ASSERT_EQ(::chmod((src + "/nobody").c_str(), 0555), 0);
       },
       [&] {
         write_file(home_ + "/.zshrc", "mine");
         own(home_ + "/.zshrc");
       },
       "~",
       true,
       "[]",
       {},
       [&] {
         EXPECT_EQ(read_file(home_ + "/.zshrc"), "archived");
         EXPECT_EQ(lstat_of(home_).st_mode & 07777, 0555u);
         // The rows share one home folder, and the later ones must be able to create entries in it
         // as uid 65534.
         ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
       }},
      {"a 0000 folder beside a file, into an existing folder",
       [&](const std::string& src) {
         write_file(src + "/proj/locked/inner", "inner");
         write_file(src + "/proj/sibling", "s");
         ASSERT_EQ(::chmod((src + "/proj/locked").c_str(), 0), 0);
       },
       [&] {
         // With the folder already there, its entries are merged one by one; if it were missing,
         // proj could move as a whole and locked would not be handled by itself.
         ASSERT_EQ(::mkdir((home_ + "/proj").c_str(), 0755), 0);
         own(home_ + "/proj");
       },
       "~/proj",
       false,
       "[]",
       {},
       [&] {
         EXPECT_EQ(read_file(home_ + "/proj/sibling"), "s");
         EXPECT_EQ(lstat_of(home_ + "/proj/locked").st_mode & 07777, 0u);
         EXPECT_EQ(read_file(home_ + "/proj/locked/inner"), "inner");
       }},
      {"a 0000 folder present on both sides",
       [&](const std::string& src) {
         write_file(src + "/kept/locked/inner", "inner");
         ASSERT_EQ(::chmod((src + "/kept/locked").c_str(), 0), 0);
       },
       [&] {
         write_file(home_ + "/kept/locked/mine", "mine");
         // Each level is handed over separately, since own() is not recursive. Only a folder's
         // owner or root may change its mode, and the restore has to open locked before it can add
         // to it.
         for (const char* p : {"/kept", "/kept/locked", "/kept/locked/mine"}) own(home_ + p);
         ASSERT_EQ(::chmod((home_ + "/kept/locked").c_str(), 0), 0);
       },
       "~/kept",
       false,
       "[]",
       {},
       [&] {
         EXPECT_EQ(lstat_of(home_ + "/kept/locked").st_mode & 07777, 0u);
         // The archived file joins the user's own in a folder whose mode allows neither listing
         // nor writing, and the check above finds that mode at 0000 again.
         EXPECT_EQ(read_file(home_ + "/kept/locked/inner"), "inner");
         EXPECT_EQ(read_file(home_ + "/kept/locked/mine"), "mine");
       }},
      // Linux lets only root set the flag: refused before anything is written, naming the file.
      {"an immutable file",
       [&](const std::string& src) {
         write_file(src + "/frozen/f", "f");
         // An ordinary file beside the flagged one. The row's check wants no frozen folder at all,
         // so this file must not be restored either.
         write_file(src + "/frozen/g", "g");
         ASSERT_TRUE(platform::write_flags(src + "/frozen/f", platform::kUfImmutable));
       },
       [] {},
       "~/frozen",
       false,
       json::compact(
           Json(std::vector<std::string>{"~/frozen: Cannot restore " + home_ +
                                         "/frozen/f: only root may set its immutable or append-only flag"})),
       {},
       [&] { EXPECT_FALSE(fs::exists(home_ + "/frozen")); }},
      {"a 4,055-byte path",
       [&](const std::string& src) { write_file(src + "/" + deep_rel, "deep"); },
       [] {},
       "~/deep",
       false,
       "[]",
       {},
       [&] { EXPECT_EQ(read_file(home_ + "/" + deep_rel), "deep"); }},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // Source and target carry the row's number, which keeps each backup to one item; only the home
    // folder carries over from row to row.
    const std::string src = vol_ + "/src" + std::to_string(i);
    row.source(src);
    row.home();
    const std::string target = vol_ + "/target" + std::to_string(i);
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    TestBackup backup(target);
    // The archived folder must bear the name the restore expects: nobody for the whole home,
    // otherwise the last path component, such as proj for "~/proj".
    const std::string root = row.item == "~" ? "nobody" : *paths::file_name(row.item);
    backup.add(row.item, src + "/" + root);
    backup.write();
    // A failed ASSERT inside one of the row's functions returns from that function only, so the
    // loop has to stop the test itself.
    if (HasFatalFailure()) return;

    std::string out = nobody([&] {
      // The sink is created inside the function because only the returned string comes back; the
      // log is therefore turned into text here.
      auto sink = make_recording_sink();
      auto r = restore::restore_selected(backup.data_dir(), {row.item}, row.overwrite, home_, sink);
      // A failed call answers with its bare error, which has no second line for the log and so
      // cannot pass for a row's expected result.
      if (!r) return r.error();
      Json logged = sink->texts("restore-log");
      return json::compact(Json(r->errors)) + "\n" + json::compact(logged);
    });
    EXPECT_EQ(out, row.result + "\n" + json::compact(Json(row.log)));
    row.check();
    EXPECT_TRUE(names_with_prefix(home_, ".tessary").empty());
  }
}

// A staging folder that cannot be removed (a mount inside it) is answered as an error naming it; the
// parent's mode, opened for the removal, is put back.
TEST_F(NobodyRestore, StagingThatStaysIsAnError) {
  const std::string parent = vol_ + "/parent";
  ASSERT_EQ(::mkdir(parent.c_str(), 0555), 0);
  auto staging = restore::Staging::create(parent, ".tessary-restore");
  ASSERT_TRUE(staging) << staging.error();
  const std::string path = staging->path();
  ASSERT_EQ(::mkdir((path + "/busy").c_str(), 0700), 0);
  // A directory that is a mount point cannot be removed, even by root: the kernel answers EBUSY,
  // number 16, which the expected error spells out.
  ASSERT_EQ(::mount("busy", (path + "/busy").c_str(), "tmpfs", 0, "size=1m"), 0);
  auto removed = staging->remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(),
            "Cannot remove staging directory " + path + ": Device or resource busy (os error 16)");
  EXPECT_EQ(lstat_of(parent).st_mode & 07777, 0555u);
  // A mount left inside the volume would keep the volume itself from being unmounted.
  ASSERT_EQ(::umount((path + "/busy").c_str()), 0);
}

}  // namespace
}  // namespace tessary::testing
