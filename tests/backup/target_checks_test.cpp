/*
 * Tests whether a folder is accepted as backup target: it must lie on the selected mounted volume,
 * and a trial write there must survive being synced and read back. The probe tests work in plain
 * temporary folders and swap in a faulty I/O layer to simulate bad storage. The TargetChecks tests
 * mount, unmount and remount real volumes under /Volumes, then pass the selected volume path and
 * its recorded mount source to check_backup_target. Many tests also list the folder afterwards,
 * because neither success nor refusal may leave probe files behind.
 */
#include "backup/target_checks.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/as_nobody.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace tessary::target_mount {
namespace {

using testing::TempDir;

constexpr const char* kNotOnVolume = "Backup-Ziel muss auf dem ausgewählten, eingehängten Volume liegen";
// The cause from the failed probe step follows directly after this prefix.
constexpr const char* kUnsupported = "Backup-Ziel unterstützt benötigte Dateioperationen nicht: ";

// A folder that cannot be opened yields a marker entry instead of an empty list, so a test that
// expects an empty folder fails rather than passes by accident.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {"<unreadable>"};
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// An empty source stands for a selection without a recorded device.
BackupConfig selected(const std::string& volume, const std::string& source) {
  BackupConfig c;
  c.target_volume = volume;
  c.target_mount_source = source;
  return c;
}

// Storage that acknowledges the probe's writes but fails or alters one step.
class FaultyIo : public ProbeIo {
 public:
  enum class Fault { ReadBackDiffers, ReadBackShort, FileSyncFails, FolderSyncFails };
  explicit FaultyIo(Fault f) : fault_(f) {}
  IoStatus write_synced(const std::string& path, std::string_view data) override {
    auto ok = ProbeIo::write_synced(path, data);
    // The base class has already written the file by now, so the probe has something to clean up
    // although the step reports failure.
    if (ok && fault_ == Fault::FileSyncFails) return std::unexpected(IoError::from_errno(EIO));
    return ok;
  }
  IoResult<std::string> read_all(const std::string& path) override {
    auto bytes = ProbeIo::read_all(path);
    // Flips one bit of the last byte and keeps the length, so only a comparison of the contents
    // notices it. The short variant below drops that byte instead. Both need data that is not
    // empty.
    if (bytes && fault_ == Fault::ReadBackDiffers) bytes->back() ^= 0x20;
    if (bytes && fault_ == Fault::ReadBackShort) bytes->pop_back();
    return bytes;
  }
  IoStatus sync_folder(const std::string& path) override {
    // Fails without calling the base class, unlike the file sync fault, which does the real work
    // first.
    if (fault_ == Fault::FolderSyncFails) return std::unexpected(IoError::from_errno(EIO));
    return ProbeIo::sync_folder(path);
  }

 private:
  Fault fault_;
};

TEST(WriteProbe, StorageThatLosesDataIsRefused) {
  struct Case {
    FaultyIo::Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {FaultyIo::Fault::ReadBackDiffers, "Schreibprobe konnte die gespeicherten Daten nicht zurücklesen"},
      {FaultyIo::Fault::ReadBackShort, "Schreibprobe konnte die gespeicherten Daten nicht zurücklesen"},
      {FaultyIo::Fault::FileSyncFails, "Input/output error (os error 5)"},
      {FaultyIo::Fault::FolderSyncFails, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    TempDir target;
    FaultyIo io(c.fault);
    // probe takes only a path, so the faulty layer reaches it through this scope. It is declared
    // after io and therefore ends before io is destroyed.
    ScopedProbeIo use(io);
    auto r = probe(target.path());
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), kUnsupported + c.error);
    // Cleanup must happen on the error path too, whichever step failed.
    EXPECT_TRUE(names_in(target.path()).empty())
        << "probe folder left behind: " << names_in(target.path()).front();
  }
}

TEST(WriteProbe, SoundStorageHasHardLinksAndKeepsNothing) {
  TempDir target;
  auto r = probe(target.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The value reports whether the storage supports hard links; success alone does not imply it.
  EXPECT_TRUE(*r);
  EXPECT_TRUE(names_in(target.path()).empty());
}

TEST(WriteProbe, FolderThatCannotBeCreated) {
  TempDir dir;
  auto missing = probe(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  // The probe folder's name contains the process id followed by a further part that the test
  // leaves open.
  EXPECT_TRUE(missing.error().starts_with("Schreibprobe " + dir.path() + "/missing/.tessary-probe-" +
                                          std::to_string(::getpid()) + "-"))
      << missing.error();
  EXPECT_TRUE(missing.error().ends_with(": No such file or directory (os error 2)")) << missing.error();

  // Others may enter and list the folder but not write to it, so creating the probe folder fails
  // with a permission error instead of a missing path.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto refused = testing::as_nobody([&] { return testing::outcome(probe(dir.path())); });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->ends_with(": Permission denied (os error 13)")) << *refused;
}

class TargetChecks : public testing::MountNamespaceTest {
 protected:
  // Mounts an ext4 volume with a "dest" folder; its mount source goes into source.
  std::string backup_volume(std::string& source) {
    // The size is 64 MiB. gtest's ASSERT macros need a function returning void, so failure is
    // reported here as an empty string, which callers must check before using the path.
    const auto point = mount_volume("Backup", testing::VolumeFs::Ext4, 64ull << 20);
    if (point.empty()) return "";
    EXPECT_EQ(::mkdir((point + "/dest").c_str(), 0755), 0);
    auto m = at(point);
    EXPECT_TRUE(m.has_value());
    source = m ? m->source : "";
    return point;
  }
};

TEST_F(TargetChecks, AcceptsTheSelectedVolume) {
  std::string source;
  const auto point = backup_volume(source);
  ASSERT_FALSE(point.empty());
  auto r = check_backup_target(point + "/dest", selected(point, source));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->hard_links);
  EXPECT_EQ(r->guard.target(), point + "/dest");
  EXPECT_TRUE(r->guard.check().has_value());
  // The mount point and file system type come from the actual mount, and no hint lines follow when
  // hard links work.
  EXPECT_EQ(target_lines(*r),
            std::vector<std::string>{"Backup-Ziel: /Volumes/Backup (ext4, " + source + ")"});
  EXPECT_TRUE(names_in(point + "/dest").empty());
  // No recorded source: any device at the selected mount point is accepted.
  EXPECT_TRUE(check_backup_target(point + "/dest", selected(point, "")).has_value());
}

TEST_F(TargetChecks, RefusesTargetsOffTheSelectedVolume) {
  std::string source;
  const auto point = backup_volume(source);
  ASSERT_FALSE(point.empty());
  TempDir elsewhere;
  // The path lies below the volume as text, but its destination is a different file system.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (point + "/away").c_str()), 0);
  testing::write_file(point + "/file", "x");
  struct Case {
    const char* name;
    std::string target;
    std::string volume;
  };
  // Every case ends in the same message, whether the path is malformed, missing, not a folder or
  // simply elsewhere. The ".." path would resolve to the valid "dest" folder and is refused all
  // the same.
  const Case cases[] = {
      {"a file", point + "/file", point},
      {"a missing folder", point + "/missing", point},
      {"a relative path", "Volumes/Backup/dest", point},
      {"a \"..\" component", point + "/dest/../dest", point},
      {"a link leading off the volume", point + "/away", point},
      {"a relative volume", point + "/dest", "Volumes/Backup"},
      {"another volume's folder", elsewhere.path(), point},
      {"a name that only begins alike", point + "-2", point},
  };
  // Created so that the lookalike folder exists and is refused for its location, not for being
  // missing.
  ASSERT_EQ(::mkdir((point + "-2").c_str(), 0755), 0);
  for (const auto& c : cases)
    EXPECT_EQ(testing::outcome(check_backup_target(c.target, selected(c.volume, source))), kNotOnVolume)
        << c.name;
  EXPECT_TRUE(names_in(elsewhere.path()).empty());
}

TEST_F(TargetChecks, AnUnmountedVolumeFallsBackToTheDiskBelow) {
  std::string source;
  const auto point = backup_volume(source);
  ASSERT_FALSE(point.empty());
  ASSERT_TRUE(unmount_volume("Backup"));
  // The folder now lies on the file system that holds the volume roots.
  ASSERT_EQ(::mkdir((point + "/dest").c_str(), 0755), 0);
  // With the volume gone, the same path belongs to the mount at /Volumes, which the message names.
  // This keeps a backup from silently filling the disk underneath.
  EXPECT_EQ(testing::outcome(check_backup_target(point + "/dest", selected(point, source))),
            "Backup-Ziel ist ein macOS-Systemvolume oder nicht als Ziel geeignet: /Volumes");
  EXPECT_TRUE(names_in(point + "/dest").empty());

  TempDir on_root;
  // Selecting "/" itself does not help: target and volume agree here, yet the root file system is
  // refused.
  EXPECT_EQ(testing::outcome(check_backup_target(on_root.path(), selected("/", ""))),
            "Backup-Ziel ist ein macOS-Systemvolume oder nicht als Ziel geeignet: /");
  EXPECT_TRUE(names_in(on_root.path()).empty());
}

TEST_F(TargetChecks, AVolumeRemountedFromAnotherDevice) {
  std::string source;
  const auto point = backup_volume(source);
  ASSERT_FALSE(point.empty());
  const auto spare = mount_volume("Spare", testing::VolumeFs::Ext4, 64ull << 20);
  ASSERT_FALSE(spare.empty());
  auto spare_mount = at(spare);
  ASSERT_TRUE(spare_mount.has_value());
  // The test means something only if the two volumes really have different sources.
  ASSERT_NE(spare_mount->source, source);
  // Created while the device is mounted as Spare. The folder belongs to that file system, so it
  // shows up again once the device is mounted at the Backup path.
  ASSERT_EQ(::mkdir((spare + "/dest").c_str(), 0755), 0);
  ASSERT_TRUE(unmount_volume("Backup"));
  ASSERT_EQ(::mount(spare_mount->source.c_str(), point.c_str(), "ext4", 0, nullptr), 0)
      << std::strerror(errno);

  // The path is right but the device is not the recorded one, and the message names the device
  // found there now.
  EXPECT_EQ(testing::outcome(check_backup_target(point + "/dest", selected(point, source))),
            "Backup-Ziel ist nicht wie ausgewählt eingehängt: /Volumes/Backup (aktuell: " +
                spare_mount->source + " auf /Volumes/Backup)");
  // The same mount passes without a recorded source, so the refusal above rests on the source
  // alone.
  EXPECT_TRUE(check_backup_target(point + "/dest", selected(point, "")).has_value());
  ::umount2(point.c_str(), MNT_DETACH);
}

TEST_F(TargetChecks, ASelectionBelowTheMountPoint) {
  // The selected volume path must lie on the mount that holds the target.
  std::string source;
  const auto point = backup_volume(source);
  ASSERT_FALSE(point.empty());
  const auto other = mount_volume("Other", testing::VolumeFs::Ext4, 64ull << 20);
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(::mkdir((point + "/dest/inner").c_str(), 0755), 0);
  // The target path still begins with the selected volume, but the bind mount puts another file
  // system at that spot. The path comparison therefore passes and the mount comparison has to
  // catch it.
  ASSERT_EQ(::mount(other.c_str(), (point + "/dest/inner").c_str(), nullptr, MS_BIND, nullptr), 0);
  auto r = check_backup_target(point + "/dest/inner", selected(point, source));
  ::umount2((point + "/dest/inner").c_str(), MNT_DETACH);
  // Checked only after the unmount, because a failing ASSERT leaves the test at once and would
  // skip it.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().starts_with("Backup-Ziel ist nicht wie ausgewählt eingehängt: /Volumes/Backup (aktuell: "))
      << r.error();
}

TEST_F(TargetChecks, AFileSystemWithoutHardLinks) {
  const std::string image = images_dir() + "/exfat.img";
  ASSERT_EQ(testing::run_command({"truncate", "-s", "64M", image}), 0);
  std::string out;
  ASSERT_EQ(testing::run_command({"mkfs.exfat", "-L", "Stick", image}, &out), 0) << out;
  const std::string point = "/Volumes/Stick";
  ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
  // The image is a plain file, so it needs a loop device to be mounted.
  ASSERT_EQ(testing::run_command({"mount", "-t", "exfat-fuse", "-o", "loop", image, point}, &out), 0) << out;
  auto m = at(point);
  ASSERT_TRUE(m.has_value()) << m.error();

  auto r = check_backup_target(point, selected(point, m->source));
  ::umount2(point.c_str(), MNT_DETACH);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Missing hard links do not refuse the target; the result only records it, and the third output
  // line announces the extra space for copied archives.
  EXPECT_FALSE(r->hard_links);
  const auto lines = target_lines(*r);
  ASSERT_EQ(lines.size(), 3u);
  // The type is taken from the mount lookup instead of being written out, so the test does not
  // depend on how the FUSE driver reports itself.
  EXPECT_EQ(lines[0], "Backup-Ziel: /Volumes/Stick (" + m->fs_type + ", " + m->source + ")");
  EXPECT_TRUE(lines[1].starts_with("Netzwerkziel: Schreib-/Leseprobe erfolgreich."));
  EXPECT_EQ(lines[2],
            "Das Ziel unterstützt keine Hardlinks. Unveränderte Archive werden kopiert und dafür "
            "zusätzlicher Speicher "
            "eingeplant.");
}

}  // namespace
}  // namespace tessary::target_mount
