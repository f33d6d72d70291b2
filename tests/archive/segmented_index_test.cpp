// The container's structural check: head, trailer, sealed index and the tiling of the parts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "archive/segmented.h"
#include "common/sha256.h"
#include "platform/fd.h"
#include "services/cancel.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using segmented::Index;
using segmented::Part;
using testing::TempDir;
using testing::write_file;

// 64 lowercase hex digits, the form the check accepts. It is not the digest of the filler bytes,
// so a container that passes shows that index() does not compare part contents with their digests.
const std::string kDigest(64, 'a');

Part part(uint64_t offset, uint64_t compressed, uint64_t raw) {
  return Part{offset, compressed, raw, kDigest, kDigest};
}

// A container whose parts are filler bytes of the recorded sizes and whose index is index_text.
std::string container_with(const std::string& index_text, uint64_t part_bytes) {
  // part_bytes is independent of index_text, so a case can record one size and store another. The
  // trailer is computed from the text as given, so even a malformed index gets a matching digest
  // and the check reaches the JSON itself.
  std::string out(segmented::kHeadMagic);
  out.append(part_bytes, 'p');
  out += index_text;
  out += segmented::trailer(index_text);
  return out;
}

// Adds up the compressed sizes, so the filler ends where the index begins: parts of 100 and 60
// bytes give 160. This allocates the whole sum, so cases with a size at the limit need
// container_with or a sparse file.
std::string container(const Index& idx) {
  uint64_t bytes = 0;
  for (const Part& p : idx.parts) bytes += p.compressed;
  return container_with(segmented::index_json(idx), bytes);
}

// Goes through a real file because index() takes a descriptor. fd is declared after dir and
// therefore closes before the folder object is destroyed.
IoResult<Index> check(const std::string& bytes) {
  TempDir dir;
  std::string path = write_file(dir / "c.aarset", bytes);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return segmented::index(fd.get());
}

// Folds success and failure into one string, so a table can hold passing and failing rows side by
// side.
std::string check_error(const std::string& bytes) {
  auto r = check(bytes);
  return r ? std::string("ok") : r.error().text;
}

TEST(SegmentedIndex, WrittenIndexRoundTripsAndMatchesTheDocumentedExample) {
  // The first part starts at 8, right behind the head magic, the second at 8 + 100 = 108, and 200
  // + 50 gives the recorded 250 raw bytes.
  Index idx{1, 250, {part(8, 100, 200), part(108, 60, 50)}};
  std::string json = segmented::index_json(idx);
  const std::string d = "\"" + kDigest + "\"";
  // Compares the whole text, so key order and the absence of white space are fixed too. A change
  // of either changes the bytes that the trailer's digest covers.
  EXPECT_EQ(json,
            "{\"version\":1,\"raw_bytes\":250,\"parts\":[{\"offset\":8,\"compressed\":100,\"raw\":200,"
            "\"compressed_sha256\":" +
                d + ",\"raw_sha256\":" + d +
                "},{\"offset\":108,\"compressed\":60,\"raw\":50,\"compressed_sha256\":" + d +
                ",\"raw_sha256\":" + d + "}]}");
  std::string bytes = container(idx);
  // 8 bytes of head magic, 100 + 60 bytes of parts, the index text and 48 bytes of trailer.
  EXPECT_EQ(bytes.size(), 8 + 160 + json.size() + 48);
  auto r = check(bytes);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, idx);

  std::string t = segmented::trailer(json);
  ASSERT_EQ(t.size(), 48u);
  // The trailer is 32 raw digest bytes, an 8-byte length and the 8-byte end magic.
  Sha256Digest sum = sha256(json);
  EXPECT_EQ(t.substr(0, 32), std::string(reinterpret_cast<const char*>(sum.data()), 32));
  // The lowest length byte comes first. The four digests alone take 256 characters, so the length
  // does not fit in one byte and has to be masked.
  EXPECT_EQ(static_cast<unsigned char>(t[32]), json.size() & 0xff);
  EXPECT_EQ(t.substr(40), "TSY2END1");
}

TEST(SegmentedIndex, FileAndTrailerChecks) {
  std::string good = container(Index{1, 5, {part(8, 3, 5)}});
  std::string bad_head = good;
  bad_head[0] = 'X';
  std::string bad_end = good;
  bad_end.back() = 'X';
  std::string bad_digest = good;
  // 48 bytes from the end is the first digest byte. The XOR is sure to change it, while the length
  // and both magics stay valid.
  bad_digest[bad_digest.size() - 48] ^= 1;

  // Head magic followed at once by a trailer: 8 + 32 + 8 + 8 = 56 bytes with no index between
  // them. A length of 1 would put the index start at 56 - 48 - 1 = 7, inside the head magic.
  auto with_length = [](uint64_t len) {
    std::string s(segmented::kHeadMagic);
    s.append(32, '\0');
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    s += segmented::kEndMagic;
    return s;
  };

  // 56 bytes is the least that holds head and trailer, so 55 gets the message for an incomplete
  // container and 56 goes on to the length check.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"55 bytes", std::string(55, 'x'), "Unvollständiger Teilarchiv-Container"},
      {"56 bytes, length 0", with_length(0), "Ungültiger oder fehlender Teilarchiv-Index"},
      {"56 bytes, length 1", with_length(1), "Ungültiger oder fehlender Teilarchiv-Index"},
      {"head magic", bad_head, "Ungültiger Teilarchiv-Kopf"},
      {"end magic", bad_end, "Ungültiger oder fehlender Teilarchiv-Index"},
      {"index digest", bad_digest, "Teilarchiv-Index: Prüfsumme stimmt nicht"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_error(c.bytes), c.error) << c.name;
}

TEST(SegmentedIndex, IndexLengthLimitIs64MiB) {
  TempDir dir;
  // Tries both sides of the limit, so a comparison that is off by one fails here.
  for (uint64_t len : {segmented::kMaxIndexBytes, segmented::kMaxIndexBytes + 1}) {
    std::string path = dir / ("big" + std::to_string(len));
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    std::string tail(segmented::kHeadMagic);
    ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), 0), 8);
    std::string trailer(40, '\0');
    // Bytes 32 to 39 hold the length, lowest byte first, behind the 32 digest bytes.
    for (int i = 0; i < 8; ++i) trailer[32 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
    trailer += segmented::kEndMagic;
    // A sparse file: head, len zero bytes, then the trailer.
    ASSERT_EQ(::pwrite(fd.get(), trailer.data(), trailer.size(), static_cast<off_t>(8 + len)), 48);
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    auto r = segmented::index(fd.get());
    ASSERT_FALSE(r);
    // The largest index passes the length check and fails only on its digest.
    EXPECT_EQ(r.error().text, len == segmented::kMaxIndexBytes
                                  ? "Teilarchiv-Index: Prüfsumme stimmt nicht"
                                  : "Ungültiger oder fehlender Teilarchiv-Index");
  }
}

TEST(SegmentedIndex, PartLimitsAndTiling) {
  const uint64_t max_raw = segmented::kMaxPartRaw;
  const uint64_t max_comp = segmented::kMaxPartCompressed;
  // Each failing row breaks one rule and keeps the rest consistent where it can. The gap row has 3
  // + 1 + 2 = 6 filler bytes, so its second part, at 12 instead of 11, still ends at the index and
  // only the tiling is wrong.
  struct Case {
    const char* name;
    Index idx;
    uint64_t part_bytes;  // filler actually present between head and index
    const char* error;
  } cases[] = {
      {"two parts", {1, 9, {part(8, 3, 4), part(11, 2, 5)}}, 5, "ok"},
      {"version 2", {2, 4, {part(8, 3, 4)}}, 3, "Nicht unterstützter Teilarchiv-Index"},
      {"no parts", {1, 0, {}}, 0, "Nicht unterstützter Teilarchiv-Index"},
      {"first offset", {1, 4, {part(9, 3, 4)}}, 4, "Ungültige Reihenfolge oder Größe der Teilarchive"},
      {"gap between parts",
       {1, 8, {part(8, 3, 4), part(12, 2, 4)}},
       6,
       "Ungültige Reihenfolge oder Größe der Teilarchive"},
      {"raw 0", {1, 0, {part(8, 3, 0)}}, 3, "Ungültige Reihenfolge oder Größe der Teilarchive"},
      {"compressed 0", {1, 4, {part(8, 0, 4)}}, 0, "Ungültige Reihenfolge oder Größe der Teilarchive"},
      {"raw over 1 GiB",
       {1, max_raw + 1, {part(8, 3, max_raw + 1)}},
       3,
       "Ungültige Reihenfolge oder Größe der Teilarchive"},
      {"compressed over limit",
       {1, 4, {part(8, max_comp + 1, 4)}},
       0,
       "Ungültige Reihenfolge oder Größe der Teilarchive"},
      {"parts end before index", {1, 4, {part(8, 3, 4)}}, 4, "Fehlende oder zusätzliche Teilarchiv-Daten"},
      {"raw sum", {1, 5, {part(8, 3, 4)}}, 3, "Fehlende oder zusätzliche Teilarchiv-Daten"},
  };
  // Uses container_with because the filler count belongs to the case. The row over the compressed
  // limit stores no filler at all, yet must report the size, so the limits are checked before the
  // end of the parts.
  for (const auto& c : cases)
    EXPECT_EQ(check_error(container_with(segmented::index_json(c.idx), c.part_bytes)), c.error) << c.name;

  Index upper_case{1, 4, {part(8, 3, 4)}};
  // Digests must be lowercase hex; uppercase is refused with the message used for order and size.
  upper_case.parts[0].raw_sha256 = std::string(64, 'A');
  EXPECT_EQ(check_error(container(upper_case)), "Ungültige Reihenfolge oder Größe der Teilarchive");
  Index short_digest{1, 4, {part(8, 3, 4)}};
  short_digest.parts[0].compressed_sha256 = std::string(63, 'a');
  EXPECT_EQ(check_error(container(short_digest)), "Ungültige Reihenfolge oder Größe der Teilarchive");
}

TEST(SegmentedIndex, LargestPartPassesWithoutItsBytesBeingRead) {
  // A sparse container with one part of the largest sizes: the check reads only head, trailer and index.
  TempDir dir;
  const uint64_t comp = segmented::kMaxPartCompressed;
  // With a single part, raw_bytes equals that part's raw size, so both sizes sit exactly on their
  // limits and the sums still agree.
  Index idx{1, segmented::kMaxPartRaw, {part(8, comp, segmented::kMaxPartRaw)}};
  std::string json = segmented::index_json(idx);
  std::string tail = json + segmented::trailer(json);
  std::string path = dir / "large.aarset";
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::pwrite(fd.get(), segmented::kHeadMagic.data(), 8, 0), 8);
  // Writing at 8 + comp leaves a hole where the part would be, so the file has its full length
  // without the disk space.
  ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), static_cast<off_t>(8 + comp)),
            static_cast<ssize_t>(tail.size()));
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  auto r = segmented::index(fd.get());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, idx);
}

TEST(SegmentedIndex, StrictRecordReading) {
  // A valid part record, so the cases that embed it fail only for the fault in the text around it.
  const std::string p = "{\"offset\":8,\"compressed\":3,\"raw\":4,\"compressed_sha256\":\"" + kDigest +
                        "\",\"raw_sha256\":\"" + kDigest + "\"}";
  struct Case {
    const char* name;
    std::string json;
    const char* contains;  // in the JSON reader's message
  } cases[] = {
      {"extra key", "{\"version\":1,\"raw_bytes\":4,\"parts\":[" + p + "],\"x\":1}", "unknown field `x`"},
      {"missing raw_bytes", "{\"version\":1,\"parts\":[" + p + "]}", "missing field `raw_bytes`"},
      {"repeated key", "{\"version\":1,\"version\":1,\"raw_bytes\":4,\"parts\":[" + p + "]}",
       "duplicate field `version`"},
      {"part key missing", "{\"version\":1,\"raw_bytes\":4,\"parts\":[{\"offset\":8}]}",
       "missing field `compressed`"},
      {"trailing data", "{\"version\":1,\"raw_bytes\":4,\"parts\":[" + p + "]} x", ""},
      {"negative size", "{\"version\":1,\"raw_bytes\":-4,\"parts\":[" + p + "]}", ""},
  };
  for (const auto& c : cases) {
    // 3 filler bytes match the recorded compressed size, and the trailer matches the text, so the
    // failure comes from reading the record.
    auto r = check(container_with(c.json, 3));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text.find(c.contains), std::string::npos) << c.name << ": " << r.error().text;
    // A malformed index must not look like a file that could not be opened for lack of rights.
    EXPECT_FALSE(r.error().permission_denied());
  }
  // Trailing white space is allowed.
  EXPECT_EQ(check_error(container_with("{\"version\":1,\"raw_bytes\":4,\"parts\":[" + p + "]} \n", 3)), "ok");
}

TEST(SegmentedIndex, HeadMagicTest) {
  TempDir dir;
  // Only the first 8 bytes count. A file shorter than that is a plain "no", not an error.
  EXPECT_EQ(segmented::is_segmented(write_file(dir / "exact", "TSY2AA01")), true);
  EXPECT_EQ(segmented::is_segmented(write_file(dir / "longer", "TSY2AA01rest")), true);
  EXPECT_EQ(segmented::is_segmented(write_file(dir / "short", "TSY2AA0")), false);
  EXPECT_EQ(segmented::is_segmented(write_file(dir / "plain", "pbze....")), false);
  EXPECT_EQ(segmented::is_segmented(write_file(dir / "empty", "")), false);
  // A file that cannot be opened gives an error instead of false, so callers can tell it from
  // another format.
  auto missing = segmented::is_segmented(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(SegmentedIndex, CancelledCheck) {
  // Success means that nothing was cancelled and work may go on.
  EXPECT_TRUE(segmented::cancelled());
  VERIFY_CANCELLED = true;
  auto r = segmented::cancelled();
  // The flag is shared by the whole process. It is cleared before the assertions because a failing
  // ASSERT leaves the function and would cancel later tests.
  VERIFY_CANCELLED = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Backup abgebrochen");
}

}  // namespace
}  // namespace tessary
