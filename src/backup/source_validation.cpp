#include "backup/source_validation.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "archive/scanner.h"
#include "common/c_path.h"
#include "common/fs_query.h"
#include "common/path.h"
#include "common/text.h"
#include "platform/acl.h"
#include "platform/btrfs_snapshots.h"
#include "platform/fd.h"
#include "platform/xattr.h"
#include "services/cancel.h"
#include "services/clock.h"
#include "services/entry_access.h"
#include "services/path_checks.h"
#include "services/protected_access.h"
#include "services/work_progress.h"

namespace tessary::backup {

namespace {

constexpr const char* kOverlap = "Backup-Ziel und Quelldaten dürfen nicht ineinander liegen";
constexpr std::size_t kStoredProblemLines = 100;

using text::shown;

IoResult<struct stat> lstat_of(const std::string& path) {
  TRY_VOID(check_c_path(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  return st;
}

IoResult<std::string> link_target(const std::string& path) {
  TRY_VOID(check_c_path(path));
  return files::read_link_at(AT_FDCWD, path.c_str());
}

// "/proc/{pid}/root" and the rest of path when path lies in another process's root (a view that a
// holder process mounted in a namespace of its own).
std::optional<std::pair<std::string, std::string>> in_process_root(std::string_view path) {
  auto parts = paths::components(path);
  if (parts.size() < 4 || parts[0].kind != paths::ComponentKind::Root || parts[1].text != "proc" ||
      parts[3].text != "root" || parts[2].text.empty() ||
      parts[2].text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::string root = fmt::format("/proc/{}/root", parts[2].text);
  std::string rest;
  for (size_t i = 4; i < parts.size(); ++i)
    rest = rest.empty() ? std::string(parts[i].text) : paths::join(rest, parts[i].text);
  return std::pair{std::move(root), rest.empty() ? std::string(".") : std::move(rest)};
}

IoResult<std::string> real_path(const std::string& path) {
  TRY_VOID(check_c_path(path));
  // realpath would read the root link in our own namespace, where that view is not mounted: resolve the
  // rest inside that root instead. The view's paths are canonical already, so the path is its own answer.
  if (auto inside = in_process_root(path)) {
    platform::UniqueFd root(::open(inside->first.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(IoError::last());
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    platform::UniqueFd fd(
        static_cast<int>(::syscall(SYS_openat2, root.get(), inside->second.c_str(), &how, sizeof how)));
    if (!fd) return std::unexpected(IoError::last());
    return paths::normalize(path);
  }
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::unexpected(IoError::last());
  std::string out(r);
  std::free(r);
  return out;
}

// Opens path (no final link followed) and closes it again.
IoStatus open_and_close(const std::string& path, int flags) {
  TRY_VOID(check_c_path(path));
  int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::last());
  ::close(fd);
  return {};
}

// The problem of one selection P, or none.
std::optional<std::string> selection_problem(const std::string& p,
                                             std::set<std::string, paths::ComponentLess>& seen,
                                             const std::string& target) {
  bool has_parent_component = false;
  for (const auto& c : paths::components(p))
    if (c.kind == paths::ComponentKind::ParentDir) has_parent_component = true;
  if (!paths::is_absolute(p) || !paths::file_name(p) || has_parent_component)
    return "Ungültiger absoluter Quellpfad";
  if (!seen.insert(p).second) return "Quelle mehrfach ausgewählt";

  auto st = lstat_of(p);
  if (!st) {
    if (st.error().not_found())
      return "Pfad existiert nicht mehr – Auswahl korrigieren oder Quelle wieder verfügbar machen";
    return st.error().text;
  }
  if (S_ISLNK(st->st_mode)) {
    if (auto t = link_target(p); !t) return t.error().text;
  } else if (S_ISREG(st->st_mode)) {
    auto r = access_io(p, "Datei nicht lesbar", [&] { return open_and_close(p, 0); });
    if (!r) return r.error();
  } else if (S_ISDIR(st->st_mode)) {
    auto r = access_io(p, "Verzeichnis nicht lesbar", [&] { return open_and_close(p, O_DIRECTORY); });
    if (!r) return r.error();
  } else {
    return "Ausgewählter Pfad ist eine Spezialdatei, keine sicherbare Datei oder Ordner";
  }
  if (auto ok = validate_source_target(p, target); !ok) return ok.error();
  return std::nullopt;
}

// Opens rel in dir (no final link followed).
IoResult<platform::UniqueFd> open_at(int dir, const std::string& rel, int flags) {
  TRY_VOID(check_c_path(rel));
  platform::UniqueFd fd(
      ::openat(dir, rel.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(IoError::last());
  return fd;
}

IoResult<struct stat> lstat_at(int dir, const std::string& rel) {
  TRY_VOID(check_c_path(rel));
  struct stat st {};
  if (::fstatat(dir, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(IoError::last());
  return st;
}

// Whether the entry rel in dir passes the probe, asked once through one open handle, without retries or
// reports. A folder, or a regular file, without an ACL passes when every step of the probe succeeds on
// that handle (opened without following a link, so a status read of the path succeeds as well); anything
// else is left to the walk's own probe.
bool passes(int dir, const std::string& rel, bool is_dir) {
  auto fd = open_at(dir, rel, is_dir ? O_DIRECTORY : 0);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !(is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) return false;
  if (char c; !is_dir && ::read(fd->get(), &c, 1) < 0) return false;
  auto names = platform::list_xattrs_fd(fd->get());
  if (!names) return false;
  for (const auto& name : *names)
    if (!platform::get_xattr_fd(fd->get(), name)) return false;  // one that vanished in between is no problem
  return platform::acl_surely_absent(fd->get(), st.st_mode);
}

// One entry of a walk, in walk order.
struct Walked {
  std::string rel;  // below the folder that holds the root, the root's own name first
  bool is_root = false;
  bool is_dir = false;
  std::optional<std::string> listing_error;  // a folder that could not be listed
};

enum : uint8_t { kPending, kPassed, kFailed };

// A walked entry and its helper's verdict.
struct Probed {
  Walked walked;
  std::atomic<uint8_t> state{kPending};
};

// The entries of one walk as its listing finds them: one thread appends while others read. A listed
// entry stays where it is; entries are handed on in batches, so that readers seldom wait or wake.
class Listing {
 public:
  // By the listing thread only.
  void add(Walked walked) {
    if (count_ % kChunk == 0) {
      auto chunk = std::make_unique<Chunk>();
      tail_ = chunk.get();
      std::lock_guard lock(mutex_);
      chunks_.push_back(std::move(chunk));
    }
    (*tail_)[count_ % kChunk].walked = std::move(walked);
    if (++count_ % kBatch == 0) hand_on(false);
  }

  // No entry follows; result is the listing's own answer.
  void finish(Status result) {
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
    }
    hand_on(true);
  }

  // The entry at i once it is listed; none when the listing ended before it.
  Probed* wait_for(size_t i) {
    for (;;) {
      const uint64_t now = handed_.load(std::memory_order_acquire);
      if (i < (now & ~kDone)) break;
      if (now & kDone) return nullptr;
      handed_.wait(now, std::memory_order_acquire);
    }
    std::lock_guard lock(mutex_);
    return &(*chunks_[i / kChunk])[i % kChunk];
  }

  // The listing's answer, once wait_for has answered none.
  Status result() {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  // About 90 KiB a chunk: the allocator takes a block this small from its heap. A larger block it maps,
  // and freeing one raises the size it maps from for the rest of the run, which leaves later blocks of
  // the backup in its heap and its peak 45 MiB higher at a million entries.
  static constexpr size_t kChunk = 1024;
  static constexpr size_t kBatch = 256;
  static constexpr uint64_t kDone = uint64_t{1} << 63;
  using Chunk = std::array<Probed, kChunk>;

  void hand_on(bool done) {
    handed_.store(count_ | (done ? kDone : 0), std::memory_order_release);
    handed_.notify_all();
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Chunk>> chunks_;  // under mutex_
  Status result_;                               // under mutex_
  Chunk* tail_ = nullptr;                       // the listing thread's
  uint64_t count_ = 0;                          // the listing thread's
  std::atomic<uint64_t> handed_{0};             // entries handed on, kDone once the listing ended
};

// The access walk over one source root: every entry below it, in listing order, links not followed.
// One thread lists the tree while helper threads probe the entries listed so far and this thread takes
// the results in walk order, probes again itself every entry that did not pass, and keeps count and
// problem lines. Entries are reached relative to the open folder that holds the root, so a root read
// through a longer path (a private view) holds whatever its own place can; the texts name them below
// shown_root.
class AccessWalk {
 public:
  // Fails only with "Backup abgebrochen".
  Status source(const std::string& root, const std::string& shown_root) {
    auto name = paths::file_name(root);
    auto parent = paths::parent(root);
    platform::UniqueFd holder;
    if (name && parent && check_c_path(*parent))
      holder = platform::UniqueFd(
          ::open(parent->empty() ? "." : parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Without a folder to hold it, the root is reached by its whole path (and fails there, if at all).
    dir_ = holder ? holder.get() : AT_FDCWD;
    const std::string top = holder ? std::string(*name) : root;
    shown_root_ = shown_root;
    top_length_ = top.size();
    auto st = lstat_at(dir_, top);
    return take(top, st && S_ISDIR(st->st_mode));
  }

  [[nodiscard]] std::uint64_t visited() const { return visited_; }
  [[nodiscard]] std::uint64_t problems() const { return problems_; }
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }

 private:
  // A probe mostly waits on the disk (the first read of a fresh snapshot is cold, and so is its inode):
  // many probes in flight, whatever the number of cores.
  static constexpr unsigned kHelpers = 64;

  // The text that names the entry rel.
  [[nodiscard]] std::string shown_path(const std::string& rel) const {
    return shown_root_ + rel.substr(top_length_);
  }

  // Lists entry and everything below it into out, each folder before what it holds.
  Status collect(const std::string& entry, bool is_root, bool is_dir, Listing& out,
                 const std::atomic<bool>& stop) const {
    if (any_cancelled() || stop.load()) return fail_text(kBackupAbgebrochen);
    Walked walked{entry, is_root, is_dir, std::nullopt};
    IoResult<std::vector<std::pair<std::string, bool>>> children;
    if (is_dir) {
      children = list(dir_, entry, is_root);
      if (!children) walked.listing_error = std::move(children.error().text);
    }
    out.add(std::move(walked));
    if (!is_dir || !children) return {};
    for (const auto& [name, dir] : *children)
      TRY_VOID(collect(paths::join(entry, name), false, dir, out, stop));
    return {};
  }

  Status take(const std::string& top, bool top_is_dir) {
    Listing listing;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    auto list_all = [&] { listing.finish(collect(top, true, top_is_dir, listing, stop)); };
    auto helper = [&] {
      for (Probed* p; !stop.load() && (p = listing.wait_for(next.fetch_add(1)));) {
        p->state.store(passes(dir_, p->walked.rel, p->walked.is_dir) ? kPassed : kFailed);
        p->state.notify_one();
      }
    };
    std::jthread lister;
    std::vector<std::jthread> helpers;
    try {
      lister = std::jthread(list_all);
      for (unsigned k = 0; k < kHelpers; ++k) helpers.emplace_back(helper);
    } catch (const std::system_error&) {
      // Fewer helpers, or none: this thread probes what is left; without a lister it lists first.
      if (!lister.joinable()) list_all();
    }
    struct Stop {
      std::atomic<bool>& flag;
      ~Stop() { flag.store(true); }
    } stop_threads{stop};

    for (size_t i = 0;; ++i) {
      Probed* p = listing.wait_for(i);
      if (!p) break;
      const Walked& w = p->walked;
      if (any_cancelled()) return fail_text(kBackupAbgebrochen);
      ++visited_;
      if (clock::now() - last_detail_ >= std::chrono::milliseconds(500)) {
        work_progress::detail(fmt::format("{} Pfade geprüft · {}", visited_, shown(shown_path(w.rel))),
                              false);
        last_detail_ = clock::now();
      }
      if (!helpers.empty()) p->state.wait(kPending);
      std::optional<std::string> problem;
      if (p->state.load() != kPassed) problem = probe_entry_access(dir_, w.rel, shown_path(w.rel), w.is_root);
      if (any_cancelled()) return fail_text(kBackupAbgebrochen);
      if (problem) record(std::move(*problem));
      // A folder whose own probe failed is not reported a second time for its listing.
      if (w.listing_error && !problem) {
        if (any_cancelled()) return fail_text(kBackupAbgebrochen);
        ++visited_;
        record(fmt::format("{}: Verzeichnis durchlaufen: {}", shown(shown_path(w.rel)), *w.listing_error));
      }
    }
    return listing.result();
  }

  void record(std::string line) {
    ++problems_;
    if (lines_.size() < kStoredProblemLines) lines_.push_back(std::move(line));
  }

  // The names in the folder with whether each is a folder (not following links): the listing's type where
  // the file system gives one, else the entry's status. A root folder's snapshot store is left out, as
  // the scan leaves it out.
  static IoResult<std::vector<std::pair<std::string, bool>>> list(int dir, const std::string& folder,
                                                                  bool is_root) {
    TRY_VOID(check_c_path(folder));
    platform::UniqueFd fd(::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(IoError::last());
    std::vector<std::pair<std::string, bool>> out;
    for (auto& [name, type] : TRY(files::entries_with_types(fd.get()))) {
      if (is_root && platform::btrfs::is_snapshot_store(fd.get(), name)) continue;
      bool dir = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        dir = ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.emplace_back(std::move(name), dir);
    }
    return out;
  }

  int dir_ = AT_FDCWD;  // the folder that holds the current root, open while its walk runs
  std::string shown_root_;
  std::size_t top_length_ = 0;
  std::uint64_t visited_ = 0;
  std::uint64_t problems_ = 0;
  std::vector<std::string> lines_;
  clock::Instant last_detail_ = clock::now();
};

}  // namespace

std::optional<std::string> probe_entry_access(int dir, const std::string& rel, const std::string& entry,
                                              bool is_root) {
  auto st = access_io(entry, "Dateistatus lesen", [&] { return lstat_at(dir, rel); });
  if (!st) return st.error();
  const mode_t mode = st->st_mode;
  if (S_ISSOCK(mode) && !is_root) return std::nullopt;

  platform::UniqueFd handle;
  if (S_ISDIR(mode)) {
    auto fd = access_io(entry, "Verzeichnis öffnen", [&] { return open_at(dir, rel, O_DIRECTORY); });
    if (!fd) return fd.error();
    handle = std::move(*fd);
  } else if (S_ISREG(mode)) {
    auto fd = access_io(entry, "Datei öffnen", [&] { return open_at(dir, rel, 0); });
    if (!fd) return fd.error();
    handle = std::move(*fd);
    struct stat now {};
    if (::fstat(handle.get(), &now) != 0)
      return access_error(entry, "Geöffnete Datei prüfen", IoError::last());
    if (!S_ISREG(now.st_mode))
      return fmt::format("{}: Dateityp während der Zugriffsprüfung geändert", shown(entry));
    auto byte = access_io(entry, "Dateiinhalt lesen", [&]() -> IoStatus {
      char c;
      if (::read(handle.get(), &c, 1) < 0) return std::unexpected(IoError::last());
      return {};
    });
    if (!byte) return byte.error();
  } else if (S_ISLNK(mode)) {
    // Links carry no extended attributes and no ACL on this platform.
    if (auto t = files::read_link_at(dir, rel.c_str()); !t)
      return access_error(entry, "Symlink lesen", t.error());
    return std::nullopt;
  } else {
    return fmt::format("{}: Nicht unterstützte Spezialdatei (FIFO, Gerät oder ausgewählter Socket)",
                       shown(entry));
  }

  const int fd = handle.get();
  auto names = access_io(entry, "Dateiattribute auflisten", [&] { return platform::list_xattrs_fd(fd); });
  if (!names) return names.error();
  for (const auto& name : *names) {
    auto value = access_io(entry, "Dateiattribut lesen", [&] { return platform::get_xattr_fd(fd, name); });
    if (!value) return value.error();
  }
  auto acl = access_io(entry, "Zugriffsrechte (ACL) lesen",
                       [&] { return platform::read_acl_text_open(fd, mode & S_IFMT); });
  if (!acl) return acl.error();
  return std::nullopt;
}

Status validate_selected_sources(const std::vector<std::string>& selections, const std::string& target,
                                 const std::string& home) {
  std::set<std::string, paths::ComponentLess> seen;
  std::vector<std::string> lines;
  for (const auto& selection : selections) {
    if (any_cancelled()) return fail_text(kBackupAbgebrochen);
    if (auto problem = selection_problem(expand_home(selection, home), seen, target))
      lines.push_back(fmt::format("{}: {}", selection, *problem));
  }
  if (lines.empty()) return {};
  return fail_text(fmt::format("Quellprüfung fehlgeschlagen. Es wurden noch keine Dateiinhalte gelesen.\n{}",
                               fmt::join(lines, "\n")));
}

Status validate_source_target(const std::string& source, const std::string& target) {
  auto st = lstat_of(source);
  if (!st) return fail_text(fmt::format("{}: {}", shown(source), st.error().text));
  std::string resolved;
  if (S_ISLNK(st->st_mode)) {
    auto parent = paths::parent(source);
    if (!parent) return fail_text("Quellpfad ohne übergeordneten Ordner");
    auto real_parent = real_path(parent->empty() ? std::string(".") : *parent);
    if (!real_parent) return fail_text(fmt::format("{}: {}", shown(source), real_parent.error().text));
    auto name = paths::file_name(source);
    if (!name) return fail_text("Quellname fehlt");
    resolved = paths::join(*real_parent, *name);
  } else {
    auto real = real_path(source);
    if (!real) return fail_text(fmt::format("{}: {}", shown(source), real.error().text));
    resolved = std::move(*real);
  }
  std::string t = TRY(restore::resolve_existing_ancestor(target));
  if (paths::starts_with(t, resolved) || paths::starts_with(resolved, paths::join(t, "tessary")))
    return fail_text(kOverlap);
  return {};
}

Status validate_source_access(const std::vector<std::string>& sources, const std::string& home,
                              const std::vector<std::string>& shown_as) {
  auto phase = work_progress::Phase::enter("Zugriff auf alle Quelldateien prüfen");
  AccessWalk walk;
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string root = expand_home(sources[i], home);
    TRY_VOID(walk.source(root, i < shown_as.size() ? expand_home(shown_as[i], home) : root));
  }
  if (any_cancelled()) return fail_text(kBackupAbgebrochen);
  if (walk.problems() == 0) {
    work_progress::detail(fmt::format("{} Pfade auf Zugriff geprüft", walk.visited()), true);
    return {};
  }
  std::vector<std::string> lines = walk.lines();
  if (lines.size() < walk.problems())
    lines.push_back(fmt::format("{} weitere Probleme; Anzeige auf 100 Einträge begrenzt.",
                                walk.problems() - lines.size()));
  return fail_text(
      fmt::format("Zugriffsprüfung fehlgeschlagen: {} Problem(e). Noch keine vollständigen Dateiinhalte "
                  "eingelesen und kein Backup "
                  "erstellt.\n{}",
                  walk.problems(), fmt::join(lines, "\n")));
}

}  // namespace tessary::backup
