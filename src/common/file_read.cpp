/*
 * Reads whole files into strings by two routes that meet in read_to_end. read_all and
 * read_regular_nofollow go through read_open, without a practical size limit; read_record goes
 * through open_record, which checks type and size on the open descriptor, and the limit is
 * enforced again while reading. RecordFile owns the descriptor on both routes, so an early return
 * closes it.
 */
#include "common/file_read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/text.h"

namespace tessary::files {

namespace {

IoError nul_in_name() {
  return IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

// Reads fd to its end, refusing more than max bytes (beyond is InvalidData, described by too_large).
template <typename TooLarge>
IoResult<std::string> read_to_end(int fd, uint64_t expected, uint64_t max, const TooLarge& too_large) {
  std::string out;
  // The expected size only sets the reservation; the loop runs until read returns 0, whatever
  // fstat reported.
  if (expected > 0) out.reserve(static_cast<size_t>(std::min(expected, max)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return out;
    // out never exceeds max, so the subtraction cannot wrap, while adding n to out.size() could.
    // With max 100 and 90 bytes held, a chunk of 10 is kept and one of 11 refused.
    if (static_cast<uint64_t>(n) > max - out.size()) return std::unexpected(too_large());
    out.append(buf, static_cast<size_t>(n));
  }
}

constexpr uint64_t kUnbounded = ~uint64_t{0};

IoResult<std::string> read_open(const std::string& path, int flags, bool regular_only) {
  if (path.find('\0') != std::string::npos) return std::unexpected(nul_in_name());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return std::unexpected(IoError::last());
  RecordFile file(fd, 0);
  struct stat st;
  const bool have_status = ::fstat(fd, &st) == 0;
  // The type comes from the open descriptor, not the path, so replacing the path's entry after the
  // open cannot change what was checked.
  if (regular_only && (!have_status || !S_ISREG(st.st_mode)))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "not a regular file"));
  const uint64_t expected = have_status && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return read_to_end(fd, expected, kUnbounded, [] { return IoError::from_errno(EFBIG); });
}

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

IoError refused(std::string_view shown, std::string_view why, IoErrorKind kind = IoErrorKind::InvalidInput) {
  return IoError::custom(kind, fmt::format("{}: {}", text::lossy_utf8(shown), why));
}

IoError too_large(std::string_view shown, uint64_t max_bytes) {
  return refused(shown, fmt::format("larger than {} bytes, more than such a record ever holds", max_bytes),
                 IoErrorKind::InvalidData);
}

}  // namespace

RecordFile::~RecordFile() {
  // A moved-from or released object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

IoResult<std::string> read_all(const std::string& path) {
  return read_open(path, 0, false);
}

IoResult<std::string> read_regular_nofollow(const std::string& path) {
  return read_open(path, O_NOFOLLOW | O_NONBLOCK, true);
}

IoResult<RecordFile> open_record(int dirfd, const std::string& name, uint64_t max_bytes,
                                 std::string_view shown) {
  if (name.find('\0') != std::string::npos) return std::unexpected(nul_in_name());
  // O_NONBLOCK: opening a FIFO or a device must not wait; for a regular file it changes nothing.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved first, because the fstatat below may overwrite errno.
    const int err = errno;
    struct stat st;
    // ELOOP can also come from a chain of links earlier in the path, so the last entry is examined
    // before it is called a link.
    if (err == ELOOP && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(refused(shown, "a symbolic link, which is not followed"));
    return std::unexpected(IoError::from_errno(err));
  }
  RecordFile file(fd, 0);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(shown, "is " + kind_of(st.st_mode)));
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (size > max_bytes) return std::unexpected(too_large(shown, max_bytes));
  const int status = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was wanted only for the open; the caller gets a descriptor in blocking mode.
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(IoError::last());
  // Without release, the local object's destructor would close the descriptor just handed on.
  return RecordFile(file.release(), size);
}

IoResult<std::string> read_record(int dirfd, const std::string& name, uint64_t max_bytes,
                                  std::string_view shown) {
  RecordFile file = TRY(open_record(dirfd, name, max_bytes, shown));
  return read_to_end(file.fd(), file.size(), max_bytes, [&] { return too_large(shown, max_bytes); });
}

IoResult<std::string> read_record(const std::string& path, uint64_t max_bytes) {
  return read_record(AT_FDCWD, path, max_bytes, path);
}

}  // namespace tessary::files
