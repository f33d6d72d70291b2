#include "archive/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "common/folder_read_ahead.h"
#include "common/fs_query.h"
#include "common/json.h"
#include "common/parallel_sort.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/acl.h"
#include "platform/btrfs_snapshots.h"
#include "platform/fd.h"
#include "platform/file_flags.h"
#include "platform/folder_walk.h"
#include "platform/xattr.h"
#include "services/clock.h"
#include "services/durable.h"
#include "services/throttle.h"

namespace tessary::backup {

namespace {

using platform::UniqueFd;

constexpr size_t kBufferSize = size_t{1} << 20;
constexpr uint64_t kEntryCost = 4096;
constexpr int kAttempts = 3;
constexpr const char* kResourceFork = "com.apple.ResourceFork";
constexpr uint64_t kForkPositionLimit = uint64_t{1} << 32;
constexpr size_t kWindow = 256;                        // entries read ahead of the walk at most
constexpr uint64_t kLetGoStep = uint64_t{8} << 20;     // the cached pages read go in steps this large
constexpr std::chrono::milliseconds kRecordLook{250};  // ScanAhead::take's wait between two looks

template <typename T>
using Scanned = std::expected<T, EntryReadError>;

std::unexpected<EntryReadError> fail_entry(std::string text) {
  return std::unexpected(EntryReadError(std::move(text)));
}

using text::shown;

// Status and BSD flags of one entry, read without following a link.
using EntryStatus = platform::StatusAndFlags;

using platform::same_state;

IoResult<EntryStatus> status_at(int dirfd, const char* name) {
  return platform::status_and_flags_at(dirfd, name);
}

// The resource fork through the whole-value attribute interface: this platform holds at most 64 KiB per
// attribute, so a piece at an offset is a slice of the value.
IoResult<uint64_t> fork_size(int fd) {
  auto v = TRY(platform::get_xattr_fd(fd, kResourceFork));
  if (!v) return std::unexpected(IoError::from_errno(ENODATA));
  return v->size();
}

IoResult<size_t> fork_piece(int fd, uint64_t offset, char* buf, size_t want) {
  auto v = TRY(platform::get_xattr_fd(fd, kResourceFork));
  if (!v) return std::unexpected(IoError::from_errno(ENODATA));
  if (offset >= v->size()) return size_t{0};
  size_t n = std::min<size_t>(want, v->size() - offset);
  std::memcpy(buf, v->data() + offset, n);
  return n;
}

enum class Outcome { Record, Skipped, Changed, Elsewhere };

struct EntryRead {
  Outcome outcome = Outcome::Record;
  UniqueFd folder;  // a folder's open handle, for the walk into it
};

// Sorts entries by path. The sort orders the paths with their entry numbers beside them, over the cores;
// each entry is then moved about once, along the cycles of the order, with no second list of entries.
void sort_by_path(std::vector<ManifestEntry>& entries) {
  struct Key {
    const char* p;
    uint32_t size;
    uint32_t from;
    std::string_view path() const { return {p, size}; }
  };
  // A path is far shorter than 4 GiB; a list of more entries than 32 bits count is sorted as it is.
  if (entries.size() > UINT32_MAX) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.p < b.p; });
    return;
  }
  std::vector<Key> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    order[i] = {entries[i].p.data(), static_cast<uint32_t>(entries[i].p.size()), static_cast<uint32_t>(i)};
  parallel_sort(order.begin(), order.end(), [](const Key& a, const Key& b) { return a.path() < b.path(); });
  // Place k gets the entry at order[k].from; a place done has order[k].from == k.
  for (size_t k = 0; k < order.size(); ++k) {
    if (order[k].from == k) continue;
    ManifestEntry first = std::move(entries[k]);
    size_t j = k;
    while (order[j].from != k) {
      const size_t from = order[j].from;
      entries[j] = std::move(entries[from]);
      order[j].from = static_cast<uint32_t>(j);
      j = from;
    }
    entries[j] = std::move(first);
    order[j].from = static_cast<uint32_t>(j);
  }
}

class Scanner;

// The reading of one entry. On the walk's own thread (walk set) every protected step goes through the
// locked-screen retry, reads take the throttle's budget and send progress. Ahead of the walk (walk null,
// on a helper thread) each step runs once and quietly, only regular files are read (anything else is
// Elsewhere), and the sizes of the content reads are kept for the walk to report.
class EntryReader {
 public:
  EntryReader(Scanner* walk, char* buffer, CachedPages pages) : walk_(walk), buffer_(buffer), pages_(pages) {}

  Scanned<EntryRead> attempt(int dirfd, const char* name, const std::string& full, const std::string& rel,
                             bool is_root, ManifestEntry& e);

  std::vector<uint32_t> reads;  // content reads ahead of the walk, in order
  struct stat first {};         // the first status of the last attempt

 private:
  template <typename Op>
  auto protect(const std::string& full, std::string_view step, Op&& op)
      -> Result<typename std::invoke_result_t<Op&>::value_type> {
    if (walk_) return access_io(full, step, op);
    auto r = op();
    if (!r) return fail_text(std::move(r.error().text));
    if constexpr (std::is_void_v<typename std::invoke_result_t<Op&>::value_type>)
      return {};
    else
      return std::move(*r);
  }

  Scanned<void> take(uint64_t n, const std::string& full);
  void content_read(size_t n);
  Scanned<DigestText> content_digest(int fd, const std::string& full, uint64_t size);
  Scanned<std::string> fork_digest(int fd, const std::string& full);

  Scanner* walk_;
  char* buffer_;
  CachedPages pages_;
};

// What a helper read of a regular file ahead of the walk.
struct ReadAheadDone {
  ManifestEntry entry;
  struct stat first {};
  std::vector<uint32_t> reads;
};

using ReadAhead = FolderReadAhead<ReadAheadDone>;

std::unique_ptr<ReadAheadDone> read_ahead(int dirfd, const char* name, char* buffer, CachedPages pages) {
  if (any_cancelled()) return nullptr;
  EntryReader reader(nullptr, buffer, pages);
  auto done = std::make_unique<ReadAheadDone>();
  auto r = reader.attempt(dirfd, name, std::string(), std::string(), false, done->entry);
  if (!r || r->outcome != Outcome::Record) return nullptr;
  done->first = reader.first;
  done->reads = std::move(reader.reads);
  return done;
}

std::mutex helpers_mutex;
std::optional<unsigned> helpers_override;  // ScopedScanHelpers
thread_local bool scanning_ahead = false;  // on the thread of a ScanAhead

// Helpers for one scan: none when the scan is throttled (its reads are paced one by one) or when the
// process may hold few descriptors.
unsigned helpers_for(bool throttled) {
  {
    std::lock_guard lock(helpers_mutex);
    if (helpers_override) return throttled ? 0 : *helpers_override;
  }
  if (throttled) return 0;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 256) return 0;
  return read_ahead_helpers();
}

class Scanner {
 public:
  Scanner(const std::string& root, const std::string& shown_root, const ActivityCallback& activity,
          const EntrySink* sink, CachedPages pages)
      : root_(root),
        shown_root_(shown_root),
        base_(root),
        shown_base_(shown_root),
        activity_(activity),
        sink_(sink),
        pages_(pages),
        buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {
    if (base_.empty() || base_.back() != '/') base_.push_back('/');
    if (shown_base_.empty() || shown_base_.back() != '/') shown_base_.push_back('/');
  }

  ScanResult run();

 private:
  friend class EntryReader;

  void send(bool force) {
    rec_.elapsed = clock::now() - start_;
    rec_.force = force;
    activity_(rec_);
  }

  std::unexpected<EntryReadError> walk_error(std::string_view path, const IoError& e) const {
    return fail_entry(
        fmt::format("{}: IO error for operation on {}: {}", shown(shown_root_), shown(path), e.text));
  }

  Scanned<void> take(uint64_t n, std::string_view full) {
    if (!limiter_) return {};
    if (auto r = limiter_->acquire(n); !r)
      return fail_entry(fmt::format("{}: {}", shown(full), r.error().text));
    return {};
  }

  Scanned<void> walk(UniqueFd top);
  Scanned<UniqueFd> read_entry(int dirfd, const char* name, const std::string& full, const std::string& rel,
                               bool is_root, int first_attempt = 1);
  Scanned<bool> take_ahead(int dirfd, const char* name, const std::string& full, std::string& rel,
                           ReadAheadDone& done);
  Scanned<void> changed(int attempt, const std::string& full);
  void keep(ManifestEntry&& e) {
    if (sink_)
      (*sink_)(std::move(e));
    else
      out_.push_back(std::move(e));
  }

  std::string root_;
  std::string shown_root_;  // the path the texts name root by
  std::string base_;        // root_ with a final "/"
  std::string shown_base_;  // shown_root_ with a final "/"
  const ActivityCallback& activity_;
  const EntrySink* sink_;  // takes the entries instead of out_
  CachedPages pages_;
  ScanActivity rec_;
  clock::Instant start_;
  std::optional<throttle::Limiter> limiter_;
  std::optional<ReadAhead> ahead_;
  std::vector<ManifestEntry> out_;
  std::unique_ptr<char[]> buffer_;  // the walk's own read buffer
};

ScanResult Scanner::run() {
  if (any_cancelled()) return fail_entry(kBackupAbgebrochen);
  start_ = clock::now();
  rec_.path = root_;
  send(true);
  limiter_ = throttle::limiter_for(root_);

  if (const char* v = std::getenv("BACKUP_EXTRA_EXCLUDES"); v && text::is_valid_utf8(v) && !text::is_blank(v))
    return fail_entry(
        "BACKUP_EXTRA_EXCLUDES wird nicht mehr stillschweigend angewandt. Variable entfernen; alle "
        "ausgewählten "
        "Daten werden vollständig gesichert.");

  // The root is read through the folder that holds it ("/" and paths ending in ".." as "." of themselves).
  // A path ending in "/" or "/." resolves a final link, so it too is read as "." of itself.
  std::optional<std::string> name = paths::file_name(root_);
  if (root_.ends_with('/') || root_.ends_with("/.")) name.reset();
  std::string holder = name ? paths::parent(root_).value_or("") : root_;
  if (holder.empty()) holder = name ? "." : root_;
  UniqueFd parent(::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return walk_error(shown_root_, IoError::last());
  const char* root_name = name ? name->c_str() : ".";
  struct stat st {};
  if (::fstatat(parent.get(), root_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return walk_error(shown_root_, IoError::last());

  if (any_cancelled()) return fail_entry(kBackupAbgebrochen);
  rec_.entries += 1;
  send(false);
  if (backup_cancelled()) return fail_entry(kBackupAbgebrochen);
  UniqueFd folder = TRY(read_entry(parent.get(), root_name, shown_root_, "", true));
  if (folder) {
    if (unsigned helpers = helpers_for(limiter_.has_value())) {
      ahead_.emplace(
          helpers, kWindow, kBufferSize,
          [pages = pages_](int dirfd, const char* name, char* buffer) {
            return read_ahead(dirfd, name, buffer, pages);
          },
          [carried = CarriedCancel()] { carried.adopt(); });
    }
    Scanned<void> walked = walk(std::move(folder));
    ahead_.reset();
    TRY_VOID(std::move(walked));
  }

  sort_by_path(out_);
  send(true);
  return std::move(out_);
}

// Depth first in listing order with only the top folder and the folder being read open. The way back up
// goes through ".." checked against the folder seen on the way down; when a folder was moved meanwhile,
// it goes down again from the top, checking every level.
Scanned<void> Scanner::walk(UniqueFd top) {
  struct Level {
    std::string name;  // in the folder above
    std::string rel;
    std::string full;
    struct stat st;
    std::shared_ptr<const std::vector<std::string>> names;
    size_t next = 0;
  };
  std::vector<Level> levels;
  UniqueFd current = std::move(top);
  UniqueFd top_fd(::fcntl(current.get(), F_DUPFD_CLOEXEC, 0));
  if (!top_fd) return walk_error(shown_root_, IoError::last());
  ReadAhead* ahead = ahead_ && ahead_->active() ? &*ahead_ : nullptr;

  auto enter = [&](std::string name, std::string rel, std::string full) -> Scanned<void> {
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) return walk_error(full, IoError::last());
    auto names = files::entry_names(current.get());
    if (!names) return walk_error(full, names.error());
    // The snapshot store at a btrfs top level is the snapshot tools', not the data.
    if (levels.empty()) platform::btrfs::drop_snapshot_store(current.get(), *names);
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(*names));
    if (ahead) ahead->push(current.get(), shared);
    levels.push_back({std::move(name), std::move(rel), std::move(full), st, std::move(shared)});
    return {};
  };
  auto down_from_top = [&]() -> IoResult<UniqueFd> {
    UniqueFd fd(::fcntl(top_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return std::unexpected(IoError::last());
    for (size_t i = 1; i < levels.size(); ++i) {
      UniqueFd next(
          ::openat(fd.get(), levels[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return std::unexpected(IoError::last());
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return std::unexpected(IoError::last());
      if (st.st_dev != levels[i].st.st_dev || st.st_ino != levels[i].st.st_ino)
        return std::unexpected(IoError::custom(IoErrorKind::Other, "folder moved during the walk"));
      fd = std::move(next);
    }
    return fd;
  };

  TRY_VOID(enter("", "", shown_root_));
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names->size()) {
      levels.pop_back();
      if (levels.empty()) break;
      auto up = platform::open_parent_checked(current.get(), levels.back().st);
      if (!up) up = down_from_top();
      if (!up) return walk_error(levels.back().full, up.error());
      current = std::move(*up);
      if (ahead) ahead->pop(current.get());
      continue;
    }
    const size_t index = level.next++;
    const std::string& name = (*level.names)[index];
    if (any_cancelled()) return fail_entry(kBackupAbgebrochen);
    std::string child_rel = level.rel.empty() ? name : level.rel + "/" + name;
    std::string child_full = shown_base_ + child_rel;
    rec_.path = shown_base_ == base_ ? child_full : base_ + child_rel;
    rec_.entries += 1;
    send(false);
    if (backup_cancelled()) return fail_entry(kBackupAbgebrochen);
    int attempt = 1;
    if (ahead) {
      if (std::unique_ptr<ReadAheadDone> done = ahead->take(index)) {
        if (TRY(take_ahead(current.get(), name.c_str(), child_full, child_rel, *done))) continue;
        TRY_VOID(changed(1, child_full));
        attempt = 2;
      }
    }
    UniqueFd folder = TRY(read_entry(current.get(), name.c_str(), child_full, child_rel, false, attempt));
    if (folder) {
      current = std::move(folder);
      TRY_VOID(enter(name, std::move(child_rel), std::move(child_full)));
    }
  }
  return {};
}

// A file read ahead stands for the walk's first attempt: its content reads are reported now, and the
// final status is taken now, after them. False when that status shows a change.
Scanned<bool> Scanner::take_ahead(int dirfd, const char* name, const std::string& full, std::string& rel,
                                  ReadAheadDone& done) {
  if (!text::is_valid_utf8(rel))
    return fail_entry(fmt::format("{}: Dateiname ist kein gültiges UTF-8", shown(full)));
  for (uint32_t n : done.reads) {
    if (any_cancelled()) return fail_entry(kBackupAbgebrochen);
    rec_.bytes += n;
    send(false);
  }
  if (any_cancelled()) return fail_entry(kBackupAbgebrochen);
  auto last = access_io(full, "Dateistatus lesen", [&] { return status_at(dirfd, name); });
  if (!last) return fail_entry(std::move(last).error());
  if (!same_state(done.first, last->st)) return false;
  done.entry.p = std::move(rel);
  keep(std::move(done.entry));
  return true;
}

// After attempt k reported a change: the detail of the next attempt, or the failure after the third.
Scanned<void> Scanner::changed(int attempt, const std::string& full) {
  // A scan ahead is done again by its owner, which reports the attempts.
  if (scanning_ahead) return fail_entry("Datei während des Lesens geändert");
  if (attempt == kAttempts)
    return fail_entry(
        fmt::format("{}: Quelle während des Lesens wiederholt geändert (3 Versuche). Schreibende "
                    "Anwendung schließen und erneut sichern.",
                    shown(full)));
  work_progress::detail(
      fmt::format("Datei während des Lesens geändert; erneuter Versuch {}/3: {}", attempt + 1, shown(full)),
      true);
  if (backup_cancelled()) return fail_entry(kBackupAbgebrochen);
  return {};
}

Scanned<UniqueFd> Scanner::read_entry(int dirfd, const char* name, const std::string& full,
                                      const std::string& rel, bool is_root, int first_attempt) {
  EntryReader reader(this, buffer_.get(), pages_);
  for (int k = first_attempt;; ++k) {
    ManifestEntry e;
    EntryRead r = TRY(reader.attempt(dirfd, name, full, rel, is_root, e));
    if (r.outcome == Outcome::Skipped) return UniqueFd();
    if (r.outcome == Outcome::Record) {
      keep(std::move(e));
      return std::move(r.folder);
    }
    TRY_VOID(changed(k, full));
  }
}

Scanned<void> EntryReader::take(uint64_t n, const std::string& full) {
  return walk_ ? walk_->take(n, full) : Scanned<void>{};
}

void EntryReader::content_read(size_t n) {
  if (!walk_) {
    reads.push_back(static_cast<uint32_t>(n));
    return;
  }
  walk_->rec_.bytes += n;
  walk_->send(false);
}

Scanned<EntryRead> EntryReader::attempt(int dirfd, const char* name, const std::string& full,
                                        const std::string& rel, bool is_root, ManifestEntry& e) {
  if (any_cancelled()) return fail_entry(kBackupAbgebrochen);
  reads.clear();
  TRY_VOID(take(kEntryCost, full));
  auto status = protect(full, "Dateistatus lesen", [&] { return status_at(dirfd, name); });
  if (!status) return fail_entry(std::move(status).error());
  const EntryStatus& initial = *status;
  const struct stat& st = initial.st;
  first = st;
  if (!walk_ && !S_ISREG(st.st_mode)) return EntryRead{Outcome::Elsewhere, {}};

  if (S_ISSOCK(st.st_mode)) {
    if (is_root)
      return fail_entry(
          fmt::format("{}: Der ausgewählte Pfad ist ein Laufzeit-Socket und enthält keine sicherbaren "
                      "Dateidaten. Bitte den übergeordneten Ordner auswählen.",
                      shown(full)));
    walk_->rec_.socket = true;
    walk_->send(false);
    walk_->rec_.socket = false;
    return EntryRead{Outcome::Skipped, {}};
  }
  if (S_ISDIR(st.st_mode))
    e.kind = "dir";
  else if (S_ISREG(st.st_mode))
    e.kind = "file";
  else if (S_ISLNK(st.st_mode))
    e.kind = "link";
  else
    return fail_entry(
        fmt::format("{}: Nicht unterstützte Spezialdatei (z. B. FIFO/Gerätedatei). Quelle vor dem "
                    "Backup bereinigen oder enger auswählen.",
                    shown(full)));
  if (!text::is_valid_utf8(rel))
    return fail_entry(fmt::format("{}: Dateiname ist kein gültiges UTF-8", shown(full)));

  // The handle through which the entry's content and attributes are read: the file opened for reading,
  // or the folder opened for the walk. Both are opened by name in the holding folder without following
  // a link, and must be the object of the first status.
  EntryRead result;
  UniqueFd file;
  int handle = -1;
  if (S_ISREG(st.st_mode)) {
    auto opened = protect(full, "Datei öffnen", [&]() -> IoResult<UniqueFd> {
      UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!fd) return std::unexpected(IoError::last());
      return fd;
    });
    if (!opened) return fail_entry(std::move(opened).error());
    file = std::move(*opened);
    struct stat now {};
    if (::fstat(file.get(), &now) != 0) return std::unexpected(fail(full, IoError::last()));
    if (!same_state(st, now)) return EntryRead{Outcome::Changed, {}};
    e.hash = TRY(content_digest(file.get(), full, static_cast<uint64_t>(st.st_size)));
    handle = file.get();
  } else if (S_ISDIR(st.st_mode)) {
    result.folder.reset(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!result.folder) {
      // Swapped for a link or a file since the first status: read it again.
      if (errno == ELOOP || errno == ENOTDIR) return EntryRead{Outcome::Changed, {}};
      return walk_->walk_error(full, IoError::last());
    }
    struct stat now {};
    if (::fstat(result.folder.get(), &now) != 0) return walk_->walk_error(full, IoError::last());
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return EntryRead{Outcome::Changed, {}};
    handle = result.folder.get();
  } else {
    auto target = files::read_link_at(dirfd, name);
    if (!target) return std::unexpected(fail(full, target.error()));
    e.link = std::vector<uint8_t>(target->begin(), target->end());
  }

  // Links carry no extended attributes and no ACL on this platform.
  if (handle >= 0) {
    auto names = protect(full, "Dateiattribute auflisten", [&] { return platform::list_xattrs_fd(handle); });
    if (!names) return fail_entry(std::move(names).error());
    for (const std::string& attr : *names) {
      if (!text::is_valid_utf8(attr)) return fail_entry("Invalid xattr name");
      std::string digest;
      if (attr == kResourceFork) {
        digest = TRY(fork_digest(handle, full));
      } else {
        auto value =
            protect(full, "Dateiattribut lesen", [&] { return platform::get_xattr_fd(handle, attr); });
        if (!value) return fail_entry(std::move(value).error());
        if (!*value)
          return fail_entry(fmt::format("{}: Dateiattribut während des Lesens entfernt", shown(full)));
        digest = sha256_hex(**value);
      }
      e.xattrs.edit().insert_or_assign(attr, std::move(digest));
    }
    const mode_t type = st.st_mode & S_IFMT;
    if (walk_) {
      auto acl = protect(full, "Zugriffsrechte (ACL) lesen",
                         [&] { return platform::read_acl_text_open(handle, type); });
      if (!acl) return fail_entry(std::move(acl).error());
      e.acl = text::lossy_utf8(*acl);
    } else if (!platform::acl_surely_absent(handle, type)) {
      return EntryRead{Outcome::Elsewhere, {}};  // libacl is called on the walk's own thread only
    }
  }
  file.reset();

  auto last = protect(full, "Dateistatus lesen", [&] { return status_at(dirfd, name); });
  if (!last) return fail_entry(std::move(last).error());
  if (!same_state(st, last->st)) return EntryRead{Outcome::Changed, {}};

  e.p = rel;
  e.s = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.m = st.st_mtim.tv_sec;
  e.mn = st.st_mtim.tv_nsec;
  e.c = st.st_ctim.tv_sec;
  e.cn = st.st_ctim.tv_nsec;
  e.dev = static_cast<uint64_t>(st.st_dev);
  e.ino = static_cast<uint64_t>(st.st_ino);
  e.flags = initial.flags;
  return result;
}

// size is the file's size in its first status. A short read that reaches it is taken for the end; a file
// that grew meanwhile shows in the status taken after the read.
Scanned<DigestText> EntryReader::content_digest(int fd, const std::string& full, uint64_t size) {
  Sha256 sha;
  char* buf = buffer_;
  uint64_t read = 0;
  uint64_t let_go = 0;  // the cached pages before this offset are let go
  for (;;) {
    if (any_cancelled()) return fail_entry(kBackupAbgebrochen);
    auto n = protect(full, "Dateiinhalt lesen", [&]() -> IoResult<size_t> {
      for (;;) {
        ssize_t got = ::read(fd, buf, kBufferSize);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return std::unexpected(IoError::last());
      }
    });
    if (!n) return fail_entry(std::move(n).error());
    if (*n == 0) break;
    TRY_VOID(take(*n, full));
    sha.update(buf, *n);
    content_read(*n);
    read += *n;
    if (pages_ != CachedPages::Keep && read - let_go >= kLetGoStep) {
      platform::drop_cached_pages(fd, let_go, read - let_go);
      let_go = read;
    }
    if (*n < kBufferSize && read == size) break;
  }
  if (pages_ == CachedPages::Drop || (pages_ == CachedPages::KeepSmall && read > kBufferSize))
    platform::drop_cached_pages(fd);
  return DigestText(sha.finish());
}

Scanned<std::string> EntryReader::fork_digest(int fd, const std::string& full) {
  constexpr const char* kStep = "Resource Fork lesen";
  auto total = protect(full, kStep, [&] { return fork_size(fd); });
  if (!total) return fail_entry(std::move(total).error());
  const std::string changed = fmt::format("{}: Resource Fork während des Lesens geändert", shown(full));
  Sha256 sha;
  char* buf = buffer_;
  uint64_t offset = 0;
  while (offset < *total) {
    if (any_cancelled()) return fail_entry(kBackupAbgebrochen);
    if (offset >= kForkPositionLimit)
      return fail_entry(
          fmt::format("{}: Resource Fork überschreitet den macOS-Positionsbereich", shown(full)));
    const size_t want = static_cast<size_t>(std::min<uint64_t>(*total - offset, kBufferSize));
    auto n = protect(full, kStep, [&] { return fork_piece(fd, offset, buf, want); });
    if (!n) return fail_entry(std::move(n).error());
    if (*n == 0 || *n > want) return fail_entry(changed);
    if (walk_) {
      if (auto limiter = throttle::limiter_for(walk_->root_)) {
        if (auto r = limiter->acquire(*n); !r)
          return fail_entry(fmt::format("{}: {}", shown(full), r.error().text));
      }
    }
    sha.update(buf, *n);
    offset += *n;
  }
  auto again = protect(full, kStep, [&] { return fork_size(fd); });
  if (!again) return fail_entry(std::move(again).error());
  if (*again != *total) return fail_entry(changed);
  return sha.finish_hex();
}

}  // namespace

ScopedScanHelpers::ScopedScanHelpers(unsigned helpers) {
  std::lock_guard lock(helpers_mutex);
  previous_ = helpers_override;
  helpers_override = helpers;
}

ScopedScanHelpers::~ScopedScanHelpers() {
  std::lock_guard lock(helpers_mutex);
  helpers_override = previous_;
}

ScanResult scan_with_activity(const std::string& root, const ActivityCallback& activity,
                              const std::optional<std::string>& shown_root, const EntrySink* sink,
                              CachedPages pages) {
  Scanner scanner(root, shown_root.value_or(root), activity, sink, pages);
  return scanner.run();
}

namespace {

work_progress::Phase scan_phase(const std::string& root, std::string_view label) {
  return work_progress::Phase::enter(
      fmt::format("{}: {}", label, text::lossy_utf8(paths::file_name(root).value_or(""))));
}

}  // namespace

ScanResult snapshot_with_phase(const std::string& root, std::string_view label,
                               const std::optional<std::string>& shown_root, const EntrySink* sink,
                               CachedPages pages) {
  auto phase = scan_phase(root, label);
  return scan_with_activity(root, report_activity, shown_root, sink, pages);
}

ScanAhead::ScanAhead(std::string root, std::optional<std::string> shown_root, const EntrySink* sink,
                     CachedPages pages)
    : root_(std::move(root)), shown_root_(std::move(shown_root)), sink_(sink), pages_(pages) {
  if (throttle::limiter_for(root_)) return;
  try {
    thread_ = std::thread([this, carried = CarriedCancel()] {
      carried.adopt();
      const ScopedStop stop(&stop_);
      const protected_access::SingleAttempts quiet;
      scanning_ahead = true;
      auto record = [&](const ScanActivity& a) {
        std::lock_guard lock(mutex_);
        // Of the records in between, only the last is worth sending on.
        const bool plain = !a.force && !a.socket;
        if (plain && !records_.empty() && !records_.back().force && !records_.back().socket)
          records_.back() = a;
        else
          records_.push_back(a);
        // A plain record waits for the caller's next look.
        if (!plain) {
          urgent_ = true;
          changed_.notify_all();
        }
      };
      ScanResult result = scan_with_activity(root_, record, shown_root_, sink_, pages_);
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      changed_.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread: take() scans.
  }
}

ScanAhead::~ScanAhead() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

ScanResult ScanAhead::take(std::string_view label, const EntrySink* again_sink) {
  auto phase = scan_phase(root_, label);
  if (thread_.joinable() && !std::exchange(taken_, true)) {
    for (;;) {
      std::deque<ScanActivity> records;
      bool done = false;
      {
        std::unique_lock lock(mutex_);
        // A look at least as often as the progress line may change.
        changed_.wait_for(lock, kRecordLook, [&] { return urgent_ || result_; });
        records.swap(records_);
        urgent_ = false;
        done = result_.has_value();
      }
      for (const ScanActivity& record : records) report_activity(record);
      if (done) break;
    }
    if (*result_) return std::move(*result_);
    result_.reset();
  }
  return scan_with_activity(root_, report_activity, shown_root_, again_sink, pages_);
}

Result<std::string> socket_report_json(const SocketSet& sockets) {
  Json list = Json::array();
  for (const std::string& path : sockets) list.push_back(text::lossy_utf8(path));
  Json report = Json::object();
  report["reason"] =
      "Unix runtime sockets contain no restorable file data and are recreated by their applications.";
  report["schema_version"] = 1;
  report["skipped_unix_sockets"] = std::move(list);
  try {
    return json::pretty(report);
  } catch (const std::exception& e) {
    return fail_text(e.what());
  }
}

Status write_socket_report(const std::string& folder) {
  std::optional<WindowHandle> window = progress_window();
  if (!window) return {};
  SocketSet sockets = skipped_sockets();
  std::string bytes = TRY(socket_report_json(sockets));
  TRY_VOID(atomic_write(paths::join(folder, kSocketReportName), bytes));
  if (!sockets.empty() && *window) {
    try {
      (*window)->emit("backup-log",
                      Json(fmt::format("{} Laufzeit-Sockets übersprungen; vollständige Liste: {}",
                                       sockets.size(), kSocketReportName)));
    } catch (...) {
    }
  }
  return {};
}

}  // namespace tessary::backup
