// Listing and extracting archive files: a real tree round-trips through the archive tool; the format
// gate, the destination rules, the space test and the flag check are proved with small fakes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/apple_archive.h"
#include "platform/file_flags.h"
#include "platform/mounts.h"
#include "support/fake_tool.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using apple_archive::extract;
using apple_archive::inspect;

TEST(ArchiveExtraction, RealTreeRoundTrips) {
  testing::TempDir dir;
  testing::write_file(dir / "src/Photos/a.txt", "alpha");
  // The closing "end" after 200000 equal bytes makes a cut or shifted copy show up in the
  // comparison.
  testing::write_file(dir / "src/Photos/sub/b.bin", std::string(200000, 'b') + "end");
  ASSERT_EQ(::symlink("a.txt", (dir / "src/Photos/link").c_str()), 0);
  ASSERT_TRUE(apple_archive::create(dir / "src/Photos", dir / "out.aar"));

  auto index = inspect(dir / "out.aar");
  ASSERT_TRUE(index) << index.error();
  std::vector<std::string> paths;
  // Paths are taken in the index's own order and begin with the name of the archived folder, not
  // with the path it was read from.
  for (const auto& [p, e] : *index) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"Photos", "Photos/a.txt", "Photos/link", "Photos/sub",
                                             "Photos/sub/b.bin"}));
  // For a file dat is its length, 5 for "alpha"; for a link lnk is the stored target, kept
  // relative.
  EXPECT_EQ(index->at("Photos/a.txt").dat, 5u);
  EXPECT_EQ(index->at("Photos/link").lnk, "a.txt");

  ASSERT_EQ(::mkdir((dir / "dest").c_str(), 0700), 0);
  // The root name is checked before anything is written. The next call relies on that: it reuses
  // the same destination, which must still be empty.
  auto wrong = extract(dir / "out.aar", dir / "dest", "Other");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Archive root does not match selected target: Other");
  auto r = extract(dir / "out.aar", dir / "dest", "Photos");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_file(dir / "dest/Photos/a.txt"), "alpha");
  EXPECT_EQ(testing::read_file(dir / "dest/Photos/sub/b.bin"), std::string(200000, 'b') + "end");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "dest/Photos/link"), "a.txt");
}

TEST(ArchiveExtraction, OnlyLzfseArchivesAndContainersAreListed) {
  testing::TempDir dir;
  // The fake would succeed if it were called, so the errors below can only come from the check
  // made before the tool starts.
  testing::FakeTool aa(dir.path(), platform::Tool::Aa, "exit 0");
  testing::write_file(dir / "backup.tar", std::string("etc/passwd") + std::string(502, '\0') + "ustar");
  // Three bytes are fewer than the format check reads, which gives a read error and not the
  // message about an unsupported format.
  testing::write_file(dir / "short", "pbz");
  auto tar = inspect(dir / "backup.tar");
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error(),
            "Dieses Backup benötigt AppleArchive mit LZFSE (.aarset oder .aar). TAR-Archive werden in dieser "
            "Version nicht unterstützt.");
  auto short_file = inspect(dir / "short");
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error(), "failed to fill whole buffer");
  EXPECT_EQ(inspect(dir / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(aa.calls().empty());
}

// A fake tool whose listing is fixed and whose extraction makes one plain file.
struct FakeArchive {
  // The script drains its input first, so that whoever feeds it the archive is not cut off by a
  // closed pipe. A listing is placed between single quotes in the shell text and so must not
  // contain one itself. For an extraction the script falls through to extract_body, where "$3" is
  // the destination folder.
  explicit FakeArchive(const std::string& listing, const std::string& extract_body = "")
      : archive(testing::write_file(dir / "a.aar", "pbze-fake")),
        aa(dir.path(), platform::Tool::Aa,
           "cat > /dev/null\nif [ \"$1\" = list ]; then printf '%s' '" + listing + "'; exit 0; fi\n" +
               extract_body) {}
  // Members are initialised in the order declared here, and both the archive and the fake tool are
  // placed in dir, so dir has to stay first.
  testing::TempDir dir;
  std::string archive;
  testing::FakeTool aa;
};

TEST(ArchiveExtraction, ListingToolProblemsAreReported) {
  // A failing exit joins both output streams into one message. Any text on the error stream counts
  // as a failure too, even with exit status 0 and a listing that parses. After that the listing
  // itself is judged: a numeric path, an empty list and a path that climbs out with ".." are each
  // refused.
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {"echo partial; echo broken >&2; exit 4", "AppleArchive index failed (exit status: 4): partial broken"},
      {"echo '[]'; echo 'warn' >&2", "AppleArchive index: warn\n"},
      {"echo '[{\"PAT\":1,\"TYP\":\"F\"}]'", "Ungültiger AppleArchive-Index: "},
      {"echo '[]'", "Archive contains no items"},
      {"echo '[{\"PAT\":\"../x\",\"TYP\":\"F\"}]'", "Unsafe AppleArchive path: ../x"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string archive = testing::write_file(dir / "a.aar", "pbze");
    testing::FakeTool aa(dir.path(), platform::Tool::Aa, std::string("cat > /dev/null\n") + c.body);
    auto r = inspect(archive);
    ASSERT_FALSE(r) << c.body;
    // Only the beginning is compared, because an invalid index adds the parser's own wording after
    // the fixed text.
    EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
  }
}

TEST(ArchiveExtraction, DestinationMustBeAnEmptyRealFolder) {
  FakeArchive fake(R"([{"PAT":"r","TYP":"D"}])");
  // A hidden file is enough to make the folder count as not empty.
  testing::write_file(fake.dir / "hidden/.DS_Store", "");
  ASSERT_EQ(::mkdir((fake.dir / "empty").c_str(), 0700), 0);
  // The link leads to a folder that would qualify, so the refusal shows that the destination
  // itself is examined and the link is not followed.
  ASSERT_EQ(::symlink("empty", (fake.dir / "link").c_str()), 0);
  testing::write_file(fake.dir / "file", "");
  for (const char* d : {"hidden", "link", "file"}) {
    auto r = extract(fake.archive, fake.dir / d, std::nullopt);
    ASSERT_FALSE(r) << d;
    EXPECT_EQ(r.error(), "Extraction requires an empty private directory") << d;
  }
  EXPECT_EQ(extract(fake.archive, fake.dir / "absent", std::nullopt).error(),
            "No such file or directory (os error 2)");
  // Three refused destinations and the absent one make four calls. The archive is listed before
  // the destination is judged, and extraction is never started.
  EXPECT_EQ(fake.aa.calls().size(), 4u) << "only the listings ran";
}

TEST(ArchiveExtraction, SpaceIsTestedBeforeTheToolStarts) {
  // The one file is 3221225472 bytes, or 3 GiB.
  FakeArchive fake(R"([{"PAT":"r","TYP":"D"},{"PAT":"r/big","TYP":"F","DAT":3221225472}])");
  ASSERT_EQ(::mkdir((fake.dir / "dest").c_str(), 0700), 0);
  // 4 << 20 blocks of 1024 bytes are 4 GiB free. The 3 GiB file alone would fit, so the refusal
  // depends on the reserve that extraction wants on top of the content.
  platform::ScopedSpaceInfo four_gib([](const std::string&) {
    return IoResult<platform::SpaceInfo>(platform::SpaceInfo{uint64_t{4} << 20, 1024});
  });
  auto r = extract(fake.archive, fake.dir / "dest", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Nicht genug freier Speicher"), std::string::npos) << r.error();
  // The single call is the listing, which supplies the sizes for the sum.
  EXPECT_EQ(fake.aa.calls().size(), 1u);

  // This size is the largest 64-bit value, so adding anything to it would wrap round to a small
  // total that seems to fit. The sum has to stop with its own error.
  FakeArchive huge(R"([{"PAT":"r","TYP":"D"},{"PAT":"r/a","TYP":"F","DAT":18446744073709551615}])");
  ASSERT_EQ(::mkdir((huge.dir / "dest").c_str(), 0700), 0);
  EXPECT_EQ(extract(huge.archive, huge.dir / "dest", std::nullopt).error(), "Archive size overflow");
}

TEST(ArchiveExtraction, RecordedFlagsMustBeRestored) {
  // 32768 is 0x8000. The fake creates r/f as an ordinary file without that flag, so the comparison
  // after extraction expects 0x00008000 and finds 0.
  FakeArchive fake(R"([{"PAT":"r","TYP":"D"},{"PAT":"r/f","TYP":"F","FLG":32768}])",
                   "mkdir \"$3/r\" && : > \"$3/r/f\"");
  ASSERT_EQ(::mkdir((fake.dir / "dest").c_str(), 0700), 0);
  auto r = extract(fake.archive, fake.dir / "dest", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      (fake.dir / "dest/r/f") +
          ": AppleArchive-Dateiflags nicht wiederhergestellt (erwartet 0x00008000, vorhanden 0x00000000)");
  // The first call is the listing, the second the extraction. Its arguments are compared in full,
  // and their order matters to the fakes too, which find the destination as the third one.
  auto calls = fake.aa.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1],
            (std::vector<std::string>{"extract", "-d", fake.dir / "dest", "-exclude-field", "uid,gid",
                                      "-no-ignore-eperm", "-enable-holes", "-afsc", "lzfse"}));
}

TEST(ArchiveExtraction, ExtractionToolProblemsAreReported) {
  struct Case {
    const char* body;
    // In the second case the tool makes the folder and exits with 0, yet its note on the error
    // stream still turns the extraction into a failure.
    const char* text;
  } cases[] = {
      {"echo out; echo bad >&2; exit 2", "AppleArchive extraction failed (exit status: 2): out bad"},
      {"mkdir \"$3/r\"; echo 'note' >&2", "AppleArchive meldet: note\n"},
  };
  for (const auto& c : cases) {
    FakeArchive fake(R"([{"PAT":"r","TYP":"D"}])", c.body);
    ASSERT_EQ(::mkdir((fake.dir / "dest").c_str(), 0700), 0);
    auto r = extract(fake.archive, fake.dir / "dest", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

// A volume that folds case (exFAT) holds one file for two names that Linux keeps apart: extraction refuses
// the second name instead of merging it into the first.
class CaseFoldingExtraction : public testing::MountNamespaceTest {};

TEST_F(CaseFoldingExtraction, SecondNameIsRefusedAndNothingIsOverwritten) {
  testing::TempDir dir;
  testing::write_file(dir / "src/Docs/Read.me", "first");
  testing::write_file(dir / "src/Docs/read.me", "second");
  ASSERT_TRUE(apple_archive::create(dir / "src/Docs", dir / "out.aar"));
  auto index = inspect(dir / "out.aar");
  ASSERT_TRUE(index) << index.error();
  // The folder and its two files: both spellings are separate entries in the archive, so the clash
  // arises only on the volume.
  EXPECT_EQ(index->size(), 3u);

  const std::string image = images_dir() + "/exfat.img";
  const std::string point = "/Volumes/Stick";
  ASSERT_EQ(testing::run_command({"truncate", "-s", "3G", image}), 0);  // sparse; extraction wants 2 GiB free
  std::string out;
  ASSERT_EQ(testing::run_command({"mkfs.exfat", image}, &out), 0) << out;
  ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
  ASSERT_EQ(testing::run_command({"mount", "-t", "exfat-fuse", "-o", "loop", image, point}, &out), 0) << out;
  ASSERT_EQ(::mkdir((point + "/dest").c_str(), 0700), 0);

  auto r = extract(dir / "out.aar", point + "/dest", "Docs");
  ASSERT_FALSE(r);
  // The pattern leaves out the first letter because either spelling may be the one that comes
  // second and is refused.
  EXPECT_NE(r.error().find("ead.me"), std::string::npos) << r.error();
  // The name that came first keeps its own data.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(point + "/dest/Docs"))
    names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  // Content must belong to the name that survived. "Read.me" holding "second" would mean the later
  // file had been written into the earlier one.
  EXPECT_EQ(testing::read_file(point + "/dest/Docs/" + names[0]), names[0] == "Read.me" ? "first" : "second");
  EXPECT_EQ(testing::run_command({"umount", point}), 0);
}

// The listing read ahead stands only for the file the caller then checked, unchanged; anything else is
// listed again, with inspect's own outcome.
TEST(ArchiveExtraction, ListingAheadCountsOnlyForTheSameUnchangedFile) {
  const std::string one = R"([{"PAT":"r","TYP":"D"},{"PAT":"r/a","TYP":"F","DAT":1}])";
  const std::string two = R"([{"PAT":"r","TYP":"D"},{"PAT":"r/b","TYP":"F","DAT":2}])";
  enum class Then { Nothing, Replaced, Touched };
  struct Case {
    const char* name;
    std::string first;  // the listing in the file when the listing ahead starts
    Then then;          // after the tool ran ahead, before take
    // The number of tool runs tells the two ways apart: 1 means the early listing was used, 2
    // means it was discarded and the archive listed again. A failure ahead is not passed on
    // either; the second run produces the error.
    size_t runs;
    std::string outcome;
  } cases[] = {
      {"unchanged", one, Then::Nothing, 1, "r r/a"},
      {"another file in its place", one, Then::Replaced, 2, "r r/b"},
      {"written since", one, Then::Touched, 2, "r r/a"},
      {"failed ahead", "[]", Then::Nothing, 2, "Archive contains no items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The tool lists what follows the file's magic.
    testing::FakeTool aa(dir.path(), platform::Tool::Aa, "[ \"$1\" = list ] && tail -c +5");
    const std::string archive = testing::write_file(dir / "a.aar", "pbze" + c.first);
    // Turns success and failure into one string, so that a single column of the table can hold
    // either paths or an error.
    auto listed = [&](const Result<apple_archive::ArchiveIndex>& r) {
      if (!r) return r.error();
      std::string out;
      for (const auto& [p, e] : *r) out += (out.empty() ? "" : " ") + p;
      return out;
    };
    std::string outcome;
    {
      apple_archive::InspectAhead ahead(archive);
      // Waits up to 30 seconds, 3000 times 10 ms, for the early run to begin. Changing the file
      // before that would let the tool see only the new state, and the case would prove nothing.
      for (int i = 0; i < 3000 && aa.calls().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(aa.calls().size(), 1u);
      if (c.then == Then::Replaced) {
        testing::write_file(dir / "b.aar", "pbze" + two);
        // The rename puts a different file under the same path, so an equal path is not enough to
        // accept the early listing.
        ASSERT_EQ(::rename((dir / "b.aar").c_str(), archive.c_str()), 0);
      } else if (c.then == Then::Touched) {
        // The access time is left alone and the modification time set to one second after the
        // epoch. The bytes stay the same, so the time stamp by itself must cause the second run.
        const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
      }
      // Opened after the change, as a caller would do it. take receives this descriptor and has to
      // match the early listing against the file behind it.
      auto fd = apple_archive::open_archive(archive);
      ASSERT_TRUE(fd) << fd.error();
      outcome = listed(ahead.take(fd->get()));
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(aa.calls().size(), c.runs);
  }
}

// A listing ahead that is not taken ends with its owner, however long the tool would still run.
TEST(ArchiveExtraction, ListingAheadNotTakenIsStopped) {
  testing::TempDir dir;
  // The fake never ends by itself and its output never becomes complete JSON, so the listing
  // cannot finish on its own.
  testing::FakeTool aa(dir.path(), platform::Tool::Aa,
                       "printf '['; while :; do printf ' '; sleep 0.05; done");
  const std::string archive = testing::write_file(dir / "a.aar", "pbze");
  {
    apple_archive::InspectAhead ahead(archive);
    for (int i = 0; i < 3000 && aa.calls().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The tool must be running when the block ends; otherwise there would be nothing for the
    // destructor to stop.
    ASSERT_EQ(aa.calls().size(), 1u);
  }
  // Getting here at all is the main proof, since a destructor that waited for the tool would hang.
  // The count adds that no second listing was started.
  EXPECT_EQ(aa.calls().size(), 1u);
}

}  // namespace
}  // namespace tessary
