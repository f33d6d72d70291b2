/*
 * Drives the `aa` tool to archive one source, either into an LZFSE file or as a raw stream read
 * piece by piece. Both ways first call source_stage, which copies a symbolic link into a private
 * folder, and then build their arguments with source_command. The stage must outlive the child
 * process that reads from it. Text on the tool's standard error counts as a failure even when it
 * exits with success. File creation goes through create_archive, which starts the tool again when
 * a refusal coincides with a locked screen.
 */
#include "archive/apple_archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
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

// 1 MiB, passed to the stream as its limit for kept standard error.
constexpr size_t kStderrKeep = size_t{1} << 20;

// Follows links, and gives false when the path cannot be examined.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the archive tool's message tells of a refusal by the system (the tool gives only its text).
bool tool_refused(std::string_view message) {
  return message.find("Operation not permitted") != std::string_view::npos ||
         message.find("Permission denied") != std::string_view::npos;
}

std::optional<std::string> stage_path(const std::optional<ReadbackDir>& stage) {
  if (!stage) return std::nullopt;
  return stage->path();
}

}  // namespace

// Success with an empty optional means that the source is no link and can be archived in place.
Result<std::optional<ReadbackDir>> source_stage(const std::string& source) {
  if (auto c = check_c_path(source); !c) return fail_text(c.error().text);
  struct stat st;
  // lstat looks at the link itself, so a link whose target is missing can still be staged.
  if (::lstat(source.c_str(), &st) != 0) return fail_text(IoError::last().text);
  if (!S_ISLNK(st.st_mode)) return std::optional<ReadbackDir>();
  auto flags = platform::read_flags(source);
  if (!flags) return fail_text(flags.error().text);

  ReadbackDir stage(TRY(restore::PrivateDir::temp()));
  auto name = paths::file_name(source);
  if (!name) return fail_text("Missing source name");
  // The copy keeps the link's own name, so the archived entry has it too.
  std::string copy = paths::join(stage.path(), *name);
  if (auto c = platform::copy_link(source, copy); !c)
    return fail_text(fmt::format("Symlink sichern: {}: {}", text::lossy_utf8(source), c.error().text));
  // Set after copying, from the flags read off the original link.
  TRY_VOID(archive_flags::set(copy, *flags));
  return std::optional<ReadbackDir>(std::move(stage));
}

Command source_command(const std::string& source, const std::optional<std::string>& stage,
                       std::string_view algorithm) {
  Command c(platform::tool_path(platform::Tool::Aa), {"archive"});
  if (stage) {
    // With a stage, the pattern matches only an empty path, so the link inside is still archived.
    c.arg("-d").arg(*stage).arg("-exclude-regex").arg("^$");
  } else if (is_directory(source)) {
    c.arg("-D").arg(source);
  } else {
    // /data/note.txt becomes "-d /data -i note.txt"; a bare note.txt has no parent and uses "."
    // instead.
    std::string parent = paths::parent(source).value_or("");
    c.arg("-d").arg(parent.empty() ? "." : parent).arg("-i").arg(paths::file_name(source).value_or(""));
  }
  c.arg("-a").arg(std::string(algorithm));
  for (const char* a :
       {"-include-field", "attr,xat,acl,sh2", "-exclude-field", "uid,gid", "-exclude-type", "s", "-x"})
    c.arg(a);
  // Keeps the tool's messages in English, which tool_refused depends on when it searches them.
  c.set_env("LC_ALL", "C");
  return c;
}

Status create(const std::string& source, const std::string& destination) {
  auto phase = work_progress::Phase::enter(fmt::format("AppleArchive mit LZFSE erstellen: {}", source));
  std::optional<ReadbackDir> stage = TRY(source_stage(source));
  // The command is built inside the callback because create_archive may need a new one for each
  // attempt.
  auto run = protected_access::create_archive(destination, [&] {
    return source_command(source, stage_path(stage), "lzfse").arg("-o").arg(destination);
  });
  // Starts as success and stays so unless one of the three checks below finds a failure.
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
  ChildStream::Options options;
  options.stderr_keep = kStderrKeep;
  // A stream times out once it is older than a day: exactly a day is still allowed.
  options.timeout = kToolTimeout + 1ns;
  auto child = ChildStream::start(source_command(source, stage_path(stage), "raw"), std::move(options));
  if (!child) return fail_text(child.error().text);
  RawSource s;
  // Kept separately because read still needs the pid after it has dropped the child.
  s.pid_ = child->pid();
  s.child_.emplace(std::move(*child));
  if (stage) s.stage_.emplace(std::move(*stage));
  s.started_at_ = std::chrono::system_clock::now();
  return s;
}

// A moved-from optional still holds a value, so both are reset explicitly; the old object then
// owns nothing and its reads return 0.
RawSource::RawSource(RawSource&& o) noexcept
    : child_(std::move(o.child_)), pid_(o.pid_), started_at_(o.started_at_) {
  o.child_.reset();
  if (o.stage_) {
    stage_.emplace(std::move(*o.stage_));
    o.stage_.reset();
  }
}

RawSource::~RawSource() {
  stop();
}

// The child goes first, since it may still be reading from the stage.
void RawSource::stop() {
  child_.reset();
  stage_.reset();
}

// Returns the bytes read, or 0 at the end. The data alone does not prove success: only when the
// stream runs dry is the exit status examined, so a caller must read until 0 or an error before
// trusting the archive.
IoResult<size_t> RawSource::read(std::span<char> buf) {
  if (buf.empty() || !child_) return 0;
  auto tool_error = [](IoError e) {
    return e.kind == IoErrorKind::TimedOut ? IoError::custom(IoErrorKind::TimedOut, "AppleArchive timeout")
                                           : e;
  };
  auto n = child_->read(buf);
  if (!n) return std::unexpected(tool_error(n.error()));
  if (*n > 0) return *n;
  auto ended = child_->finish();
  // Dropped before the result is judged, so a failure found here is reported once and later reads
  // return 0.
  child_.reset();
  if (!ended) return std::unexpected(tool_error(ended.error()));
  std::string details;
  // A failed exit gathers extra diagnostics; a successful one ends the stream only if standard
  // error is empty, and otherwise becomes an error without those details.
  if (!ended->status.success())
    details = archive_diagnostics::failure_details(static_cast<uint32_t>(pid_), started_at_);
  else if (ended->stderr_bytes.empty())
    return 0;
  const std::string message = text::lossy_utf8(ended->stderr_bytes);
  return std::unexpected(
      IoError::custom(tool_refused(message) ? IoErrorKind::PermissionDenied : IoErrorKind::Other,
                      fmt::format("AppleArchive ({}): {}{}", ended->status.to_string(), message, details)));
}

}  // namespace tessary::apple_archive

namespace tessary::protected_access {

// Runs the tool until it gives a result that waiting for the screen to be unlocked would not
// change. A result with a failed exit is still returned as a result, for the caller to judge.
Result<ChildOutput> create_archive(const std::string& destination, const std::function<Command()>& build) {
  using namespace std::chrono_literals;
  if (BACKUP_CANCELLED.load()) return fail_text(kVorgangAbgebrochen);
  std::optional<Result<ChildOutput>> outcome;
  for (;;) {
    if (VERIFY_CANCELLED.load()) return fail_text(kVorgangAbgebrochen);
    ChildOptions options;
    // Made anew for each attempt because the options are moved into run_child.
    options.governor = throttle::ChildGovernor::create(destination);
    outcome = run_child(build(), std::chrono::seconds(86400), nullptr, "", "", 1, std::move(options));
    if (!*outcome) break;
    const bool refused = apple_archive::tool_refused(text::lossy_utf8((*outcome)->stderr_bytes));
    // An unknown lock state is an empty optional and does not equal true, so only a screen known
    // to be locked leads to another attempt.
    if (!refused || screen_locked() != std::optional<bool>(true)) break;
    if (!detail::wait_for_unlock()) return fail_text(kVorgangAbgebrochen);
    // Checked again because the user may have cancelled during the wait.
    if (BACKUP_CANCELLED.load()) return fail_text(kVorgangAbgebrochen);
  }
  if (!outcome) return fail_text("Archivprozess lieferte kein Ergebnis");
  return std::move(*outcome);
}

}  // namespace tessary::protected_access
