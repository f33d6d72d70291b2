/*
 * Moves bytes between file descriptors and the archive tool, with buffers that save system calls
 * on small pieces. Sources may return less than was asked for, and read_full repeats the call
 * until the buffer is full or the stream ends. On the way out, FdSink collects small writes and
 * passes everything on through write_all, so finish must be called or the last bytes stay in
 * memory. Failures travel back as text made by sys_fail.
 */
#include "byte_io.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace tessary::aatool {

std::unexpected<std::string> sys_fail(std::string_view what, int err) {
  return fail_text(fmt::format("{}: {}", what, strerror_text(err)));
}

// Call it directly after the failed system call, before anything else can change errno.
std::unexpected<std::string> sys_fail(std::string_view what) {
  return sys_fail(what, errno);
}

std::string shown(std::string_view path) {
  std::string text = text::lossy_utf8(path);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
    // negative there and count as control characters. A line feed comes out as \x0a.
    if (uint8_t(c) < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", uint8_t(c));
    else
      out += c;
  }
  return out;
}

// A result smaller than buf.size() means that the stream ended, not that the read was short.
Result<size_t> read_full(Source& source, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = TRY(source.read(buf.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

FdSource::FdSource(int fd, std::string name, size_t buffer_size)
    : fd_(fd), name_(std::move(name)), buffer_(buffer_size) {}

Result<size_t> FdSource::raw_read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return sys_fail(name_);
  }
}

Result<size_t> FdSource::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (pos_ == end_) {
    // Bypassing is possible only here, with the buffer used up; otherwise buffered bytes would be
    // overtaken by later ones.
    if (buf.size() >= buffer_.size()) return raw_read(buf);
    pos_ = 0;
    end_ = TRY(raw_read(buffer_));
    if (end_ == 0) return 0;
  }
  // Hands out only what is buffered, even if buf has room for more; the next call refills.
  size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buffer_.data() + pos_, n);
  pos_ += n;
  return n;
}

// One call never joins the prefix and the rest: with a prefix of 4 bytes, a request for 10 returns
// 4, and the next one goes to rest_.
Result<size_t> PrefixSource::read(std::span<uint8_t> buf) {
  if (pos_ < prefix_.size() && !buf.empty()) {
    size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  return rest_.read(buf);
}

Status write_all(int fd, std::span<const uint8_t> data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(name);
    }
    data = data.subspan(size_t(n));
  }
  return {};
}

FdSink::FdSink(int fd, std::string name, size_t buffer_size)
    : fd_(fd), name_(std::move(name)), buffer_(buffer_size) {}

Status FdSink::raw_write(std::span<const uint8_t> data) {
  return write_all(fd_, data, name_);
}

Status FdSink::write(std::span<const uint8_t> data) {
  // Large pieces go out as they are, without a copy through the buffer.
  if (data.size() >= buffer_.size() / 4) {
    TRY_VOID(finish());
    return raw_write(data);
  }
  if (used_ + data.size() <= buffer_.size()) {
    std::memcpy(buffer_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  // The data is smaller than a quarter of the buffer, so it surely fits once the buffer is empty.
  TRY_VOID(finish());
  std::memcpy(buffer_.data(), data.data(), data.size());
  used_ = data.size();
  return {};
}

Status FdSink::finish() {
  if (used_ == 0) return {};
  // used_ is reset before the write, so bytes whose write failed are not sent again by a later
  // call.
  size_t n = std::exchange(used_, 0);
  return raw_write({buffer_.data(), n});
}

}  // namespace tessary::aatool
