#include "services/operation_guard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "common/file_read.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/fd.h"
#include "platform/home_dir.h"
#include "platform/tool_path.h"
#include "services/durable.h"
#include "services/process.h"

extern char** environ;

namespace tessary::restore {

namespace {

constexpr const char* kDomain = "com.apple.screensaver";
constexpr const char* kKey = "askForPasswordDelay";
constexpr double kRaisedDelay = 86400;

// Starts program with args, its standard streams on the null device. Returns the child's pid or the
// errno of the failure.
std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args) {
  platform::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return std::unexpected(errno);
  return spawn_child(Command(program, args), null.get(), null.get(), null.get(), ProcessGroup::Inherit);
}

// The child's exit status; -1 when it did not exit normally.
int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How long one run of the preference tool may take before it is killed.
constexpr auto kDefaultsTimeout = std::chrono::seconds(30);

// Runs the preference tool to its end, also after a cancel, with empty input; its output or the error.
IoResult<ChildOutput> run_defaults(std::vector<std::string> args) {
  return run_uncancellable(Command(platform::tool_path(platform::Tool::Defaults), std::move(args)),
                           kDefaultsTimeout);
}

void stop_child(SleepInhibitor& sleep) {
  if (sleep.pid <= 0) return;
  kill(sleep.pid, SIGKILL);
  wait_exit(sleep.pid);
  sleep.pid = -1;
}

// Runs the tool that puts the delay back; true when it succeeded. A run that failed to end is reported
// on standard error, since the release has no one to tell.
bool put_back(const ScreenLockDelay& delay, bool report) {
  auto out = delay.previous
                 ? run_defaults({"write", kDomain, kKey, "-float", text::plain_decimal(*delay.previous)})
                 : run_defaults({"delete", kDomain, kKey});
  if (!out && report)
    std::fputs(fmt::format("screen-lock delay not put back: {}\n", out.error().text).c_str(), stderr);
  return out && out->status.success();
}

// The record of the delay that was raised.

std::mutex state_dir_mutex;
std::optional<std::string> state_dir_override;

std::string state_dir() {
  std::lock_guard lock(state_dir_mutex);
  if (state_dir_override) return *state_dir_override;
  return platform::home_dir() + "/.tessary";
}

// The record when one is there and readable; an error text when it cannot be read.
Result<std::optional<ScreenLockDelay>> read_record() {
  auto content = files::read_all(screen_lock_record_path());
  if (!content) {
    if (content.error().not_found()) return std::optional<ScreenLockDelay>{};
    return fail_text(content.error().text);
  }
  Json j = TRY(json::parse(*content));
  if (!j.is_object() || !j.contains("previous")) return fail_text("screen-lock record without \"previous\"");
  const Json& p = j["previous"];
  if (p.is_null()) return std::optional<ScreenLockDelay>{ScreenLockDelay{}};
  if (!p.is_number()) return fail_text("screen-lock record with a \"previous\" that is no number");
  return std::optional<ScreenLockDelay>{ScreenLockDelay{p.get<double>()}};
}

// Written with atomic_write, so a crash leaves the old record or the new one.
Status write_record(const ScreenLockDelay& delay) {
  std::string dir = state_dir();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_text(os_error_text(errno));
  Json j = Json::object();
  j["previous"] = delay.previous ? Json(*delay.previous) : Json(nullptr);
  return backup::atomic_write(screen_lock_record_path(), json::compact(j));
}

void remove_record() {
  unlink(screen_lock_record_path().c_str());
}

// Steps of the backup mode: read the delay, keep it on record, raise it.
Result<ScreenLockDelay> raise_screen_lock_delay() {
  auto read = run_defaults({"read", kDomain, kKey});
  if (!read) return fail_text("Bildschirmsperre konnte nicht gelesen werden: " + read.error().text);
  ScreenLockDelay delay;
  if (read->status.success()) {
    std::string value = text::lossy_utf8(read->stdout_bytes);
    auto number = text::parse_decimal(text::trim(value));
    if (!number) return fail_text("Ungültige Einstellung für die Bildschirmsperre");
    delay.previous = *number;
  }

  // A record left by an earlier run holds the user's own delay; what is set now may be the raised one.
  // An unreadable one may hold it too, so it is reported and kept.
  auto existing = read_record();
  if (!existing)
    return fail_text(
        "Bildschirmsperre konnte nicht verzögert werden: Gespeicherte Bildschirmsperre unlesbar: " +
        existing.error());
  bool wrote_record = false;
  if (const auto& stored = *existing) {
    delay = *stored;
  } else {
    if (auto w = write_record(delay); !w)
      return fail_text("Bildschirmsperre konnte nicht verzögert werden: " + w.error());
    wrote_record = true;
  }

  auto raised = run_defaults({"write", kDomain, kKey, "-float", text::plain_decimal(kRaisedDelay)});
  if (!raised || !raised->status.success()) {
    if (wrote_record) remove_record();
    if (!raised) return fail_text("Bildschirmsperre konnte nicht verzögert werden: " + raised.error().text);
    return fail_text("Bildschirmsperre konnte nicht verzögert werden");
  }
  return delay;
}

constexpr const char* kAnotherRunning = "Another backup, restore or verification is already running";

// The flock other processes see, taken without waiting; EWOULDBLOCK while another process holds it.
IoResult<platform::UniqueFd> take_process_lock() {
  const std::string dir = state_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  platform::UniqueFd fd(
      ::open(operation_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  // A home on a file system without flock keeps only the process's own guard.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return std::unexpected(IoError::last());
  return fd;
}

}  // namespace

std::string screen_lock_record_path() {
  return state_dir() + "/screen-lock-delay.json";
}

std::string operation_lock_path() {
  return state_dir() + "/operation.lock";
}

ScopedGuardStateDir::ScopedGuardStateDir(std::string dir) {
  std::lock_guard lock(state_dir_mutex);
  previous_ = std::exchange(state_dir_override, std::move(dir));
}

ScopedGuardStateDir::~ScopedGuardStateDir() {
  std::lock_guard lock(state_dir_mutex);
  state_dir_override = std::move(previous_);
}

OperationGuard::OperationGuard(platform::UniqueFd process_lock, SleepInhibitor sleep,
                               std::optional<ScreenLockDelay> screen_lock)
    : process_lock_(std::move(process_lock)), sleep_(sleep), screen_lock_(screen_lock) {}

OperationGuard::OperationGuard(OperationGuard&& other) noexcept
    : held_(std::exchange(other.held_, false)),
      process_lock_(std::move(other.process_lock_)),
      sleep_(std::exchange(other.sleep_, SleepInhibitor{})),
      screen_lock_(std::exchange(other.screen_lock_, std::nullopt)) {}

Result<OperationGuard> OperationGuard::acquire_with_backup_mode(bool backup_mode) {
  bool expected = false;
  if (!ACTIVE_DISK_OPERATION.compare_exchange_strong(expected, true)) return fail_text(kAnotherRunning);
  auto process_lock = take_process_lock();
  if (!process_lock) {
    ACTIVE_DISK_OPERATION.store(false);
    if (process_lock.error().err == EWOULDBLOCK) return fail_text(kAnotherRunning);
    return fail_text(fmt::format("Sperre für laufende Vorgänge nicht verfügbar: {}: {}",
                                 text::lossy_utf8(operation_lock_path()), process_lock.error().text));
  }

  auto pid = spawn(platform::tool_path(platform::Tool::Caffeinate), {"-i", "-w", std::to_string(getpid())});
  if (!pid) {
    ACTIVE_DISK_OPERATION.store(false);
    return fail_text("Ruhezustand konnte nicht verhindert werden: " + os_error_text(pid.error()));
  }
  SleepInhibitor sleep{*pid};

  std::optional<ScreenLockDelay> screen_lock;
  if (backup_mode) {
    auto raised = raise_screen_lock_delay();
    if (!raised) {
      stop_child(sleep);
      ACTIVE_DISK_OPERATION.store(false);
      return std::unexpected(raised.error());
    }
    screen_lock = *raised;
  }

  BACKUP_CANCELLED.store(false);
  VERIFY_CANCELLED.store(false);
  return OperationGuard(std::move(*process_lock), sleep, screen_lock);
}

OperationGuard::~OperationGuard() {
  if (!held_) return;
  // The lock is freed last, so the next operation never meets this one's child or delay.
  stop_child(sleep_);
  if (screen_lock_ && put_back(*screen_lock_, true)) remove_record();
  process_lock_.reset();
  ACTIVE_DISK_OPERATION.store(false);
}

Status restore_pending_screen_lock_delay() {
  if (ACTIVE_DISK_OPERATION.load()) return {};
  auto record = read_record();
  if (!record) {
    return fail_text("Gespeicherte Bildschirmsperre unlesbar: " + record.error());
  }
  const auto& stored = *record;
  if (!stored) return {};
  // The record may be that of another instance's running operation, which puts the delay back itself.
  auto process_lock = take_process_lock();
  if (!process_lock && process_lock.error().err == EWOULDBLOCK) return {};
  if (!put_back(*stored, false)) return fail_text("Bildschirmsperre konnte nicht zurückgesetzt werden");
  remove_record();
  return {};
}

}  // namespace tessary::restore
