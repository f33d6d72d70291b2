/*
 * Slows I/O on one mount by charging bytes to a token bucket and sleeping off the resulting debt.
 * activate turns a target path into a mount id, activate_mount puts it with the bucket into the
 * process-wide slot active, and the returned Guard empties that slot. Copies, removals and child
 * governors ask limiter_for whether their path lies on that mount, then keep their own Limiter;
 * since it shares the bucket, work already under way stays paced after the slot is cleared.
 * In-process work waits in settle, whereas a child process is stopped and continued by signals.
 */
#include "services/throttle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/fd_io.h"
#include "common/path.h"
#include "platform/folder_walk.h"
#include "platform/mounts.h"
#include "services/cancel.h"
#include "services/path_checks.h"
#include "services/tree_removal.h"
#include "services/work_progress.h"

namespace tessary::throttle {

namespace {

using namespace std::chrono_literals;

constexpr clock::Duration kSlice = 50ms;
constexpr size_t kCopyBlock = 1 << 20;

struct Active {
  uint64_t target_mount;
  uint32_t mb_per_s;
  std::shared_ptr<Bucket> bucket;
  bool gentle_sync;
};

std::mutex active_mutex;
std::optional<Active> active;

void sleep_slice(clock::Duration wait) {
  (void)clock::wait_until(clock::now() + std::min(wait, kSlice), std::stop_token{});
}

// Sleeps the wait off in slices, re-reading what is pending; stops early on a cancellation flag when
// cancellable.
IoStatus settle(const Limiter& limiter, clock::Duration wait, bool cancellable) {
  // Other threads draw on the same bucket, so the wait is asked for anew after each slice and may
  // have grown. Alone, a debt of 120 ms is slept off as about 50, 50 and 20 ms. A zero wait
  // returns at once without looking at the cancellation flags.
  while (wait > clock::Duration::zero()) {
    if (cancellable && any_cancelled()) return std::unexpected(cancelled_error());
    sleep_slice(wait);
    wait = limiter.pending();
  }
  return {};
}

// The mount x lies on (links followed); a btrfs subvolume shares its st_dev with no sibling, so
// st_dev would not do.
std::optional<uint64_t> mount_of(std::string_view x) {
  auto id = platform::mount_id_of(std::string(x));
  if (!id) return std::nullopt;
  return *id;
}

using paths::parent_or_dot;

IoResult<platform::UniqueFd> open_fd(const std::string& path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return platform::UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

// Opens the source of a copy and checks that it is a regular file.
IoResult<std::pair<platform::UniqueFd, struct stat>> open_copy_source(const std::string& source) {
  auto fd = TRY(open_fd(source, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput,
                        "the source path is neither a regular file nor a symlink to a regular file"));
  return std::pair{std::move(fd), st};
}

// The contents of in copied into out by the kernel, falling back to read and write where it cannot.
IoResult<uint64_t> copy_plain(int in, int out) {
  uint64_t total = 0;
  bool kernel = true;
  std::vector<char> buf;
  for (;;) {
    if (kernel) {
      // With null offsets the kernel advances both file positions itself, so the read and write
      // fallback can take over in the middle of a file without losing or repeating bytes.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyBlock * 16, 0);
      if (n > 0) {
        total += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return total;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
        return std::unexpected(IoError::last());
      kernel = false;
      buf.resize(kCopyBlock);
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return total;
    TRY_VOID(files::write_all(out, {buf.data(), static_cast<size_t>(n)}));
    total += static_cast<uint64_t>(n);
  }
}

// The cost of removing one entry: a block header plus its allocated space.
uint64_t removal_cost(const struct stat* st) {
  if (st == nullptr) return 4096;
  uint64_t blocks = st->st_blocks < 0 ? 0 : static_cast<uint64_t>(st->st_blocks);
  // st_blocks counts units of 512 bytes: 8 blocks give 4096, so the entry costs 8192. The clamp
  // keeps the 4096 added below from wrapping past UINT64_MAX.
  uint64_t alloc = blocks > (UINT64_MAX - 4096) / 512 ? UINT64_MAX - 4096 : blocks * 512;
  return 4096 + alloc;
}

IoStatus lstat_status(std::string_view path) {
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) != 0) return std::unexpected(IoError::last());
  return {};
}

}  // namespace

IoError cancelled_error() {
  return IoError::custom(IoErrorKind::Other, kVorgangAbgebrochen);
}

// Needs mutex_ held. Credit stops at half a second's worth: at 80 MB/s an idle bucket ends at
// 40,000,000 tokens however long it rests. A clock reading before last_ earns nothing rather than
// taking tokens away.
void Bucket::refill_locked(clock::Instant now) {
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (elapsed < 0) elapsed = 0;
  double rate = static_cast<double>(rate_);
  tokens_ = std::min(tokens_ + elapsed * rate, 0.5 * rate);
}

// Rounded up, because a wait of zero means no debt to the callers; rounding down could report zero
// while tokens are still negative.
clock::Duration Bucket::wait_locked() const {
  if (tokens_ >= 0) return clock::Duration::zero();
  auto wait = std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_));
  return std::chrono::ceil<clock::Duration>(wait);
}

// The bytes are always taken, even beyond the balance, so a transfer larger than the burst still
// gets through and is paid for afterwards. With 2,000,000 tokens at 10 MB/s, a debit of 3,000,000
// leaves -1,000,000 and a wait of about 100 ms.
clock::Duration Bucket::debit(uint64_t n) {
  std::lock_guard lock(mutex_);
  refill_locked(clock::now());
  tokens_ -= static_cast<double>(n);
  return wait_locked();
}

clock::Duration Bucket::pending() {
  std::lock_guard lock(mutex_);
  refill_locked(clock::now());
  return wait_locked();
}

IoStatus Limiter::acquire(uint64_t n) const {
  return settle(*this, debit(n), true);
}

Guard::~Guard() {
  if (owning_) {
    std::lock_guard lock(active_mutex);
    active.reset();
  }
}

Guard& Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    Guard old(std::move(*this));
    owning_ = std::exchange(o.owning_, false);
  }
  return *this;
}

Result<Guard> activate(const Settings& settings, std::string_view target) {
  if (!settings.throttle_enabled && !settings.gentle_sync) return Guard();
  constexpr uint32_t kMin = 1, kMax = 5000;
  if (settings.throttle_enabled && (settings.throttle_mb_per_s < kMin || settings.throttle_mb_per_s > kMax))
    return fail_text(fmt::format("Durchsatzbegrenzung muss zwischen {} und {} MB/s liegen", kMin, kMax));
  std::string path = TRY(restore::resolve_existing_ancestor(target));
  std::optional<uint64_t> mount;
  for (;;) {
    if ((mount = mount_of(path))) break;
    auto parent = paths::parent(path);
    if (!parent || parent->empty()) return fail_text("Speicherziel fehlt");
    path = *parent;
  }
  return activate_mount(*mount, settings.throttle_enabled ? settings.throttle_mb_per_s : 0,
                        settings.gentle_sync);
}

Result<Guard> activate_mount(uint64_t mount_id, uint32_t mb_per_s, bool gentle_sync) {
  std::shared_ptr<Bucket> bucket;
  // MB means 1,000,000 bytes here. The rate is widened to 64 bits first, since 5000 MB/s is
  // 5,000,000,000 and would overflow 32 bits.
  if (mb_per_s > 0) bucket = std::make_shared<Bucket>(uint64_t{mb_per_s} * 1'000'000, clock::now());
  std::lock_guard lock(active_mutex);
  // A running activation is never replaced, not even for the same mount, so a guard must be
  // released before activate is called again; assigning over it comes too late.
  if (active) return fail_text("Durchsatzbegrenzung ist bereits aktiv");
  active = Active{mount_id, mb_per_s, std::move(bucket), gentle_sync};
  return Guard(true);
}

std::optional<std::string> describe() {
  std::lock_guard lock(active_mutex);
  if (!active) return std::nullopt;
  std::vector<std::string> parts;
  if (active->bucket) parts.push_back(fmt::format("Durchsatzbegrenzung aktiv: {} MB/s", active->mb_per_s));
  if (active->gentle_sync) parts.emplace_back("Laufwerks-Cache wird nicht erzwungen geleert");
  return fmt::format("{}", fmt::join(parts, " · "));
}

std::optional<Limiter> limiter_for(std::string_view x) {
  std::unique_lock lock(active_mutex);
  if (!active || !active->bucket) return std::nullopt;
  const uint64_t target = active->target_mount;
  // Copied under the lock, so the bucket outlives a deactivation that happens during the mount
  // lookup.
  Limiter limiter(active->bucket, active->mb_per_s);
  // The status is read without the lock held: it may block on a slow device.
  lock.unlock();
  auto mount = mount_of(x);
  if (!mount || *mount != target) return std::nullopt;
  return limiter;
}

bool gentle_sync_for(std::string_view x) {
  std::unique_lock lock(active_mutex);
  if (!active || !active->gentle_sync) return false;
  const uint64_t target = active->target_mount;
  lock.unlock();
  auto mount = mount_of(x);
  return mount && *mount == target;
}

IoResult<size_t> ThrottledReader::read(std::span<char> buf) {
  if (any_cancelled()) return std::unexpected(cancelled_error());
  ssize_t n;
  do {
    n = ::read(file_.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(IoError::last());
  if (n == 0) return 0;
  // The bytes are already in buf when this wait is cancelled and the error replaces their count,
  // so the read cannot be taken up again without a gap.
  if (limiter_) TRY_VOID(settle(*limiter_, limiter_->debit(static_cast<uint64_t>(n)), true));
  return static_cast<size_t>(n);
}

IoResult<uint64_t> copy_file(std::string_view source, std::string_view destination) {
  std::string src(source), dst(destination);
  auto limiter = limiter_for(src);
  // The parent is asked because the destination may not exist yet. One limiter is used even when
  // both sides lie on the target, so each byte is charged once.
  if (!limiter) limiter = limiter_for(parent_or_dot(dst));

  auto [in, st] = TRY(open_copy_source(src));
  auto out = TRY(open_fd(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  uint64_t total = 0;
  if (!limiter) {
    total = TRY(copy_plain(in.get(), out.get()));
  } else {
    ThrottledReader reader(std::move(in), std::move(limiter));
    std::vector<char> buf(kCopyBlock);
    for (;;) {
      size_t n = TRY(reader.read(buf));
      if (n == 0) break;
      TRY_VOID(files::write_all(out.get(), {buf.data(), n}));
      total += n;
    }
  }
  // Set last and explicitly: the umask narrows the mode given to open, a file that already existed
  // keeps its old mode, and writing can clear set-user-ID bits.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(IoError::last());
  return total;
}

IoStatus sync_file(int fd, std::string_view path) {
  std::lock_guard lock(SYNC_LOCK);
  bool gentle = gentle_sync_for(path);
  int r;
#if defined(__APPLE__)
  if (gentle) {
    do r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
  } else {
    do r = ::fcntl(fd, F_FULLFSYNC);
    while (r == -1 && errno == EINTR);
  }
#else
  do {
    r = gentle ? ::fdatasync(fd) : ::fsync(fd);
  } while (r != 0 && errno == EINTR);
#endif
  if (r != 0) return std::unexpected(IoError::last());
  return {};
}

IoStatus remove_dir_all(std::string_view x) {
  auto limiter = limiter_for(x);
  if (!limiter) {
    if (gentle_sync_for(x)) {
      std::lock_guard lock(DELETE_LOCK);
      return remove_tree_plain(x);
    }
    return remove_tree_plain(x);
  }

  std::lock_guard lock(DELETE_LOCK);
  // A path that is not there was not removed by us.
  TRY_VOID(lstat_status(x));
  (void)remove_tree(x, false, [&](int dir, const char* name, const struct stat* st, bool is_dir) -> IoStatus {
    uint64_t cost = removal_cost(st);
    // Only entries really removed are charged, and failures are swallowed so the walk goes on with
    // the rest.
    if (unlink_entry(dir, name, is_dir)) (void)settle(*limiter, limiter->debit(cost), false);
    return {};
  });
  // The walk's own result is ignored; what counts is whether x still exists. A remainder goes to
  // the strict removal, which either finishes it or returns the first real error.
  IoStatus left = lstat_status(x);
  if (!left) {
    if (left.error().not_found()) return {};
    return left;
  }
  return remove_tree_plain(x);
}

ChildGovernor::ChildGovernor(std::string output, Limiter limiter)
    : output_(std::move(output)), limiter_(std::move(limiter)), last_report_(clock::now()) {}

std::optional<ChildGovernor> ChildGovernor::create(std::string_view output) {
  auto limiter = limiter_for(parent_or_dot(output));
  if (!limiter) return std::nullopt;
  return ChildGovernor(std::string(output), std::move(*limiter));
}

ChildGovernor::ChildGovernor(ChildGovernor&& o) noexcept
    : output_(std::move(o.output_)),
      limiter_(o.limiter_),
      paused_total_(o.paused_total_),
      last_report_(o.last_report_),
      paused_since_(std::exchange(o.paused_since_, std::nullopt)),
      last_size_(o.last_size_),
      pid_(std::exchange(o.pid_, 0)) {}

ChildGovernor& ChildGovernor::operator=(ChildGovernor&& o) noexcept {
  if (this != &o) {
    // Without this, a stopped child group would stay stopped once its pid is overwritten below.
    end_pause();
    output_ = std::move(o.output_);
    limiter_ = o.limiter_;
    paused_total_ = o.paused_total_;
    last_report_ = o.last_report_;
    paused_since_ = std::exchange(o.paused_since_, std::nullopt);
    last_size_ = o.last_size_;
    pid_ = std::exchange(o.pid_, 0);
  }
  return *this;
}

ChildGovernor::~ChildGovernor() {
  end_pause();
}

void ChildGovernor::end_pause() {
  if (!paused_since_) return;
  paused_total_ += clock::now() - *paused_since_;
  paused_since_.reset();
  // A negative pid addresses the process group, so the child must lead a group of its own. The
  // test for 0 matters because kill with pid 0 would signal the caller's own group.
  if (pid_ > 0) ::kill(-pid_, SIGCONT);
}

clock::Duration ChildGovernor::paused_time() const {
  return paused_total_ + (paused_since_ ? clock::now() - *paused_since_ : clock::Duration::zero());
}

void ChildGovernor::tick() {
  clock::Duration wait;
  struct stat st;
  if (::stat(output_.c_str(), &st) != 0) {
    wait = limiter_.pending();
  } else {
    uint64_t size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    // Growth is counted from the size last seen, starting at 0, so a file that already exists is
    // charged in full on the first tick. After a truncation from 10 MB to 4 MB nothing is charged,
    // and growth to 6 MB then costs 2 MB.
    wait = size > last_size_ ? limiter_.debit(size - last_size_) : limiter_.pending();
    last_size_ = size;
  }
  if (wait == clock::Duration::zero() && paused_since_) {
    end_pause();
  } else if (wait > clock::Duration::zero() && !paused_since_) {
    if (pid_ > 0) ::kill(-pid_, SIGSTOP);
    paused_since_ = clock::now();
  }
  clock::Instant now = clock::now();
  if (now - last_report_ >= std::chrono::milliseconds(500)) {
    last_report_ = now;
    work_progress::detail(fmt::format("{:.1f} MiB geschrieben · gedrosselt auf {} MB/s",
                                      static_cast<double>(last_size_) / 1048576.0, limiter_.mb_per_s()),
                          false);
  }
}

}  // namespace tessary::throttle
