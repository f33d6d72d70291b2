/*
 * Runs child programs under a deadline and a cancel check, either to completion with the output
 * collected or as a stream whose standard output the caller reads. Both ways make pipes, start the
 * child through spawn and close the child's pipe ends here, since a write end left open would hold
 * back end of file. Helper threads move the data and share a Signals object whose stop event wakes
 * them from poll. An exit is first seen without reaping, so the process id still names the group
 * when it is killed; then the child is reaped and the threads are joined.
 */
#include "services/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>

#include "common/text.h"
#include "platform/fd.h"
#include "services/cancel.h"
#include "services/clock.h"

extern char** environ;

namespace tessary {

namespace {

using namespace std::chrono_literals;

// Upper bound for one pass of the polling loop. Cancellation, the time limit and the governor are
// looked at once a pass, so this is also about how late they are noticed.
constexpr auto kPollInterval = 20ms;
constexpr auto kKillGrace = 100ms;
// After the group was stopped, how long the readers and the pump may take to see the end of their pipes.
// A descendant that left the group can hold a pipe open forever; past this the run gives up on it.
constexpr auto kDrainDeadline = 200ms;
constexpr size_t kReadChunk = size_t{64} * 1024;

using platform::make_pipe;
using platform::Pipe;

// The two ends of a pipe are separate open descriptions, so the flag set on this process's end
// leaves the child's end blocking, as ordinary programs expect.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

platform::UniqueFd make_eventfd() {
  return platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// A write adds to the event's counter, so several signals before a drain merge into one wake-up.
void signal_eventfd(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read sets the counter back to zero. The descriptor is non-blocking, so draining an event
// that was not signalled returns at once.
void drain_eventfd(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

// nanosleep writes the time still left back into ts, so an interrupted sleep goes on instead of
// starting over. 1.5 s is split into 1 and 500,000,000.
void sleep_for(std::chrono::nanoseconds d) {
  timespec ts{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// An interrupted wait is answered as 0, like a timeout, and the callers simply go round their
// loops again.
int wait_poll(pollfd* fds, nfds_t n, int timeout_ms) {
  int r = ::poll(fds, n, timeout_ms);
  return r < 0 && errno == EINTR ? 0 : r;
}

// Signals shared by the run with its threads: stop asks them to give up, done counts who finished.
struct Signals {
  platform::UniqueFd stop_fd = make_eventfd();
  // Members are initialised in declaration order, so each error field reads errno straight after
  // its own eventfd call and before the next one can change it.
  int stop_error = stop_fd ? 0 : errno;
  platform::UniqueFd done_fd = make_eventfd();
  int done_error = done_fd ? 0 : errno;
  std::atomic<bool> stop{false};

  // The errno of a descriptor that could not be made; 0 when both are there.
  [[nodiscard]] int setup_error() const { return stop_error ? stop_error : done_error; }

  // The flag serves pump_input between two reads, the event wakes threads waiting in poll. stop_fd
  // is not drained anywhere, so one signal reaches every thread and stays in force.
  void request_stop() {
    stop.store(true);
    if (stop_fd) signal_eventfd(stop_fd.get());
  }
  void notify_done() {
    if (done_fd) signal_eventfd(done_fd.get());
  }
};

struct Forward {
  WindowHandle window;
  std::string event;
  std::string prefix;
  uint32_t every;
};

// Filled by one reader thread. While that thread runs the owner looks only at finished; the other
// fields are read after the join. The consumer has to be set before the thread starts.
struct ReadOutcome {
  std::atomic<bool> finished{false};
  bool abnormal = false;
  std::optional<IoError> error;
  std::string data;
  std::function<Status(std::string_view)> consumer;  // takes the data instead of data
  std::string consumer_error;
};

struct PumpOutcome {
  std::atomic<bool> finished{false};
  bool abnormal = false;
  std::optional<IoError> error;
};

// Decodes a line only once it is complete, so a UTF-8 character cut in two by a read is whole
// again. All trailing line ends go: "50%\r\n" becomes "50%".
std::string line_text(std::string_view bytes) {
  std::string s = text::lossy_utf8(bytes);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Splits captured output into lines and forwards every due one to the window.
class LineForwarder {
 public:
  // every_ reads from f_, since f has been moved from by then; f_ is declared first and therefore
  // ready. An interval of 0 becomes 1, because due() divides by it.
  explicit LineForwarder(Forward f) : f_(std::move(f)), every_(f_.every == 0 ? 1 : f_.every) {}

  void feed(std::string_view chunk) {
    if (!f_.window) return;
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      // Bytes of a line that will not be sent are not stored, so skipped lines cost no memory
      // however long they are.
      if (due()) line_.append(piece);
      open_ = true;
      chunk.remove_prefix(piece.size());
      if (nl != std::string_view::npos) end_line();
    }
  }

  // Sends a last line that came without a newline. open_ is set only by bytes after the last
  // newline, so output ending in '\n' gives no extra empty line.
  void finish() {
    if (f_.window && open_) end_line();
  }

 private:
  [[nodiscard]] bool due() const { return (count_ + 1) % every_ == 0; }

  void end_line() {
    if (due()) {
      f_.window->emit(f_.event, Json(f_.prefix + line_text(line_)));
      line_.clear();
    }
    ++count_;
    open_ = false;
  }

  Forward f_;
  uint64_t every_;
  uint64_t count_ = 0;
  bool open_ = false;
  std::string line_;
};

void read_output(platform::UniqueFd fd, Signals& sig, Forward forward, ReadOutcome& out) {
  // An exception that left a thread's function would end the whole process, so it is caught and
  // noted as abnormal for the owner to report.
  try {
    LineForwarder lines(std::move(forward));
    std::string chunk(kReadChunk, '\0');
    for (;;) {
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {sig.stop_fd.get(), POLLIN, 0}};
      const int ready = wait_poll(fds, 2, -1);
      if (ready < 0) {
        out.error = IoError::last();
        break;
      }
      if (ready == 0) continue;
      // A stop wins over data that is ready, otherwise a descendant that never ceases writing
      // could keep this thread alive. Run::finish grants kDrainDeadline for remaining output
      // before it asks for the stop.
      if (fds[1].revents != 0) break;
      ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        out.error = IoError::last();
        break;
      }
      if (n == 0) {
        // Only a real end of file sends the unfinished line; after a stop, an error or a refusal
        // it is dropped.
        lines.finish();
        break;
      }
      std::string_view got(chunk.data(), static_cast<size_t>(n));
      if (!out.consumer) {
        out.data.append(got);
      } else if (auto st = out.consumer(got); !st) {
        // A refusal ends the reading and closes the pipe below, so later writes by the child fail
        // once no other read end exists. The refused chunk is not forwarded to the window either.
        out.consumer_error = st.error();
        break;
      }
      lines.feed(got);
    }
  } catch (...) {
    out.abnormal = true;
  }
  fd.reset();
  // finished is stored before the event is signalled. The other way round, the polling thread
  // could wake, drain the event, still see false and lose a pass.
  out.finished.store(true);
  sig.notify_done();
}

// Writes all of data to the non-blocking pipe fd; false when asked to stop first.
IoResult<bool> pump_write(int fd, std::string_view data, Signals& sig) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(IoError::last());
    // EAGAIN means the pipe is full. The wait has no timeout: it ends when there is room, when the
    // read end closes, which makes the next write fail, or on a stop.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {sig.stop_fd.get(), POLLIN, 0}};
    if (wait_poll(fds, 2, -1) < 0) return std::unexpected(IoError::last());
    if (fds[1].revents != 0) return false;
  }
  return true;
}

// A write to a pipe the child no longer reads must fail with "broken pipe", whatever the process does
// with SIGPIPE: while this lives the signal is held in this thread, and a pending one is taken away.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~PipeSignalHeld() {
    timespec zero{0, 0};
    // The signal raised by a failed write is pending for this thread. It has to be collected
    // before the old mask returns, or unblocking would deliver it. The zero timeout makes the call
    // return at once when none is pending.
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t set_, previous_;
};

void pump_input(std::shared_ptr<Reader> source, platform::UniqueFd fd, Signals& sig, PumpOutcome& out) {
  std::optional<PipeSignalHeld> held(std::in_place);
  try {
    std::string buf(platform::kDataPipeCapacity, '\0');
    // The stop flag is looked at only between reads and nothing here interrupts source->read, so
    // that call has to return for the join to complete.
    while (!sig.stop.load()) {
      auto n = source->read(buf);
      if (!n) {
        if (n.error().kind == IoErrorKind::Interrupted) continue;
        out.error = n.error();
        break;
      }
      if (*n == 0) break;
      auto written = pump_write(fd.get(), std::string_view(buf.data(), *n), sig);
      if (!written) {
        out.error = written.error();
        break;
      }
      if (!*written) break;
    }
  } catch (...) {
    out.abnormal = true;
  }
  // Closing the write end is what gives the child end of file on its standard input.
  fd.reset();
  held.reset();
  out.finished.store(true);
  sig.notify_done();
}

// Inherited entries whose key is overridden are left out before the new ones are added, so a key
// is not passed with both values. With PATH in command.env, the inherited "PATH=/bin" is dropped
// and only the new PATH goes to the child.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  auto overridden = [&](std::string_view entry) {
    size_t eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    for (const auto& [k, v] : command.env)
      if (k == key) return true;
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  for (const auto& [k, v] : command.env) env.push_back(std::string(k).append("=").append(v));
  return env;
}

// Starts the child as the leader of a new process group, SIGPIPE at its default and no signal blocked.
// Returns the errno of a failure.
std::expected<pid_t, int> spawn(const Command& command, int in_fd, int out_fd, int err_fd,
                                ProcessGroup group = ProcessGroup::New) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions)) return std::unexpected(e);
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(e);
  }
  // The posix_spawn functions return their error code instead of setting errno. The first non-zero
  // code makes the later steps skip, and both objects are still destroyed on the one path at the
  // end.
  int e = 0;
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (group == ProcessGroup::New) flags |= POSIX_SPAWN_SETPGROUP;
  if (!e) e = posix_spawnattr_setflags(&attr, flags);
  // Group 0 makes the child the leader of a group numbered like its own process id, which is why
  // kill(-pid) reaches it and its descendants.
  if (!e && group == ProcessGroup::New) e = posix_spawnattr_setpgroup(&attr, 0);
  if (!e) e = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!e) e = posix_spawnattr_setsigmask(&attr, &mask);
  // With a negative in_fd no action is added, and the child keeps this process's standard input.
  if (!e && in_fd >= 0) e = posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (!e) e = posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (!e) e = posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!e && command.cwd) e = posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  pid_t pid = -1;
  if (!e) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    char** env = environ;
    if (!command.env.empty()) {
      env_strings = child_environment(command);
      // Pointers are taken only after env_strings is complete, since a growing vector would move
      // its strings and leave earlier pointers dangling.
      for (auto& s : env_strings) envp.push_back(s.data());
      envp.push_back(nullptr);
      env = envp.data();
    }
    // posix_spawn does not search PATH, so program has to be a path. The argument and environment
    // pointers borrow from command and env_strings, which outlive the call.
    e = posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), env);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e) return std::unexpected(e);
  return pid;
}

// A failed call gives an empty descriptor. That is not an error for the callers: they leave it out
// and rely on their timed waits.
platform::UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return platform::UniqueFd();
#endif
}

// Whether the child has exited, without reaping it: its process id, and so its group, stay taken
// until the run reaps it at the end.
IoResult<std::optional<ExitStatus>> peek_exit(pid_t pid) {
  siginfo_t info;
  // With WNOHANG a child still running also gives a return of 0. The cleared structure makes
  // si_pid == 0 a reliable sign of that case.
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return std::nullopt;
    return std::unexpected(IoError::last());
  }
  if (info.si_pid == 0) return std::nullopt;
  switch (info.si_code) {
    case CLD_EXITED:
      // si_status holds the exit code here and the signal number in the other two cases.
      return ExitStatus::exited(info.si_status);
    case CLD_DUMPED:
      return ExitStatus::signaled(info.si_status, true);
    default:
      return ExitStatus::signaled(info.si_status, false);
  }
}

// Blocks until the child ends, so callers have either seen its exit or killed its group
// beforehand. Afterwards the process id can be given to another process and must not be signalled
// any more.
std::optional<ExitStatus> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return ExitStatus::from_wait_status(status);
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// The negative id addresses the whole group, which needs the child to be still unreaped. The full
// grace period passes between the two signals, even when the group ends sooner.
void stop_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  sleep_for(kKillGrace);
  ::kill(-pid, SIGKILL);
}

// Keeps a very large limit from overflowing into a negative one, which would count as expired at
// once: the maximum plus 5 s stays the maximum.
clock::Duration saturating_add(clock::Duration a, clock::Duration b) {
  if (b > clock::Duration::zero() && a > clock::Duration::max() - b) return clock::Duration::max();
  return a + b;
}

// One run of a child with its threads. The threads are always joined before the object ends.
class Run {
 public:
  Run(pid_t pid, std::optional<throttle::ChildGovernor> governor)
      : pid_(pid), pidfd_(open_pidfd(pid)), governor_(std::move(governor)) {
    if (governor_) governor_->set_pid(pid);
  }

  // Neither kills nor reaps; finish or abort must have done so. It only ends the threads before
  // the outcomes and signals they refer to are destroyed.
  ~Run() {
    sig_.request_stop();
    join_all();
  }

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void start(platform::UniqueFd out, platform::UniqueFd err, platform::UniqueFd in,
             std::unique_ptr<Reader> input, const Forward& forward) {
    if (input) {
      set_nonblocking(in.get());
      pump_ = std::thread(pump_input, std::move(input), std::move(in), std::ref(sig_), std::ref(pump_out_));
      has_pump_ = true;
    }
    set_nonblocking(out.get());
    set_nonblocking(err.get());
    // Each thread owns its pipe end and closes it itself, but holds the outcome and the signals by
    // reference, so this object has to stay in place until the join.
    out_thread_ = std::thread(read_output, std::move(out), std::ref(sig_), forward, std::ref(out_));
    err_thread_ = std::thread(read_output, std::move(err), std::ref(sig_), forward, std::ref(err_));
  }

  // The polling loop; ok once the child has exited and both pipes are closed, else the error outcome.
  Status poll_until_done(std::chrono::nanoseconds timeout) {
    const clock::Instant start = clock::now();
    const clock::Duration limit = std::chrono::duration_cast<clock::Duration>(timeout);
    for (;;) {
      // Asked first in each pass, so a cancel wins even when the child has just finished.
      if (any_cancelled()) return fail_text(kVorgangAbgebrochen);
      if (!status_) {
        auto exited = peek_exit(pid_);
        if (!exited) return fail_text(fmt::format("Cannot wait for command: {}", exited.error().text));
        if (*exited) {
          status_ = *exited;
        } else if (governor_) {
          governor_->tick();
        }
      }
      // The exit alone is not enough, because output may still be in the pipes. A descendant that
      // keeps an output open therefore lets the run go on until its time limit.
      if (status_ && out_.finished.load() && err_.finished.load()) return {};
      clock::Duration paused = governor_ ? governor_->paused_time() : clock::Duration::zero();
      // Time spent paused is added to the limit: with a timeout of 10 s and 3 s of pause, the run
      // times out 13 s after the start.
      if (clock::now() - start >= saturating_add(limit, paused)) {
        stop_kind_ = IoErrorKind::TimedOut;
        return fail_text(
            fmt::format("Command timed out after {:.1f}s", std::chrono::duration<double>(timeout).count()));
      }
      wait_a_pass();
    }
  }

  // Continues a paused group, stops the group after an error outcome, reaps the child and joins the
  // threads; a pipe still held open after that gets a short deadline.
  void finish(bool failed) {
    // The pause ends before the group is stopped, as a suspended process cannot act on SIGTERM
    // until it is continued.
    if (governor_) governor_->end_pause();
    if (failed) stop_group(pid_);
    if (auto st = reap(pid_)) status_ = *st;
    reaped_ = true;
    const clock::Instant deadline = clock::now() + kDrainDeadline;
    // The event only shortens the wait; the finished flags decide. The 10 ms timeout has them
    // looked at again even without a signal.
    while (!all_finished() && clock::now() < deadline) {
      pollfd fd{sig_.done_fd.get(), POLLIN, 0};
      if (wait_poll(&fd, 1, 10) > 0) drain_eventfd(sig_.done_fd.get());
    }
    sig_.request_stop();
    join_all();
  }

  // Stops everything after a failure to start the threads.
  void abort() {
    stop_group(pid_);
    (void)reap(pid_);
    reaped_ = true;
    sig_.request_stop();
    join_all();
  }

  [[nodiscard]] int setup_error() const { return sig_.setup_error(); }
  [[nodiscard]] bool reaped() const { return reaped_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Why poll_until_done stopped the group: TimedOut, or Other (a cancel, a failed wait).
  [[nodiscard]] IoErrorKind stop_kind() const { return stop_kind_; }

  ReadOutcome out_, err_;
  PumpOutcome pump_out_;
  bool has_pump_ = false;
  std::optional<ExitStatus> status_;

 private:
  [[nodiscard]] bool all_finished() const {
    return out_.finished.load() && err_.finished.load() && (!has_pump_ || pump_out_.finished.load());
  }

  void wait_a_pass() {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {sig_.done_fd.get(), POLLIN, 0};
    // An exited child's pidfd stays readable, so it is left out once the status is known;
    // otherwise each poll would return at once and the loop would spin. done_fd stays at index 0,
    // where the test below expects it.
    if (!status_ && pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
    if (wait_poll(fds, n, static_cast<int>(kPollInterval.count())) > 0 && fds[0].revents != 0)
      drain_eventfd(sig_.done_fd.get());
  }

  // Threads that never started or were already joined are not joinable. That allows the call after
  // a partly failed start, and again from the destructor.
  void join_all() {
    if (pump_.joinable()) pump_.join();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }

  pid_t pid_;
  platform::UniqueFd pidfd_;
  std::optional<throttle::ChildGovernor> governor_;
  Signals sig_;
  std::thread pump_, out_thread_, err_thread_;
  bool reaped_ = false;
  IoErrorKind stop_kind_ = IoErrorKind::Other;
};

}  // namespace

// Expects a status from waitpid without stop reporting, so the child has either exited or died of
// a signal. On Linux, exit code 3 arrives as 768.
ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return signaled(WTERMSIG(status), WCOREDUMP(status));
  return exited(WEXITSTATUS(status));
}

// Gives texts such as "exit status: 2" or "signal: 11 (SIGSEGV) (core dumped)". The name is left
// out for a signal number without an abbreviation.
std::string ExitStatus::to_string() const {
  if (!signaled_) return fmt::format("exit status: {}", value_);
  const char* abbrev = sigabbrev_np(value_);
  std::string name = abbrev ? fmt::format(" (SIG{})", abbrev) : std::string();
  return fmt::format("signal: {}{}{}", value_, name, core_ ? " (core dumped)" : "");
}

namespace {

// As an input it makes pump_input close the pipe at once, so the child sees an empty standard
// input instead of sharing this process's.
class EmptyReader final : public Reader {
 public:
  IoResult<size_t> read(std::span<char>) override { return 0; }
};

// How a run failed: the system's error when the child could not be started, else the kind of the stop.
struct RunFailure {
  std::optional<IoError> spawn;
  IoErrorKind kind = IoErrorKind::Other;
};

// run_child, noting in failure how it failed.
Result<ChildOutput> run_noting(const Command& command, std::chrono::nanoseconds timeout,
                               const WindowHandle& window, const std::string& event,
                               const std::string& prefix, uint32_t emit_every, ChildOptions options,
                               RunFailure& failure) {
  // Failures to make a pipe are noted like a failed start, so run_uncancellable can answer the
  // system's error for both.
  auto spawn_error = [&](const IoError& e) {
    failure.spawn = e;
    return fail_text(fmt::format("Failed to spawn command: {}", e.text));
  };
  auto out = make_pipe();
  if (!out) return spawn_error(out.error());
  platform::widen_pipe(out->write.get());
  auto err = make_pipe();
  if (!err) return spawn_error(err.error());
  std::optional<Pipe> in;
  if (options.input) {
    auto p = make_pipe();
    if (!p) return spawn_error(p.error());
    platform::widen_pipe(p->write.get());
    in = std::move(*p);
  }

  auto pid = spawn(command, in ? in->read.get() : -1, out->write.get(), err->write.get());
  if (!pid) return spawn_error(IoError::from_errno(pid.error()));
  out->write.reset();
  err->write.reset();
  // If this end stayed open, writing to a child that has gone would not fail with a broken pipe;
  // the pump would wait on a full pipe instead.
  if (in) in->read.reset();

  Run run(*pid, std::move(options.governor));
  if (const int e = run.setup_error()) {
    // Without them the readers could not be stopped.
    run.abort();
    return fail_text(fmt::format("Cannot start the output readers: {}", os_error_text(e)));
  }
  // Set before start, because the reader thread uses it without any locking.
  run.out_.consumer = std::move(options.stdout_consumer);
  try {
    run.start(std::move(out->read), std::move(err->read), in ? std::move(in->write) : platform::UniqueFd(),
              std::move(options.input), Forward{window, event, prefix, emit_every});
  } catch (const std::exception& e) {
    run.abort();
    return fail_text(fmt::format("Cannot start the output readers: {}", e.what()));
  }

  Status outcome = run.poll_until_done(timeout);
  run.finish(!outcome);

  for (const auto& [reader, name] : {std::pair{&run.out_, "stdout"}, std::pair{&run.err_, "stderr"}}) {
    if (reader->abnormal) return fail_text(fmt::format("{} reader failed", name));
    if (reader->error) return fail_text(reader->error->text);
  }
  // A refusal closes the child's output and can by that alone lead to a timeout, so it is reported
  // ahead of the outcome of the polling loop.
  if (!run.out_.consumer_error.empty()) return fail_text(run.out_.consumer_error);
  if (!outcome) {
    failure.kind = run.stop_kind();
    return std::unexpected(outcome.error());
  }
  if (run.has_pump_) {
    if (run.pump_out_.abnormal) return fail_text("stdin pump failed");
    // A child may end or close its input without reading everything. That is no error of the run,
    // and the exit status shows whether the child was content.
    if (run.pump_out_.error && run.pump_out_.error->kind != IoErrorKind::BrokenPipe)
      return fail_text(
          fmt::format("Eingabedaten konnten nicht gelesen werden: {}", run.pump_out_.error->text));
  }
  // An ok outcome guarantees that status_ is set. A non-zero exit is still a successful run here;
  // judging it is left to callers, for instance through require_success.
  return ChildOutput{*run.status_, std::move(run.out_.data), std::move(run.err_.data)};
}

}  // namespace

Result<ChildOutput> run_child(const Command& command, std::chrono::nanoseconds timeout,
                              const WindowHandle& window, const std::string& event, const std::string& prefix,
                              uint32_t emit_every, ChildOptions options) {
  RunFailure failure;
  return run_noting(command, timeout, window, event, prefix, emit_every, std::move(options), failure);
}

// The caller has to reap the child and close its own copies of the three descriptors.
std::expected<pid_t, int> spawn_child(const Command& command, int in_fd, int out_fd, int err_fd,
                                      ProcessGroup group) {
  return spawn(command, in_fd, out_fd, err_fd, group);
}

Result<ChildOutput> run_with_timeout(const Command& command, std::chrono::nanoseconds timeout) {
  return run_child(command, timeout, nullptr, "", "", 1, ChildOptions{});
}

IoResult<ChildOutput> run_uncancellable(const Command& command, std::chrono::nanoseconds timeout) {
  // Has to live until run_noting returns, since the polling loop in there asks any_cancelled on
  // every pass.
  IgnoreCancelFlags uncancellable;
  ChildOptions options;
  options.input = std::make_unique<EmptyReader>();
  RunFailure failure;
  auto out = run_noting(command, timeout, nullptr, "", "", 1, std::move(options), failure);
  if (out) return std::move(*out);
  if (failure.spawn) return std::unexpected(std::move(*failure.spawn));
  return std::unexpected(IoError::custom(failure.kind, std::move(out.error())));
}

namespace {

constexpr auto kStreamPoll = 100ms;

// Keeps the first keep bytes of fd's stream and drains the rest, until its end or a stop. A stop comes
// once the writers are gone, so what they wrote before it is still read.
void collect_stream(platform::UniqueFd fd, Signals& sig, size_t keep, std::string& kept) {
  char buf[8192];
  bool stopping = false;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      // The room left is keep minus what is already kept, never below zero: with keep at 10 and 8
      // bytes kept, a read of 5 adds 2 and later reads add none. Reading goes on regardless, so
      // the child does not block on a full pipe.
      kept.append(buf, std::min(keep - std::min(keep, kept.size()), static_cast<size_t>(n)));
      continue;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) break;
    if (errno == EINTR) continue;
    // A stop takes effect only when a read finds the pipe empty, so one more round of reading
    // follows it and picks up what was still buffered.
    if (stopping) break;
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {sig.stop_fd.get(), POLLIN, 0}};
    if (wait_poll(fds, 2, -1) < 0) break;
    stopping = fds[1].revents != 0;
  }
}

IoError timed_out(std::chrono::nanoseconds timeout) {
  return IoError::custom(IoErrorKind::TimedOut, fmt::format("Command timed out after {:.1f}s",
                                                            std::chrono::duration<double>(timeout).count()));
}

}  // namespace

// Lives behind a pointer because the threads hold references to sig, input and stderr_kept, which
// must stay valid when the ChildStream itself is moved.
struct ChildStream::State {
  pid_t pid = -1;
  bool reaped = false;
  std::optional<ExitStatus> status;
  platform::UniqueFd out;
  platform::UniqueFd pidfd;
  Signals sig;
  std::thread writer, collector;
  PumpOutcome input;  // of a reader input
  std::string stderr_kept;
  clock::Instant start;
  std::chrono::nanoseconds timeout{};

  ~State() { stop(); }

  // Kills the group unless the child was reaped, then reaps it and joins the threads.
  void stop() {
    // finish calls stop and the destructor calls it again. The reaped mark keeps the second call
    // from signalling an id that may belong to another process by then.
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      (void)reap(pid);
      reaped = true;
    }
    sig.request_stop();
    if (writer.joinable()) writer.join();
    if (collector.joinable()) collector.join();
  }

  // The time runs from the start of the child and covers reading and finish together.
  [[nodiscard]] IoStatus check_limits() const {
    if (any_cancelled()) return std::unexpected(IoError::custom(IoErrorKind::Other, kBackupAbgebrochen));
    if (clock::now() - start >= std::chrono::duration_cast<clock::Duration>(timeout))
      return std::unexpected(timed_out(timeout));
    return {};
  }
};

IoResult<ChildStream> ChildStream::start(const Command& command, Options options) {
  auto state = std::make_unique<State>();
  if (const int e = state->sig.setup_error()) return std::unexpected(IoError::from_errno(e));
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  platform::widen_pipe(out->write.get());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  std::optional<Pipe> in;
  // An owned buffer is turned into a shared one unless a shared one was given too. When
  // reader_input is set, it is used in place of both.
  if (options.input && !options.shared_input)
    options.shared_input = std::make_shared<const std::vector<uint8_t>>(std::move(*options.input));
  if (options.shared_input || options.reader_input) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    platform::widen_pipe(p->write.get());
    in = std::move(*p);
  }
  auto pid = spawn(command, in ? in->read.get() : -1, out->write.get(), err->write.get());
  if (!pid) return std::unexpected(IoError::from_errno(pid.error()));
  // From here on an early return destroys state, which kills and reaps the child. Before this line
  // pid is -1 and there is nothing to kill.
  state->pid = *pid;
  state->pidfd = open_pidfd(*pid);
  state->start = clock::now();
  state->timeout = options.timeout;
  out->write.reset();
  err->write.reset();
  if (in) in->read.reset();
  // Non-blocking, so that read can wait in short slices and look at the cancel flags and the
  // timeout between them.
  set_nonblocking(out->read.get());
  set_nonblocking(err->read.get());
  state->out = std::move(out->read);
  try {
    if (in && options.reader_input) {
      // The reader keeps its own account of what it read and why it stopped; the exit status tells the rest.
      set_nonblocking(in->write.get());
      state->writer = std::thread(pump_input, std::move(options.reader_input), std::move(in->write),
                                  std::ref(state->sig), std::ref(state->input));
    } else if (in) {
      set_nonblocking(in->write.get());
      state->writer = std::thread(
          [fd = std::move(in->write), data = std::move(options.shared_input), &sig = state->sig]() mutable {
            PipeSignalHeld held;
            // Any failure, a closed pipe included, leaves nothing more to give; the exit status tells.
            (void)pump_write(
                fd.get(), std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), sig);
            fd.reset();
            data.reset();
          });
    }
    state->collector = std::thread(collect_stream, std::move(err->read), std::ref(state->sig),
                                   options.stderr_keep, std::ref(state->stderr_kept));
  } catch (const std::system_error& e) {
    return std::unexpected(
        IoError::custom(IoErrorKind::Other, fmt::format("Cannot start the stream: {}", e.what())));
  }
  return ChildStream(std::move(state));
}

ChildStream::ChildStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildStream::ChildStream(ChildStream&&) noexcept = default;
// The State held before is destroyed by the assignment, which kills its child if still unreaped
// and joins its threads.
ChildStream& ChildStream::operator=(ChildStream&&) noexcept = default;
ChildStream::~ChildStream() = default;

pid_t ChildStream::pid() const {
  return state_ ? state_->pid : -1;
}

// Answers 0 at the end of the output, but also for an empty buf and after finish. A cancel or
// timeout is only returned as an error; the child runs on until finish or the destructor stops it.
IoResult<size_t> ChildStream::read(std::span<char> buf) {
  if (!state_ || !state_->out || buf.empty()) return 0;
  for (;;) {
    TRY_VOID(state_->check_limits());
    ssize_t n = ::read(state_->out.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      state_->out.reset();
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(IoError::last());
    pollfd fd{state_->out.get(), POLLIN, 0};
    if (wait_poll(&fd, 1, static_cast<int>(kStreamPoll.count())) < 0) return std::unexpected(IoError::last());
  }
}

// Does not read standard output, so the caller should read to its end first: a child with more to
// write than the pipe holds would wait until the timeout.
IoResult<ChildStream::Outcome> ChildStream::finish() {
  if (!state_) return std::unexpected(IoError::custom(IoErrorKind::Other, "Stream already finished"));
  State& st = *state_;
  while (!st.status) {
    auto fail = [&](IoError e) -> std::unexpected<IoError> {
      // This destroys the object st refers to, so each use of fail has to return at once. The
      // error is passed by value and survives the reset.
      state_.reset();
      return std::unexpected(std::move(e));
    };
    if (auto ok = st.check_limits(); !ok) return fail(ok.error());
    auto exited = peek_exit(st.pid);
    if (!exited) return fail(exited.error());
    if (*exited) {
      st.status = *exited;
      break;
    }
    pollfd fd{st.pidfd.get(), POLLIN, 0};
    if (st.pidfd)
      (void)wait_poll(&fd, 1, static_cast<int>(kStreamPoll.count()));
    else
      sleep_for(kPollInterval);
  }
  // The group goes with the child, so a descendant holding standard error cannot keep the collector.
  st.stop();
  if (!st.status)
    return std::unexpected(IoError::custom(IoErrorKind::Other, "Stream ended without a status"));
  // stop has joined the collector, so its text can be moved out without a race.
  Outcome outcome{*st.status, std::move(st.stderr_kept)};
  state_.reset();
  return outcome;
}

namespace restore {

// Output ending in line breaks is trimmed to fit one message: label "X", exit code 2 and the
// outputs "a" and "b" give "X failed (exit status: 2): a b".
Status require_success(std::string_view label, const ChildOutput& output) {
  if (output.status.success()) return {};
  return fail_text(fmt::format("{} failed ({}): {} {}", label, output.status.to_string(),
                               text::trim(text::lossy_utf8(output.stdout_bytes)),
                               text::trim(text::lossy_utf8(output.stderr_bytes))));
}

}  // namespace restore

}  // namespace tessary
