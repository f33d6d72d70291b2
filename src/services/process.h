// The child-process runner: every external tool runs through run_child, in a process group of its own,
// with its standard output and error captured whole, optional input fed from a byte stream, output lines
// optionally forwarded to the window, and a stop of the whole group on time-out or cancellation. Tools
// that move bulk data run as a ChildStream, whose output the owner reads as it comes.
// The runner never judges the exit status; callers that need success use restore::require_success.
//
// Threads: the calling thread polls (every 20 ms) and owns the governor; one reader thread per output
// pipe; one input pump thread when input is given. Several runs may proceed at once on different threads.
// Every descriptor is opened close-on-exec, so concurrent runs never inherit each other's pipes; the child
// starts with SIGPIPE at its default and an empty signal mask. The program is executed by its path,
// never through a shell. Nothing outlives a call but what the governor accumulated; nothing on disk.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/reader.h"
#include "services/throttle.h"
#include "services/window.h"

namespace tessary {

// What to start: the program's path, its arguments (without the program name), additions to the
// inherited environment (replacing a variable of the same name) and an optional working folder.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;

  explicit Command(std::string program_path, std::vector<std::string> arguments = {})
      : program(std::move(program_path)), args(std::move(arguments)) {}
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string key, std::string value) {
    env.emplace_back(std::move(key), std::move(value));
    return *this;
  }
};

// How a child ended: a normal exit with a code, or death by a signal.
class ExitStatus {
 public:
  [[nodiscard]] static ExitStatus exited(int code) { return ExitStatus(false, code, false); }
  [[nodiscard]] static ExitStatus signaled(int sig, bool core_dumped) {
    return ExitStatus(true, sig, core_dumped);
  }
  // From a wait status as waitpid gives it.
  [[nodiscard]] static ExitStatus from_wait_status(int status);

  [[nodiscard]] bool success() const { return !signaled_ && value_ == 0; }
  [[nodiscard]] std::optional<int> code() const { return signaled_ ? std::nullopt : std::optional(value_); }
  [[nodiscard]] std::optional<int> signal() const { return signaled_ ? std::optional(value_) : std::nullopt; }
  [[nodiscard]] bool core_dumped() const { return core_; }

  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  [[nodiscard]] std::string to_string() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(bool signaled, int value, bool core) : signaled_(signaled), value_(value), core_(core) {}
  bool signaled_;
  int value_;
  bool core_;
};

struct ChildOutput {
  ExitStatus status = ExitStatus::exited(0);
  std::string stdout_bytes;
  std::string stderr_bytes;
};

struct ChildOptions {
  // Paces a child that writes to the throttled target; its pid is stored right after the start.
  std::optional<throttle::ChildGovernor> governor;
  // When present, the child's standard input is a pipe fed from it; otherwise the child inherits ours.
  std::unique_ptr<Reader> input;
  // When present, standard output goes to it piece by piece (on a thread of the runner) instead of into
  // stdout_bytes; its first error stops reading, the child sees a closed pipe, and run_child returns it.
  std::function<Status(std::string_view)> stdout_consumer;
};

// Runs command until it has ended and both output pipes are closed, or until the time-out (extended by
// the time the governor held the child stopped) or a cancellation flag stops the group. With a window,
// every emit_every-th output line (0 counts as 1) is sent as event with the text prefix + line.
// Errors: "Failed to spawn command: {}", "Command timed out after {:.1}s", "Vorgang abgebrochen",
// "Cannot wait for command: {}", reader and input failures.
[[nodiscard]] Result<ChildOutput> run_child(const Command& command, std::chrono::nanoseconds timeout,
                                            const WindowHandle& window, const std::string& event,
                                            const std::string& prefix, uint32_t emit_every,
                                            ChildOptions options);

// Whether a started child leads a new process group or stays in ours.
enum class ProcessGroup { New, Inherit };

// Starts command directly (SIGPIPE at its default, no signal blocked), by default as the leader of a
// new process group, with in_fd (-1: ours), out_fd and err_fd as its standard streams. For callers that
// read a child's output themselves; they must reap it. Returns the errno of a failure.
[[nodiscard]] std::expected<pid_t, int> spawn_child(const Command& command, int in_fd, int out_fd, int err_fd,
                                                    ProcessGroup group = ProcessGroup::New);

// run_child with no window, no event or prefix, emit_every 1 and no options.
[[nodiscard]] Result<ChildOutput> run_with_timeout(const Command& command, std::chrono::nanoseconds timeout);

// For work that must be done even after a cancel, such as putting a setting back: the cancellation
// flags are not watched, only the time-out, after which the group is stopped. Standard input is empty.
// A child that cannot be started gives the system's error (kind and errno); a time-out gives kind
// TimedOut with run_child's text, any other failure kind Other with its text.
[[nodiscard]] IoResult<ChildOutput> run_uncancellable(const Command& command,
                                                      std::chrono::nanoseconds timeout);

// A child whose standard output its owner reads as a stream, for tools that move much data. Its input,
// when given, is written whole from a thread of the stream (SIGPIPE held there) and released once
// written; standard error is kept up to stderr_keep bytes on another thread and the rest drained. The
// child leads a new process group. Reads and finish give up at the time-out (counted from the start),
// and at a cancellation flag unless the thread ignores them. Ending the stream, on any path, stops the
// group, reaps the child and joins both threads. One thread uses a stream at a time; several streams
// may run at once on different threads.
class ChildStream final : public Reader {
 public:
  struct Options {
    std::optional<std::vector<uint8_t>> input;                 // none: the child inherits our standard input
    std::shared_ptr<const std::vector<uint8_t>> shared_input;  // in place of input, read without a copy
    std::shared_ptr<Reader> reader_input;  // in place of both: read on the input thread as the child takes it
    size_t stderr_keep = size_t{64} * 1024;
    std::chrono::nanoseconds timeout = std::chrono::seconds(600);
  };

  // How the child ended, with the standard error kept.
  struct Outcome {
    ExitStatus status = ExitStatus::exited(0);
    std::string stderr_bytes;
  };

  // Errors: the system's error when the child or its pipes and threads cannot be made.
  [[nodiscard]] static IoResult<ChildStream> start(const Command& command, Options options);

  ChildStream(ChildStream&&) noexcept;
  ChildStream& operator=(ChildStream&&) noexcept;
  ChildStream(const ChildStream&) = delete;
  ChildStream& operator=(const ChildStream&) = delete;
  ~ChildStream() override;

  // Standard output; 0 at its end. Errors: kind TimedOut with "Command timed out after {:.1f}s", kind
  // Other with "Backup abgebrochen" at a cancellation, the system's error of a failed read.
  [[nodiscard]] IoResult<size_t> read(std::span<char> buf) override;

  // Once the output has ended: waits for the child's exit (errors as read's) and for its standard error.
  [[nodiscard]] IoResult<Outcome> finish();

  [[nodiscard]] pid_t pid() const;

 private:
  struct State;
  explicit ChildStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace restore {

// Ok for a normal exit with code 0; otherwise "{label} failed ({status}): {stdout} {stderr}", both
// streams decoded lossily as UTF-8 and trimmed.
[[nodiscard]] Status require_success(std::string_view label, const ChildOutput& output);

}  // namespace restore

}  // namespace tessary
