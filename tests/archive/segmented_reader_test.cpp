// Reading part containers: the part decoders on disk and in memory, the reader's delivery part by part,
// its failures, and listing and extraction of a real tree through a container.
#include "archive/segmented_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "archive/apple_archive.h"
#include "archive/ram_parts.h"
#include "common/sha256.h"
#include "platform/aa_header.h"
#include "platform/fd.h"
#include "platform/mounts.h"
#include "services/cancel.h"
#include "services/throttle.h"
#include "services/work_progress.h"
#include "support/container_builder.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

namespace aa = platform::aa;
using segmented::Part;
using testing::ContainerPart;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Expected from both the disk and the memory road, in contrast to the raw digest message, which
// differs between the two part decoders.
constexpr const char* kCompressedMismatch = "Teilarchiv beschädigt: komprimierte Prüfsumme stimmt nicht";
constexpr const char* kBadContent = "Ungültiger Inhalt eines Teilarchivs";

// A fixed seed gives the same bytes in every run. They hardly compress, so a part's compressed
// size stays close to its raw size.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Keeps the bytes that arrived before a failure next to the error, since many tests check both.
struct Drained {
  std::string bytes;
  std::string error;  // empty at a clean end
};

// Reads until the end or the first error. buf_size must not be 0: an empty read returns 0, which
// would be taken for the end of the stream.
Drained drain(tessary::Reader& reader, size_t buf_size = 100'000) {
  Drained d;
  std::vector<char> buf(buf_size);
  for (;;) {
    auto n = reader.read(buf);
    if (!n) {
      d.error = n.error().text;
      return d;
    }
    if (*n == 0) return d;
    d.bytes.append(buf.data(), *n);
  }
}

// Uses EXPECT because ASSERT needs a function returning void. After a failure the caller gets an
// invalid descriptor and its own checks fail next.
platform::UniqueFd open_read(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

// The lines a progress session on this thread reports while it lives.
class RecordedProgress {
 public:
  // The sink captures this, so the object has to stay where it was built. session_ is declared
  // last: it starts once the mutex and the list exist and ends before they are destroyed.
  RecordedProgress()
      : session_(work_progress::Session::with_sink([this](const std::string& line, bool log) {
          std::lock_guard lock(mutex_);
          // Lines reported without the log flag are dropped, so the tests compare only the lasting
          // ones.
          if (log) lines_.push_back(line);
        })) {}
  // Returns a copy taken under the lock, so a test can walk through it while the session is still
  // reporting.
  std::vector<std::string> log_lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  testing::StillProgressClock still_;  // no heartbeat line, however slow the machine
  std::mutex mutex_;
  std::vector<std::string> lines_;
  work_progress::Session session_;
};

// Every test gets a scratch folder and room in every folder (the disk road needs 5 GiB in the temporary
// folder); `available` can be lowered meanwhile.
class SegmentedReader : public ::testing::Test {
 protected:
  // Both flags are process-wide. Clearing them here also covers a test that left early through a
  // failing ASSERT.
  void TearDown() override {
    BACKUP_CANCELLED = false;
    VERIFY_CANCELLED = false;
  }

  // A second call with the same name overwrites the earlier container, so tests that need several
  // at once pass names.
  std::string write_container(const std::vector<ContainerPart>& parts, const std::string& name = "c.aarset") {
    return write_file(dir / name, testing::container_bytes(parts));
  }

  TempDir dir;
  // 1 TiB, far above the 5 GiB rule. It is declared before space, whose callback reads it, and is
  // atomic so that a lookup on another thread may overlap a change.
  std::atomic<uint64_t> available{uint64_t{1} << 40};
  // Answers the same for whatever path is asked, so the real disk of the test machine plays no
  // part.
  platform::ScopedSpaceInfo space{[this](const std::string&) -> IoResult<platform::SpaceInfo> {
    return platform::SpaceInfo{available.load(), 1};
  }};
};

// Three parts, the first two over 1 MiB of incompressible bytes (several copy chunks), the last short.
const std::string& three_part_raw() {
  // 2,621,440 + 12,345 = 2,633,785 bytes, built once and shared by the tests that use it.
  static const std::string raw = random_bytes((uint64_t{5} << 20) / 2 + 12345, 7);
  return raw;
}
// 1,310,720 bytes, half of the round amount above, so the split gives two full parts and a last
// one of 12,345 bytes.
constexpr size_t kThreePartSize = (size_t{5} << 20) / 4;

TEST_F(SegmentedReader, MemoryAndDiskRoadsDeliverTheExactRawStream) {
  const std::string& raw = three_part_raw();
  const std::string path = write_container(testing::split_into_parts(raw, kThreePartSize));
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory" : "disk");
    // Forces the answer to whether the memory road is ready, so both roads run on any machine.
    ram_parts::ScopedReadyOverride road(memory);
    RecordedProgress progress;
    auto reader = segmented::open(path);
    ASSERT_TRUE(reader) << reader.error();
    // An odd size, one above 64 KiB, so reads do not line up with chunk or part borders and some
    // of them have to stop at a border.
    Drained d = drain(**reader, 65'537);
    EXPECT_EQ(d.error, "");
    // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of megabytes of
    // random bytes.
    EXPECT_TRUE(d.bytes == raw) << d.bytes.size() << " of " << raw.size();
    std::vector<char> buf(16);
    EXPECT_EQ((*reader)->read(buf), 0u);  // the end stays the end
    EXPECT_EQ((*reader)->read(buf), 0u);

    std::vector<std::string> details, folders;
    for (const std::string& line : progress.log_lines()) {
      if (auto at = line.find("Teilarchiv "); at != std::string::npos) details.push_back(line.substr(at));
      // The 8 skipped bytes are the label "Ordner: " itself.
      if (auto at = line.find("Ordner: "); at != std::string::npos) folders.push_back(line.substr(at + 8));
    }
    EXPECT_EQ(details, (std::vector<std::string>{"Teilarchiv 1/3 zurückgelesen und geprüft",
                                                 "Teilarchiv 2/3 zurückgelesen und geprüft",
                                                 "Teilarchiv 3/3 zurückgelesen und geprüft"}));
    // Each part folder of the disk road is gone once the reader moved past it.
    std::set<std::string> part_folders;
    // A set, because several lines may name the same folder. The disk road must use a new folder
    // for each of the three parts, the memory road none.
    for (const std::string& f : folders)
      if (f.find("/tessary-") != std::string::npos) part_folders.insert(f);
    EXPECT_EQ(part_folders.size(), memory ? 0u : 3u);
    for (const std::string& f : part_folders) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  }
}

// One bit of a digest flipped, staying a hex digit.
std::string flip_bit(std::string digest) {
  // Toggling the lowest bit keeps the value within 0 to 15 and is sure to change it: '9' becomes
  // '8', 'a' becomes 'b', 'f' becomes 'e'. The digest must be lowercase hex with at least 11
  // digits.
  const char c = digest[10];
  const int v = (c <= '9' ? c - '0' : c - 'a' + 10) ^ 1;
  digest[10] = static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10);
  return digest;
}

TEST_F(SegmentedReader, DamagedPartFailsAfterTheEarlierPartsWereDeliveredInFull) {
  const std::string& raw = three_part_raw();
  auto parts = testing::split_into_parts(raw, kThreePartSize);
  const segmented::Index index = testing::container_index(parts);
  std::string damaged_bytes = testing::container_bytes(parts, index);
  // Changes the stored bytes in the middle of the third part and leaves the index as it was.
  damaged_bytes[index.parts[2].offset + index.parts[2].compressed / 2] ^= 0x10;
  segmented::Index wrong_digest = index;
  // The reverse case: the stored bytes are sound and the index expects another digest. Both must
  // look the same to the reader's caller.
  wrong_digest.parts[2].compressed_sha256 = flip_bit(wrong_digest.parts[2].compressed_sha256);
  const std::string containers[] = {
      write_file(dir / "damaged.aarset", damaged_bytes),
      write_file(dir / "digest.aarset", testing::container_bytes(parts, wrong_digest))};
  for (const std::string& path : containers) {
    for (bool memory : {true, false}) {
      SCOPED_TRACE(path + (memory ? " memory" : " disk"));
      ram_parts::ScopedReadyOverride road(memory);
      auto reader = segmented::open(path);
      // Opening succeeds in both cases, because a part's bytes are compared with their digest only
      // when the part is decoded.
      ASSERT_TRUE(reader) << reader.error();
      Drained d = drain(**reader);
      EXPECT_EQ(d.error, kCompressedMismatch);
      // The two parts before the bad one arrive complete, and not one byte of the third comes out.
      EXPECT_TRUE(d.bytes == raw.substr(0, 2 * kThreePartSize)) << d.bytes.size();
    }
  }
}

// The folder of the decoded payload file this process holds open, if any.
std::optional<std::string> open_part_folder() {
  // Looks at the link targets of this process's descriptors. Linux appends " (deleted)" to the
  // target of an unlinked file, so a payload that is removed but still open is not found here.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can close between listing and reading its link; the error code turns that into
    // a skipped entry instead of an exception.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    const std::string tail = "/decoded/payload";
    if (!ec && target.size() > tail.size() && target.ends_with(tail))
      return target.substr(0, target.size() - tail.size());
  }
  return std::nullopt;
}

TEST_F(SegmentedReader, DroppedReaderRemovesItsPartFolder) {
  const std::string path = write_container(testing::split_into_parts(three_part_raw(), kThreePartSize));
  ram_parts::ScopedReadyOverride disk(false);
  auto reader = segmented::open(path);
  ASSERT_TRUE(reader) << reader.error();
  std::vector<char> buf(1000);
  // The first read decodes the first part. 1000 bytes are far less than the part, so its payload
  // file is still open afterwards.
  ASSERT_EQ((*reader)->read(buf), 1000u);
  const auto folder = open_part_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(std::filesystem::exists(*folder + "/decoded/payload"));
  // Destroys the reader in the middle of a part, which must both close the payload and remove its
  // folder.
  reader->reset();
  EXPECT_FALSE(std::filesystem::exists(*folder));
  EXPECT_FALSE(open_part_folder());
}

// The "Teilarchiv k/n" details of the progress lines.
std::vector<std::string> part_details(RecordedProgress& progress) {
  // Keeps the order of the log and cuts off whatever stands before the label, so tests can compare
  // whole lists.
  std::vector<std::string> details;
  for (const std::string& line : progress.log_lines())
    if (auto at = line.find("Teilarchiv "); at != std::string::npos) details.push_back(line.substr(at));
  return details;
}

// Five parts decoded ahead of the reader: a part that fails stops the stream after the parts before it,
// reported as if it was decoded when due, and nothing of the later parts (decoded meanwhile) comes out.
TEST_F(SegmentedReader, FailingPartEndsTheStreamInOrderWhateverWasDecodedAhead) {
  const std::string raw = random_bytes(5 * 300'000, 11);
  const auto parts = testing::split_into_parts(raw, 300'000);
  const segmented::Index index = testing::container_index(parts);
  struct Case {
    const char* name;
    size_t part;
    bool damage_bytes;  // else the index's raw digest is wrong
    const char* error;
  } cases[] = {
      {"first part's bytes", 0, true, kCompressedMismatch},
      {"middle part's bytes", 2, true, kCompressedMismatch},
      {"middle part's raw digest", 1, false, "Entpackte Prüfsumme stimmt nicht"},
      {"last part's raw digest", 4, false, "Entpackte Prüfsumme stimmt nicht"},
  };
  ram_parts::ScopedReadyOverride memory(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the sound index, so one case's wrong digest does not reach the next.
    segmented::Index changed = index;
    if (!c.damage_bytes) changed.parts[c.part].raw_sha256 = flip_bit(changed.parts[c.part].raw_sha256);
    std::string bytes = testing::container_bytes(parts, changed);
    // The positions come from the sound index, which is valid here because a wrong raw digest does
    // not move any part.
    if (c.damage_bytes) bytes[index.parts[c.part].offset + index.parts[c.part].compressed / 2] ^= 0x10;
    const std::string path = write_file(dir / "failing.aarset", bytes);
    RecordedProgress progress;
    auto reader = segmented::open(path);
    ASSERT_TRUE(reader) << reader.error();
    // 70,000 does not divide 300,000, so the part borders fall inside a read and not at its start.
    Drained d = drain(**reader, 70'000);
    EXPECT_EQ(d.error, c.error);
    EXPECT_TRUE(d.bytes == raw.substr(0, c.part * 300'000)) << d.bytes.size();
    // Asked again, the stream stays at the failing part.
    Drained again = drain(**reader);
    EXPECT_EQ(again.error, c.error);
    EXPECT_EQ(again.bytes.size(), 0u);
    std::vector<std::string> expected;
    // Only the parts before the failing one may be reported, even if later ones were already
    // decoded.
    for (size_t k = 1; k <= c.part; ++k)
      expected.push_back(fmt::format("Teilarchiv {}/5 zurückgelesen und geprüft", k));
    EXPECT_EQ(part_details(progress), expected);
  }
}

// The child processes of this process, by thread.
std::vector<std::string> child_processes() {
  std::vector<std::string> children;
  // Linux lists children under the thread that started them. The decodes may run on other threads,
  // so the main thread's list alone would not be enough.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string listed = read_file(task.path() / "children");
    if (!listed.empty()) children.push_back(task.path().filename().string() + ": " + listed);
  }
  return children;
}

// A reader dropped early, with parts decoding ahead, ends and joins those decodes first: no tool child
// outlives it, and its container can go at once.
TEST_F(SegmentedReader, DroppedReaderEndsItsDecodesAhead) {
  const std::string raw = random_bytes(6 * 400'000, 13);
  const auto parts = testing::split_into_parts(raw, 400'000);
  const segmented::Index index = testing::container_index(parts);
  std::string damaged = testing::container_bytes(parts, index);
  // Damages the second part, so the first one still comes out and the failure meets decodes that
  // were started ahead.
  damaged[index.parts[1].offset + 7] ^= 0x01;
  struct Case {
    const char* name;
    // nullptr selects the sound container.
    const std::string* container;
    // 400,000 stops exactly at the end of the first part without asking for the second; 500,000
    // has to cross into the damaged one.
    size_t read;  // bytes read before the reader is dropped
  } const cases[] = {
      {"before the first read", nullptr, 0},
      {"inside the first part", nullptr, 1000},
      {"at the end of the first part", nullptr, 400'000},
      {"after a failed part", &damaged, 500'000},
  };
  ram_parts::ScopedReadyOverride memory(true);
  const std::string good = testing::container_bytes(parts, index);
  // A child left over from elsewhere would make the later checks meaningless, so the list has to
  // be empty at the start.
  ASSERT_EQ(child_processes(), std::vector<std::string>{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file(dir / "early.aarset", c.container ? *c.container : good);
    auto reader = segmented::open(path);
    ASSERT_TRUE(reader) << reader.error();
    std::vector<char> buf(1000);
    for (size_t done = 0; done < c.read;) {
      // Caps the last request so that the total is exactly c.read and the reader is dropped at the
      // intended place.
      auto n = (*reader)->read(std::span(buf).first(std::min(buf.size(), c.read - done)));
      if (!n) {
        EXPECT_EQ(n.error().text, kCompressedMismatch);
        break;
      }
      // A read of 0 would leave done unchanged and make the loop endless.
      ASSERT_GT(*n, 0u);
      done += *n;
    }
    reader->reset();
    // Checked right after the reset without waiting, so the destructor itself has to end and join
    // the decodes.
    EXPECT_EQ(child_processes(), std::vector<std::string>{});
    ASSERT_TRUE(std::filesystem::remove(path));
  }
}

// The road is chosen again for every part: memory, disk and memory again keep the stream and its order.
TEST_F(SegmentedReader, RoadChangingBetweenPartsKeepsTheStream) {
  const std::string raw = random_bytes(4 * 200'000, 17);
  const std::string path = write_container(testing::split_into_parts(raw, 200'000));
  // The override is a scoped object; the optional lets one end and the next begin while the reader
  // lives on.
  std::optional<ram_parts::ScopedReadyOverride> road;
  road.emplace(true);
  auto reader = segmented::open(path);
  ASSERT_TRUE(reader) << reader.error();
  std::string got;
  // The size of one part, so each round below takes exactly one part and the road changes on a
  // part border.
  std::vector<char> buf(200'000);
  for (bool memory : {true, false, true, false}) {
    road.reset();
    road.emplace(memory);
    size_t n = 0;
    for (size_t done = 0; done < buf.size(); done += n) {
      // A read may return less than asked for, so the rest of the part is requested until the
      // buffer is full.
      auto r = (*reader)->read(std::span(buf).subspan(done));
      ASSERT_TRUE(r) << r.error().text;
      ASSERT_GT(*r, 0u);
      n = *r;
    }
    got.append(buf.data(), buf.size());
    // The payload stays open after its last byte was delivered and goes when the next part is
    // taken. So it is there after a disk round and gone after a memory round.
    EXPECT_EQ(open_part_folder().has_value(), !memory);
  }
  EXPECT_EQ(drain(**reader).bytes, "");
  EXPECT_TRUE(got == raw);
}

TEST_F(SegmentedReader, DamagedIndexOrTruncatedFileFails) {
  auto parts = testing::split_into_parts(random_bytes(3000, 1), 1000);
  const segmented::Index index = testing::container_index(parts);
  const std::string good = testing::container_bytes(parts, index);
  // The end of the last part is where the index text begins.
  const uint64_t index_start = index.parts.back().offset + index.parts.back().compressed;

  std::string flipped = good;
  // Falls inside the index text. The digest is compared before the JSON is read, so the message is
  // about the digest and not about syntax.
  flipped[index_start + 5] ^= 0x01;
  auto r = segmented::open(write_file(dir / "index.aarset", flipped));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Teilarchiv-Index: Prüfsumme stimmt nicht");

  // One byte less shifts the last 48 bytes, so the end magic no longer matches.
  r = segmented::open(write_file(dir / "short.aarset", good.substr(0, good.size() - 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ungültiger oder fehlender Teilarchiv-Index");

  // Cut inside the second part after the index was checked: the first part still comes, then the end of
  // file is an error.
  const std::string path = dir / "cut.aarset";
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory" : "disk");
    ram_parts::ScopedReadyOverride road(memory);
    // Written anew for each road, because the pass before has truncated it.
    write_file(path, good);
    auto reader = segmented::open(path);
    ASSERT_TRUE(reader) << reader.error();
    // Leaves the first part whole and 10 bytes of the second. The reader has already accepted the
    // index and so meets the shortage only while copying the part.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(index.parts[1].offset + 10)), 0);
    Drained d = drain(**reader);
    EXPECT_EQ(d.bytes, parts[0].raw);
    EXPECT_EQ(d.error, "failed to fill whole buffer");
  }
}

using Entries = std::vector<std::tuple<uint64_t, std::string, std::string>>;  // type, path, data

// The raw form of a part holding entries.
std::string raw_entries(const Entries& entries) {
  // Each entry is a header followed directly by its data. The header carries the type, the path
  // and, if there is data, its size; the bytes themselves come after it.
  std::string raw;
  for (const auto& [type, path, data] : entries) {
    aa::Header h;
    EXPECT_TRUE(h.append_uint(aa::key("TYP"), type));
    EXPECT_TRUE(h.append_string(aa::key("PAT"), path));
    // An entry without data gets no DAT field at all, which suits the folder case.
    if (!data.empty()) {
      EXPECT_TRUE(h.append_blob(aa::key("DAT"), data.size()));
    }
    raw.append(reinterpret_cast<const char*>(h.encoded().data()), h.encoded().size());
    raw += data;
  }
  return raw;
}

// A part holding entries, converted to LZFSE by the archive tool.
std::string part_archive(const Entries& entries) {
  const std::string raw = raw_entries(entries);
  // The conversion can fail. The helper then records the failure and returns an empty string, so
  // the calling test goes on and fails at its own checks.
  auto lzfse = ram_parts::convert(ram_parts::Bytes(raw.begin(), raw.end()), "lzfse");
  EXPECT_TRUE(lzfse) << lzfse.error().text;
  return lzfse ? std::string(lzfse->begin(), lzfse->end()) : std::string();
}

TEST_F(SegmentedReader, PartThatIsNotOnePayloadFileIsRefusedOnTheDiskRoad) {
  // The entry type codes that go into the TYP field.
  constexpr uint64_t kFile = 'F', kDir = 'D';
  const std::string data = "slice of the stream";
  struct Case {
    const char* name;
    Entries entries;
  } cases[] = {
      {"two entries", {{kFile, "payload", data}, {kFile, "extra", "more"}}},
      {"other name", {{kFile, "data", data}}},
      {"folder", {{kDir, "payload", ""}}},
  };
  ram_parts::ScopedReadyOverride disk(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw side is the expected data in each case, so the index describes a proper part and
    // only the archive's entries are wrong.
    std::vector<ContainerPart> parts = {{part_archive(c.entries), data}};
    auto reader = segmented::open(write_container(parts, std::string(c.name) + ".aarset"));
    ASSERT_TRUE(reader) << reader.error();
    Drained d = drain(**reader);
    EXPECT_EQ(d.error, kBadContent);
    // Even the case with two entries, one of them the right payload, must not deliver anything.
    EXPECT_EQ(d.bytes, "");
  }
  // The same form with one payload file passes, so the cases above fail for their content alone.
  std::vector<ContainerPart> parts = {{part_archive({{kFile, "payload", data}}), data}};
  auto reader = segmented::open(write_container(parts, "good.aarset"));
  ASSERT_TRUE(reader) << reader.error();
  Drained d = drain(**reader);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.bytes, data);
}

TEST_F(SegmentedReader, CancellationStopsDeliveryButNotAnEmptyRead) {
  // 15 characters in steps of 5 give three parts.
  const auto parts = testing::split_into_parts("some raw stream", 5);
  const std::string path = write_container(parts);
  const Part part = testing::container_index(parts).parts[0];
  // Either flag alone must stop reading, and both give the same text.
  for (std::atomic<bool>* flag : {&BACKUP_CANCELLED, &VERIFY_CANCELLED}) {
    auto reader = segmented::open(path);
    ASSERT_TRUE(reader) << reader.error();
    std::vector<char> buf(4);
    // Takes 4 of the first part's 5 bytes. One decoded byte is left, so the refusal below shows
    // that the flag is checked even when data is at hand.
    ASSERT_EQ((*reader)->read(buf), 4u);
    *flag = true;
    // An empty read asks for nothing and returns 0 before the flags are looked at.
    EXPECT_EQ((*reader)->read(std::span<char>()), 0u);
    auto r = (*reader)->read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Backup abgebrochen");

    platform::UniqueFd fd = open_read(path);
    // The decoders check the flags themselves, so they also stop when called without a reader.
    EXPECT_EQ(segmented::decode_part_ram(fd.get(), path, part).error().text, "Backup abgebrochen");
    TempDir work;
    EXPECT_EQ(segmented::decode_part(fd.get(), path, part, work.path()).error().text, "Backup abgebrochen");
    *flag = false;
  }
}

TEST_F(SegmentedReader, ThrottleWaitOfAPartCopyStopsWithTheThrottlesText) {
  // Incompressible, so the first debit asks for a wait of well over one 50 ms slice at 1 MB/s.
  const std::vector<ContainerPart> parts = {testing::encoded_part(random_bytes(200'000, 9))};
  const std::string path = write_container(parts);
  const Part part = testing::container_index(parts).parts[0];
  testing::FakeClock clock;
  // The throttle is tied to a mount, so it has to be the one the container lies on for the copy to
  // be slowed.
  auto mount = platform::mount_id_of(path);
  ASSERT_TRUE(mount);
  auto guard = throttle::activate_mount(*mount, 1, false);
  ASSERT_TRUE(guard) << guard.error();
  // The order matters: the flag is set only once the copy is waiting. Set earlier, it would be
  // found by the decoder's own check, which gives a different text. The clock then moves on by one
  // slice so that the wait wakes and sees the flag.
  std::thread canceller([&] {
    clock.await_waiters(1);  // the copy sleeps off its first debit
    BACKUP_CANCELLED = true;
    clock.advance(std::chrono::milliseconds(50));
  });
  platform::UniqueFd fd = open_read(path);
  auto r = segmented::decode_part_ram(fd.get(), path, part);
  // Joined before the assertions, because leaving the function with a joinable thread would
  // terminate the whole test program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Vorgang abgebrochen");
}

TEST_F(SegmentedReader, TemporarySpaceIsRequiredForTheDiskRoadOnly) {
  const std::string container = write_container(testing::split_into_parts("raw stream of one part", 100));
  // Head magic and nothing sound after it: the space rule comes before the index is read.
  const std::string broken = write_file(dir / "broken.aarset", std::string(segmented::kHeadMagic) + "junk");
  const std::string plain = write_file(dir / "plain.aar", "pbze and the rest");
  // 1 MiB, the 1048576 bytes named in the message, against the 5 GiB that the disk road asks for.
  available = 1 << 20;
  {
    ram_parts::ScopedReadyOverride disk(false);
    for (const std::string& path : {container, broken}) {
      auto r = segmented::open(path);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), HasSubstr(": Nicht genug freier Speicher: 1048576 Bytes verfügbar, mindestens "
                                       "5368709120 Bytes plus Reserve erforderlich"));
    }
    // A file without the head magic is passed through as it is and needs no temporary space, even
    // on the disk road.
    auto r = segmented::open(plain);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(drain(**r).bytes, "pbze and the rest");
  }
  {
    ram_parts::ScopedReadyOverride memory(true);
    auto r = segmented::open(container);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(drain(**r).bytes, "raw stream of one part");
  }
  // The rule is asked again before each part on the disk road.
  ram_parts::ScopedReadyOverride disk(false);
  // Room is plentiful while opening and short before the first part, so the error has to come from
  // reading.
  available = uint64_t{1} << 40;
  auto r = segmented::open(container);
  ASSERT_TRUE(r) << r.error();
  available = 1 << 20;
  EXPECT_THAT(drain(**r).error, HasSubstr("Nicht genug freier Speicher"));
}

TEST_F(SegmentedReader, PartDecodersCheckEveryDigestAndLeaveOnlyThePayload) {
  const std::string raw = random_bytes(3000, 3);
  ContainerPart lzfse = testing::encoded_part(raw);
  // The raw single-entry form stored as it is: not an LZFSE archive.
  const ContainerPart plain = {raw_entries({{'F', "payload", raw}}), raw};

  const std::string path = write_container({lzfse, plain});
  const segmented::Index index = testing::container_index({lzfse, plain});
  const Part good = index.parts[0];

  {
    TempDir work;
    platform::UniqueFd fd = open_read(path);
    // The returned path lies inside the work folder that the caller provides, so the caller
    // decides how long the payload lives.
    auto payload = segmented::decode_part(fd.get(), path, good, work.path());
    ASSERT_TRUE(payload) << payload.error().text;
    EXPECT_EQ(*payload, work / "decoded/payload");
    EXPECT_TRUE(read_file(*payload) == raw);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(work.path()))
      left.push_back(e.path().string().substr(work.path().size()));
    // The whole content of the work folder: no copy of the compressed part and no other helper
    // file may stay behind.
    EXPECT_EQ(left, (std::vector<std::string>{"/decoded", "/decoded/payload"}));
    auto bytes = segmented::decode_part_ram(fd.get(), path, good);
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == raw);
  }

  Part bad_raw = good;
  // Each changed record differs from its valid source in one field, so one rule is broken at a
  // time.
  bad_raw.raw_sha256 = sha256_hex("something else");
  Part bad_compressed = good;
  bad_compressed.compressed_sha256 = sha256_hex("something else");
  Part plain_bad_compressed = index.parts[1];
  // Not LZFSE and also a wrong digest: the digest has to be reported, so it is compared before the
  // format is judged.
  plain_bad_compressed.compressed_sha256 = sha256_hex("something else");
  Part huge_raw = good;
  // One byte over the limit. The container is only a few kilobytes, so the size must be refused
  // before anything of that length is read.
  huge_raw.raw = ram_parts::kMaxPayload + 1;
  Part huge_compressed = good;
  huge_compressed.compressed = (uint64_t{144} << 20) + 1;
  struct Case {
    const char* name;
    Part part;
    // The raw digest message depends on the road, so the texts are listed separately. The two size
    // limits belong to the memory road alone.
    const char* disk;  // nullptr: not a disk case
    const char* memory;
  } cases[] = {
      {"raw digest", bad_raw, "Teilarchiv beschädigt: entpackte Prüfsumme stimmt nicht",
       "Entpackte Prüfsumme stimmt nicht"},
      {"compressed digest", bad_compressed, kCompressedMismatch, kCompressedMismatch},
      {"not LZFSE", index.parts[1], "Teilarchive müssen native LZFSE-Archive sein",
       "Teilarchive müssen native LZFSE-Archive sein"},
      {"not LZFSE, compressed digest", plain_bad_compressed, kCompressedMismatch, kCompressedMismatch},
      {"raw over 128 MiB", huge_raw, nullptr, "RAM-Teilarchiv zu groß"},
      {"compressed over 144 MiB", huge_compressed, nullptr, "RAM-Teilarchiv zu groß"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UniqueFd fd = open_read(path);
    if (c.disk) {
      TempDir work;
      auto r = segmented::decode_part(fd.get(), path, c.part, work.path());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.disk);
    }
    auto r = segmented::decode_part_ram(fd.get(), path, c.part);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.memory);
    // Checking without handing out the bytes has to fail with the same text as decoding.
    auto checked = segmented::check_part_ram(fd.get(), path, c.part);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, c.memory);
  }
  platform::UniqueFd fd = open_read(path);
  // The unchanged part passes, so the failures above come from the changed records and not from
  // the file.
  EXPECT_TRUE(segmented::check_part_ram(fd.get(), path, good));
}

TEST_F(SegmentedReader, ContainerOfARealTreeListsAndExtracts) {
  write_file(dir / "src/tree/notes.txt", "hello\n");
  const std::string big = random_bytes(300'000, 5);
  write_file(dir / "src/tree/sub/data.bin", big);
  // A relative target, which must come back exactly as written and not resolved.
  ASSERT_EQ(::symlink("../notes.txt", (dir / "src/tree/sub/link").c_str()), 0);
  auto source = apple_archive::RawSource::open(dir / "src/tree");
  ASSERT_TRUE(source) << source.error();
  Drained raw = drain(*source);
  ASSERT_EQ(raw.error, "");
  // Parts of 131,072 bytes are smaller than the 300,000 bytes of data.bin, so that file spans
  // several parts and the listing has to read across their borders.
  const std::string path = write_container(testing::split_into_parts(raw.bytes, 128 << 10), "tree.aarset");

  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory" : "disk");
    ram_parts::ScopedReadyOverride road(memory);
    auto index = apple_archive::inspect(path);
    ASSERT_TRUE(index) << index.error();
    std::vector<std::string> names;
    for (const auto& [name, entry] : *index) names.push_back(name + " " + entry.typ);
    // Paths begin with the name of the archived folder, and the link is listed as a link, not as
    // the file it points to.
    EXPECT_EQ(names, (std::vector<std::string>{"tree D", "tree/notes.txt F", "tree/sub D",
                                               "tree/sub/data.bin F", "tree/sub/link L"}));
    TempDir out;
    auto done = apple_archive::extract(path, out.path(), std::nullopt);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(out / "tree/notes.txt"), "hello\n");
    EXPECT_TRUE(read_file(out / "tree/sub/data.bin") == big);
    EXPECT_EQ(std::filesystem::read_symlink(out / "tree/sub/link"), "../notes.txt");
  }
}

// The archive is listed and extracted through one open file: replacing the path meanwhile changes
// nothing, and a stream that is not the listed one is refused on its way to the tool.
TEST_F(SegmentedReader, ExtractionReadsTheFileThatWasListed) {
  // Builds a container from a folder in small parts of 64 KiB, so the 200,000 random bytes below
  // cover several of them.
  auto container_of = [&](const std::string& tree, const std::string& name) {
    auto source = apple_archive::RawSource::open(tree);
    EXPECT_TRUE(source) << source.error();
    Drained raw = drain(*source);
    EXPECT_EQ(raw.error, "");
    return write_container(testing::split_into_parts(raw.bytes, 64 << 10), name);
  };
  write_file(dir / "a/tree/notes.txt", "listed\n");
  write_file(dir / "a/tree/sub/data.bin", random_bytes(200'000, 3));
  write_file(dir / "b/tree/notes.txt", "swapped in\n");
  // The same notes.txt as in the first tree but no sub folder, so the stream agrees with the
  // listing until it ends too early.
  write_file(dir / "c/tree/notes.txt", "listed\n");
  const std::string path = container_of(dir / "a/tree", "tree.aarset");
  const std::string other = container_of(dir / "b/tree", "other.aarset");
  container_of(dir / "c/tree", "fewer.aarset");

  auto fd = apple_archive::open_archive(path);
  ASSERT_TRUE(fd) << fd.error();
  auto listed = apple_archive::inspect(fd->get(), path);
  ASSERT_TRUE(listed) << listed.error();
  // The path now leads to the second tree, while the open descriptor still refers to the file that
  // was listed.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  for (bool given : {true, false}) {
    SCOPED_TRACE(given ? "listing given" : "listed here");
    TempDir out;
    // A null listing makes extract read its own from the descriptor. Both rounds use the same
    // descriptor after it was already read, so extraction must not depend on where the last read
    // stopped.
    auto done = apple_archive::extract(fd->get(), path, out.path(), "tree", given ? &*listed : nullptr);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(out / "tree/notes.txt"), "listed\n");
    EXPECT_TRUE(std::filesystem::exists(out / "tree/sub/data.bin"));
  }

  // tree.aarset is the swapped-in container since the rename, so its notes.txt has other content
  // than the listing says.
  struct Case {
    const char* archive;
    const char* text;
  } cases[] = {
      {"tree.aarset", "Ungültiger AppleArchive-Index: tree/notes.txt differs from its listing"},
      {"fewer.aarset", "Ungültiger AppleArchive-Index: the stream ends before its listing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto changed = apple_archive::open_archive(dir / c.archive);
    ASSERT_TRUE(changed) << changed.error();
    TempDir out;
    // Passes the old listing with another archive's descriptor, so the mismatch can only be
    // noticed while the stream is on its way to the tool.
    auto refused = apple_archive::extract(changed->get(), dir / c.archive, out.path(), "tree", &*listed);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr(c.text));
  }
}

}  // namespace
}  // namespace tessary
