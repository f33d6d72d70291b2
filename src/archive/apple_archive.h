// The archive tool wrapper: the one place that knows the command lines of the system archive tool.
// It makes archives (the live raw stream of a source, an LZFSE archive file of one object), lists
// archive files and proves that their entries form a safe tree, and extracts them into an empty private
// folder. Archive files are always read through segmented::open, so part containers and plain LZFSE
// archives are read alike.
//
// Threads: everything runs on the caller's thread; the runner and a RawSource's ChildStream have their
// own threads. A failed create leaves what the tool wrote at the destination; a failed extract leaves
// the partly extracted tree (both are private folders of the callers); a dropped RawSource never leaves
// the tool running. A link source is archived from a copy of the link in a temporary staging folder
// that lives as long as the call or the stream.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/readback_dir.h"
#include "common/error.h"
#include "common/path.h"
#include "common/reader.h"
#include "common/timefmt.h"
#include "platform/fd.h"
#include "services/clock.h"
#include "services/process.h"

namespace tessary::apple_archive {

// One object of the tool's JSON listing.
struct Entry {
  std::string pat;
  std::string typ;
  std::optional<std::string> lnk;
  uint64_t dat = 0;
  uint64_t xat = 0;
  uint64_t acl = 0;
  std::optional<uint32_t> flg;
  std::optional<uint64_t> hlc;
  std::optional<std::string> sh2;

  bool operator==(const Entry&) const = default;
};

// The entries of a valid archive by path, ordered component by component.
using ArchiveIndex = std::map<std::string, Entry, paths::ComponentLess>;

// The comparison form of a path name: the platform's (NFC with full lower-case mapping on the Mac, the
// bytes themselves on Linux, whose file systems keep such names apart).
[[nodiscard]] std::string normalized(std::string_view path);

// Reads the listing (a JSON array of entries); errors are "Ungültiger AppleArchive-Index: {}".
[[nodiscard]] Result<std::vector<Entry>> parse_listing(std::string_view json_text);

// The listing read as it arrives: entries are cut from the array one by one, each parsed once whole and
// refused when longer than max_entry bytes, so the raw text is never held whole. Errors as parse_listing's.
class ListingParser {
 public:
  explicit ListingParser(size_t max_entry) : max_entry_(max_entry) {}
  [[nodiscard]] Status feed(std::string_view bytes);
  // The entries, once the array has closed and nothing but white space followed.
  [[nodiscard]] Result<std::vector<Entry>> finish();

 private:
  enum class State { Start, First, Next, Comma, Entry, Done };
  size_t max_entry_;
  State state_ = State::Start;
  std::string entry_;
  int depth_ = 0;
  bool in_string_ = false, escaped_ = false;
  std::vector<Entry> entries_;
  std::string error_;
};

// The most bytes one listing entry takes: a path of the largest header, every byte escaped, and the rest.
inline constexpr size_t kMaxListingEntry = size_t(1) << 20;

// How long one run of the archive tool may take.
inline constexpr auto kToolTimeout = std::chrono::seconds(86400);

// The structural rules of a safe tree, in listing order; the first failure ends it.
[[nodiscard]] Result<ArchiveIndex> validate(std::span<const Entry> entries);

// The same rules without building the index.
[[nodiscard]] Status check(std::span<const Entry> entries);

// The same rules fed one entry at a time, in listing order, holding what they need of each entry
// (its path, its normalized form and its type; the size and digest only of a cluster's first member)
// instead of the entries themselves.
class ListingCheck {
 public:
  ListingCheck();
  ListingCheck(const ListingCheck&) = delete;
  ListingCheck& operator=(const ListingCheck&) = delete;
  // Room for entries whose paths take about path_bytes in all.
  void reserve(size_t entries, size_t path_bytes);
  // The rules of one entry; after the first failure the rest are not looked at.
  void add(const Entry& e);
  // The first failure of add, else the rules over the whole tree.
  [[nodiscard]] Status finish();

 private:
  struct Cluster {
    uint64_t dat;
    std::optional<std::string> sh2;
  };
  struct NameHash {
    const ListingCheck* owner;
    size_t operator()(uint32_t i) const;
  };
  struct NameEqual {
    const ListingCheck* owner;
    bool operator()(uint32_t a, uint32_t b) const;
  };
  [[nodiscard]] std::string_view path(uint32_t i) const;
  [[nodiscard]] std::string_view name(uint32_t i) const;
  // The entry whose normalized name is the one at the end of the name buffer, past the last entry's.
  [[nodiscard]] std::optional<uint32_t> find_name(std::string_view normalized_name);

  std::string error_;
  std::unordered_map<uint64_t, Cluster> clusters_;
  // A name_ends_ value with this bit names an entry whose normalized form is its path: names_ does not
  // hold it again, and the rest of the value is where the previous entry's name ends.
  static constexpr uint64_t kNameIsPath = uint64_t{1} << 63;

  std::string paths_;                // every entry's path, back to back
  std::string names_;                // and its normalized form where that differs
  std::vector<uint64_t> path_ends_;  // by entry: where its path ends in paths_
  std::vector<uint64_t> name_ends_;  // and its name in names_
  std::vector<char> types_;          // by entry: 'D', 'F' or 'L'
  std::unordered_set<uint32_t, NameHash, NameEqual> by_name_;
};

// The archive file opened for reading, or the system's text of the failure.
[[nodiscard]] Result<platform::UniqueFd> open_archive(const std::string& archive);

// Runs a prepared command with the archive's bytes (opened by segmented::open) on standard input.
[[nodiscard]] Result<ChildOutput> read_command(Command command, const std::string& archive);
// The same with the bytes of a file the caller has opened (archive names it and chooses the throttle).
[[nodiscard]] Result<ChildOutput> read_command(Command command, int fd, const std::string& archive);

// Lists an archive file (.aarset or .aar) and validates it.
[[nodiscard]] Result<ArchiveIndex> inspect(const std::string& archive);
// The same for a file the caller has opened: the magic and the listing are read from that file.
[[nodiscard]] Result<ArchiveIndex> inspect(int fd, const std::string& archive);

// The listing of an archive read on a thread of its own (which reports no progress) while the caller
// checks the archive's digest. take(fd) lists the file the caller has opened and checked, in the phase of
// inspect: the listing read ahead counts only for that same file, unchanged since (platform::same_state;
// the file listed ahead is held open); any other outcome ahead is listed again there and then, so every
// failure keeps its text. No thread when the archive's device is throttled. The destructor stops the
// listing ahead at the tool's next output and waits for it.
class InspectAhead {
 public:
  explicit InspectAhead(std::string archive);
  ~InspectAhead();
  InspectAhead(const InspectAhead&) = delete;
  InspectAhead& operator=(const InspectAhead&) = delete;

  [[nodiscard]] Result<ArchiveIndex> take(int fd);

 private:
  std::string archive_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Written by the thread, read after the join.
  struct stat listed_ {};
  std::optional<ArchiveIndex> index_;
  platform::UniqueFd held_;
};

// Extracts an archive file into an empty folder and checks the recorded BSD flags afterwards.
[[nodiscard]] Status extract(const std::string& archive, const std::string& destination,
                             std::optional<std::string_view> root);
// The same for a file the caller has opened. listed is its index from inspect on that descriptor, or null
// to list it here. A container's raw stream is proven on its way to the tool to hold exactly the listed
// entries, each once ("Ungültiger AppleArchive-Index: ..." otherwise), so the tool extracts what was
// checked even when the file changes meanwhile.
[[nodiscard]] Status extract(int fd, const std::string& archive, const std::string& destination,
                             std::optional<std::string_view> root, const ArchiveIndex* listed = nullptr);

// The staging folder of a symbolic-link source: a private temporary folder holding a copy of the link
// itself under the source's final name, with its BSD flags. None for anything but a link.
[[nodiscard]] Result<std::optional<ReadbackDir>> source_stage(const std::string& source);

// The archive command of a source with "-a" algorithm and LC_ALL=C; stage is the staging folder of a
// link source. Looks at the file system only for the directory test.
[[nodiscard]] Command source_command(const std::string& source, const std::optional<std::string>& stage,
                                     std::string_view algorithm);

// An LZFSE archive file of one file-system object.
[[nodiscard]] Status create(const std::string& source, const std::string& destination);

// The live raw archive stream of one source. Dropping it stops the tool's whole process group.
class RawSource final : public Reader {
 public:
  [[nodiscard]] static Result<RawSource> open(const std::string& source);

  RawSource(RawSource&& o) noexcept;
  RawSource& operator=(RawSource&&) = delete;
  RawSource(const RawSource&) = delete;
  ~RawSource() override;

  [[nodiscard]] IoResult<size_t> read(std::span<char> buf) override;

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  RawSource() = default;
  void stop();

  std::optional<ChildStream> child_;
  std::optional<ReadbackDir> stage_;  // the staging folder of a link source, removed after the tool stopped
  pid_t pid_ = -1;
  timefmt::SystemTime started_at_;
};

}  // namespace tessary::apple_archive

namespace tessary::protected_access {

// Runs the archive-creating command; a run refused by the locked screen is repeated whole after the
// screen is unlocked.
[[nodiscard]] Result<ChildOutput> create_archive(const std::string& destination,
                                                 const std::function<Command()>& build);

}  // namespace tessary::protected_access
