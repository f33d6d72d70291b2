// An owned file descriptor, and the path through which the kernel reaches the object behind one.
// Opening an entry with O_PATH | O_NOFOLLOW and then using its /proc/self/fd path lets path-based calls
// (ACLs, xattrs, chmod) act on exactly that entry: no link is followed and no name is looked up again.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/error.h"

namespace tessary::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Both ends of a new pipe, close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
[[nodiscard]] IoResult<Pipe> make_pipe();

// Buffer asked for pipes that carry bulk data to or from a child: fewer wake-ups on both sides.
inline constexpr size_t kDataPipeCapacity = size_t{1} << 20;
// Asks for a pipe buffer of at least bytes; keeps the current one when the system refuses.
void widen_pipe(int fd, size_t bytes = kDataPipeCapacity);

// Lets the system drop the cached pages of the file open as fd, of length bytes from offset (0: to the
// end): a hint for data that nobody reads again.
void drop_cached_pages(int fd, uint64_t offset = 0, uint64_t length = 0);

// "/proc/self/fd/{fd}".
[[nodiscard]] std::string proc_fd_path(int fd);

}  // namespace tessary::platform
