/*
 * Runs a function in a forked child and carries its text back through a pipe. The child first
 * drops privileges and sets its limits as asked, then calls the function, writes the text and
 * leaves with an exit status. The parent reads until the pipe closes, then collects the status;
 * anything but a normal exit with 0 becomes a test failure and no value.
 */
#include "support/as_nobody.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace tessary::testing {

namespace {

// A write may take only part of the bytes, so it loops until done. Interrupted calls are repeated;
// any other error ends it silently, and the reader gets what was sent so far.
void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// The zeros switch off the alarm and the memory cap, which the struct's defaults would set.
std::optional<std::string> as_nobody(const std::function<std::string()>& fn) {
  return in_bounded_child(fn, ChildLimits{true, 0, 0});
}

namespace {

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// The address space this process takes now (the first field of /proc/self/statm, in pages).
unsigned long long address_space_now() {
  unsigned long long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  // For example, 5,000 pages of 4,096 bytes are 20,480,000 bytes.
  return pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::optional<std::string> in_bounded_child(const std::function<std::string()>& fn,
                                            const ChildLimits& limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Groups and gid go first, because after the uid change the process may no longer alter them.
    // Setting real, effective and saved ids leaves none to switch back to.
    if (limits.nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                          ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      write_all(fds[1], std::string("drop: ") + std::strerror(errno));
      ::_exit(3);
    }
    if (limits.address_space_headroom && !sanitized()) {
      // One malloc arena: each further one reserves address space that nothing uses.
      ::mallopt(M_ARENA_MAX, 1);
      // RLIMIT_AS limits the total, not the growth: 100 MiB in use plus 256 MiB of headroom gives
      // a cap of 356 MiB.
      const rlim_t cap = address_space_now() + limits.address_space_headroom;
      const struct rlimit limit { cap, cap };
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (limits.alarm_seconds) ::alarm(limits.alarm_seconds);
    // No exception may leave this block, or the child would carry on as a second copy of the test
    // run. _exit also skips the exit handlers and stdio buffers copied from the parent.
    try {
      write_all(fds[1], fn());
    } catch (const std::exception& e) {
      write_all(fds[1], std::string("exception: ") + e.what());
      ::_exit(2);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads before waiting: a child whose text overfills the pipe would block in write and never
  // exit. End of file comes only once all write ends are closed, hence the close above.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit status 3 means the privileges were not dropped, 2 an exception; a signal such as the
  // alarm's is no normal exit. out may then hold the reason.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "child failed (status " << status << "): " << out;
    return std::nullopt;
  }
  return out;
}

}  // namespace tessary::testing
