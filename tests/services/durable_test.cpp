/*
 * Exercises the file operations of a backup on real files: replacing a file, moving it into place,
 * checking free space, reading ACLs and deleting protected trees. Failures are provoked by causes
 * such as a foreign uid, an immutable flag, a full volume or a low open-file limit, and in some
 * cases by a replaced space query. After failed writes and moves the tests look at the disk again,
 * because old content must stay and no staging folder may be left. Protection that a test puts on
 * a surviving file is lifted again before the temporary folder goes.
 */
#include "services/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/acl.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "platform/mounts.h"
#include "services/cancel.h"
#include "services/entry_access.h"
#include "services/protected_tree.h"
#include "services/work_progress.h"
#include "support/as_nobody.h"
#include "support/fake_clock.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace tessary::backup {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// lstat does not follow links, so a dangling link counts as existing. Any lstat error counts as
// absent, not only a missing name.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The names in folder other than keep.
std::vector<std::string> others(const std::string& folder, const std::string& keep) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  // A folder that cannot be listed gives a marker instead of an empty list, so a check for
  // leftovers fails rather than passing by mistake.
  if (!d) return {"<cannot list>"};
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != keep) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

TEST(AtomicWrite, CreatesAndReplacesLeavingNoStagingFolder) {
  TempDir dir;
  const auto dest = dir / "config.json";
  ASSERT_TRUE(atomic_write(dest, "first").has_value());
  EXPECT_EQ(read_file(dest), "first");
  // The explicit length of 6 keeps the NUL and the two letters after it; without it the string
  // would end at "sec".
  ASSERT_TRUE(atomic_write(dest, std::string("sec\0nd", 6)).has_value());
  EXPECT_EQ(read_file(dest), std::string("sec\0nd", 6));
  ASSERT_TRUE(atomic_write(dest, "").has_value());
  EXPECT_EQ(read_file(dest), "");
  EXPECT_TRUE(others(dir.path(), "config.json").empty());
  EXPECT_EQ(atomic_write("/", "x").error(), "Missing parent");
}

// Every failure leaves the old content and no ".write-*" folder.
TEST(AtomicWrite, FailuresLeaveTheOldContent) {
  TempDir dir;
  // With 0755, uid 65534 can enter the folder but not write to it. The attempt therefore fails at
  // the staging folder, before the destination is touched.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto dest = write_file(dir / "record", "old");

  auto refused = testing::as_nobody([&] {
    auto r = atomic_write(dest, "new");
    return r ? std::string("written") : r.error();
  });
  EXPECT_EQ(refused, "Cannot create staging directory: Permission denied (os error 13)");

  // The flag does not stop the staging folder from being made; it stops the replacement of dest,
  // which is why this message names dest.
  ASSERT_TRUE(platform::write_flags(dest, platform::kUfImmutable).has_value());
  EXPECT_EQ(atomic_write(dest, "new").error(), dest + ": Operation not permitted (os error 1)");
  ASSERT_TRUE(platform::write_flags(dest, 0).has_value());

  write_file(dir / "folder/inside", "x");
  EXPECT_EQ(atomic_write(dir / "folder", "new").error(), dir / "folder" + ": Is a directory (os error 21)");

  EXPECT_EQ(atomic_write(dir / "missing/record", "new").error(),
            "Cannot create staging directory: No such file or directory (os error 2)");

  EXPECT_EQ(read_file(dest), "old");
  // "folder" was put there by the test itself and must have survived the attempt to write over it.
  // Any further name would be a leftover of one of the four failures.
  auto rest = others(dir.path(), "record");
  EXPECT_EQ(rest, std::vector<std::string>{"folder"});
}

TEST(Publish, MovesIntoPlaceAndNamesTheDestination) {
  TempDir dir;
  const auto src = write_file(dir / "part.tmp", "archive");
  ASSERT_TRUE(publish(src, dir / "part").has_value());
  EXPECT_EQ(read_file(dir / "part"), "archive");
  EXPECT_FALSE(exists(src));
  // The message names the destination even though it is the source that is missing.
  EXPECT_EQ(publish(dir / "gone", dir / "part2").error(),
            dir / "part2" + ": No such file or directory (os error 2)");
  write_file(dir / "again", "x");
  EXPECT_EQ(publish(dir / "again", dir / "no/such").error(),
            dir / "no/such" + ": No such file or directory (os error 2)");
  EXPECT_TRUE(exists(dir / "again"));  // the source stays with the caller
}

TEST(RequireFreeSpace, ReplacedQuerySaturatesAndReportsErrors) {
  TempDir dir;
  {
    // The free bytes exceed 64 bits here, and so does the request plus the reserve. Both have to
    // stop at the maximum and then count as enough. A wrapped product would be 2^64 - 4096, less
    // than the request, and the call would be refused.
    platform::ScopedSpaceInfo huge([](const std::string&) -> IoResult<platform::SpaceInfo> {
      return platform::SpaceInfo{UINT64_MAX / 2, 4096};
    });
    EXPECT_TRUE(require_free_space(dir.path(), UINT64_MAX).has_value());
  }
  {
    platform::ScopedSpaceInfo broken([](const std::string&) -> IoResult<platform::SpaceInfo> {
      return std::unexpected(IoError::from_errno(EIO));
    });
    // "a/b" does not exist, so the nearest existing folder above it is asked, and the message
    // names that folder.
    EXPECT_EQ(require_free_space(dir / "a/b", 1).error(), dir.path() + ": Input/output error (os error 5)");
  }
  {
    // One block of one byte: even a request for 0 bytes is refused, because the reserve is
    // required on top of it.
    platform::ScopedSpaceInfo small([](const std::string&) -> IoResult<platform::SpaceInfo> {
      return platform::SpaceInfo{1, 1};
    });
    EXPECT_EQ(require_free_space(dir.path(), 0).error(),
              dir.path() +
                  ": Nicht genug freier Speicher: 1 Bytes verfügbar, mindestens 0 Bytes plus Reserve "
                  "erforderlich");
  }
  // The length of 5 takes in the NUL after "/tmp".
  EXPECT_EQ(require_free_space(std::string("/tmp\0", 5), 1).error(),
            "file name contained an unexpected NUL byte");
}

class DurableOnVolume : public testing::MountNamespaceTest {};

TEST_F(DurableOnVolume, FreeSpaceBoundaryOnARealVolume) {
  const auto vol = mount_volume("Small", testing::VolumeFs::Ext4, 64ull << 20);
  ASSERT_FALSE(vol.empty());
  auto space = platform::space_info(vol).value();
  const std::uint64_t available = space.available_blocks * space.fragment_size;
  // If the volume had less than the reserve, the unsigned subtraction below would wrap around to a
  // huge number.
  ASSERT_GT(available, kFreeSpaceReserve);
  const std::string target = vol + "/not/yet/there";
  // The limit is inclusive: request plus reserve may equal the free space. With 100 bytes free and
  // a reserve of 30, a request for 70 would pass and one for 71 would be refused.
  EXPECT_TRUE(require_free_space(target, available - kFreeSpaceReserve).has_value());
  EXPECT_EQ(
      require_free_space(target, available - kFreeSpaceReserve + 1).error(),
      fmt::format("{}: Nicht genug freier Speicher: {} Bytes verfügbar, mindestens {} Bytes plus Reserve "
                  "erforderlich",
                  vol, available, available - kFreeSpaceReserve + 1));
}

TEST_F(DurableOnVolume, FullVolumeKeepsTheOldRecord) {
  const auto vol = mount_volume("Full", testing::VolumeFs::Ext4, 32ull << 20);
  ASSERT_FALSE(vol.empty());
  const auto dest = write_file(vol + "/record", "old");
  const std::string big(40u << 20, 'x');  // more than the whole volume, root's reserve included
  auto r = atomic_write(dest, big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), dest + ": No space left on device (os error 28)");
  EXPECT_EQ(read_file(dest), "old");
  // mkfs puts lost+found on an ext4 volume, so it is the one entry expected beside the record.
  EXPECT_EQ(others(vol, "record"), std::vector<std::string>{"lost+found"});
}

// The move that never replaces, on a file system with a no-replace rename (ext4) and on one with neither
// that nor hard links (exFAT through FUSE, which also folds the case of names).
TEST_F(DurableOnVolume, MoveNewNeverReplaces) {
  for (const auto fs : {testing::VolumeFs::Ext4, testing::VolumeFs::Exfat}) {
    const bool fat = fs == testing::VolumeFs::Exfat;
    SCOPED_TRACE(fat ? "exFAT" : "ext4");
    const auto vol = mount_volume(fat ? "Stick" : "Platte", fs, 64ull << 20);
    ASSERT_FALSE(vol.empty());
    platform::UniqueFd dir(::open(vol.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    auto move = [&](const std::string& from, const std::string& to) {
      return move_new_at(dir.get(), from, dir.get(), to);
    };

    write_file(vol + "/neu", "neu");
    ASSERT_TRUE(move("neu", "archiv"));
    EXPECT_EQ(read_file(vol + "/archiv"), "neu");
    EXPECT_FALSE(exists(vol + "/neu"));

    write_file(vol + "/zweites", "zweites");
    for (const char* taken : {"archiv", "ARCHIV"}) {
      // Comparing with a std::string compares the text; two plain char pointers would compare
      // addresses.
      if (!fat && taken == std::string("ARCHIV")) continue;  // ext4 keeps such names apart
      auto r = move("zweites", taken);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists) << r.error().text;
      EXPECT_EQ(read_file(vol + "/archiv"), "neu");
      EXPECT_EQ(read_file(vol + "/zweites"), "zweites");
    }

    ASSERT_EQ(::mkdir((vol + "/ordner").c_str(), 0755), 0);
    write_file(vol + "/ordner/drin", "drin");
    ASSERT_TRUE(move("ordner", "fertig"));
    EXPECT_EQ(read_file(vol + "/fertig/drin"), "drin");
    ASSERT_EQ(::mkdir((vol + "/leer").c_str(), 0755), 0);
    // A taken folder name gives the same error kind as a taken file name, so callers need only one
    // check for both.
    auto onto_folder = move("leer", "fertig");
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_file(vol + "/fertig/drin"), "drin");

    // Failures name their step.
    EXPECT_EQ(move("fehlt", "ziel").error().text,
              "Ohne Ersetzen umbenennen: No such file or directory (os error 2)");
    // A folder into itself: refused as a no-replace rename refuses an unknown flag, so the placeholder is
    // made, and the rename over it fails and takes it away again.
    EXPECT_EQ(move("leer", "leer/drin").error().text,
              "Auf den Platzhalter umbenennen: Invalid argument (os error 22)");
    EXPECT_EQ(others(vol + "/leer", ""), std::vector<std::string>{});
    std::vector<std::string> left = others(vol, "lost+found");
    // readdir returns names in no fixed order, so they are sorted before the comparison.
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"archiv", "fertig", "leer", "zweites"}));
    // An open descriptor keeps a volume busy for a normal unmount, so it is closed first.
    dir.reset();
    ASSERT_TRUE(unmount_volume(fat ? "Stick" : "Platte"));
  }
}

TEST(ReadAcl, TextsAndFailures) {
  TempDir dir;
  const auto plain = write_file(dir / "plain", "");
  // A file with nothing beyond its mode bits reads as an empty text, not as the three base
  // entries.
  EXPECT_EQ(read_acl(plain).value(), "");
  // An ACL with a named user needs a mask entry. The text must come back exactly as it was
  // applied, with the user still given as a number.
  const std::string text = "user::rw-\nuser:42:r--\ngroup::r--\nmask::r--\nother::---\n";
  ASSERT_TRUE(platform::apply_acl_text(plain, text).has_value());
  EXPECT_EQ(read_acl(plain).value(), text);

  std::vector<std::pair<std::string, bool>> lines;
  {
    testing::StillProgressClock still;  // the failure is the first line, however slow the machine
    // The sink writes into lines, which is declared outside this block so that it outlives the
    // session and can be checked afterwards.
    auto session = work_progress::Session::with_sink(
        [&](const std::string& t, bool log) { lines.emplace_back(t, log); });
    EXPECT_EQ(read_acl(dir / "missing").error(),
              dir / "missing" + ": Zugriffsrechte (ACL) lesen: No such file or directory (os error 2).");
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      lines[0].first.starts_with("Arbeitsschritt fehlgeschlagen – Backup wird vorbereitet: " + dir.path()))
      << lines[0].first;

  BACKUP_CANCELLED = true;
  // EXPECT, not ASSERT: the test goes on after a mismatch, so the global flag is reset and cannot
  // cancel the calls that follow.
  EXPECT_EQ(read_acl(plain).error(), "Vorgang abgebrochen");
  BACKUP_CANCELLED = false;

  // A folder that uid 65534 may not search.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  auto refused = testing::as_nobody([&] { return testing::outcome(read_acl(plain)); });
  EXPECT_EQ(refused, plain +
                         ": Zugriffsrechte (ACL) lesen: Permission denied (os error 13). Zugriff durch macOS "
                         "verweigert. Festplattenvollzugriff und Dateirechte für Tessary prüfen; nach einer "
                         "Berechtigungsänderung die App neu starten. Die Datei wurde nicht übersprungen.");
}

TEST(AccessError, HintOnlyForPermissionRefusals) {
  const std::string hint =
      " Zugriff durch macOS verweigert. Festplattenvollzugriff und Dateirechte für Tessary prüfen; nach "
      "einer "
      "Berechtigungsänderung die App neu starten. Die Datei wurde nicht übersprungen.";
  EXPECT_EQ(access_error("/a", "Datei öffnen", IoError::from_errno(EACCES)),
            "/a: Datei öffnen: Permission denied (os error 13)." + hint);
  EXPECT_EQ(access_error("/a", "Datei öffnen", IoError::from_errno(EPERM)),
            "/a: Datei öffnen: Operation not permitted (os error 1)." + hint);
  // The byte 0xFF is not valid UTF-8 and is shown as U+FFFD, which is EF BF BD in UTF-8. ENOENT is
  // no refusal of permission, so the hint is left out.
  EXPECT_EQ(access_error("/a\xff", "Dateistatus lesen", IoError::from_errno(ENOENT)),
            "/a\xEF\xBF\xBD: Dateistatus lesen: No such file or directory (os error 2).");
  EXPECT_EQ(fail("/x", IoError::from_errno(ENOENT)).message, "/x: No such file or directory (os error 2)");
  EXPECT_EQ(fail("/x", "kaputt").message, "/x: kaputt");
}

TEST(RemoveProtectedTree, ClearsFlagsAclsAndModesButNothingOutside) {
  TempDir dir;
  // Outside the tree: a protected folder a link inside the tree points to.
  const auto outside = write_file(dir / "outside/keep", "x");
  // The flag, the ACL and the mode are three marks that a walk following the link would clear; all
  // three are checked after the removal.
  ASSERT_TRUE(platform::write_flags(outside, platform::kUfImmutable).has_value());
  ASSERT_TRUE(
      platform::apply_acl_text(dir / "outside", "user::r-x\nuser:42:r-x\ngroup::r-x\nmask::r-x\nother::---\n")
          .has_value());
  // This has to follow the ACL, because applying one also sets the permission bits: the entries
  // above give 0550, while the check below expects 0500.
  ASSERT_EQ(::chmod((dir / "outside").c_str(), 0500), 0);

  const auto tree = dir / "tree";
  const auto locked = write_file(tree + "/ro/immutable", "x");
  ASSERT_TRUE(platform::write_flags(locked, platform::kUfImmutable).has_value());
  write_file(tree + "/ro/append", "x");
  ASSERT_TRUE(platform::write_flags(tree + "/ro/append", platform::kUfAppend).has_value());
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (tree + "/ro/link").c_str()), 0);
  ASSERT_EQ(::chmod((tree + "/ro").c_str(), 0500), 0);
  // The flag goes on last. An append-only folder refuses mode changes and the removal of its
  // entries, so the flag has to be cleared before the mode can be repaired or the folder emptied.
  ASSERT_TRUE(platform::write_flags(tree + "/ro", platform::kUfAppend).has_value());

  ASSERT_TRUE(remove_protected_tree(tree).has_value());
  EXPECT_FALSE(exists(tree));

  struct stat st {};
  ASSERT_EQ(::stat((dir / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0500u);
  EXPECT_EQ(platform::read_flags(outside).value(), platform::kUfImmutable);
  EXPECT_NE(platform::read_acl_text(dir / "outside").value(), "");
  ASSERT_TRUE(platform::write_flags(outside, 0).has_value());
  ::chmod((dir / "outside").c_str(), 0700);
}

// Makes a chain of depth folders named "d" below root, one open folder at a time, and returns the
// deepest one open.
int make_deep_chain(const std::string& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each step is relative to the open folder because the full path would be too long for a system
  // call: 10,000 times "/d" is 20,000 bytes, and Linux takes 4096.
  for (int i = 0; i < depth && fd >= 0; ++i) {
    if (::mkdirat(fd, "d", 0700) != 0) return -1;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  // The caller owns the descriptor and closes it. A negative value means that a level could not be
  // made or opened.
  return fd;
}

// Keeps the open-file limit low while it lives, so a walk holding a folder per level runs out.
class LowFileLimit {
 public:
  explicit LowFileLimit(rlim_t n) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit low = old_;
    // Only the soft limit changes, and it is not raised above its old value. The hard limit stays
    // as it was, so the destructor can restore the old one without special rights.
    low.rlim_cur = std::min<rlim_t>(n, old_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_ {};
};

// 10,000 levels, with a protected file at the bottom so that the repair walk runs as well.
TEST(RemoveProtectedTree, TenThousandLevelsDeep) {
  TempDir dir;
  const std::string tree = dir / "deep";
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  int bottom = make_deep_chain(tree, 10000);
  ASSERT_GE(bottom, 0);
  int file = ::openat(bottom, "locked", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  // The file is named through the open descriptor of its folder, since its real path is far too
  // long to pass.
  ASSERT_TRUE(
      platform::write_flags(platform::proc_fd_path(bottom) + "/locked", platform::kUfImmutable).has_value());
  ASSERT_EQ(::fchmod(bottom, 0500), 0);
  ::close(bottom);

  // Set only after the tree is built. As it is declared after dir, it is destroyed first, so the
  // temporary folder is deleted under the old limit again.
  LowFileLimit limit(64);
  auto removed = remove_protected_tree(tree);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(exists(tree));
}

TEST(RemoveProtectedTree, GoneOnlyWhenNotFound) {
  TempDir dir;
  EXPECT_TRUE(remove_protected_tree(dir / "never-was").has_value());
  // The link points to the root folder: the removal must take the link itself and go no further.
  ASSERT_EQ(::symlink("/", (dir / "link").c_str()), 0);
  EXPECT_TRUE(remove_protected_tree(dir / "link").has_value());
  EXPECT_TRUE(exists("/proc"));

  // uid 65534 cannot even look into the folder: that is not "already gone".
  write_file(dir / "private/tree/file", "x");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
  auto hidden =
      testing::as_nobody([&] { return testing::outcome(remove_protected_tree(dir / "private/tree")); });
  EXPECT_EQ(hidden, dir / "private/tree" + ": Permission denied (os error 13)");

  // A tree it can see but does not own: the repair stops at the first mode it cannot change.
  ASSERT_EQ(::chmod((dir / "private").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "private/tree").c_str(), 0755), 0);
  auto foreign =
      testing::as_nobody([&] { return testing::outcome(remove_protected_tree(dir / "private/tree")); });
  EXPECT_EQ(foreign, dir / "private/tree" + ": Operation not permitted (os error 1)");
  // The repair failed at the top folder, before anything was deleted, so the file inside is still
  // there.
  EXPECT_TRUE(exists(dir / "private/tree/file"));
}

}  // namespace
}  // namespace tessary::backup
