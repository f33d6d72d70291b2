/*
 * Starts one command, gathers its standard output through a pipe until end of file, and then waits
 * for its exit status.
 */
#include "inventory/direct_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

namespace tessary::inventory {

std::optional<ChildOutput> run_direct(const Command& command) {
  platform::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return std::nullopt;
  auto pipe = platform::make_pipe();
  if (!pipe) return std::nullopt;
  auto pid = spawn_child(command, null.get(), pipe->write.get(), null.get());
  if (!pid) return std::nullopt;
  // The parent's copy of the write end must go before reading; while it is open, read would never
  // report end of file.
  pipe->write.reset();

  ChildOutput output;
  char buf[65536];
  // The pipe is drained before waitpid, because a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = ::read(pipe->read.get(), buf, sizeof buf);
    if (n > 0) {
      output.stdout_bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  pipe->read.reset();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  output.status = ExitStatus::from_wait_status(status);
  return output;
}

}  // namespace tessary::inventory
