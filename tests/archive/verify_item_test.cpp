/*
 * Checks the verification of a single archive against its record, once directly with verify_item
 * and once with VerifyAhead, which starts hashing on a thread of its own and answers at take().
 * Both must give the same answer and the same error text. The cases change either the record or
 * the file, and the file also while the hashing runs or after it has ended. The cancel flag is
 * process-wide, so the tests that set it reset it before they assert.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "archive/verify.h"
#include "archive/verify_support.h"
#include "common/sha256.h"
#include "services/cancel.h"
#include "support/temp_dir.h"

namespace tessary::restore {
namespace {

TEST(VerifyItemTest, ChecksNameDigestFormTypeSizeAndDigestInThatOrder) {
  testing::TempDir dir;
  const std::string content = "archive bytes";
  // The archive has 13 bytes. The last number, 99, plays no part in the check: the matching case
  // passes with it.
  const BackupItem good{"~/Documents", "a.aarset", sha256_hex(content), content.size(), 99};
  struct Case {
    const char* name;
    std::function<void(BackupItem&)> change;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"matching", [](BackupItem&) {}, ""},
      {"digest in upper case",
       [](BackupItem& i) {
         for (char& c : i.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       ""},
      {"parent name before anything",
       [](BackupItem& i) {
         // Name and digest are both invalid, so the error tells which one is looked at first.
         i.archive = "..";
         i.hash = "x";
       },
       R"(Unsafe path component: "..")"},
      {"digest too short", [](BackupItem& i) { i.hash.pop_back(); }, "Invalid SHA-256 for ~/Documents"},
      {"digest not hex", [](BackupItem& i) { i.hash[0] = 'g'; }, "Invalid SHA-256 for ~/Documents"},
      {"missing archive", [](BackupItem& i) { i.archive = "gone.aarset"; },
       "gone.aarset: No such file or directory (os error 2)"},
      {"link to the archive", [](BackupItem& i) { i.archive = "link.aarset"; },
       "Not a regular archive: link.aarset"},
      {"folder", [](BackupItem& i) { i.archive = "folder"; }, "Not a regular archive: folder"},
      {"link to nothing", [](BackupItem& i) { i.archive = "dangling.aarset"; },
       "Not a regular archive: dangling.aarset"},
      {"named pipe without a writer", [](BackupItem& i) { i.archive = "pipe"; },
       "Not a regular archive: pipe"},
      // The size check comes before any hashing, so a wrong digest is not reported.
      {"one byte larger",
       [](BackupItem& i) {
         // The record now says 14 bytes for 13. The digest is wrong but well formed, so it gets
         // past the form check.
         ++i.archive_size_bytes;
         i.hash = std::string(64, '0');
       },
       "Archive size mismatch: a.aarset"},
      {"other digest", [](BackupItem& i) { i.hash = sha256_hex("other"); }, "SHA-256 mismatch: a.aarset"},
  };
  // The files are set up once and stay as they are; the cases only edit a copy of the record.
  testing::write_file(dir / "a.aarset", content);
  std::filesystem::create_symlink("a.aarset", dir / "link.aarset");
  std::filesystem::create_directory(dir / "folder");
  // The type must be taken from the link itself. Following it would report a missing file instead
  // of an irregular archive.
  std::filesystem::create_symlink("gone.aarset", dir / "dangling.aarset");
  // Opening a pipe for reading normally blocks until a writer appears, so a check that opened it
  // that way before looking at the type would hang here.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackupItem item = good;
    c.change(item);
    auto r = verify_item(dir.path(), item);
    // The temporary lives until the end of the statement, so take() still finds its check alive.
    auto ahead = VerifyAhead(dir.path(), item).take();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(ahead) << ahead.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      ASSERT_FALSE(ahead);
      EXPECT_EQ(ahead.error(), c.error);
    }
  }
}

// Whatever happens to the archive between the start and take(), the answer is verify_item's then: while
// the digest ahead runs, and once it is done and its thread gone.
TEST(VerifyItemTest, CheckStartedAheadAnswersWhatTheFileIsAtTake) {
  // 3 MiB makes it likely that the digest is still being computed when the file changes; the
  // outcome must be the same if it is not.
  const std::string content(3 << 20, 'a');
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const auto&) {}, ""},
      {"replaced by the same bytes",
       [&](const auto& a) {
         // A new file with the old bytes must pass: the check is about the content at take(), not
         // about the file that was there at the start.
         std::filesystem::remove(a);
         testing::write_file(a, content);
       },
       ""},
      {"replaced by other bytes of its size",
       [&](const auto& a) {
         std::filesystem::remove(a);
         // The size stays equal, so an answer based on size alone, or on the digest of the old
         // file, would wrongly pass.
         testing::write_file(a, std::string(content.size(), 'b'));
       },
       "SHA-256 mismatch: a.aarset"},
      {"rewritten in place with other bytes of its size",
       [&](const auto& a) { testing::write_file(a, std::string(content.size(), 'b')); },
       "SHA-256 mismatch: a.aarset"},
      {"grown", [&](const auto& a) { testing::write_file(a, content + "x"); },
       "Archive size mismatch: a.aarset"},
      {"removed", [](const auto& a) { std::filesystem::remove(a); },
       "a.aarset: No such file or directory (os error 2)"},
      {"replaced by a link",
       [](const auto& a) {
         // The link leads to the original bytes, so following it would pass; it is refused for
         // being a link.
         std::filesystem::rename(a, a + ".old");
         std::filesystem::create_symlink("a.aarset.old", a);
       },
       "Not a regular archive: a.aarset"},
      {"cancelled", [](const auto&) { VERIFY_CANCELLED = true; }, "Vorgang abgebrochen"},
  };
  // The baseline for seeing that the hashing thread has ended; it is taken before the first check
  // starts.
  const size_t threads = testing::thread_count();
  for (const bool settled : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (settled ? ", after the digest ahead" : ""));
      testing::TempDir dir;
      const auto archive = dir / "a.aarset";
      testing::write_file(archive, content);
      const BackupItem item{"~/x", "a.aarset", sha256_hex(content), content.size(), 1};
      VerifyAhead check(dir.path(), item);
      // In the second round, waits until the thread count is back at the baseline, so the change
      // comes after the digest is complete. Even then a cancel must win over the finished digest.
      while (settled && testing::thread_count() > threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      c.change(archive);
      auto r = check.take();
      // Reset before the assertions, because a failing ASSERT leaves the test and would hand the
      // flag on to the next one.
      VERIFY_CANCELLED = false;
      if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
      }
    }
}

TEST(VerifyItemTest, CheckStartedAheadStopsWhenDroppedUntaken) {
  testing::TempDir dir;
  const std::string content(8 << 20, 'a');
  testing::write_file(dir / "a.aarset", content);
  // Each temporary is destroyed at the semicolon without take(), most likely while its 8 MiB are
  // still being hashed. The test passes if the destructor ends the thread and returns.
  for (int i = 0; i < 3; ++i)
    VerifyAhead(dir.path(), {"~/x", "a.aarset", sha256_hex(content), content.size(), 1});
}

TEST(VerifyItemTest, CancelStopsTheHashing) {
  testing::TempDir dir;
  testing::write_file(dir / "a.aarset", "data");
  VERIFY_CANCELLED = true;
  // Size and digest are right, so nothing but the flag can make this fail.
  auto r = verify_item(dir.path(), {"~/x", "a.aarset", sha256_hex("data"), 4, 4});
  VERIFY_CANCELLED = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Vorgang abgebrochen");
}

}  // namespace
}  // namespace tessary::restore
