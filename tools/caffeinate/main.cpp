// Stand-in for the keep-awake tool: `caffeinate [-d] [-i] [-m] [-s] [-u] [-w PID]`. Linux has no idle
// sleep assertion for a program to hold, so it only lives: until PID ends (-w), or until it is killed.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

int usage() {
  std::fputs("usage: caffeinate [-disu] [-w pid]\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long pid = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-w") {
      if (++i >= argc) return usage();
      std::string_view v = argv[i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
      if (ec != std::errc() || end != v.data() + v.size() || pid <= 0) return usage();
    } else if (arg.size() < 2 || arg[0] != '-' ||
               arg.find_first_not_of("dimsu", 1) != std::string_view::npos) {
      return usage();
    }
  }

  if (pid < 0) {
    for (;;) pause();
  }
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return 0;  // already gone
    std::fprintf(stderr, "caffeinate: cannot watch process %ld: %s\n", pid, std::strerror(errno));
    return 1;
  }
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return 0;
}
