/*
 * Creates uniquely named private folders, holds each under a file lock, removes it when its owner
 * ends, and sweeps away folders whose owner is gone. Creation makes the folder first and locks it
 * second, so lock_folder has to check that the name still leads to what it locked. sweep_leftovers
 * takes the same lock before it removes anything, which makes the lock the one thing creators and
 * sweepers must agree on. An empty path marks an object that no longer owns a folder.
 */
#include "services/private_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "common/c_path.h"
#include "common/path.h"
#include "common/text.h"
#include "platform/folder_walk.h"
#include "platform/temp_dir.h"
#include "services/protected_tree.h"
#include "services/throttle.h"
#include "services/work_progress.h"

namespace tessary::restore {

namespace {

// Bounds the loop in create_io, where a name already taken and a folder lost before its lock each
// use up one attempt.
constexpr int kAttempts = 100;

// The system clock counts nanoseconds in 64 bits, so every time it gives fits.
std::int64_t now_nanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Reads the rest after the prefix as groups of one '-' and at least one digit. For the prefix
// "tessary", "tessary-12-345-6" has three groups and matches, "tessary-12" has one and does not,
// and "tessary-12-" fails at its empty last group.
bool leftover_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  int groups = 0;
  while (!rest.empty()) {
    if (rest.front() != '-') return false;
    rest.remove_prefix(1);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return false;
    rest.remove_prefix(digits);
    ++groups;
  }
  return groups == 2 || groups == 3;
}

IoResult<platform::UniqueFd> lock_folder(const std::string& path) {
  if (auto ok = check_c_path(path); !ok) return std::unexpected(ok.error());
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(IoError::last());
  // A sweep may have removed the folder between the open and the lock: the name must still lead to it.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd.get(), &held) != 0) return std::unexpected(IoError::last());
  if (::lstat(path.c_str(), &named) != 0) return std::unexpected(IoError::last());
  // Device and inode together identify a folder. If the name was removed and made anew in between,
  // the lock is on the old folder and guards nothing under this name.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return std::unexpected(IoError::from_errno(ENOENT));
  return fd;
}

bool folder_in_use(const std::string& path) {
  if (!check_c_path(path)) return false;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd && folder_in_use(fd.get());
}

bool folder_in_use(int dir) {
  // A description of its own, so that the probe's lock ends with it.
  platform::UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  // A shared request conflicts only with an exclusive holder, so two probes do not report each
  // other. A failure other than EWOULDBLOCK counts as not in use.
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::vector<std::string> sweep_leftovers(const std::string& parent,
                                         std::span<const std::string_view> prefixes) {
  std::vector<std::string> removed;
  if (!check_c_path(parent)) return removed;
  platform::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return removed;
  std::vector<std::string> candidates;
  auto names = platform::folder_names_of(dir.get(), true);
  if (!names) return removed;
  for (auto& name : *names)
    for (std::string_view prefix : prefixes)
      if (leftover_name(name, prefix)) {
        // The name is moved from here, so the break must follow before another prefix is compared
        // with it.
        candidates.push_back(std::move(name));
        break;
      }
  for (const auto& name : candidates) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The stat did not follow links, so a link to a folder fails the S_ISDIR test.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const std::string path = paths::join(parent, name);
    // The lock stays in scope until the end of this pass and so covers the whole removal.
    auto lock = lock_folder(path);
    if (!lock) continue;  // a live run holds it, or it is gone already
    // A killed restore may leave entries with their archived flags; the protected removal clears them.
    if (backup::remove_protected_tree(path)) removed.push_back(path);
  }
  return removed;
}

IoResult<PrivateDir> PrivateDir::create_io(std::string_view parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::uint64_t seq = TEMP_SEQUENCE.fetch_add(1);
    const std::string name = fmt::format("{}-{}-{}-{}", prefix, ::getpid(), now_nanos(), seq);
    std::string path = paths::join(parent, name);
    if (auto ok = check_c_path(path); !ok) return std::unexpected(ok.error());
    // mkdir tests and claims the name in one step, so an existing entry is never adopted.
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno != EEXIST) return std::unexpected(IoError::last());
      continue;
    }
    auto lock = lock_folder(path);
    if (lock) return PrivateDir(std::move(path), std::move(*lock));
    // Taken or removed by a sweep before it was locked: that sweep ends it, another name is tried.
    if (lock.error().err == EWOULDBLOCK || lock.error().not_found()) continue;
    // A file system without flock: the folder stays unlocked, and no sweep there can take it either.
    return PrivateDir(std::move(path), platform::UniqueFd());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

Result<PrivateDir> PrivateDir::create(std::string_view parent, std::string_view prefix) {
  auto dir = create_io(parent, prefix);
  if (dir) return std::move(*dir);
  if (dir.error().kind == IoErrorKind::AlreadyExists) return fail_text("Cannot allocate staging directory");
  return fail_text("Cannot create staging directory: " + dir.error().text);
}

Result<PrivateDir> PrivateDir::temp() {
  return create(platform::temp_dir(), "tessary");
}

// The exchange leaves the source's path empty for certain, and that keeps its destructor from
// removing the folder.
PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    // The old folder is removed before lock_ is replaced, while its own lock still keeps sweeps
    // away.
    if (!path_.empty()) (void)work_progress::cleanup(path_);
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  if (!path_.empty()) (void)work_progress::cleanup(path_);
}

// Once unlocked, the folder can be swept for as long as it bears its generated name.
std::string PrivateDir::keep() && {
  lock_.reset();
  return std::exchange(path_, {});
}

}  // namespace tessary::restore

namespace tessary::work_progress {

IoStatus cleanup(const std::string& folder) {
  auto phase =
      Phase::enter(has_failure() ? "Temporäre Dateien nach Fehler aufräumen" : "Temporäre Dateien aufräumen");
  const std::string shown = text::lossy_utf8(folder);
  detail(fmt::format("Ordner: {}", shown), true);
  auto removed = throttle::remove_dir_all(folder);
  if (!removed && !removed.error().not_found()) {
    detail(fmt::format("Aufräumen fehlgeschlagen: {}: {}", shown, removed.error().text), true);
    return removed;
  }
  return {};
}

}  // namespace tessary::work_progress
