// Runs the built archive tool as a child: arguments, bytes on standard input, and its exit status, standard
// output and standard error. Also the fixed command lines the application uses.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

// Handed to posix_spawn so that the child inherits the environment of the test process.
extern char** environ;

namespace tessary::testing {

// Also the result when the program could not be run at all: status then stays -1 and both texts
// stay empty.
struct ToolRun {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;
  std::string err;
  // Any text on standard error counts as failure, even with exit status 0, so a mere warning is
  // noticed.
  [[nodiscard]] bool ok() const { return status == 0 && err.empty(); }
};

inline std::string aa_path() {
  return std::string(TESSARY_LIBEXEC_DIR) + "/aa";
}

// Feeds input and drains both outputs in one poll loop. Handling them one after the other could
// deadlock: the child would block on a full output pipe while this side still waited to write, or
// the reverse.
inline ToolRun run_program(const std::string& path, const std::vector<std::string>& args,
                           const std::string& input = "") {
  ToolRun r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child except for the copies dup2 makes at 0, 1
  // and 2. If the child also inherited in[1], it would never see the end of its own input.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent must also drop its copies of the child's ends. While out[1] or err[1] stayed open
  // here, read would never return 0 and the loop below would not end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int in_fd = in[1];
  // With nothing to send, the pipe is closed at once and the child reads end of file straight
  // away.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open || in_fd >= 0) {
    // poll skips an entry whose descriptor is -1 and clears its revents, so a finished stream
    // needs no special case and the indexes 0, 1 and 2 stay fixed.
    pollfd p[3] = {
        {out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also lands here; the read then returns 0 and closes the stream.
      if (!p[i].revents) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p[i].fd);
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && p[2].revents) {
      // The descriptor is non-blocking, so a large input goes out in parts: of 100000 bytes, a
      // pipe with room for 65536 takes that many, and the rest follows when poll reports space
      // again.
      ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline ToolRun run_aa(const std::vector<std::string>& args, const std::string& input = "") {
  return run_program(aa_path(), args, input);
}

// The fixed parts of the application's command lines.
inline std::vector<std::string> archive_args(std::vector<std::string> selection,
                                             const std::string& algorithm) {
  // The selection goes directly after the verb and before the fixed options: {"-d", "x"} with
  // "lzfse" gives archive -d x -a lzfse and so on.
  std::vector<std::string> a{"archive"};
  a.insert(a.end(), selection.begin(), selection.end());
  for (const char* s : {"-a", algorithm.c_str(), "-include-field", "attr,xat,acl,sh2", "-exclude-field",
                        "uid,gid", "-exclude-type", "s", "-x"})
    a.emplace_back(s);
  return a;
}

inline const std::vector<std::string> kListArgs{"list", "-list-format", "json"};

inline std::vector<std::string> extract_args(const std::string& dest) {
  return {"extract",       "-d",    dest,   "-exclude-field", "uid,gid", "-no-ignore-eperm",
          "-enable-holes", "-afsc", "lzfse"};
}

inline std::vector<std::string> convert_args(const std::string& algorithm) {
  return {"convert", "-a", algorithm, "-b", "1m", "-t", "2"};
}

}  // namespace tessary::testing
