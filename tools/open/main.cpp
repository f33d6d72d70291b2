// Stand-in for the system's `open`:
//   open -n TARGET   starts a new instance of TARGET (an executable, or a bundle folder whose
//                    Contents/MacOS/ holds one), detached from us
//   open -R PATH     shows PATH's folder in the file manager
//   open URL|PATH    hands it to xdg-open
// Exits 0 once the program has been started, 1 with a message otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* kXdgOpen = "/usr/bin/xdg-open";

int fail(const std::string& text) {
  std::fprintf(stderr, "open: %s\n", text.c_str());
  return 1;
}

// Starts argv detached (new session, reparented to init); the exec error when it cannot start.
int start_detached(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    int err = errno;
    (void)!::write(pipe_fds[1], &err, sizeof err);
    _exit(127);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(pipe_fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(pipe_fds[0]);
  return n == sizeof err ? err : 0;
}

std::string bundle_executable(const std::filesystem::path& bundle) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(bundle / "Contents" / "MacOS", ec))
    if (entry.is_regular_file() && ::access(entry.path().c_str(), X_OK) == 0) return entry.path().string();
  return {};
}

int open_with_desktop(const std::string& target) {
  if (::access(kXdgOpen, X_OK) != 0)
    return fail(target + ": no program to open it (xdg-open is not installed)");
  if (int err = start_detached({kXdgOpen, target})) return fail(target + ": " + std::strerror(err));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "-n") {
    std::string program = args[1];
    if (std::filesystem::is_directory(program)) program = bundle_executable(program);
    if (program.empty()) return fail(args[1] + ": no executable in the bundle");
    if (int err = start_detached({program})) return fail(args[1] + ": " + std::strerror(err));
    return 0;
  }
  if (args.size() == 2 && args[0] == "-R") {
    std::filesystem::path folder = std::filesystem::path(args[1]).parent_path();
    return open_with_desktop(folder.empty() ? "/" : folder.string());
  }
  if (args.size() == 1 && !args[0].starts_with("-")) return open_with_desktop(args[0]);
  return fail("usage: open -n TARGET | open -R PATH | open URL");
}
