// Listing and extracting archive files through the archive tool, with the archive's bytes on its input.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <vector>

#include "archive/apple_archive.h"
#include "archive/segmented_reader.h"
#include "common/c_path.h"
#include "common/file_read.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/aa_header.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "platform/tool_path.h"
#include "services/cancel.h"
#include "services/durable.h"
#include "services/path_checks.h"
#include "services/throttle.h"
#include "services/work_progress.h"

namespace tessary::apple_archive {

namespace {

// Free space asked for beyond the sum of the listed data sizes: 2 GiB.
constexpr uint64_t kExtractMargin = uint64_t{2} << 30;

// Uses pread, so the descriptor's own offset stays where it was for whoever reads the file next. A
// file shorter than four bytes is an error, not a shorter magic.
Result<std::string> read_magic(int fd) {
  char magic[4];
  size_t got = 0;
  while (got < sizeof magic) {
    ssize_t n = ::pread(fd, magic + got, sizeof magic - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(IoError::last().text);
    if (n == 0)
      return fail_text(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer").text);
    got += static_cast<size_t>(n);
  }
  return std::string(magic, sizeof magic);
}

// The key of an entry as the listing tool shows it, from the entry's header.
Result<Entry> listed_form(const platform::aa::Header& h) {
  namespace aa = platform::aa;
  Entry e;
  bool has_path = false;
  for (size_t i = 0; i < h.field_count(); ++i) {
    const uint32_t k = h.key(i);
    if (h.type(i) == aa::FieldType::Blob) {
      // A blob's bytes come after the header, so only its size can be compared with the listing
      // here.
      const uint64_t size = TRY(h.get_blob(i)).size;
      if (k == aa::key("DAT")) e.dat = size;
      if (k == aa::key("XAT")) e.xat = size;
      if (k == aa::key("ACL")) e.acl = size;
    } else if (k == aa::key("PAT")) {
      e.pat = TRY(h.get_string(i));
      has_path = true;
    } else if (k == aa::key("LNK")) {
      // The link target is brought to valid UTF-8 for the comparison, while the path keeps its
      // bytes because it is the key for the look-up in the index.
      e.lnk = text::lossy_utf8(TRY(h.get_string(i)));
    } else if (k == aa::key("TYP")) {
      e.typ = std::string(1, static_cast<char>(TRY(h.get_uint(i))));
    } else if (k == aa::key("FLG")) {
      e.flg = static_cast<uint32_t>(TRY(h.get_uint(i)));
    } else if (k == aa::key("HLC")) {
      e.hlc = TRY(h.get_uint(i));
    } else if (k == aa::key("SH2")) {
      const auto hash = TRY(h.get_hash(i));
      e.sh2 = to_hex(hash.digest.data(), hash.digest.size());
    }
  }
  if (!has_path) return fail_text("entry without a path");
  return e;
}

// A container's raw stream on its way to the tool, proven entry by entry to hold exactly the entries of
// the checked listing, each once. A header that differs never reaches the tool.
class ListedStream final : public Reader {
 public:
  // Keeps a reference to listed and, in seen_, pointers to its entries, so the index must outlive
  // the stream and stay unchanged.
  ListedStream(std::unique_ptr<Reader> in, const ArchiveIndex& listed)
      : in_(std::move(in)), listed_(listed) {}

  IoResult<size_t> read(std::span<char> buf) override {
    // Without this, a read of no bytes would look like the end of the stream and run the end check
    // too early.
    if (buf.empty()) return 0;
    const size_t n = TRY(in_->read(buf));
    if (n == 0) {
      // The end is accepted only between two entries: no header begun, no payload outstanding.
      // seen_ holds distinct listed entries only, so equal counts mean that each one has come.
      if (!head_.empty() || payload_left_ > 0 || seen_.size() != listed_.size())
        return differs("the stream ends before its listing");
      return 0;
    }
    // The bytes are scanned before they are returned, so the chunk that completes a header is
    // passed on only if that header matched the listing.
    TRY_VOID(scan({reinterpret_cast<const uint8_t*>(buf.data()), n}));
    return n;
  }

 private:
  // Walks the stream across chunk borders, with its place kept in head_, need_ and payload_left_.
  // With 30 payload bytes left and a chunk of 100, the first 30 are skipped and the other 70 go to
  // the next header, and so on until the chunk is used up.
  IoStatus scan(std::span<const uint8_t> bytes) {
    namespace aa = platform::aa;
    while (!bytes.empty()) {
      if (payload_left_ > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(payload_left_, bytes.size()));
        payload_left_ -= n;
        bytes = bytes.subspan(n);
        continue;
      }
      const size_t take = std::min(need_ - head_.size(), bytes.size());
      head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (head_.size() < need_) continue;
      // A header is collected in two steps: the fixed prefix tells the full size, then need_ grows
      // to that size and the loop gathers the rest. A header that is no longer than its prefix
      // goes straight on to the check.
      if (need_ == aa::kHeaderPrefixSize) {
        auto size = aa::header_size_from_prefix(head_);
        if (!size) return differs(size.error());
        need_ = *size;
        if (head_.size() < need_) continue;
      }
      TRY_VOID(check_entry());
      head_.clear();
      need_ = aa::kHeaderPrefixSize;
    }
    return {};
  }

  IoStatus check_entry() {
    auto header = platform::aa::Header::parse(head_);
    if (!header) return differs(header.error());
    auto entry = listed_form(*header);
    if (!entry) return differs(entry.error());
    auto found = listed_.find(entry->pat);
    // The insertion comes last, so only an entry that is listed and equal in every field is marked
    // as seen. It fails for an entry met before, which refuses a duplicate.
    if (found == listed_.end() || found->second != *entry || !seen_.insert(&found->second).second)
      return differs(fmt::format("{} differs from its listing", text::lossy_utf8(entry->pat)));
    // scan skips this many bytes before it expects the next header; with 0 the next header follows
    // at once.
    payload_left_ = header->payload_size();
    return {};
  }

  static std::unexpected<IoError> differs(std::string_view what) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData, fmt::format("Ungültiger AppleArchive-Index: {}", what)));
  }

  std::unique_ptr<Reader> in_;
  const ArchiveIndex& listed_;
  std::vector<uint8_t> head_;
  // The length head_ must reach before it is looked at: the prefix first, then the whole header.
  size_t need_ = platform::aa::kHeaderPrefixSize;
  uint64_t payload_left_ = 0;
  // Addresses of entries in listed_; map nodes do not move, so an address stands for one entry.
  std::unordered_set<const Entry*> seen_;
};

// A directory (not a link to one) with nothing in it.
Status require_empty_dir(const std::string& path) {
  struct stat st;
  // lstat does not follow a link, so a link to a directory fails the directory test below.
  if (::lstat(path.c_str(), &st) != 0) return fail_text(IoError::last().text);
  constexpr const char* kText = "Extraction requires an empty private directory";
  if (!S_ISDIR(st.st_mode)) return fail_text(kText);
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail_text(IoError::last().text);
  bool empty = true;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  int err = errno;
  ::closedir(d);
  if (empty && err != 0) return fail_text(os_error_text(err));
  if (!empty) return fail_text(kText);
  return {};
}

// The flags of the entry at rel below the open folder dir, looked up relative to it (so a path longer
// than the system takes from the root still works). A folder on the way that its owner may not search
// (an extracted 0000 folder) gets owner search for the look-up and its mode back after.
IoResult<std::uint32_t> extracted_flags(int dir, const std::string& rel) {
  auto direct = platform::read_flags_at(dir, rel);
  // Only a refused access is worth the walk below; any other failure is returned as it is.
  if (direct || direct.error().err != EACCES) return direct;
  const auto parts = paths::components(rel);
  struct Opened {
    int parent;
    std::string name;
    mode_t mode;
  };
  // The parent descriptors in here belong to chain or to the caller, so chain must stay open until
  // put_back has run.
  std::vector<Opened> opened;
  std::vector<platform::UniqueFd> chain;
  int cur = dir;
  auto put_back = [&] {
    // Deepest folder first: changing a mode needs search permission on the parent, which is lost
    // once the parent has its own old mode back. With a and a/b both 0000, restoring a first would
    // leave b at 0100.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it)
      (void)::fchmodat(it->parent, it->name.c_str(), it->mode, 0);
  };
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i].text);
    struct stat st;
    if (::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    // Only folders that lack owner search are changed and remembered; 0000 becomes 0100, and the
    // other mode bits stay as they are.
    if (S_ISDIR(st.st_mode) && !(st.st_mode & S_IXUSR) &&
        ::fchmodat(cur, name.c_str(), (st.st_mode & 07777) | S_IXUSR, 0) == 0)
      opened.push_back({cur, name, static_cast<mode_t>(st.st_mode & 07777)});
    // O_PATH needs no read permission on the folder, which a 0000 folder raised to 0100 still
    // lacks. O_NOFOLLOW keeps the walk from leaving the tree through a link.
    platform::UniqueFd next(::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) break;
    cur = next.get();
    chain.push_back(std::move(next));
  }
  // For a/b/f the walk must have opened a and b, so 2 + 1 equals the three parts and f is read
  // relative to b. If it broke off earlier, the refusal of the direct look-up is returned.
  auto found = chain.size() + 1 == parts.size() ? platform::read_flags_at(cur, std::string(parts.back().text))
                                                : direct;
  put_back();
  return found;
}

// Shared by listing and extraction; LC_ALL=C keeps the tool's messages independent of the user's
// language.
Result<ChildOutput> run_reading(Command command, ChildOptions options) {
  command.set_env("LC_ALL", "C");
  return run_child(std::move(command), kToolTimeout, nullptr, "", "", 1, std::move(options));
}

// stop, when set, ends the listing at the tool's next output.
Result<ArchiveIndex> inspect_open(int fd, const std::string& archive,
                                  const std::atomic<bool>* stop = nullptr) {
  auto magic = read_magic(fd);
  if (!magic) return std::unexpected(std::move(magic).error());
  if (*magic != "pbze" && *magic != "TSY2")
    return fail_text(
        "Dieses Backup benötigt AppleArchive mit LZFSE (.aarset oder .aar). TAR-Archive werden in dieser "
        "Version "
        "nicht unterstützt.");
  // The listing is parsed as it arrives. A parse error waits until the tool has ended: its own failure is
  // the one reported; the parser holds nothing more once it has failed.
  // A failure message shows the listing's first bytes only.
  constexpr size_t kShownListing = size_t(64) << 10;
  ListingParser parser(kMaxListingEntry);
  std::string head;
  ChildOptions options;
  options.input = TRY(segmented::open(fd, archive));
  options.stdout_consumer = [&](std::string_view bytes) -> Status {
    if (stop && stop->load()) return fail_text("listing stopped");
    // Takes only what is still missing up to 64 KiB: with 65000 bytes held, 536 more are taken
    // from a chunk of 4096, and none from later ones.
    head.append(bytes.substr(0, kShownListing - std::min(kShownListing, head.size())));
    (void)parser.feed(bytes);
    return Status{};
  };
  Command command(platform::tool_path(platform::Tool::Aa), {"list", "-list-format", "json"});
  ChildOutput out = TRY(run_reading(std::move(command), std::move(options)));
  // The consumer received the output, so its first bytes are put back for the failure message of
  // require_success.
  out.stdout_bytes = std::move(head);
  TRY_VOID(restore::require_success("AppleArchive index", out));
  // Text on standard error counts as a failure even when the tool reports success.
  if (!out.stderr_bytes.empty())
    return fail_text(fmt::format("AppleArchive index: {}", text::lossy_utf8(out.stderr_bytes)));
  std::vector<Entry> entries = TRY(parser.finish());
  return validate(entries);
}

}  // namespace

Result<platform::UniqueFd> open_archive(const std::string& archive) {
  if (auto ok = check_c_path(archive); !ok) return fail_text(ok.error().text);
  // An archive lies on the backup disk: a link or a FIFO in its place is refused, never waited on.
  auto file = files::open_record(AT_FDCWD, archive, UINT64_MAX, archive);
  if (!file) return fail_text(file.error().text);
  return platform::UniqueFd(file->release());
}

Result<ChildOutput> read_command(Command command, const std::string& archive) {
  // The descriptor is only lent to the overload; it stays open here until the tool's run has
  // returned.
  auto fd = TRY(open_archive(archive));
  return read_command(std::move(command), fd.get(), archive);
}

Result<ChildOutput> read_command(Command command, int fd, const std::string& archive) {
  ChildOptions options;
  options.input = TRY(segmented::open(fd, archive));
  return run_reading(std::move(command), std::move(options));
}

Result<ArchiveIndex> inspect(const std::string& archive) {
  auto phase = work_progress::Phase::enter("AppleArchive-Struktur prüfen");
  auto fd = TRY(open_archive(archive));
  return inspect_open(fd.get(), archive);
}

Result<ArchiveIndex> inspect(int fd, const std::string& archive) {
  auto phase = work_progress::Phase::enter("AppleArchive-Struktur prüfen");
  return inspect_open(fd, archive);
}

InspectAhead::InspectAhead(std::string archive) : archive_(std::move(archive)) {
  if (throttle::limiter_for(archive_)) return;
  try {
    // The capture is made on the constructing thread and adopted on the new one, which carries the
    // cancellation state across.
    thread_ = std::thread([this, carried = CarriedCancel()] {
      carried.adopt();
      auto fd = open_archive(archive_);
      // The state is recorded before the first byte is read, so that take can notice a change made
      // during the listing.
      if (!fd || ::fstat(fd->get(), &listed_) != 0) return;
      if (auto index = inspect_open(fd->get(), archive_, &stop_)) {
        index_ = std::move(*index);
        // While the file is held open, its inode number cannot pass to another file and make that
        // one look the same.
        held_ = std::move(*fd);
      }
    });
  } catch (const std::system_error&) {
    // No thread: take() lists.
  }
}

InspectAhead::~InspectAhead() {
  stop_.store(true);
  // The thread uses this object's members, and destroying a std::thread that is still joinable
  // would end the program.
  if (thread_.joinable()) thread_.join();
}

Result<ArchiveIndex> InspectAhead::take(int fd) {
  auto phase = work_progress::Phase::enter("AppleArchive-Struktur prüfen");
  // index_, held_ and listed_ may be read only after this join.
  if (thread_.joinable()) thread_.join();
  struct stat ahead {};
  struct stat now {};
  // Two comparisons: listed_ against ahead shows that the file listed has not changed since before
  // its listing, and ahead against now that the caller's descriptor refers to that same file in
  // the same state.
  if (index_ && ::fstat(held_.get(), &ahead) == 0 && ::fstat(fd, &now) == 0 &&
      platform::same_state(listed_, ahead) && platform::same_state(ahead, now)) {
    ArchiveIndex index = std::move(*index_);
    // A moved-from optional still counts as filled; without the reset, a second take could return
    // an emptied index.
    index_.reset();
    return index;
  }
  index_.reset();
  return inspect_open(fd, archive_);
}

Status extract(const std::string& archive, const std::string& destination,
               std::optional<std::string_view> root) {
  auto fd = TRY(open_archive(archive));
  return extract(fd.get(), archive, destination, root);
}

Status extract(int fd, const std::string& archive, const std::string& destination,
               std::optional<std::string_view> root, const ArchiveIndex* listed) {
  std::optional<ArchiveIndex> own;
  // own keeps the index made here alive to the end of the function, as listed then points into it.
  if (listed == nullptr) listed = &own.emplace(TRY(inspect(fd, archive)));
  const ArchiveIndex& index = *listed;
  if (root) {
    std::set<std::string> names;
    for (const auto& [path, entry] : index) names.insert(path);
    TRY_VOID(restore::require_root(names, *root));
  }
  TRY_VOID(require_empty_dir(destination));
  uint64_t need = kExtractMargin;
  for (const auto& [path, entry] : index)
    if (__builtin_add_overflow(need, entry.dat, &need)) return fail_text("Archive size overflow");
  TRY_VOID(backup::require_free_space(destination, need));

  auto phase = work_progress::Phase::enter("AppleArchive entpacken und macOS-Metadaten wiederherstellen");
  Command command(platform::tool_path(platform::Tool::Aa),
                  {"extract", "-d", destination, "-exclude-field", "uid,gid", "-no-ignore-eperm",
                   "-enable-holes", "-afsc", "lzfse"});
  const bool container = TRY(segmented::is_segmented(fd));
  ChildOptions options;
  options.input = TRY(segmented::open(fd, archive));
  // Only a container yields a raw stream whose headers can be read on the way; a plain archive
  // goes to the tool as it is. The stream refers to index, which outlives the run.
  if (container) options.input = std::make_unique<ListedStream>(std::move(options.input), index);
  ChildOutput out = TRY(run_reading(std::move(command), std::move(options)));
  TRY_VOID(work_progress::report_result(restore::require_success("AppleArchive extraction", out)));
  if (!out.stderr_bytes.empty())
    return fail_text(fmt::format("AppleArchive meldet: {}", text::lossy_utf8(out.stderr_bytes)));
  // Opened once, so the flags of each entry are looked up relative to this folder and not through
  // the full path.
  platform::UniqueFd dest(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dest.get() < 0)
    return fail_text(fmt::format("{}: {}", text::lossy_utf8(destination), IoError::last().text));
  // The flags are compared only after the tool has ended; entries listed without flags are passed
  // over, and the first difference fails the extraction.
  for (const auto& [path, entry] : index) {
    if (!entry.flg) continue;
    // One look at the entry itself (no link followed) reads its flags and fails as a status read would.
    auto found = extracted_flags(dest.get(), path);
    if (!found) return fail_text(found.error().text);
    if (*found != *entry.flg)
      return fail_text(fmt::format(
          "{}: AppleArchive-Dateiflags nicht wiederhergestellt (erwartet 0x{:08x}, vorhanden 0x{:08x})",
          text::lossy_utf8(paths::join(destination, path)), *entry.flg, *found));
  }
  return {};
}

}  // namespace tessary::apple_archive
