#include "archive/apple_archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "archive/archive_diagnostics.h"
#include "common/c_path.h"
#include "common/text.h"
#include "platform/file_flags.h"
#include "platform/link_copy.h"
#include "platform/tool_path.h"
#include "services/archive_flags.h"
#include "services/cancel.h"
#include "services/clock.h"
#include "services/protected_access.h"
#include "services/work_progress.h"

namespace tessary::apple_archive {

namespace {

using namespace std::chrono_literals;

constexpr auto kToolTimeout = std::chrono::seconds(86400);
constexpr size_t kStderrKeep = size_t{1} << 20;
constexpr size_t kStderrChunk = 8192;

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps the first MiB of the child's standard error and drains the rest.
std::string collect_stderr(platform::UniqueFd fd) {
  std::string kept;
  char buf[kStderrChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = kStderrKeep - kept.size();
    kept.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  return kept;
}

std::optional<std::string> stage_path(const std::optional<ReadbackDir>& stage) {
  if (!stage) return std::nullopt;
  return stage->path();
}

}  // namespace

Result<std::optional<ReadbackDir>> source_stage(const std::string& source) {
  if (auto c = check_c_path(source); !c) return fail_text(c.error().text);
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return fail_text(IoError::last().text);
  if (!S_ISLNK(st.st_mode)) return std::optional<ReadbackDir>();
  auto flags = platform::read_flags(source);
  if (!flags) return fail_text(flags.error().text);

  ReadbackDir stage(TRY(restore::PrivateDir::temp()));
  auto name = paths::file_name(source);
  if (!name) return fail_text("Missing source name");
  std::string copy = paths::join(stage.path(), *name);
  if (auto c = platform::copy_link(source, copy); !c)
    return fail_text(fmt::format("Symlink sichern: {}: {}", text::lossy_utf8(source), c.error().text));
  TRY_VOID(archive_flags::set(copy, *flags));
  return std::optional<ReadbackDir>(std::move(stage));
}

Command source_command(const std::string& source, const std::optional<std::string>& stage,
                       std::string_view algorithm) {
  Command c(platform::tool_path(platform::Tool::Aa), {"archive"});
  if (stage) {
    c.arg("-d").arg(*stage).arg("-exclude-regex").arg("^$");
  } else if (is_directory(source)) {
    c.arg("-D").arg(source);
  } else {
    std::string parent = paths::parent(source).value_or("");
    c.arg("-d").arg(parent.empty() ? "." : parent).arg("-i").arg(paths::file_name(source).value_or(""));
  }
  c.arg("-a").arg(std::string(algorithm));
  for (const char* a :
       {"-include-field", "attr,xat,acl,sh2", "-exclude-field", "uid,gid", "-exclude-type", "s", "-x"})
    c.arg(a);
  c.set_env("LC_ALL", "C");
  return c;
}

Status create(const std::string& source, const std::string& destination) {
  auto phase = work_progress::Phase::enter(fmt::format("AppleArchive mit LZFSE erstellen: {}", source));
  std::optional<ReadbackDir> stage = TRY(source_stage(source));
  auto run = protected_access::create_archive(destination, [&] {
    return source_command(source, stage_path(stage), "lzfse").arg("-o").arg(destination);
  });
  Status e;
  if (!run) {
    e = std::unexpected(run.error());
  } else if (auto ok = restore::require_success("AppleArchive creation", *run); !ok) {
    e = ok;
  } else if (!run->stderr_bytes.empty()) {
    e = fail_text(fmt::format("AppleArchive meldet: {}", text::lossy_utf8(run->stderr_bytes)));
  }
  if (e) return {};
  return work_progress::report_result(
      Status(fail_text(fmt::format("Quelle: {}; Archivziel: {}: {}", source, destination, e.error()))));
}

Result<RawSource> RawSource::open(const std::string& source) {
  std::optional<ReadbackDir> stage = TRY(source_stage(source));
  Command command = source_command(source, stage_path(stage), "raw");
  int out_fds[2], err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return fail_text(IoError::last().text);
  platform::UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  platform::widen_pipe(out_write.get());
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return fail_text(IoError::last().text);
  platform::UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);

  auto pid = spawn_child(command, -1, out_write.get(), err_write.get());
  if (!pid) return fail_text(os_error_text(pid.error()));
  out_write.reset();
  err_write.reset();

  RawSource s;
  if (stage) s.stage_.emplace(std::move(*stage));
  s.pid_ = *pid;
  s.finished_ = false;
  s.output_ = std::move(out_read);
  s.collected_ = std::make_shared<std::optional<std::string>>();
  s.collector_.emplace(
      [fd = std::move(err_read), slot = s.collected_]() mutable { *slot = collect_stderr(std::move(fd)); });
  s.started_ = clock::now();
  s.started_at_ = std::chrono::system_clock::now();
  int flags = ::fcntl(s.output_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.output_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail_text(IoError::last().text);
  return s;
}

RawSource::RawSource(RawSource&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      output_(std::move(o.output_)),
      collector_(std::move(o.collector_)),
      collected_(std::move(o.collected_)),
      started_(o.started_),
      started_at_(o.started_at_),
      finished_(std::exchange(o.finished_, true)) {
  if (o.stage_) {
    stage_.emplace(std::move(*o.stage_));
    o.stage_.reset();
  }
  o.collector_.reset();
}

RawSource::~RawSource() {
  stop();
}

void RawSource::stop() {
  if (!finished_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
  }
  if (collector_) {
    collector_->join();
    collector_.reset();
  }
  output_.reset();
  stage_.reset();
}

IoResult<size_t> RawSource::read(std::span<char> buf) {
  if (buf.empty() || finished_) return 0;
  for (;;) {
    if (any_cancelled()) return std::unexpected(IoError::custom(IoErrorKind::Other, kBackupAbgebrochen));
    if (clock::now() - started_ > kToolTimeout)
      return std::unexpected(IoError::custom(IoErrorKind::TimedOut, "AppleArchive timeout"));
    ssize_t n = ::read(output_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::last());
    if (n == 0) {
      int status = 0;
      pid_t r;
      while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (r < 0) return std::unexpected(IoError::last());
      if (r == pid_) {
        finished_ = true;
        collector_->join();
        collector_.reset();
        if (!collected_->has_value())
          return std::unexpected(IoError::custom(IoErrorKind::Other, "AppleArchive stderr thread"));
        const std::string& err = **collected_;
        ExitStatus exit = ExitStatus::from_wait_status(status);
        std::string details;
        if (!exit.success())
          details = archive_diagnostics::failure_details(static_cast<uint32_t>(pid_), started_at_);
        else if (err.empty())
          return 0;
        return std::unexpected(IoError::custom(
            IoErrorKind::Other,
            fmt::format("AppleArchive ({}): {}{}", exit.to_string(), text::lossy_utf8(err), details)));
      }
    }
    pollfd p{output_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, 100);
    if (rc < 0 && errno != EINTR) return std::unexpected(IoError::last());
    if (rc > 0 && (p.revents & POLLHUP)) ::usleep(1000);
  }
}

}  // namespace tessary::apple_archive

namespace tessary::protected_access {

Result<ChildOutput> create_archive(const std::string& destination, const std::function<Command()>& build) {
  using namespace std::chrono_literals;
  if (BACKUP_CANCELLED.load()) return fail_text(kVorgangAbgebrochen);
  std::optional<Result<ChildOutput>> outcome;
  for (;;) {
    if (VERIFY_CANCELLED.load()) return fail_text(kVorgangAbgebrochen);
    ChildOptions options;
    options.governor = throttle::ChildGovernor::create(destination);
    outcome = run_child(build(), std::chrono::seconds(86400), nullptr, "", "", 1, std::move(options));
    if (!*outcome) break;
    std::string err = text::lossy_utf8((*outcome)->stderr_bytes);
    bool refused = err.find("Operation not permitted") != std::string::npos ||
                   err.find("Permission denied") != std::string::npos;
    if (!refused || screen_locked() != std::optional<bool>(true)) break;
    if (!detail::wait_for_unlock()) return fail_text(kVorgangAbgebrochen);
    if (BACKUP_CANCELLED.load()) return fail_text(kVorgangAbgebrochen);
  }
  if (!outcome) return fail_text("Archivprozess lieferte kein Ergebnis");
  return std::move(*outcome);
}

}  // namespace tessary::protected_access
